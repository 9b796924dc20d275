// The Tarnlight web view: one module, no framework. Every call goes to
// /api/<method> with the RPC method's own parameters and returns its own
// result; /events brings the engine's events, coalesced.
const $ = (sel, root = document) => root.querySelector(sel);
const SVG = 'http://www.w3.org/2000/svg';

function el(tag, attrs = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'class') e.className = v;
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const kid of kids.flat()) {
    if (kid === undefined || kid === null || kid === false) continue;
    e.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return e;
}
function svg(tag, attrs = {}) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  return e;
}

// ---- numbers and times ----
const fmtMs = (v) => (v === undefined || v === null || Number.isNaN(v)) ? '–'
  : v >= 100 ? `${v.toFixed(0)} ms` : v >= 10 ? `${v.toFixed(1)} ms` : `${v.toFixed(2)} ms`;
const fmtPct = (v) => (v === undefined || v === null) ? '–' : v === 0 ? '0 %' : v < 1 ? `${v.toFixed(2)} %` : `${v.toFixed(1)} %`;
const toMs = (t) => typeof t === 'number' ? t : Date.parse(t);
function fmtTime(t, span) {
  const d = new Date(toMs(t));
  const opts = span > 36 * 3600e3 ? { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }
    : { hour: '2-digit', minute: '2-digit', ...(span <= 300e3 ? { second: '2-digit' } : {}) };
  return d.toLocaleString(undefined, opts);
}
function ago(t) {
  const s = Math.max(0, (Date.now() - toMs(t)) / 1000);
  if (s < 60) return `${Math.round(s)} s ago`;
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86400)} d ago`;
}

// ---- the API ----
let csrf = '';
class ApiError extends Error {}
async function api(method, params = {}) {
  const r = await fetch(`/api/${method}`, {
    method: 'POST', credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrf },
    body: JSON.stringify(params),
  });
  if (r.status === 401) { signedOut(); throw new ApiError('signed out'); }
  const j = await r.json();
  if (!r.ok) throw new ApiError(j.error ? j.error.message + (j.error.hint ? ` (${j.error.hint})` : '') : r.statusText);
  return j;
}
function signedOut() {
  $('#main').replaceChildren(el('div', { class: 'panel empty' }, 'Signed out. Run ', el('code', {}, 'tarnd web'), ' to sign in again.'));
}

// ---- live updates ----
const live = { targets: new Map(), listeners: new Set(), source: null };
function connectLive() {
  const src = new EventSource('/events');
  live.source = src;
  const badge = $('#live');
  src.onopen = () => { badge.textContent = 'live'; badge.classList.add('on'); };
  src.onerror = () => { badge.textContent = 'reconnecting…'; badge.classList.remove('on'); };
  src.addEventListener('update', (ev) => {
    const u = JSON.parse(ev.data);
    document.body.dataset.updates = String((Number(document.body.dataset.updates) || 0) + 1);
    badge.title = `Last update ${new Date().toLocaleTimeString()}`;
    if (u.tick) for (const t of u.tick.targets) live.targets.set(t.id, t);
    for (const fn of live.listeners) fn(u);
  });
}
function onLive(fn) { live.listeners.add(fn); return () => live.listeners.delete(fn); }

// ---- tooltip ----
const tip = () => $('#tip');
function showTip(x, y, lines) {
  const t = tip();
  t.replaceChildren(...lines.map((l, i) => el('div', i === 0 ? { class: 'muted' } : {}, l)));
  t.hidden = false;
  const w = t.offsetWidth;
  t.style.left = `${Math.min(x + 14, window.innerWidth - w - 8)}px`;
  t.style.top = `${y + 14}px`;
}
function hideTip() { tip().hidden = true; }

// ---- drawings ----
function sparkline(values, w = 120, h = 26) {
  const s = svg('svg', { class: 'spark', width: w, height: h, viewBox: `0 0 ${w} ${h}`, 'aria-hidden': 'true' });
  const pts = values.filter((v) => v > 0);
  if (pts.length < 2) return s;
  const max = Math.max(...pts) * 1.1, min = Math.min(...pts) * 0.9;
  const step = w / (values.length - 1);
  let d = '', pen = false;
  values.forEach((v, i) => {
    if (!(v > 0)) { pen = false; return; }
    const y = h - 2 - ((v - min) / (max - min || 1)) * (h - 4);
    d += `${pen ? 'L' : 'M'}${(i * step).toFixed(1)},${y.toFixed(1)}`;
    pen = true;
  });
  s.append(svg('path', { d }));
  return s;
}

// The next round number above `v` (1, 2, 2.5 or 5 times a power of ten).
function niceCeil(v) {
  const p = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

// Latency (average line over a min–max band) above loss bars, with route
// changes and comments on the time axis and the values under the pointer.
function timelineChart(points, from, to, routes, comments) {
  const W = 900, H = 260, L = 52, R = 12, T = 12, LH = 54, G = 22;
  const top = H - LH - G - 18, span = to - from;
  const s = svg('svg', { class: 'chart', viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': 'Latency and loss' });
  const x = (t) => L + ((toMs(t) - from) / span) * (W - L - R);
  const withData = points.filter((p) => p.count > 0);
  // Four grid steps of a round size, labelled with the decimals the step
  // needs (0.025 ms steps read 0.025, 0.05, 0.075, 0.1).
  const stepMs = niceCeil(Math.max(0.05, ...withData.map((p) => p.max || p.avg)) * 1.05 / 4);
  const maxMs = stepMs * 4;
  let decimals = 0;
  while (decimals < 4 && Math.abs(Math.round(stepMs * 10 ** decimals) - stepMs * 10 ** decimals) > 1e-6) decimals++;
  const y = (v) => T + top - (v / maxMs) * top;
  // Axes and ticks.
  for (let i = 0; i <= 4; i++) {
    const v = stepMs * i, yy = y(v);
    s.append(svg('line', { class: 'axis', x1: L, x2: W - R, y1: yy, y2: yy }));
    const t = svg('text', { x: L - 6, y: yy + 4, 'text-anchor': 'end' }); t.textContent = `${v.toFixed(decimals)} ms`; s.append(t);
  }
  const lossTop = T + top + G, lossBase = lossTop + LH;
  s.append(svg('line', { class: 'axis', x1: L, x2: W - R, y1: lossBase, y2: lossBase }));
  const lt = svg('text', { x: L - 6, y: lossTop + 8, 'text-anchor': 'end' }); lt.textContent = 'loss'; s.append(lt);
  for (let i = 0; i <= 5; i++) {
    const t = from + (span / 5) * i;
    const tx = svg('text', { x: x(t), y: H - 4, 'text-anchor': i === 0 ? 'start' : i === 5 ? 'end' : 'middle' });
    tx.textContent = fmtTime(t, span); s.append(tx);
  }
  // Band and average, broken where there is no data.
  let band = '', line = '';
  const runs = [];
  let run = [];
  for (const p of points) { if (p.count > 0) run.push(p); else if (run.length) { runs.push(run); run = []; } }
  if (run.length) runs.push(run);
  for (const r of runs) {
    band += `M${r.map((p) => `${x(p.t).toFixed(1)},${y(p.max).toFixed(1)}`).join('L')}`;
    band += `L${r.slice().reverse().map((p) => `${x(p.t).toFixed(1)},${y(p.min).toFixed(1)}`).join('L')}Z`;
    line += `M${r.map((p) => `${x(p.t).toFixed(1)},${y(p.avg).toFixed(1)}`).join('L')}`;
  }
  if (band) s.append(svg('path', { class: 'band', d: band }));
  if (line) s.append(svg('path', { class: 'avg', d: line }));
  const bw = Math.max(1, (W - L - R) / Math.max(points.length, 1) - 1);
  for (const p of points) {
    if (!(p.pl > 0)) continue;
    const hgt = Math.max(1.5, (Math.min(p.pl, 100) / 100) * LH);
    s.append(svg('rect', { class: 'lossbar', x: x(p.t) - bw / 2, y: lossBase - hgt, width: bw, height: hgt }));
  }
  for (const c of routes) {
    const xx = x(c.t);
    if (xx < L || xx > W - R) continue;
    const ln = svg('line', { class: 'route', x1: xx, x2: xx, y1: T, y2: lossBase });
    const ttl = svg('title'); ttl.textContent = `Route changed ${fmtTime(c.t, span)}`; ln.append(ttl);
    s.append(ln);
  }
  for (const c of comments) {
    const xx = x(c.t);
    if (xx < L || xx > W - R) continue;
    const m = svg('circle', { class: 'note', cx: xx, cy: T + 4, r: 4 });
    const ttl = svg('title'); ttl.textContent = c.text; m.append(ttl);
    s.append(m);
  }
  // The pointer's values.
  const cursor = svg('line', { class: 'cursor', x1: 0, x2: 0, y1: T, y2: lossBase, visibility: 'hidden' });
  s.append(cursor);
  const hit = svg('rect', { x: L, y: T, width: W - L - R, height: lossBase - T, fill: 'transparent' });
  hit.addEventListener('mousemove', (ev) => {
    const box = s.getBoundingClientRect();
    const px = ((ev.clientX - box.left) / box.width) * W;
    const t = from + ((px - L) / (W - L - R)) * span;
    let best = null;
    for (const p of points) if (!best || Math.abs(toMs(p.t) - t) < Math.abs(toMs(best.t) - t)) best = p;
    if (!best) return;
    cursor.setAttribute('x1', x(best.t)); cursor.setAttribute('x2', x(best.t));
    cursor.setAttribute('visibility', 'visible');
    showTip(ev.clientX, ev.clientY, best.count > 0
      ? [fmtTime(best.t, span), `avg ${fmtMs(best.avg)}  (min ${fmtMs(best.min)}, max ${fmtMs(best.max)})`,
        `loss ${fmtPct(best.pl)}  ·  jitter ${fmtMs(best.jitter)}`, `${best.count} rounds`]
      : [fmtTime(best.t, span), 'no rounds']);
  });
  hit.addEventListener('mouseleave', () => { cursor.setAttribute('visibility', 'hidden'); hideTip(); });
  s.append(hit);
  return s;
}

// ---- common pieces ----
function statePill(state, paused) {
  const st = paused ? 'paused' : (state || 'waiting');
  return el('span', { class: `pill ${st}` }, st);
}
function targetName(t) { return t.label || t.address; }
function confirmBox(text, okText) {
  const d = $('#confirm');
  $('#confirm-text').textContent = text;
  $('#confirm-ok').textContent = okText;
  d.returnValue = '';
  d.showModal();
  return new Promise((res) => d.addEventListener('close', () => res(d.returnValue === 'ok'), { once: true }));
}
function errorLine(e) { return el('p', { class: 'error', role: 'alert' }, e.message || String(e)); }

// ---- overview ----
const WINDOWS = { '10m': 600e3, '1h': 3600e3, '24h': 86400e3, '7d': 7 * 86400e3 };
let overviewState = { sort: 'name', dir: 1, filter: '' };

async function showOverview(main, stop) {
  const rows = new Map();
  const spark = new Map();
  const sparkAt = new Map();
  const sparkLast = new Map();
  let targets = [];
  const groupBox = el('div', { class: 'panel group', hidden: true, id: 'group' });
  const filter = el('input', { type: 'search', placeholder: 'Filter targets', value: overviewState.filter, 'aria-label': 'Filter targets' });
  const addAddr = el('input', { placeholder: 'Host name or IP address', required: true, 'aria-label': 'Address', id: 'add-address' });
  const addLabel = el('input', { placeholder: 'Label (optional)', 'aria-label': 'Label', id: 'add-label' });
  const addMsg = el('div');
  const addForm = el('form', { class: 'toolbar inline', id: 'add-form' }, addAddr, addLabel, el('button', { type: 'submit' }, 'Add target'));
  const body = el('tbody');
  const cols = [['name', 'Target'], ['state', 'State'], ['rtt', 'RTT', 'num'], ['loss', 'Loss 10 min', 'num'], [null, 'Latency', 'hide-narrow']];
  const head = el('tr', {}, cols.map(([k, label, cls]) => {
    const th = el('th', { class: `${cls || ''} ${k ? 'sort' : ''}`, 'data-key': k || undefined }, label);
    if (k) th.addEventListener('click', () => {
      overviewState.dir = overviewState.sort === k ? -overviewState.dir : 1; overviewState.sort = k; render();
    });
    return th;
  }));
  const table = el('table', { id: 'targets' }, el('thead', {}, head), body);
  const emptyBox = el('div', { class: 'empty', hidden: true }, 'No targets yet. Add a host name or an IP address above to start tracing it.');
  main.replaceChildren(
    el('div', { class: 'head' }, el('div', {}, el('h1', {}, 'Overview'), el('p', { class: 'sub' }, 'Every target, live.'))),
    groupBox, el('div', { class: 'toolbar' }, filter, el('span', { class: 'grow' }), addForm), addMsg,
    el('div', { class: 'panel table-wrap' }, table, emptyBox));

  filter.addEventListener('input', () => { overviewState.filter = filter.value; render(); });
  addForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    addMsg.replaceChildren();
    try {
      await api('targets.add', { address: addAddr.value.trim(), label: addLabel.value.trim() });
      addAddr.value = ''; addLabel.value = '';
      await load();
    } catch (e) { addMsg.replaceChildren(errorLine(e)); }
  });

  const current = (t) => {
    const l = live.targets.get(t.id);
    return { state: l ? l.state : t.state, rtt: l ? l.cur : t.dest && t.dest.cur, loss: l ? l.pl : t.dest && t.dest.pl };
  };
  function render() {
    const q = overviewState.filter.toLowerCase();
    const shown = targets.filter((t) => !q || `${t.label || ''} ${t.address} ${t.resolvedIp || ''}`.toLowerCase().includes(q));
    const key = (t) => {
      const c = current(t);
      switch (overviewState.sort) {
        case 'state': return c.state || '';
        case 'rtt': return c.rtt || 0;
        case 'loss': return c.loss || 0;
        default: return targetName(t).toLowerCase();
      }
    };
    shown.sort((a, b) => { const ka = key(a), kb = key(b); return (ka < kb ? -1 : ka > kb ? 1 : 0) * overviewState.dir; });
    for (const th of head.children) {
      th.classList.toggle('asc', th.dataset.key === overviewState.sort && overviewState.dir > 0);
      th.classList.toggle('desc', th.dataset.key === overviewState.sort && overviewState.dir < 0);
    }
    body.replaceChildren(...shown.map(rowFor));
    emptyBox.hidden = targets.length > 0;
    table.hidden = targets.length === 0;
    if (targets.length > 0 && shown.length === 0) body.append(el('tr', {}, el('td', { colspan: 5, class: 'muted' }, 'No target matches the filter.')));
  }
  function rowFor(t) {
    const c = current(t);
    let r = rows.get(t.id);
    if (!r) {
      r = el('tr', { class: 'click', 'data-id': t.id, onclick: () => { location.hash = `#/t/${encodeURIComponent(t.id)}`; } });
      rows.set(t.id, r);
    }
    r.replaceChildren(
      el('td', {}, el('a', { href: `#/t/${encodeURIComponent(t.id)}` }, targetName(t)), t.label ? el('div', { class: 'muted small' }, t.address) : null),
      el('td', { class: 'state' }, statePill(c.state, t.paused)),
      el('td', { class: 'num rtt' }, c.rtt > 0 ? fmtMs(c.rtt) : '–'),
      el('td', { class: 'num loss' }, fmtPct(c.loss)),
      el('td', { class: 'hide-narrow' }, sparkline(spark.get(t.id) || [])));
    return r;
  }
  async function loadSparks() {
    const to = Date.now(), from = to - WINDOWS['10m'];
    await Promise.all(targets.map(async (t) => {
      if (spark.has(t.id)) return;
      try {
        const pts = await api('timeline.get', { target: t.id, from: new Date(from).toISOString(), to: new Date(to).toISOString(), points: 60 });
        spark.set(t.id, pts.map((p) => p.count > 0 ? p.avg : 0));
        sparkAt.set(t.id, Date.now());
      } catch { spark.set(t.id, []); }
    }));
    render();
  }
  async function loadGroup() {
    if (targets.length < 2) { groupBox.hidden = true; return; }
    try {
      const g = await api('diagnose.group', { summary: 'all' });
      groupBox.replaceChildren(el('span', { class: 'title' }, 'All targets'),
        el('span', { class: 'verdict' }, (g.verdict || '').replaceAll('-', ' ')),
        el('span', { class: 'pill' }, `${g.confidence || 'unknown'} confidence`), el('span', {}, g.headline || ''));
      groupBox.hidden = false;
    } catch { groupBox.hidden = true; }
  }
  async function load() {
    targets = await api('targets.list');
    render();
    loadSparks();
    loadGroup();
  }
  await load();
  let lastList = Date.now();
  stop.push(onLive((u) => {
    if (u.tick) {
      // The sparkline keeps its 10-minute window of 10-second points: one
      // point for every 10 s of ticks, the last RTT seen in them.
      const now = Date.now();
      for (const t of u.tick.targets) {
        const s = spark.get(t.id);
        if (!s) continue;
        if (t.cur > 0) sparkLast.set(t.id, t.cur);
        if (now - (sparkAt.get(t.id) || 0) < 10e3) continue;
        sparkAt.set(t.id, now);
        s.push(sparkLast.get(t.id) || 0);
        sparkLast.delete(t.id);
        if (s.length > 60) s.shift();
      }
      if (u.tick.targets.length !== targets.length && Date.now() - lastList > 2000) { lastList = Date.now(); load(); return; }
      render();
    }
  }));
  const timer = setInterval(loadGroup, 60e3);
  stop.push(() => clearInterval(timer));
}

