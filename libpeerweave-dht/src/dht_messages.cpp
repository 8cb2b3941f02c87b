// Queries this node sends and waits for, and the handling of every message it receives.
#include <rt/time.hpp>

#include <fmt/format.h>

#include "dht_internal.hpp"

namespace libpeerweave::dht {

namespace {

Want want_for(const SocketAddr& a) { return a.address().is_v6() ? Want::V6 : Want::V4; }

std::string reply_text(const QueryReply& r) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, DhtError>) return v.text();
        else return to_string(v);
      },
      r);
}

// Removes a waiter's entry when the waiter goes, unless a newer query took the key meanwhile.
class OutstandingGuard {
 public:
  OutstandingGuard(Dht& dht, OutstandingKey key, std::uint64_t serial) : dht_(dht), key_(std::move(key)), serial_(serial) {}
  ~OutstandingGuard() {
    dht_.outstanding_requests.remove_if(key_, [&](const OutstandingRequest& r) { return r.serial == serial_; });
  }
  OutstandingGuard(const OutstandingGuard&) = delete;
  OutstandingGuard& operator=(const OutstandingGuard&) = delete;

 private:
  Dht& dht_;
  OutstandingKey key_;
  // The transaction id in the key has just 16 bits, so after 65,536 queries the same address can
  // get the same key again; the serial tells this waiter's entry from the newer one.
  std::uint64_t serial_;
};

// Locks the table for writing, so the caller must hold no lock on it; dht_on_message calls this
// once dht_closest_nodes has released its shared locks. A querier that is not in the table yet is
// not added.
void touch_querier(Dht& dht, const NodeId& id, const SocketAddr& from) {
  LockedTable& t = dht.table_for(from);
  std::unique_lock lock(t.mutex);
  if (RoutingTableNode* n = routing_table_find_node(t.table, id)) n->last_query = dht.now();
}

}  // namespace

// Capacity and refill are raised to at least 1, so a rate of 0 still lets queries through slowly.
// A rate of 250 gives a capacity of 250, a refill of 25 per period and a start with 25 tokens, not
// a full bucket.
QueryLimiter::QueryLimiter(std::uint64_t q, rt::Instant start)
    : capacity_(std::max<std::uint64_t>(q, 1)), refill_(std::max<std::uint64_t>(q / 10, 1)), tokens_(refill_), last_(start) {}

// Returns nothing when a token was taken, otherwise the time of the next refill, when the caller
// should try again.
std::optional<rt::Instant> QueryLimiter::try_take(rt::Instant now) {
  std::lock_guard lock(m_);
  if (now > last_) {
    const auto periods = static_cast<std::uint64_t>((now - last_) / kRefillEvery);
    if (periods > 0) {
      const std::uint64_t room = capacity_ - tokens_;
      // Comparing the periods first keeps periods * refill_ from overflowing after a long pause.
      // With capacity 250, refill 25 and 25 tokens left, room is 225: 10 or more periods fill it
      // outright, 3 periods add 75.
      tokens_ += (periods >= room / refill_ + 1) ? room : std::min(room, periods * refill_);
      // Moving on by whole periods, not straight to now, lets the period already begun count
      // towards the next refill.
      last_ += kRefillEvery * static_cast<rt::Duration::rep>(std::min<std::uint64_t>(periods, 1'000'000'000));
      if (last_ > now) last_ = now;
    }
  }
  if (tokens_ > 0) {
    --tokens_;
    return std::nullopt;
  }
  return last_ + kRefillEvery;
}

rt::Task<void> QueryLimiter::acquire() {
  // Several waiters may wake for the same refill and find its tokens gone, so waking up is no
  // grant and the take is tried again.
  while (true) {
    const rt::Instant now = co_await rt::now();
    auto wait = try_take(now);
    if (!wait) co_return;
    co_await rt::sleep_until(*wait);
  }
}

// Accepts decimal digits after at most one plus sign; an empty string, a lone plus, a space or a
// value beyond 64 bits gives nothing. Zero passes, and QueryLimiter turns it into 1.
std::optional<std::uint64_t> parse_queries_per_second(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests the next step before computing it: with n = 1844674407370955161 a digit of 5 just
    // fits, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

BuiltQuery dht_build_query(Dht& dht, const OutgoingQuery& q, const SocketAddr& addr) {
  const std::uint16_t tid = dht.next_tid.fetch_add(1);
  Message m;
  // High byte first, the order dht_on_message reads back: 0x1234 becomes the bytes 0x12 and 0x34.
  m.transaction_id = std::string{static_cast<char>(tid >> 8), static_cast<char>(tid & 0xFF)};
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, GetPeersQuery>) m.kind = GetPeersRequest{dht.id, v.info_hash, want_for(addr)};
        else if constexpr (std::is_same_v<T, FindNodeQuery>) m.kind = FindNodeRequest{dht.id, v.target, want_for(addr)};
        else if constexpr (std::is_same_v<T, AnnouncePeerQuery>) m.kind = AnnouncePeer{dht.id, 0, v.info_hash, v.port, v.token};
        else m.kind = PingRequest{dht.id};
      },
      q);
  return BuiltQuery{tid, std::move(m)};
}

