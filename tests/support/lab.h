// The network-namespace lab for tests that send real probes:
//
//   client -- r1 -- r2 -- r3 -- server
//
// five namespaces built by scripts/lab.sh under a prefix unique to this
// process ("tl" + pid + "x" + counter), IPv4 and IPv6 on every link
// (10.66.<link>.0/24, fd66:<link>::/64; link k joins hop k-1 and hop k).
//
// A Lab is RAII: the constructor builds the namespaces, the destructor
// deletes them. A watchdog process deletes them too when this process dies
// without reaching the destructor (a crash, a kill), so no namespace
// outlives its test run. Not thread-safe, except RunIn, which may be called
// from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ip_addr.h"
#include "tests/support/process.h"

namespace tarnd::test {

enum class Node { kClient = 0, kR1 = 1, kR2 = 2, kR3 = 3, kServer = 4 };

// kChain: the chain above. kECMP: r2 and r3 side by side, two equal-cost
// paths from r1 to the server chosen per flow by r1's L4 hash (r3 joins r1
// on link 3 and the server on link 5); Addr() holds for both.
enum class Topology { kChain, kECMP };

class Lab {
 public:
  // Builds the lab; check ok() (and error() for the reason) before use.
  explicit Lab(Topology topology = Topology::kChain);
  ~Lab();  // tears the lab down; also when ok() is false
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& prefix() const { return prefix_; }

  // The namespace's name, "<prefix>-client", "<prefix>-r1", ...
  std::string Ns(Node n) const;

  // The node's address on the link towards the client (the client's own
  // address for the client): client 10.66.1.1, r1 10.66.1.2, r2 10.66.2.2,
  // r3 10.66.3.2, server 10.66.4.2 (fd66:k::... for IPv6). These are the
  // addresses the routers answer from when a probe from the client expires.
  static IpAddr Addr(Node n, bool v6);

  // Runs `argv` inside the node's namespace.
  ProcessResult Exec(Node n, const std::vector<std::string>& argv, int timeout_seconds = 30) const;

  // Adds an nftables rule (the text after "nft add rule inet lab <chain>")
  // to a chain of the node: "forward" (packets passing through), "input" or
  // "output" (packets the node itself sends, such as its ICMP errors).
  // The table and chain are made on first use. Returns false and records
  // the reason in error() when nft refuses.
  bool AddRule(Node n, const std::string& chain, const std::string& rule);

  // Drops `percent` of the packets the node forwards, in both directions
  // ("numgen random mod 100 < N drop"), counting the drops.
  bool AddLoss(Node n, int percent);

  // The sum of the packet counters of the node's rules in `chain`; -1 when
  // they cannot be read.
  long Packets(Node n, const std::string& chain) const;

  // Removes every rule this lab added to the node.
  bool ClearRules(Node n);

  // Runs `fn` on a new thread that first enters the node's network
  // namespace (setns), and waits for it; sockets `fn` creates belong to that
  // namespace. Returns false when the namespace cannot be entered.
  bool RunIn(Node n, const std::function<void()>& fn) const;

 private:
  bool Script(const std::string& verb, const std::string& topology = "");

  std::string prefix_;
  bool ok_ = false;
  std::string error_;
  int guard_pid_ = -1;      // the watchdog process
  int guard_fd_ = -1;       // its input: closing it makes the watchdog act
  bool tables_[5] = {};     // the nft table exists in that node
};

}  // namespace tarnd::test