// ---- one target ----
async function showTarget(main, id, stop) {
  let t;
  try { t = await api('targets.get', { id }); } catch (e) {
    main.replaceChildren(el('div', { class: 'panel empty' }, e.message, ' ', el('a', { href: '#/' }, 'Back to the overview')));
    return;
  }
  let win = sessionStorage.getItem('window') || '1h';
  const title = el('h1', {}, targetName(t));
  const sub = el('p', { class: 'sub' });
  const stateBox = el('span');
  const pauseBtn = el('button', { class: 'ghost', id: 'pause' });
  const removeBtn = el('button', { class: 'ghost', id: 'remove' }, 'Remove');
  const diagBtn = el('button', { id: 'diagnose' }, 'Diagnose');
  const reportLink = el('a', { class: 'button ghost', id: 'report', download: '' }, 'Report');
  const msg = el('div');
  const hops = el('tbody');
  const hopTable = el('table', { id: 'hops' }, el('thead', {}, el('tr', {},
    ['Hop', 'Host', 'AS', 'Loss', 'Sent', 'Last', 'Avg', 'Best', 'Worst', 'Jitter'].map((h, i) =>
      el('th', { class: i >= 3 ? 'num' : '' }, h)))), hops);
  const seg = el('div', { class: 'seg', role: 'group', 'aria-label': 'Window' });
  const chartBox = el('div', { class: 'panel', id: 'timeline' }, el('p', { class: 'empty' }, 'Loading…'));
  const diagBox = el('div', { id: 'diagnosis' });
  const alertsBox = el('div', { class: 'panel', id: 'target-alerts' });
  const commentsBox = el('ul', { class: 'log' });
  const commentText = el('input', { class: 'grow', placeholder: 'Add a comment at this moment', 'aria-label': 'Comment', id: 'comment-text' });
  const commentForm = el('form', { class: 'toolbar', id: 'comment-form' }, commentText, el('button', { type: 'submit' }, 'Add comment'));
  for (const k of Object.keys(WINDOWS)) {
    seg.append(el('button', { type: 'button', 'data-w': k, onclick: () => { win = k; sessionStorage.setItem('window', k); loadTimeline(); } }, k));
  }
  main.replaceChildren(
    el('p', { class: 'small' }, el('a', { href: '#/' }, '← Overview')),
    el('div', { class: 'head' }, el('div', {}, title, sub), el('div', { class: 'actions' }, stateBox, pauseBtn, removeBtn, diagBtn, reportLink)),
    msg, diagBox,
    el('h2', {}, 'Route'), el('div', { class: 'panel table-wrap' }, hopTable),
    el('div', { class: 'toolbar' }, el('h2', { class: 'grow' }, 'Latency and loss'), seg), chartBox,
    el('div', { class: 'grid2' },
      el('div', {}, el('h2', {}, 'Alerts'), alertsBox),
      el('div', {}, el('h2', {}, 'Comments'), el('div', { class: 'panel' }, commentForm, commentsBox))));

  function header() {
    sub.replaceChildren(t.address, t.resolvedIp && t.resolvedIp !== t.address ? ` (${t.resolvedIp})` : '', ` · every ${(t.intervalMs / 1000).toFixed(1)} s`);
    const l = live.targets.get(t.id);
    stateBox.replaceChildren(statePill(l ? l.state : t.state, t.paused));
    pauseBtn.textContent = t.paused ? 'Resume' : 'Pause';
  }
  header();
  pauseBtn.addEventListener('click', async () => {
    try { await api('targets.pause', { id: t.id, paused: !t.paused }); t = await api('targets.get', { id }); header(); } catch (e) { msg.replaceChildren(errorLine(e)); }
  });
  removeBtn.addEventListener('click', async () => {
    if (!await confirmBox(`Remove ${targetName(t)}? Tracing stops and the target leaves the list.`, 'Remove')) return;
    try { await api('targets.remove', { id: t.id }); location.hash = '#/'; } catch (e) { msg.replaceChildren(errorLine(e)); }
  });
  diagBtn.addEventListener('click', async () => {
    diagBtn.disabled = true;
    diagBox.replaceChildren(el('div', { class: 'panel' }, el('p', { class: 'muted' }, 'Diagnosing…')));
    try {
      const [from, to] = range();
      showDiagnosis(diagBox, await api('diagnose', { target: t.id, from: new Date(from).toISOString(), to: new Date(to).toISOString() }));
    } catch (e) { diagBox.replaceChildren(errorLine(e)); }
    diagBtn.disabled = false;
  });
  commentForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const text = commentText.value.trim();
    if (!text) return;
    try { await api('comments.add', { target: t.id, text }); commentText.value = ''; loadComments(); loadTimeline(); } catch (e) { msg.replaceChildren(errorLine(e)); }
  });

  const range = () => { const to = Date.now(); return [to - WINDOWS[win], to]; };
  async function loadTrace() {
    try {
      const tr = await api('trace.get', { target: t.id });
      const route = tr.route || [];
      hops.replaceChildren(...route.map((h) => el('tr', {},
        el('td', {}, h.ttl), el('td', {}, h.ip ? [h.name || h.alias || h.ip, (h.name || h.alias) ? el('span', { class: 'muted small' }, ` ${h.ip}`) : null] : el('span', { class: 'muted' }, 'no reply')),
        el('td', { class: 'muted' }, h.asn ? `AS${h.asn}${h.asName ? ' ' + h.asName : ''}` : ''),
        el('td', { class: 'num' }, fmtPct(h.pl)), el('td', { class: 'num' }, h.count),
        el('td', { class: 'num' }, h.cur > 0 ? fmtMs(h.cur) : '–'), el('td', { class: 'num' }, h.count > h.lost ? fmtMs(h.avg) : '–'),
        el('td', { class: 'num' }, h.count > h.lost ? fmtMs(h.min) : '–'), el('td', { class: 'num' }, h.count > h.lost ? fmtMs(h.max) : '–'),
        el('td', { class: 'num' }, h.count > h.lost ? fmtMs(h.jitter) : '–'))));
      if (!route.length) hops.replaceChildren(el('tr', {}, el('td', { colspan: 10, class: 'muted' }, t.paused ? 'Paused: no rounds.' : 'Waiting for the first round…')));
    } catch (e) { msg.replaceChildren(errorLine(e)); }
  }
  async function loadTimeline() {
    for (const b of seg.children) b.classList.toggle('on', b.dataset.w === win);
    const [from, to] = range();
    const p = { target: t.id, from: new Date(from).toISOString(), to: new Date(to).toISOString() };
    reportLink.href = `/report?target=${encodeURIComponent(t.id)}&from=${encodeURIComponent(p.from)}&to=${encodeURIComponent(p.to)}`;
    try {
      const [points, routes, comments] = await Promise.all([
        api('timeline.get', { ...p, points: 240 }), api('routes.changes', p), api('comments.list', p)]);
      chartBox.replaceChildren(points.some((x) => x.count > 0)
        ? timelineChart(points, from, to, routes, comments)
        : el('p', { class: 'empty' }, 'No rounds in this window yet.'));
    } catch (e) { chartBox.replaceChildren(errorLine(e)); }
  }
  async function loadComments() {
    try {
      const list = await api('comments.list', { target: t.id });
      commentsBox.replaceChildren(...list.slice(-20).reverse().map((c) => el('li', {}, el('span', { class: 'muted small' }, `${ago(c.t)} · `), c.text)));
      if (!list.length) commentsBox.replaceChildren(el('li', { class: 'muted' }, 'No comments.'));
    } catch (e) { msg.replaceChildren(errorLine(e)); }
  }
  async function loadAlerts() {
    try {
      const states = (await api('alerts.state')).filter((s) => s.target === t.id);
      alertsBox.replaceChildren(states.length
        ? el('table', {}, el('tbody', {}, states.map((s) => el('tr', {}, el('td', {}, s.name || s.alert), el('td', {}, alertPill(s)), el('td', { class: 'muted small' }, s.since ? ago(s.since) : '')))))
        : el('p', { class: 'muted' }, 'No alert watches this target.'));
    } catch (e) { alertsBox.replaceChildren(errorLine(e)); }
  }
  await Promise.all([loadTrace(), loadTimeline(), loadComments(), loadAlerts()]);
  let lastTrace = 0;
  stop.push(onLive((u) => {
    if (u.tick) header();
    if (u.samples.includes(t.id) && Date.now() - lastTrace > 900) { lastTrace = Date.now(); loadTrace(); }
    if (u.alerts.length) loadAlerts();
    if (u.routes.some((r) => r.target === t.id)) loadTimeline();
  }));
  const timer = setInterval(() => { if (win === '10m') loadTimeline(); }, 15e3);
  stop.push(() => clearInterval(timer));
}

