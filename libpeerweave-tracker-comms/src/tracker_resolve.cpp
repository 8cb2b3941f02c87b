/*
 * Turns a tracker host into at most one IPv4 and one IPv6 address, with a process-wide cache in
 * front of the resolver. Address literals are answered at once; other names are looked up in the
 * cache under a shared lock. On a miss the lookup runs on the blocking pool with no lock held, and
 * its success or failure is stored. Two tasks that miss on the same key at once both do the
 * lookup, and the later result replaces the earlier.
 */
#include "libpeerweave-tracker-comms/tracker_resolve.hpp"

#include "tracker_log.hpp"

#include <rt/blocking_pool.hpp>
#include <rt/time.hpp>

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace libpeerweave {

namespace ip = boost::asio::ip;

std::string to_string(const TrackerAddr& a) {
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_string(), a.port());
}

std::string ResolvedTrackerAddrs::to_string() const {
  if (is_two()) return fmt::format("Two({}, {})", libpeerweave::to_string(addrs_[0]), libpeerweave::to_string(addrs_[1]));
  return fmt::format("One({})", libpeerweave::to_string(addrs_[0]));
}

// Blocks the calling thread until the system answers, so it must not run on an executor thread;
// resolve() sends it to the blocking pool.
rt::Result<std::vector<ip::address>> system_tracker_resolver(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return rt::fail(::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  std::vector<ip::address> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip::address_v4::bytes_type b;
      // Copied byte for byte: both sides are in network order, so nothing is swapped.
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(ip::address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      // The scope id is kept because a link-local address is of no use without its interface.
      out.emplace_back(ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  return out;
}

namespace {

std::optional<ip::address> literal_address(std::string_view host) {
  // A URL writes an IPv6 host as "[::1]", but make_address accepts it only without the brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto a = ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

rt::Task<rt::Result<ResolvedTrackerAddrs>> TrackerDnsCache::resolve(std::string host, std::uint16_t port, bool ipv4_only) {
  if (auto literal = literal_address(host)) {
    if (literal->is_v6() && ipv4_only) co_return rt::fail("ipv4_only enabled, skipping IPv6 tracker");
    co_return ResolvedTrackerAddrs::one(TrackerAddr(*literal, port));
  }

  const rt::Instant start = co_await rt::now();
  // `ipv4_only` is part of the key, since the same host can give different results with and
  // without it.
  Key key{host, port, ipv4_only};
  TrackerResolver resolver;
  {
    std::shared_lock lock(m_);
    // Copied under the lock, so replace_resolver() can swap the original while this lookup runs.
    resolver = resolver_;
    auto it = map_.find(key);
    // An entry without addresses is a remembered failure and is answered without a new lookup
    // until it expires.
    if (it != map_.end() && start < it->second.expires) {
      if (it->second.addrs) co_return *it->second.addrs;
      co_return rt::fail(fmt::format("cached DNS failure for {}", host));
    }
  }

  // Named, not a temporary inside the co_await: g++ 12 would destroy that temporary twice.
  auto lookup = [resolver = std::move(resolver), host, port] { return resolver(host, port); };
  auto looked_up = co_await rt::spawn_blocking(std::move(lookup));
  if (!looked_up) {
    rt::Error err = rt::Error(fmt::format("error looking up hostname {}", host)).caused_by(std::move(looked_up).error());
    // Lifetimes count from before the lookup, so the time a slow lookup took is part of them.
    insert(std::move(key), Entry{std::nullopt, start + kFailedLifetime}, start);
    co_return err;
  }

  std::optional<ip::address> v4, v6;
  for (const auto& a : *looked_up) {
    // The first address of each family wins, in the resolver's order. Under `ipv4_only` a host
    // with only IPv6 addresses ends up with none.
    if (a.is_v4() && !v4) v4 = a;
    if (a.is_v6() && !v6 && !ipv4_only) v6 = a;
  }
  if (!v4 && !v6) {
    // A name with no usable address is cached without the capacity step.
    {
      std::unique_lock lock(m_);
      map_.insert_or_assign(std::move(key), Entry{std::nullopt, start + kFailedLifetime});
    }
    co_return rt::fail(fmt::format("zero addresses returned looking up {}", host));
  }
  ResolvedTrackerAddrs addrs = v4 && v6   ? ResolvedTrackerAddrs::two(TrackerAddr(*v4, port), TrackerAddr(*v6, port))
                               : v4       ? ResolvedTrackerAddrs::one(TrackerAddr(*v4, port))
                                          : ResolvedTrackerAddrs::one(TrackerAddr(*v6, port));
  insert(std::move(key), Entry{addrs, start + kResolvedLifetime}, start);
  rt::log::trace(detail::kTrackerTarget, "resolved res={}", addrs.to_string());
  co_return addrs;
}

void TrackerDnsCache::insert(Key key, Entry entry, rt::Instant lookup_start) {
  std::unique_lock lock(m_);
  // Full: drop what has expired, and start over when that is not enough; no one-by-one eviction.
  if (map_.size() >= kCapacity) {
    std::erase_if(map_, [&](const auto& kv) { return kv.second.expires <= lookup_start; });
    if (map_.size() >= kCapacity) map_.clear();
  }
  map_.insert_or_assign(std::move(key), std::move(entry));
}

void TrackerDnsCache::replace_resolver(TrackerResolver resolver) {
  std::unique_lock lock(m_);
  resolver_ = std::move(resolver);
  // Answers from the previous resolver must not be served for the new one.
  map_.clear();
}

std::size_t TrackerDnsCache::size() const {
  std::shared_lock lock(m_);
  return map_.size();
}

TrackerDnsCache& tracker_dns_cache() {
  static TrackerDnsCache cache;
  return cache;
}

}  // namespace libpeerweave
