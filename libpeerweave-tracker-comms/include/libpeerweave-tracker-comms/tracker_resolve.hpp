#pragma once
// Tracker host resolution with a process-wide cache: at most one IPv4 and one IPv6 socket address
// per tracker host and port, answers kept 900 s and failures 600 s.
//
// Address literals never touch the cache. Lookups run on the run time's blocking pool with no lock
// held; two monitors resolving the same key at once both ask the resolver, the later answer wins.

#include <rt/clock.hpp>
#include <rt/result.hpp>
#include <rt/task.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace libpeerweave {

using TrackerAddr = boost::asio::ip::udp::endpoint;

// "1.2.3.4:6969" or "[::1]:6969".
std::string to_string(const TrackerAddr& a);

// The addresses of one tracker: one socket address, or an IPv4 and an IPv6 one (in this order).
class ResolvedTrackerAddrs {
 public:
  static ResolvedTrackerAddrs one(TrackerAddr a) { return ResolvedTrackerAddrs({a}); }
  static ResolvedTrackerAddrs two(TrackerAddr v4, TrackerAddr v6) { return ResolvedTrackerAddrs({v4, v6}); }

  [[nodiscard]] bool is_two() const noexcept { return addrs_.size() == 2; }
  [[nodiscard]] const std::vector<TrackerAddr>& addrs() const noexcept { return addrs_; }
  // "One(1.2.3.4:80)" or "Two(1.2.3.4:80, [::1]:80)".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ResolvedTrackerAddrs&, const ResolvedTrackerAddrs&) = default;

 private:
  explicit ResolvedTrackerAddrs(std::vector<TrackerAddr> a) : addrs_(std::move(a)) {}
  std::vector<TrackerAddr> addrs_;
};

// Looks a host name up; the addresses in the resolver's order, or the system's error. Blocking:
// called on the blocking pool.
using TrackerResolver =
    std::function<rt::Result<std::vector<boost::asio::ip::address>>(const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo).
rt::Result<std::vector<boost::asio::ip::address>> system_tracker_resolver(const std::string& host, std::uint16_t port);

class TrackerDnsCache {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr rt::Duration kResolvedLifetime = std::chrono::seconds(900);
  static constexpr rt::Duration kFailedLifetime = std::chrono::seconds(600);

  explicit TrackerDnsCache(TrackerResolver resolver = system_tracker_resolver) : resolver_(std::move(resolver)) {}

  // `host` is a host name or an IPv4 or IPv6 address (brackets allowed). Runs on the caller's
  // executor, the lookup on its run time's blocking pool; times come from its clock. Errors:
  // "ipv4_only enabled, skipping IPv6 tracker", "cached DNS failure for {}", "error looking up
  // hostname {}" over the resolver's error, "zero addresses returned looking up {}".
  rt::Task<rt::Result<ResolvedTrackerAddrs>> resolve(std::string host, std::uint16_t port, bool ipv4_only);

  [[nodiscard]] std::size_t size() const;
  // Swaps the resolver and forgets every entry: lets tests of code that resolves through the
  // process-wide cache answer host names themselves.
  void replace_resolver(TrackerResolver resolver);

 private:
  using Key = std::tuple<std::string, std::uint16_t, bool>;
  struct Entry {
    std::optional<ResolvedTrackerAddrs> addrs;  // none: a failed lookup
    rt::Instant expires;
  };
  void insert(Key key, Entry entry, rt::Instant lookup_start);

  mutable std::shared_mutex m_;
  TrackerResolver resolver_;  // guarded by m_
  std::map<Key, Entry> map_;  // guarded by m_
};

// The process-wide cache over the system resolver.
TrackerDnsCache& tracker_dns_cache();

inline rt::Task<rt::Result<ResolvedTrackerAddrs>> tracker_resolve(std::string host, std::uint16_t port, bool ipv4_only) {
  return tracker_dns_cache().resolve(std::move(host), port, ipv4_only);
}

}  // namespace libpeerweave