function alertPill(s) {
  const st = s.firing ? 'firing' : s.pending ? 'pending' : s.clearing ? 'clearing' : s.suppressed ? 'suppressed' : 'ok';
  return el('span', { class: `pill ${st}` }, st);
}

function showDiagnosis(box, d) {
  const list = (label, items) => items && items.length ? [el('div', { class: 'label' }, label), el('ul', {}, items.map((i) => el('li', {}, typeof i === 'string' ? i : i.text || JSON.stringify(i))))] : [];
  box.replaceChildren(el('div', { class: 'panel diag' },
    el('h3', {}, el('span', { class: 'verdict' }, (d.verdict || '').replaceAll('-', ' ')), el('span', { class: 'pill' }, `${d.confidence || 'unknown'} confidence`)),
    el('p', {}, d.headline || ''),
    list('Evidence', d.evidence), list('Caveats', d.gaps), list('Next steps', d.nextSteps)));
}

// ---- alerts ----
async function showAlerts(main, stop) {
  const defs = el('div', { class: 'panel table-wrap' });
  const inst = el('div', { class: 'panel table-wrap', id: 'alert-states' });
  const log = el('div', { class: 'panel' });
  main.replaceChildren(el('h1', {}, 'Alerts'), el('p', { class: 'sub' }, 'Definitions, what they watch now, and what happened.'),
    el('h2', {}, 'Current state'), inst, el('h2', {}, 'Definitions'), defs, el('h2', {}, 'Event log'), log);
  const names = new Map();
  async function load() {
    try {
      const [list, states, events, targets] = await Promise.all([api('alerts.list'), api('alerts.state'), api('alerts.events', { limit: 200 }), api('targets.list')]);
      for (const t of targets) names.set(t.id, targetName(t));
      defs.replaceChildren(list.length ? el('table', {}, el('thead', {}, el('tr', {}, el('th', {}, 'Name'), el('th', {}, 'Condition'), el('th', {}, 'Enabled'), el('th', {}, 'Actions'))),
        el('tbody', {}, list.map((a) => el('tr', {}, el('td', {}, a.name), el('td', {}, a.condition), el('td', {}, a.enabled ? 'yes' : 'no'),
          el('td', { class: 'muted' }, (a.actions || []).map((x) => x.type).join(', ') || '–')))))
        : el('p', { class: 'empty' }, 'No alerts are defined.'));
      inst.replaceChildren(states.length ? el('table', {}, el('thead', {}, el('tr', {}, el('th', {}, 'Alert'), el('th', {}, 'Target'), el('th', {}, 'State'), el('th', {}, 'Since'))),
        el('tbody', {}, states.map((s) => el('tr', {}, el('td', {}, s.name || s.alert), el('td', {}, el('a', { href: `#/t/${encodeURIComponent(s.target)}` }, names.get(s.target) || s.target)),
          el('td', {}, alertPill(s)), el('td', { class: 'muted small' }, s.since ? ago(s.since) : '')))))
        : el('p', { class: 'empty' }, 'No alert watches a target.'));
      log.replaceChildren(events.length ? el('ul', { class: 'log' }, events.slice().reverse().map((e) =>
        el('li', {}, el('span', { class: `pill ${e.state}` }, e.state), ' ', el('strong', {}, e.alert), ' · ', names.get(e.target) || e.target,
          el('span', { class: 'muted small' }, ` · ${new Date(toMs(e.t)).toLocaleString()}`), e.message ? el('div', { class: 'muted small' }, e.message) : null)))
        : el('p', { class: 'empty' }, 'Nothing has happened yet.'));
    } catch (e) { inst.replaceChildren(errorLine(e)); }
  }
  await load();
  stop.push(onLive((u) => { if (u.alerts.length) load(); }));
}

