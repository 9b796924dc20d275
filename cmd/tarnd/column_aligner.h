// ColumnAligner: a plain right-aligned text table. Rows are given as lines
// whose cells each end with a tab ("a\tb\t\n"); every cell is padded on the
// left to the width of the widest cell of its column plus two blanks. Text
// after a line's last tab is printed as it is. Widths count characters
// (UTF-8 code points), not bytes. Not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnd::cli {

class ColumnAligner {
 public:
  // Adds text; it may hold several lines, and a line may arrive in pieces.
  void Write(std::string_view text);

  // The aligned table of every complete line written so far (a last line
  // without its newline is included as if it had one).
  std::string Render() const;

 private:
  struct Row {
    std::vector<std::string> cells;  // each ended by a tab
    std::string tail;                // after the last tab
  };
  std::vector<std::string> lines_;
  std::string partial_;
};

}  // namespace tarnd::cli
