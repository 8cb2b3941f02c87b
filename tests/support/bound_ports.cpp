/*
 * Finds a process's ports by joining two views in /proc: the socket inodes among its open
 * descriptors, and the socket table that gives a local address for each inode. The table covers
 * the whole network namespace, so the inode match is what ties a row to this process. The waiting
 * function simply repeats that lookup until a port shows up or time runs out.
 */
#include "support/bound_ports.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace test_support {

namespace {

// The inodes of the sockets among the process's open files.
std::set<unsigned long> socket_inodes(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw std::runtime_error("cannot read " + dir);
  std::set<unsigned long> out;
  while (const dirent* e = ::readdir(d)) {
    char target[64] = {};
    const std::string link = dir + "/" + e->d_name;
    // readlink adds no terminator, so one byte of the zeroed buffer is held back to end the
    // string. Entries that are not links, such as "." and "..", fail here and are skipped.
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    unsigned long inode = 0;
    // Files and pipes have other link texts and do not match; "socket:[12345]" gives inode 12345.
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::vector<std::uint16_t> bound_ports(pid_t pid, SocketKind kind) {
  const auto inodes = socket_inodes(pid);
  // The process's own view of the network: its namespace's socket table.
  std::ifstream table("/proc/" + std::to_string(pid) + (kind == SocketKind::udp ? "/net/udp" : "/net/tcp"));
  std::string line;
  std::getline(table, line);  // column names
  std::vector<std::uint16_t> ports;
  while (std::getline(table, line)) {
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    // For TCP, this drops connected sockets, which also have a local port. UDP rows are taken in
    // whatever state they are.
    if (kind == SocketKind::tcp_listener && state != "0A") continue;  // TCP_LISTEN
    if (inodes.count(inode) == 0) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The port is hexadecimal after the colon: "0100007F:1F90" gives 0x1F90, which is 8080.
    ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return ports;
}

std::uint16_t wait_for_bound_port(pid_t pid, SocketKind kind, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto ports = bound_ports(pid, kind);
    if (!ports.empty()) return ports.front();
    // Checked after the lookup, so even a zero limit looks once. An exception from bound_ports
    // ends the wait at once instead of being retried.
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("process " + std::to_string(pid) + " bound no port within " +
                               std::to_string(limit.count()) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace test_support