// ---- routing ----
let stops = [];
async function route() {
  for (const fn of stops) fn();
  stops = [];
  hideTip();
  const main = $('#main');
  const h = location.hash || '#/';
  for (const a of document.querySelectorAll('nav a')) a.classList.toggle('on', (h.startsWith('#/alerts') ? 'alerts' : 'overview') === a.dataset.nav);
  try {
    if (h.startsWith('#/t/')) await showTarget(main, decodeURIComponent(h.slice(4)), stops);
    else if (h.startsWith('#/alerts')) await showAlerts(main, stops);
    else await showOverview(main, stops);
  } catch (e) { if (!(e instanceof ApiError && e.message === 'signed out')) main.replaceChildren(errorLine(e)); }
}

async function signIn() {
  const status = $('#login-status');
  const code = location.hash.slice(1);
  history.replaceState(null, '', '/login');
  if (!code) { status.textContent = 'This address has no login code. Run tarnd web for a new one.'; return; }
  const r = await fetch('/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }) });
  if (r.ok) { location.replace('/'); return; }
  const j = await r.json().catch(() => ({}));
  status.textContent = j.error ? `${j.error.message}: ${j.error.hint || ''}` : 'Sign-in failed.';
}

async function start() {
  if (location.pathname === '/login') { await signIn(); return; }
  const r = await fetch('/session', { credentials: 'same-origin' });
  if (!r.ok) { signedOut(); return; }
  csrf = (await r.json()).csrf;
  connectLive();
  window.addEventListener('hashchange', route);
  await route();
}
start();
