// Bootstrap from the router list, and the find_node rounds that bootstrap and bucket refresh run.
#include <rt/select.hpp>
#include <rt/span.hpp>
#include <rt/time.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <charconv>

#include "dht_internal.hpp"
#include "libpeerweave-core/backoff.hpp"
#include "libpeerweave-core/error_value.hpp"
#include "step_set.hpp"

namespace libpeerweave::dht {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Before jitter the delays run 1, 2, 4, 8, 16 and 32 s and then stay at 60 s, within a total of
// 86400 s, one day.
BackoffOptions bootstrap_backoff() {
  BackoffOptions o;
  o.first = std::chrono::seconds(1);
  o.factor = 2.0;
  o.max = std::chrono::seconds(60);
  o.jitter = true;
  o.max_total = std::chrono::seconds(86400);
  return o;
}

// "host:port" or "[v6-address]:port".
rt::Result<std::pair<std::string, std::string>> split_host_port(std::string_view entry) {
  // The search is for the last colon, because an IPv6 host contains colons itself: "[::1]:80"
  // splits into "[::1]" and "80", and the brackets come off below. A trailing colon counts as a
  // missing port. Whether the port is a number is left to the caller.
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == entry.size()) return rt::fail("missing port");
  std::string_view host = entry.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(std::string(host), std::string(entry.substr(colon + 1)));
}

rt::Task<DhtResult<std::vector<SocketAddr>>> resolve(std::string entry) {
  auto hp = split_host_port(entry);
  if (!hp) co_return unexpected(DhtError::lookup(entry, hp.error().message));
  // An address needs no lookup (and no resolver thread).
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(hp->first, ec);
  if (!ec) {
    std::uint16_t port = 0;
    // The port must fit 16 bits and use up the whole string. "70000" overflows and "80x" leaves a
    // rest, so both fall through to the resolver, which then decides about them.
    auto [p, err] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
    if (err == std::errc() && p == hp->second.data() + hp->second.size())
      co_return std::vector<SocketAddr>{SocketAddr(ip, port)};
  }
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [lookup_ec, results] =
      co_await resolver.async_resolve(hp->first, hp->second, asio::as_tuple(asio::use_awaitable));
  // An aborted lookup means that the task was cancelled. Handing it on as a lookup error would
  // make bootstrap_entry log it and try again.
  if (lookup_ec == asio::error::operation_aborted) rt::throw_cancelled();
  if (lookup_ec) co_return unexpected(DhtError::lookup(entry, lookup_ec.message()));
  std::vector<SocketAddr> out;
  for (const auto& r : results) out.emplace_back(r.endpoint().address(), r.endpoint().port());
  co_return out;
}

std::vector<SocketAddr> of_family(const std::vector<SocketAddr>& all, bool v6) {
  std::vector<SocketAddr> out;
  for (const auto& a : all)
    if (a.address().is_v6() == v6) out.push_back(a);
  return out;
}

// Resolves the entry anew on each attempt and looks up the node's own id through the addresses
// found. A family without addresses gets a round without seeds, which ends at once as
// unsuccessful.
rt::Task<DhtStatus> bootstrap_attempt(DhtHandle dht, std::string entry) {
  auto addrs = co_await resolve(entry);
  if (!addrs) co_return unexpected(std::move(addrs).error());
  auto v4_round = rt::in_span(dht_span("v4"), dht_bootstrap_round(dht, of_family(*addrs, false), dht->id));
  if (!dht->is_v6()) co_return co_await std::move(v4_round);
  auto v6_round = rt::in_span(dht_span("v6"), dht_bootstrap_round(dht, of_family(*addrs, true), dht->id));
  auto [v4, v6] = co_await rt::join_all(std::move(v4_round), std::move(v6_round));
  // Success in one family is enough. When both fail, the caller gets the v6 error and the v4 one
  // is dropped.
  if (v4) co_return v4;
  co_return v6;
}

