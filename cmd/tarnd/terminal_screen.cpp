/*
 * Takes over the terminal, redraws frames on it and gives it back. Open saves the input settings,
 * installs the hard-exit hook, switches screens and starts a thread that hands typed bytes to the
 * callback. Draw cuts each frame to the current size. Restore stops the thread first and then
 * undoes the terminal changes through giveBack, the same function the hook calls.
 */
#include "terminal_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "engine/shutdown.h"
#include "model/utf8.h"

namespace tarnd::cli {
namespace {

constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
constexpr std::string_view kLeave = "\x1b[?25h\x1b[?1049l";

// What the hard-exit hook needs, kept where a plain function reaches it.
// Written before the hook is installed and read only by it and Restore.
struct Saved {
  bool keys = false;  // standard input's settings were changed
  termios tio{};
};
Saved saved;

void writeAll(int fd, std::string_view s) {
  // A write may take only part of the text, so the rest is sent again; an interrupted call is
  // retried and other failures end the loop.
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Async-signal-safe: only write() and tcsetattr().
void giveBack() {
  writeAll(STDOUT_FILENO, kLeave);
  if (saved.keys) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved.tio);
}

winsize size() {
  winsize ws{};
  // A terminal that reports zero rows or columns counts as one of unknown size.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) {
    ws.ws_row = 24;
    ws.ws_col = 80;
  }
  return ws;
}

}  // namespace

std::string fitFrame(std::string_view frame, int rows, int cols) {
  std::string out;
  int row = 0;
  while (!frame.empty() && row < rows) {
    size_t nl = frame.find('\n');
    std::string_view line = frame.substr(0, nl);
    // A final line without "\n" takes all that is left. A frame that ends in "\n" adds no empty
    // row, since nothing remains after it.
    frame.remove_prefix(nl == std::string_view::npos ? frame.size() : nl + 1);
    // The last row stays without a line end: one more would scroll.
    int col = 0;
    while (!line.empty() && col < cols) {
      size_t n = model::DecodeRune(line).size;
      out.append(line.substr(0, n));
      line.remove_prefix(n);
      ++col;
    }
    out += "\x1b[K";
    if (++row < rows) out += "\r\n";
  }
  // With fewer lines than rows the cursor now stands below the last line, so this clears what a
  // taller earlier frame left there.
  out += "\x1b[J";
  return out;
}

std::unique_ptr<TerminalScreen> TerminalScreen::Open(std::function<void(char)> onKey) {
  if (::isatty(STDOUT_FILENO) != 1) return nullptr;
  std::unique_ptr<TerminalScreen> s(new TerminalScreen());
  s->onKey_ = std::move(onKey);
  saved = Saved{};
  if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved.tio) == 0) {
    termios raw = saved.tio;
    // Keys arrive one by one and are not echoed; Ctrl-C still interrupts.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // A read returns as soon as one byte is there, with no timer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    saved.keys = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  // writeAll bypasses the stream's buffer; text still held there would otherwise come out on the
  // alternate screen.
  std::cout.flush();
  // Installed before the switch, so a hard exit right after it already finds the way back.
  engine::SetHardExitHook(giveBack);
  writeAll(STDOUT_FILENO, kEnter);
  int fds[2];
  if (saved.keys && ::pipe2(fds, O_CLOEXEC) == 0) {
    s->wakeRead_ = fds[0];
    s->wakeWrite_ = fds[1];
    s->keys_ = std::thread([p = s.get()] { p->readKeys(); });
  }
  return s;
}

void TerminalScreen::readKeys() {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the input, so waiting keys cannot delay the end of the
    // thread.
    if (n < 0 || fds[1].revents != 0) return;
    // A hang-up with bytes still readable falls through, and those bytes are delivered first.
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
      return;
    }
    char buf[64];
    ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) onKey_(buf[i]);
  }
}

void TerminalScreen::Draw(std::string_view frame) {
  winsize ws = size();
  std::cout << "\x1b[H" << fitFrame(frame, ws.ws_row, ws.ws_col) << std::flush;
}

int TerminalScreen::Rows() const { return size().ws_row; }
int TerminalScreen::Cols() const { return size().ws_col; }

void TerminalScreen::Restore() {
  if (restored_.exchange(true)) return;
  if (keys_.joinable()) {
    // The byte's value is irrelevant: the pipe becoming readable is the signal. The join must come
    // before the closes below, because the thread polls the read end.
    char c = 0;
    (void)!::write(wakeWrite_, &c, 1);
    keys_.join();
  }
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
  std::cout.flush();
  giveBack();
  engine::SetHardExitHook(nullptr);
}

TerminalScreen::~TerminalScreen() { Restore(); }

}  // namespace tarnd::cli