rt::Task<QueryReply> dht_request(DhtHandle dht, OutgoingQuery q, SocketAddr addr) {
  // Waiting here, before the id is drawn and the time-out starts, keeps time spent on the rate
  // limit from counting against the node's answer.
  co_await dht->query_limiter.acquire();
  BuiltQuery built = dht_build_query(*dht, q, addr);
  auto [tx, rx] = rt::oneshot::channel<QueryReply>();
  const OutstandingKey key{built.tid, addr};
  const std::uint64_t serial = dht->next_serial.fetch_add(1);
  // A key still held by an older unanswered query is taken over; that waiter sees its channel close.
  dht->outstanding_requests.insert(key, OutstandingRequest{serial, std::make_shared<rt::oneshot::Sender<QueryReply>>(std::move(tx))});
  OutstandingGuard guard(*dht, key, serial);
  log_trace(kDhtTarget, "sending {}", to_string(built.message));
  // The entry must be in the map before the query is queued, or a fast reply or a send error would
  // find no waiter.
  if (!dht_queue_query(*dht, OutgoingMessage{std::move(built.message), addr, built.tid}))
    co_return DhtError::of(DhtError::Kind::DhtDead);
  auto got = co_await rt::timeout(kQueryTimeout, rx.recv());
  if (!got.ok()) co_return DhtError::response_timeout(kQueryTimeout);
  if (!*got) co_return DhtError::of(DhtError::Kind::DhtDead);
  QueryReply reply = std::move(**got);
  if (!std::holds_alternative<DhtError>(reply)) log_trace(kDhtTarget, "received {}", reply_text(reply));
  co_return reply;
}

ClosestNodes dht_closest_nodes(Dht& dht, const NodeId& target, std::optional<Want> want, const SocketAddr& from) {
  // An asker that states no wish gets nodes of its own address family; Want::None gets neither
  // list.
  const Want w = want.value_or(want_for(from));
  ClosestNodes out;
  const rt::Instant now = dht.now();
  auto pick = [&](LockedTable& t, bool v6) {
    return compact_nodes(routing_table_sorted_by_distance(t.table, target, now), kBucketSize, v6);
  };
  if (w == Want::V4 || w == Want::Both) {
    std::shared_lock v4(dht.table.mutex);
    out.nodes = pick(dht.table, false);
    if (w == Want::Both) {
      // Taken while the IPv4 lock is still held, so code that needs both tables must lock them in
      // this order too.
      std::shared_lock v6(dht.table_v6.mutex);
      out.nodes6 = pick(dht.table_v6, true);
    }
  } else if (w == Want::V6) {
    std::shared_lock v6(dht.table_v6.mutex);
    out.nodes6 = pick(dht.table_v6, true);
  }
  return out;
}

DhtStatus dht_on_message(Dht& dht, const Message& m, const SocketAddr& from) {
  if (!is_query(m)) {
    if (m.transaction_id.size() != 2) return unexpected(DhtError::of(DhtError::Kind::BadTransactionId));
    // The casts to unsigned stop a byte such as 0xFF from widening to -1 and spoiling the high
    // half.
    const auto tid = static_cast<std::uint16_t>(static_cast<std::uint8_t>(m.transaction_id[0]) << 8 |
                                                static_cast<std::uint8_t>(m.transaction_id[1]));
    // The sender's address is part of the key, so an answer from elsewhere does not match.
    // Removing the entry makes a repeated answer end in RequestNotFound.
    auto entry = dht.outstanding_requests.remove(OutstandingKey{tid, from});
    if (!entry) {
      log_trace(kDhtTarget, "outstanding request not found msg={}", to_string(m));
      return unexpected(DhtError::of(DhtError::Kind::RequestNotFound));
    }
    QueryReply value = std::holds_alternative<Response>(m.kind) ? QueryReply(std::get<Response>(m.kind))
                                                                : QueryReply(std::get<ErrorDescription>(m.kind));
    const std::string text = rt::log::enabled(rt::log::Level::debug, kDhtTarget) ? reply_text(value) : std::string();
    if (!entry->reply->send(std::move(value)))
      log_debug(kDhtTarget, "received response, but the receiver task is closed: {}", text);
    return {};
  }

  log_trace(kDhtTarget, "received query from {}: {}", to_string(from), to_string(m));
  Response r;
  r.id = dht.id;
  std::visit(
      [&](const auto& q) {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, PingRequest>) {
          touch_querier(dht, q.id, from);
        } else if constexpr (std::is_same_v<T, FindNodeRequest>) {
          auto n = dht_closest_nodes(dht, q.target, q.want, from);
          r.nodes = std::move(n.nodes);
          r.nodes6 = std::move(n.nodes6);
          touch_querier(dht, q.id, from);
        } else if constexpr (std::is_same_v<T, GetPeersRequest>) {
          auto n = dht_closest_nodes(dht, q.info_hash, q.want, from);
          r.nodes = std::move(n.nodes);
          r.nodes6 = std::move(n.nodes6);
          r.values = peer_store_get_peers(*dht.peer_store, q.info_hash, q.want.value_or(want_for(from)));
          touch_querier(dht, q.id, from);
          // Bound to this id and address: peer_store_store_peer wants the same pair back with the
          // token.
          const Token token = peer_store_gen_token(*dht.peer_store, q.id, from);
          r.token = std::string(token.begin(), token.end());
        } else if constexpr (std::is_same_v<T, AnnouncePeer>) {
          touch_querier(dht, q.id, from);
          // A refused announce is just logged; the querier still gets the plain reply with this
          // node's id.
          const bool added = peer_store_store_peer(*dht.peer_store, q, from, dht.clock->system_now());
          log_trace(kDhtTarget, "{}: added_peer={}, announce={}", to_string(from), added, to_string(m.kind));
        }
      },
      m.kind);
  Message reply{std::move(r), m.transaction_id, std::nullopt, from};
  if (!dht_queue_reply(dht, OutgoingMessage{std::move(reply), from, std::nullopt}))
    return unexpected(DhtError::of(DhtError::Kind::DhtDead));
  return {};
}

}  // namespace libpeerweave::dht
