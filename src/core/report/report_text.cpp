// Small texts and choices of the report: escaping, numbers, the worst
// incident and the clean period.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>

#include "core/report/report.h"
#include "core/text/number_text.h"

namespace tarnd::core {
namespace {

// Control characters (line breaks included) as one blank each, so outside
// text can never start a line of its own.
bool control(unsigned char c) { return c < 32 || c == 127; }

}  // namespace

std::string htmlEsc(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += control(static_cast<unsigned char>(ch)) ? ' ' : ch;
    }
  }
  return out;
}

std::string mdEsc(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  // Characters that open emphasis, code, links, raw HTML, entities, tables
  // or strike-through anywhere in a line.
  constexpr std::string_view kAnywhere = "\\`*_[]<>&|~";
  // Characters that start a block (list, heading, quote, rule) at the
  // beginning of a line.
  constexpr std::string_view kAtStart = "-+=#>";
  bool start = true;
  size_t digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = control(static_cast<unsigned char>(s[i])) ? ' ' : s[i];
    bool esc = kAnywhere.find(c) != std::string_view::npos;
    if (start && c != ' ') {
      if (kAtStart.find(c) != std::string_view::npos) esc = true;
      if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
        ++digits;
      } else {
        // "1. " or "1)" followed by a blank (or nothing) starts an ordered
        // list; "127.0.0.1" does not.
        bool blankNext = i + 1 == s.size() || s[i + 1] == ' ' || control(static_cast<unsigned char>(s[i + 1]));
        if (digits > 0 && (c == '.' || c == ')') && blankNext) esc = true;
        start = false;
      }
    }
    if (esc) out += '\\';
    out += c;
  }
  return out;
}

std::string intervalText(int64_t ms) {
  if (ms > 1000 && ms <= 59'999 && ms % 1000 != 0) {
    std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000);
    while (s.back() == '0') s.pop_back();
    return s + " s";
  }
  return humanDuration(std::chrono::milliseconds(ms));
}

std::string numOrDash(double v, const model::Hop& h) {
  if (h.Count == h.Lost) return "–";
  return fmt::format("{:.1f}", model::RoundHalfAway(v, 1));
}

std::string asText(const model::Hop& h) {
  if (h.ASN == 0) return "";
  std::string s = fmt::format("AS{}", h.ASN);
  if (!h.ASName.empty()) s += " " + h.ASName;
  return s;
}

std::optional<model::Incident> worstIncident(const std::vector<model::Incident>& list) {
  auto cost = [](const model::Incident& i) {
    return std::tuple{std::llround(static_cast<double>(i.Count) * i.PL / 100),
                      UnixMillis(i.End) - UnixMillis(i.Start), i.P95};
  };
  const model::Incident* best = nullptr;
  for (const model::Incident& i : list) {
    if (!best || cost(i) > cost(*best)) best = &i;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<std::pair<int64_t, int64_t>> cleanWindow(std::vector<model::Incident> incidents,
                                                       int64_t from, int64_t to, int64_t d) {
  std::stable_sort(incidents.begin(), incidents.end(),
                   [](const model::Incident& a, const model::Incident& b) { return a.Start < b.Start; });
  int64_t bestFrom = 0, bestTo = 0;
  bool bestAtEnd = false;
  int64_t covered = from;  // the latest incident end seen so far
  auto consider = [&](int64_t a, int64_t b, bool atEnd) {
    if (b - a > bestTo - bestFrom) {
      bestFrom = a;
      bestTo = b;
      bestAtEnd = atEnd;
    }
  };
  for (const model::Incident& i : incidents) {
    int64_t s = std::clamp(UnixMillis(i.Start), from, to);
    consider(covered, s, false);
    covered = std::max(covered, std::min(UnixMillis(i.End), to));
  }
  consider(covered, to, true);
  if (bestTo - bestFrom <= 0) return std::nullopt;
  if (d <= 0) d = 300'000;
  d = std::max<int64_t>(d, 120'000);
  if (d >= bestTo - bestFrom) return std::pair{bestFrom, bestTo};
  if (bestAtEnd && !incidents.empty()) return std::pair{bestFrom, bestFrom + d};
  return std::pair{bestTo - d, bestTo};
}

}  // namespace tarnd::core
