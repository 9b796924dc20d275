#include "engine/web_cmd.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string_view>

#include "engine/call_cmd.h"
#include "engine/run.h"

namespace tarnd::engine {
namespace {

constexpr const char* kWebUsage =
    "usage: tarnd web [--no-open]\n"
    "  Prints a one-time sign-in address of the local web view and opens it.\n";

// The xdg-open on PATH; empty when there is none.
std::string FindXdgOpen() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/xdg-open";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool HasDisplay() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// Starts `program url` detached, its output discarded; true when it ran.
bool Launch(const std::string& program, const std::string& url) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(program.c_str(), program.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // xdg-open hands the address to the browser and returns.
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int WebCommand(const std::vector<std::string>& args, const svc::ServicePaths& paths,
               std::ostream& out, std::ostream& err) {
  bool open = true;
  for (const std::string& a : args) {
    if (a == "--no-open") {
      open = false;
    } else if (a == "-h" || a == "--help") {
      out << kWebUsage;
      return kExitOK;
    } else {
      err << kWebUsage;
      return kExitUsage;
    }
  }
  auto login = CallService(paths, "web.login", nlohmann::ordered_json::object());
  if (!login) {
    err << "web: " << login.error().message() << "\n";
    return kExitFailure;
  }
  const std::string url = login->value("url", "");
  if (url.empty()) {
    err << "web: the service sent no address\n";
    return kExitFailure;
  }
  out << url << "\n"
      << "(the address signs you in once, within 60 s; run tarnd web again for a new one)\n"
      << std::flush;
  if (open && HasDisplay()) {
    if (std::string xdg = FindXdgOpen(); !xdg.empty() && !Launch(xdg, url)) {
      err << "web: xdg-open could not open the address; open it in your browser\n";
    }
  }
  return kExitOK;
}

}  // namespace tarnd::engine
