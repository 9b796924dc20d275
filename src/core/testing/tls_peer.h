// Test support for delivery tests: a throw-away certificate authority made
// with the openssl command in a temporary folder, and a Python peer process
// started on 127.0.0.1 that reports its port. Everything is removed, and
// the process killed and reaped, when the object goes, also on failure.
// Header-only: included by tests alone.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnd::core::testing {

// The Debian interpreter, which sees the Debian Python packages.
inline constexpr const char* kPython = "/usr/bin/python3";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

// A CA and two server certificates signed by it: "server" for localhost and
// 127.0.0.1, "wrong" for a name no test connects to.
class TestCA {
 public:
  TestCA() {
    char tmpl[] = "/tmp/tarnd-tls-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    const std::string d = dir_;
    const std::string cmd =
        "cd " + d + " && exec >openssl.log 2>&1 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tarnd-test-ca -keyout ca.key -out ca.pem && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' >server.ext && "
        "printf 'subjectAltName=DNS:elsewhere.invalid\\n' >wrong.ext && "
        "for n in server wrong; do "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=$n -keyout $n.key -out $n.csr && "
        "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext "
        "-out $n.pem || exit 1; done";
    ok_ = !d.empty() && std::system(cmd.c_str()) == 0;
  }
  ~TestCA() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// A python3 script run with `args`; it must write its listening port to
// the file named by its first argument. port() is 0 when it did not start
// within 10 seconds.
class PythonPeer {
 public:
  PythonPeer(const std::string& script, std::vector<std::string> args, const std::string& dir)
      : portFile_(dir + "/port." + std::to_string(reinterpret_cast<uintptr_t>(this))) {
    std::filesystem::remove(portFile_);  // a peer before may have had this address
    const std::string scriptFile = portFile_ + ".py";
    WriteFile(scriptFile, script);
    std::vector<std::string> argv = {kPython, scriptFile, portFile_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawn(&pid_, kPython, nullptr, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      std::string p = ReadFile(portFile_);
      if (!p.empty() && p.back() == '\n') {
        port_ = std::atoi(p.c_str());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PythonPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove(portFile_, ec);
    std::filesystem::remove(portFile_ + ".py", ec);
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  int port() const { return port_; }

 private:
  std::string portFile_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tarnd::core::testing
