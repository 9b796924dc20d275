// The platform's defaults for the engine's options: the interface list and
// the process runner.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/engine/options.h"

// POSIX leaves this declaration to the program; DefaultExec hands it on so that the child gets
// this process's environment.
extern char** environ;

namespace tarnd::core {
namespace {

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    bits = std::popcount(static_cast<uint32_t>(m->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    for (uint8_t b : m->sin6_addr.s6_addr) bits += std::popcount(b);
  }
  return bits;
}

// getifaddrs reports one entry per address, so an interface can come up several times; its entries
// are merged by name, in the order the names first appear.
Expected<std::vector<model::Interface>> ListSystemInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Fail(fmt::format("list interfaces: {}", std::strerror(errno)));
  std::vector<model::Interface> out;
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const model::Interface& i) { return i.Name == a->ifa_name; });
    if (it == out.end()) {
      model::Interface i;
      i.Name = a->ifa_name;
      i.Up = (a->ifa_flags & IFF_UP) != 0;
      // Addresses is optional and must hold a list before the push_back and the final empty()
      // check reach into it.
      i.Addresses.emplace();
      out.push_back(std::move(i));
      // push_back may have moved the vector's storage, which makes the old iterator invalid.
      it = out.end() - 1;
    }
    if (a->ifa_addr == nullptr) continue;
    IpAddr ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ip = IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&s->sin_addr), 4});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ip = IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&s->sin6_addr), 16}).Unmap();
    }
    // Entries of other families leave ip unset and end here. An interface that gets no address at
    // all is erased after the loop.
    if (!ip.valid()) continue;
    it->Addresses->push_back(fmt::format("{}/{}", ip.ToString(), PrefixLength(a->ifa_netmask)));
  }
  ::freeifaddrs(head);
  std::erase_if(out, [](const model::Interface& i) { return i.Addresses->empty(); });
  return out;
}

}  // namespace

InterfacesFunc SystemInterfaces() { return ListSystemInterfaces; }

ExecFunc DefaultExec() {
  return [](const Context& ctx, const std::string& program,
            const std::vector<std::string>& args) -> Expected<void> {
    // The pointers refer to the strings of program and args, which outlive the spawn call; the
    // array must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Searches PATH when program has no slash, and runs no shell, so arguments arrive unsplit. The
    // error comes as the return value, not in errno.
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return Fail(fmt::format("exec {}: {}", program, std::strerror(rc)));
    // Poll the child with short waits so an ended context stops it promptly.
    for (;;) {
      int status = 0;
      // Returns 0 while the child still runs; that case and an interrupted call both go on to the
      // wait below.
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        if (WIFEXITED(status)) return Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
        return Fail(fmt::format("signal: {}", WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "?"));
      }
      if (got < 0 && errno != EINTR) return Fail(fmt::format("wait: {}", std::strerror(errno)));
      // A finished child is noticed at most about 50 ms late. When the context has ended, the
      // blocking waitpid after the kill collects the child, which would otherwise stay as a
      // zombie.
      if (ctx.WaitFor(std::chrono::milliseconds(50))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return Fail("signal: killed");
      }
    }
  };
}

}  // namespace tarnd::core
