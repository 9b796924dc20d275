// The terminal as `tarnd trace` redraws it: the alternate screen with the
// cursor hidden, keys read one at a time without echo, and everything put
// back on every way out (the end of the run, q, Ctrl-C, SIGTERM, an error,
// and a second Ctrl-C that ends the process without its cleanup).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace tarnd::cli {

class TerminalScreen {
 public:
  // Takes over the terminal when standard output is one; nullptr otherwise.
  // Keys typed on standard input (when it is a terminal too) are passed to
  // `onKey` from a thread of the screen's own. At most one at a time.
  static std::unique_ptr<TerminalScreen> Open(std::function<void(char)> onKey);
  ~TerminalScreen();  // Restore()
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;

  // Replaces what the screen shows by `frame` (lines ended by "\n"), cut to
  // the terminal's width and height so that nothing wraps or scrolls.
  void Draw(std::string_view frame);

  // Stops reading keys, leaves the alternate screen, shows the cursor and
  // gives the terminal its settings back; at most once.
  void Restore();

  // The terminal's size, rows and columns (24 × 80 when unknown).
  int Rows() const;
  int Cols() const;

 private:
  TerminalScreen() = default;
  void readKeys();

  std::function<void(char)> onKey_;
  int wakeRead_ = -1, wakeWrite_ = -1;  // ends the key thread
  std::thread keys_;
  std::atomic<bool> restored_{false};
};

// `frame` with each line cut to `cols` characters (code points) and at most
// `rows` lines, every line followed by an erase to its end, then an erase of
// what is below: what one Draw writes after the cursor-home sequence.
std::string fitFrame(std::string_view frame, int rows, int cols);

}  // namespace tarnd::cli