// Repeats attempts until one succeeds or the backoff has no delay left; in the second case the
// error of the last attempt is returned.
rt::Task<DhtStatus> bootstrap_entry(DhtHandle dht, std::string entry) {
  ExponentialBackoff backoff(bootstrap_backoff());
  while (true) {
    auto r = co_await bootstrap_attempt(dht, entry);
    if (r) co_return r;
    auto delay = backoff.next_delay();
    if (!delay) co_return r;
    rt::log::warn(kDhtTarget, "error in bootstrap: {} retry_in={} addr={}", r.error().text(), short_duration(*delay),
                  quoted(entry));
    co_await rt::sleep(*delay);
  }
}

}  // namespace

rt::Task<DhtStatus> dht_bootstrap(DhtHandle dht, std::vector<std::string> routers) {
  if (routers.empty()) co_return unexpected(DhtError::of(DhtError::Kind::BootstrapFailed));
  std::vector<rt::Task<DhtStatus>> entries;
  for (auto& r : routers) {
    // The whole sequence of one entry, sleeps included.
    rt::log::Span span(rt::log::Level::debug, std::string(kDhtTarget), "bootstrap", fmt::format("hostname={}", r));
    // The span above is formatted from `r` before `r` is moved into the task here; in the other
    // order it could show an emptied host name.
    entries.push_back(rt::in_span(std::move(span), bootstrap_entry(dht, std::move(r))));
  }
  // The result comes after all entries have ended, be it by success or by a spent backoff. One
  // success among them makes the bootstrap succeed.
  auto results = co_await rt::join_all(std::move(entries));
  for (const auto& r : results)
    if (r) co_return DhtStatus{};
  co_return unexpected(DhtError::of(DhtError::Kind::BootstrapFailed));
}

// The steps share one SearchRequest and report further nodes through its channel; this loop turns
// each such request into a new step and counts how the steps end. `search` holds the sender, so
// the channel does not close while the round runs, and the end has to be recognised by an empty
// queue with no step running.
rt::Task<DhtStatus> dht_bootstrap_round(DhtHandle dht, std::vector<SocketAddr> seeds, NodeId target) {
  auto search = std::make_shared<SearchRequest>();
  search->query = FindNodeQuery{target};
  search->dht = dht;
  auto [tx, rx] = rt::mpsc::unbounded_channel<NodeRequest>();
  search->node_requests = std::move(tx);
  search->max_depth = kFindNodeMaxDepth;
  search->max_nodes = kFindNodeMaxNodes;
  search->target = target;

  StepSet steps(dht->executor);
  std::int32_t initial_addrs = 0, successes = 0;
  std::uint64_t errors = 0;
  for (const auto& a : seeds) {
    steps.spawn(dht_find_node(search, std::nullopt, a, 0));
    ++initial_addrs;
  }
  auto count = [&](const DhtStatus& r) {
    if (r) ++successes;
    else ++errors;
  };
  // The queue is read before ended steps are reaped, and reaping goes back to the top. Nodes that
  // the last step queued before it ended are therefore picked up before the emptiness test can end
  // the round.
  while (true) {
    if (auto req = rx.try_recv()) {
      steps.spawn(dht_find_node(search, req->id, req->addr, req->depth));
      continue;
    }
    if (auto r = steps.try_next()) {
      count(*r);
      continue;
    }
    if (steps.empty()) break;
    // Nothing is ready but steps are still running, so either a new request (index 0) or the end
    // of a step (index 1) wakes the loop.
    auto r = co_await rt::select(rx.recv(), steps.next());
    if (r.index() == 0) {
      if (auto& req = std::get<0>(r)) steps.spawn(dht_find_node(search, req->id, req->addr, req->depth));
    } else {
      count(std::get<1>(r));
    }
  }
  // This also covers a round without seeds, which then reports 0 errors.
  if (successes == 0) co_return unexpected(DhtError::no_successful_lookups(errors));
  log_debug(kDhtTarget, "finished, successes = {}, errors = {}, initial_addrs = {}", successes, errors, initial_addrs);
  co_return DhtStatus{};
}

}  // namespace libpeerweave::dht
