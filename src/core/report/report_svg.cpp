// The timelines of the report: an inline SVG drawing per series for the
// HTML document and a one-line sparkline for the Markdown one.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/report/report.h"
#include "core/stats/quality.h"
#include "core/text/axis_ticks.h"

namespace tarnd::core {
namespace {

// The plot area inside the 720 × 160 canvas.
constexpr double kLeft = 46, kRight = 680, kWidth = 634;
// kHeight is kBottom minus kTop, and kWidth is kRight minus kLeft; they must be changed together.
// The grid below also relies on a quarter of the height being 32.
constexpr double kTop = 10, kBottom = 138, kHeight = 128;
// An estimate for text at font size 10, used to judge whether a time label fits on the canvas.
constexpr double kLabelCharWidth = 5.8;
constexpr std::string_view kBlue = "#2563eb", kRed = "#dc2626";

double round1(double v) { return std::round(v * 10) / 10; }

}  // namespace

// Takes the number of decimals from the step and not from the value, then strips trailing zeros.
// With a step of 2.5 one decimal is used, so 7.5 stays "7.5" and 5.0 becomes "5".
std::string tickText(double v, double step) {
  int decimals = 0;
  // Looks for the first power of ten that makes the step whole: 0.25 needs two decimals. The
  // tolerance absorbs floating-point error, and the limit of six ends the loop for steps such as
  // one third.
  while (decimals < 6 && std::abs(step * std::pow(10.0, decimals) -
                                  std::round(step * std::pow(10.0, decimals))) > 1e-9) {
    ++decimals;
  }
  std::string s = fmt::format("{:.{}f}", v, decimals);
  // Without a decimal point nothing may be stripped, or "10" would become "1".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

// Rounds a quarter of the peak up to 1, 2, 2.5, 5 or 10 times a power of ten, so four steps reach
// the peak. A peak of 130 wants 32.5 and gets 50, which puts the top of the axis at 200.
double latencyStep(double peak) {
  // The lower bound keeps the logarithm defined when the peak is 0.
  double want = std::max(peak, 0.04) / 4;
  double p = std::pow(10.0, std::floor(std::log10(want)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    // The small tolerance lets a value that already is a round step pass despite rounding error,
    // so a peak of 100 gets 25 and not 50.
    if (m * p >= want * (1 - 1e-12)) return m * p;
  }
  return 10 * p;
}

std::vector<pointSlot> pointSlots(const std::vector<model::Point>& points, int64_t windowEnd,
                                  int64_t step) {
  std::vector<pointSlot> slots;
  if (points.empty()) return slots;
  // The spacing is read from the first two points, so points must be evenly spaced, empty ones
  // included. A single point covers the rest of the window.
  const int64_t s = points.size() > 1 ? points[1].T - points[0].T : windowEnd - points[0].T;
  for (const model::Point& p : points) {
    // Slots without rounds are skipped, which leaves a gap that the test below can detect.
    if (p.Count == 0) continue;
    pointSlot slot{.from = p.T, .to = std::min(windowEnd, p.T + std::max(s, step)), .p = &p};
    // Neighbours closer than one spacing plus one step belong together. With a spacing of 10,000
    // and a step of 1,000, a distance of 10,000 joins, while 20,000, with an empty point between,
    // stays a gap. The earlier slot is then stretched or cut to meet the next one exactly.
    if (!slots.empty() && slot.from - slots.back().from < s + step) {
      slots.back().to = slot.from;
      slots.back().joined = true;
    }
    // The slot keeps a pointer into the caller's points, so that vector must outlive the result
    // and must not be reallocated.
    slots.push_back(slot);
  }
  return slots;
}

// Later shapes cover earlier ones, so the order is background, incidents, grid, loss bars and
// latency on top.
std::string svgTimeline(const std::vector<model::Point>& points, int64_t from, int64_t to,
                        double lossScale, const std::vector<model::Incident>& incidents,
                        int64_t step) {
  // An empty or reversed window gets a span of 1, so X never divides by zero.
  const double span = to > from ? static_cast<double>(to - from) : 1.0;
  auto X = [&](int64_t t) { return kLeft + kWidth * static_cast<double>(t - from) / span; };
  double peak = 0;
  for (const model::Point& p : points) {
    // Points with every round lost have no latency to show and must not affect the scale.
    if (p.Count > 0 && p.PL < 100) peak = std::max(peak, p.Max);
  }
  const double tick = latencyStep(peak), top = 4 * tick;
  // SVG y grows downwards, so latency is subtracted from the bottom, and values above the top are
  // held at the edge. With a top of 200, 50 ms lands at 106, exactly on the first grid line above
  // the base.
  auto Y = [&](double v) { return kTop + kHeight - kHeight * std::min(v, top) / top; };
  const double ls = lossScale > 0 ? lossScale : 30;

  std::string out =
      "<svg class=\"tl\" viewBox=\"0 0 720 160\" width=\"100%\" role=\"img\" "
      "xmlns=\"http://www.w3.org/2000/svg\">";
  out += fmt::format(
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#fafbfc\" stroke=\"#c8ccd2\"/>",
      kLeft, kTop, kWidth, kHeight);
  for (const model::Incident& i : incidents) {
    // X does not clamp, so incidents that reach beyond the window are cut here, and those fully
    // outside fall to the next test.
    double a = std::max(X(UnixMillis(i.Start)), kLeft), b = std::min(X(UnixMillis(i.End)), kRight);
    if (b <= a) continue;
    out += fmt::format(
        "<rect x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" fill=\"#f9c4d2\" "
        "opacity=\"0.7\"/>",
        a, kTop, b - a, kHeight);
  }
  // Latency on the left, the loss bars' scale on the right: both are axes,
  // in the same grey, so the top of the loss scale does not read as a
  // measurement.
  for (int i = 0; i <= 4; ++i) {
    double y = kBottom - 32 * i;
    out += fmt::format(
        "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#e3e6ea\"/>"
        "<text x=\"42\" y=\"{}\" text-anchor=\"end\" font-size=\"10\" fill=\"#777\">{}</text>",
        kLeft, y, kRight, y, y + 3, tickText(i * tick, tick));
    // The loss axis is labelled on every second line: a scale of 30 gives 0, 15 and 30.
    if (i % 2 == 0) {
      out += fmt::format(
          "<text x=\"684\" y=\"{}\" font-size=\"10\" fill=\"#777\">{}%</text>", y + 3,
          tickText(i * ls / 4, ls / 2));
    }
  }
  out += "<text x=\"4\" y=\"18\" font-size=\"10\" fill=\"#777\">ms</text>";
  out += "<text x=\"716\" y=\"74\" text-anchor=\"middle\" transform=\"rotate(-90 716 74)\" "
         "font-size=\"10\" fill=\"#777\">loss scale</text>";

  // Labels are centred on their tick and tested against the whole canvas, not the plot, because
  // they may stand out over the plot's sides.
  TickTest fits = [&](WallTime t, std::string_view label) {
    double x = X(UnixMillis(t)), half = kLabelCharWidth * static_cast<double>(label.size()) / 2;
    return x - half >= 0 && x + half <= 720;
  };
  for (const timeTick& tick : axisTicks(FromUnixMillis(from), FromUnixMillis(to), 7, fits)) {
    double x = X(UnixMillis(tick.t));
    // Labels are made of digits, month names and blanks: nothing to escape.
    out += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#e3e6ea\"/>"
        "<text x=\"{0:.1f}\" y=\"154\" text-anchor=\"middle\" font-size=\"10\" "
        "fill=\"#777\">{3}</text>",
        x, kTop, kBottom, tick.label);
  }

  const std::vector<pointSlot> slots = pointSlots(points, to, step);
  for (const pointSlot& s : slots) {
    if (s.p->PL <= 0) continue;
    // Both edges are rounded before the width is taken, so touching bars share an edge. For 10.04
    // to 20.06 the bar ends at 20.1, where the next begins; rounding the width of 10.02 alone
    // would end it at 20.0 and leave a thin gap.
    double a = round1(X(s.from)), b = round1(std::min(X(s.to), kRight));
    // A bar is at least one unit wide to stay visible. On a scale of 30, 15% loss fills half the
    // height and anything from 30% up fills all of it.
    double w = std::max(1.0, b - a), h = std::min(s.p->PL / ls, 1.0) * kHeight;
    out += fmt::format(
        "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\" "
        "opacity=\"0.75\" shape-rendering=\"crispEdges\"/>",
        a, kBottom - h, w, h, kRed);
  }

  // Points stand at the middle of their slot.
  const int64_t slot = points.size() > 1 ? points[1].T - points[0].T : std::max<int64_t>(step, 1);
  const double half = kWidth * static_cast<double>(slot) / span / 2;
  std::vector<const model::Point*> run;
  auto flush = [&] {
    if (run.empty()) return;
    // A line through one point would draw nothing, so a lone point becomes a dot.
    if (run.size() == 1) {
      const model::Point& p = *run[0];
      out += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"1.8\" fill=\"{}\"/>",
                         X(p.T) + half, Y(p.Avg), kBlue);
    } else {
      // The band runs forward along the maxima and back along the minima. After the M, further
      // coordinate pairs count as line segments, and the last blank is replaced by the Z that
      // closes the shape.
      std::string band = "M";
      for (const model::Point* p : run) band += fmt::format("{:.1f},{:.1f} ", X(p->T) + half, Y(p->Max));
      for (auto it = run.rbegin(); it != run.rend(); ++it) {
        band += fmt::format("{:.1f},{:.1f} ", X((*it)->T) + half, Y((*it)->Min));
      }
      band.back() = 'Z';
      std::string line;
      for (const model::Point* p : run) line += fmt::format("{:.1f},{:.1f} ", X(p->T) + half, Y(p->Avg));
      line.pop_back();
      out += fmt::format(
          "<path d=\"{}\" fill=\"{}\" opacity=\"0.15\"/><polyline points=\"{}\" fill=\"none\" "
          "stroke=\"{}\" stroke-width=\"1.5\"/>",
          band, kBlue, line, kBlue);
    }
    run.clear();
  };
  for (size_t i = 0; i < slots.size(); ++i) {
    // The gap is checked first, then the loss. A slot with all rounds lost ends the run and is not
    // added, so the line breaks there and does not drop to zero.
    if (i > 0 && !slots[i - 1].joined) flush();
    if (slots[i].p->PL >= 100) {
      flush();
      continue;
    }
    run.push_back(slots[i].p);
  }
  flush();
  out += "</svg>";
  return out;
}

// Finds the latest end of a filled slot over all timelines, capped at the window's end. With a
// slot of 10 and the last filled point at 60 the result is 70. Without any data the whole window
// is kept.
int64_t chartEnd(const std::vector<reportTimeline>& timelines, int64_t from, int64_t to) {
  int64_t end = from;
  for (const reportTimeline& t : timelines) {
    const std::vector<model::Point>& p = t.points;
    const int64_t slot = p.size() > 1 ? p[1].T - p[0].T : to - from;
    for (auto it = p.rbegin(); it != p.rend(); ++it) {
      if (it->Count == 0) continue;
      end = std::max(end, it->T + slot);
      break;
    }
  }
  return end > from ? std::min(end, to) : to;
}

std::string sparkline(const std::vector<model::Point>& points, int64_t windowEnd, int64_t step) {
  if (points.empty()) return "";
  // Rounds up so that no more than 80 characters result: 80 points stay single, while 81 are taken
  // in pairs and give 41.
  const size_t per = (points.size() + 79) / 80;
  std::vector<model::Point> groups;
  for (size_t i = 0; i < points.size(); i += per) {
    model::Point g{.T = points[i].T};
    double lossWeight = 0;
    for (size_t j = i; j < std::min(points.size(), i + per); ++j) {
      g.Max = std::max(g.Max, points[j].Max);
      g.Count += points[j].Count;
      // Loss is weighted by rounds: 10 rounds at 100% and 90 at 0% make 10%, not 50%.
      lossWeight += points[j].PL * static_cast<double>(points[j].Count);
    }
    g.PL = g.Count > 0 ? lossWeight / static_cast<double>(g.Count) : 0;
    groups.push_back(g);
  }
  double peak = 0;
  for (const model::Point& g : groups) peak = std::max(peak, g.Max);
  static constexpr std::string_view kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  // The slots point into groups, which must not change from here on.
  std::vector<pointSlot> slots = pointSlots(groups, windowEnd, step);
  std::string out;
  size_t next = 0;
  for (const model::Point& g : groups) {
    // Slots keep the order of the groups, so one cursor is enough. The match is by address, which
    // is why the loop variable must be a reference and not a copy.
    if (next < slots.size() && slots[next].p == &g) {
      const model::Point& p = *slots[next++].p;
      if (p.PL >= 100) {
        out += "×";
      } else {
        // The peak maps to level 7 and half the peak to level 3, as 3.5 is rounded down. A peak of
        // 0 would divide by zero and gets the lowest block.
        int level = peak > 0 ? std::min(static_cast<int>(std::floor(p.Max / peak * 7)), 7) : 0;
        out += kBlocks[level];
      }
    } else {
      // A group without rounds still takes one character, so the later ones keep their place in
      // time.
      out += ' ';
    }
  }
  return out;
}

}  // namespace tarnd::core
