/*
 * Routes Ctrl-C, termination signals and broken pipes into one context, and swaps the buffers of
 * std::cout and std::cerr until restore is called.
 */
#include "cli_signals.h"

#include <iostream>
#include <mutex>

#include "engine/cli_stream.h"

namespace tarnd::cli {

CaughtSignals catchSignals() {
  CaughtSignals c;
  c.signals = engine::CLISignals::Start(Context::Background(), &c.ctx);
  auto out = std::make_shared<engine::CliStreamBuf>(engine::CliOutput(1, c.signals));
  auto err = std::make_shared<engine::CliStreamBuf>(engine::CliOutput(2, c.signals));
  // Text already buffered goes out through the old buffers before they are replaced.
  std::cout.flush();
  std::cerr.flush();
  std::streambuf* oldOut = std::cout.rdbuf(out.get());
  std::streambuf* oldErr = std::cerr.rdbuf(err.get());
  auto once = std::make_shared<std::once_flag>();
  // Capturing `out` and `err` keeps the new buffers alive while the streams point at them.
  c.restore = [once, out, err, oldOut, oldErr, signals = c.signals] {
    std::call_once(*once, [&] {
      std::cout.rdbuf(oldOut);
      std::cerr.rdbuf(oldErr);
      signals->Release();
    });
  };
  return c;
}

}  // namespace tarnd::cli
