/*
 * Collects text into lines, then lays them out as right-aligned columns. Write only cuts at
 * newlines; Render splits the cells and measures every row before printing, since a late row can
 * widen a column.
 */
#include "column_aligner.h"

#include <algorithm>

#include "model/utf8.h"

namespace tarnd::cli {
namespace {

constexpr size_t kPadding = 2;

size_t charCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(model::DecodeRune(s).size);
    ++n;
  }
  return n;
}

}  // namespace

void ColumnAligner::Write(std::string_view text) {
  for (;;) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(text);
      return;
    }
    partial_.append(text.substr(0, nl));
    // The clear that follows puts the moved-from string back into a known empty state for the next
    // line.
    lines_.push_back(std::move(partial_));
    partial_.clear();
    text.remove_prefix(nl + 1);
  }
}

std::string ColumnAligner::Render() const {
  std::vector<Row> rows;
  auto split = [&rows](std::string_view line) {
    Row r;
    for (size_t tab; (tab = line.find('\t')) != std::string_view::npos;) {
      r.cells.emplace_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    r.tail = std::string(line);
    rows.push_back(std::move(r));
  };
  for (const std::string& l : lines_) split(l);
  if (!partial_.empty()) split(partial_);

  std::vector<size_t> widths;
  for (const Row& r : rows) {
    // Rows may have different numbers of cells; the longest one decides how many columns there
    // are.
    if (widths.size() < r.cells.size()) widths.resize(r.cells.size(), 0);
    for (size_t i = 0; i < r.cells.size(); ++i) {
      widths[i] = std::max(widths[i], charCount(r.cells[i]));
    }
  }
  std::string out;
  for (const Row& r : rows) {
    for (size_t i = 0; i < r.cells.size(); ++i) {
      // With "a" and "abc" in a column the width is 3, so "a" gets 3 + 2 - 1 = 4 blanks and "abc"
      // gets 2.
      out.append(widths[i] + kPadding - charCount(r.cells[i]), ' ');
      out.append(r.cells[i]);
    }
    out.append(r.tail);
    out.push_back('\n');
  }
  return out;
}

}  // namespace tarnd::cli
