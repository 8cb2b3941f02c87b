/*
 * Keeps the state of each known peer address and the figures derived from it: per-state counts for
 * the torrent and the session, active peers per IP, and the set of live addresses we dialled. A
 * new address enters as queued and goes out on the peer queue; marking it connecting creates the
 * writer queue that the live state later takes over. State changes run through transition and
 * removals through drop_if, because both adjust the derived figures along with the entry. Most
 * other methods are short lookups that run under the entry's lock and fall back to a neutral value
 * when the peer is absent or not live.
 */
#include "peer_table.hpp"

#include <algorithm>
#include <fmt/ranges.h>
#include <cmath>

#include "libpeerweave-core/thread_rng.hpp"
#include "overloaded.hpp"
#include "rt/log.hpp"

namespace libpeerweave {

namespace {

// These three are in seconds. The first delay must equal the initial value of next_secs_ in the
// class, or a reset back-off would differ from a new one.
constexpr float kFirstDelay = 10;
constexpr float kMaxDelay = 600;
constexpr double kTotalDelay = 86400;

// Applies one update to the session's block and the torrent's block alike, so the two cannot drift
// apart through a change made to only one of them.
template <class F>
void for_blocks(PeerStateCounts& a, PeerStateCounts& b, F&& f) {
  f(a);
  f(b);
}

}  // namespace

Backoff::Backoff() : Backoff(thread_rng()(), true) {}
Backoff::Backoff(std::uint64_t seed, bool jitter) : jitter_(jitter), rng_(seed) {}

// Without jitter the delays are 10, 40, 160 and then 600 s (640 capped). After 146 of them the sum
// is 86010 s; another 600 would pass 86400, so the next call returns none, and so do later ones
// until reset.
std::optional<rt::Duration> Backoff::next_delay() {
  if (exhausted_) return std::nullopt;
  double d = next_secs_;
  // Jitter goes into this delay only, not into next_secs_, so it does not compound. As the cap
  // applies before jitter, a single delay can come close to 1200 s.
  if (jitter_) d += d * std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  if (total_secs_ + d > kTotalDelay) {
    exhausted_ = true;
    return std::nullopt;
  }
  total_secs_ += d;
  next_secs_ = std::min(next_secs_ * 4.0f, kMaxDelay);
  return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(d));
}

void Backoff::reset() {
  next_secs_ = kFirstDelay;
  total_secs_ = 0;
  exhausted_ = false;
}

namespace {

// Names of one state: the text form, then the debug form.
struct StateNames {
  std::string_view text;
  std::string_view debug;
};
constexpr StateNames names_of(const PeerQueued&) { return {"queued", "Queued"}; }
constexpr StateNames names_of(const PeerConnecting&) { return {"connecting", "Connecting"}; }
constexpr StateNames names_of(const LivePeerState&) { return {"live", "Live"}; }
constexpr StateNames names_of(const PeerDead&) { return {"dead", "Dead"}; }
constexpr StateNames names_of(const PeerNotNeeded&) { return {"not needed", "NotNeeded"}; }

// The visit needs a names_of overload for each alternative, so a state added to PeerState without
// names does not compile.
StateNames names(const PeerState& s) {
  return std::visit([](const auto& v) { return names_of(v); }, s);
}

}  // namespace

std::string_view peer_state_text(const PeerState& s) { return names(s).text; }

std::string_view peer_state_debug(const PeerState& s) { return names(s).debug; }

namespace {

// Peer ids and client names hold bytes the peer chose. Quotes and backslashes get a backslash and
// bytes outside printable ASCII become hex, so byte 0x0a is written as \x0a and cannot break a
// line. The loop variable is unsigned so that bytes from 0x80 up are not taken as negative.
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c < 0x20 || c >= 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string queue_record(const WriterQueueSender& tx) {
  return fmt::format("UnboundedSender {{ closed: {} }}", tx.is_closed());
}

template <class C>
std::string sequence(const C& c) {
  return fmt::format("[{}]", fmt::join(c, ", "));
}

}  // namespace

std::string record_form(const LivePeerState& s) {
  // The set has no fixed order; sorting a copy gives the same text for the same contents.
  std::vector<std::uint32_t> fast(s.allowed_fast.begin(), s.allowed_fast.end());
  std::sort(fast.begin(), fast.end());
  return fmt::format(
      "LivePeerState {{ peer_id: {}, client_name: {}, peer_interested: {}, bitfield: BitVec {{ len: {}, ones: {} }}, "
      "seeder: {}, inflight_requests: {}, notify_at_inflight: {}, connected_at: {}, allowed_fast: {}, "
      "suggested_pieces: {}, late_cancelled_request_tolerance: {}, request_slots_changed: Notify, tx: {}, "
      "connection_kind: {} }}",
      quoted_text(s.peer_id.view()), s.client_name ? "Some(" + quoted_text(*s.client_name) + ")" : std::string("None"),
      s.peer_interested, s.bitfield.size(), s.bitfield.count_ones(), s.seeder, quoted_text(s.inflight_requests.text()),
      s.notify_at_inflight == kNotifyNever ? std::string("None") : fmt::format("Some({})", s.notify_at_inflight),
      fmt::format("Instant({} ms)", std::chrono::duration_cast<std::chrono::milliseconds>(s.connected_at.time_since_epoch()).count()),
      sequence(fast), sequence(s.suggested_pieces), s.late_cancelled_request_tolerance, queue_record(s.tx),
      record_form(s.connection_kind));
}

std::string peer_state_record_form(const PeerState& s) {
  if (const auto* c = std::get_if<PeerConnecting>(&s)) return "Connecting(" + queue_record(c->tx) + ")";
  if (const auto* l = std::get_if<LivePeerState>(&s)) return "Live(" + record_form(*l) + ")";
  return std::string(peer_state_debug(s));
}

// Without a session block the table makes a private one, so the counting code can dereference
// session_counts_ without a check.
PeerTable::PeerTable(std::shared_ptr<PeerStateCounts> session_counts, rt::mpsc::UnboundedSender<SocketAddr> peer_queue,
                     std::function<void(const SocketAddr&)> on_dropped)
    : session_counts_(session_counts ? std::move(session_counts) : std::make_shared<PeerStateCounts>()),
      peer_queue_(std::move(peer_queue)), on_dropped_(std::move(on_dropped)) {}

namespace {

// A peer that came to us and left without announcing where to dial it: nothing will connect to it
// again but the same client from the same port.
bool departed_incoming(const PeerEntry& e) {
  return !e.outgoing_addr && (std::holds_alternative<PeerDead>(e.state) || std::holds_alternative<PeerNotNeeded>(e.state));
}

}  // namespace

// A known address passes even when the table is full. Otherwise the scan visits the whole table
// and remembers the first departed peer; the removal waits until the scan is over, because it
// changes the map being walked.
bool PeerTable::has_room_for(const SocketAddr& a) {
  if (states_.size() < kMaxKnownPeers || states_.contains(a)) return true;
  std::optional<SocketAddr> departed;
  states_.for_each([&](const SocketAddr& k, const PeerEntry& e) {
    if (!departed && departed_incoming(e)) departed = k;
  });
  // The predicate is tested again at removal, since the peer may have come back after the scan. In
  // that case nothing is dropped and the answer is that there is no room.
  return departed && drop_if(*departed, departed_incoming);
}

// Only the sign of delta matters; each call moves the counters by one. A live peer is taken off by
// its current kind and seeder flag, so those must match what was counted: a flag flipped without
// count_seeder_change would leave live_seeders wrong.
void PeerTable::count(const PeerState& s, int delta) {
  auto apply = [delta](std::atomic<std::uint32_t>& c) {
    if (delta > 0) c.fetch_add(1, std::memory_order_relaxed);
    else c.fetch_sub(1, std::memory_order_relaxed);
  };
  for_blocks(*session_counts_, counts_, [&](PeerStateCounts& b) {
    std::visit(Overloaded{
                   [&](const PeerQueued&) { apply(b.queued); },
                   [&](const PeerConnecting&) { apply(b.connecting); },
                   [&](const LivePeerState& l) {
                     apply(b.live);
                     switch (l.connection_kind) {
                       case ConnectionKind::Tcp: apply(b.live_tcp); break;
                       case ConnectionKind::Utp: apply(b.live_utp); break;
                       case ConnectionKind::Socks: apply(b.live_socks); break;
                     }
                     if (l.seeder) apply(b.live_seeders);
                   },
                   [&](const PeerDead&) { apply(b.dead); },
                   [&](const PeerNotNeeded&) { apply(b.not_needed); },
               },
               s);
  });
}

namespace {

bool is_active(const PeerState& s) {
  return std::holds_alternative<PeerConnecting>(s) || std::holds_alternative<LivePeerState>(s);
}

}  // namespace

void PeerTable::count_active(const SocketAddr& a, const PeerState& from, const PeerState* to) {
  const bool was = is_active(from);
  const bool now = to && is_active(*to);
  if (was == now) return;
  const IpAddr ip = unmap_v4(a.address());
  std::lock_guard l(active_m_);
  if (now) {
    ++active_ips_[ip];
  } else if (auto it = active_ips_.find(ip); it != active_ips_.end() && --it->second == 0) {
    active_ips_.erase(it);
  }
}

bool PeerTable::ip_active_elsewhere(const SocketAddr& a) const {
  // The address's own share is taken off the IP's count: if only `a` is active the count is 1 and
  // the answer is no, and with a second port active it is 2 and the answer is yes. The two figures
  // are read one after the other, so the answer is a snapshot.
  const auto own = states_.with(a, [](const PeerEntry& e) { return is_active(e.state); }).value_or(false);
  std::lock_guard l(active_m_);
  auto it = active_ips_.find(unmap_v4(a.address()));
  return it != active_ips_.end() && it->second > (own ? 1u : 0u);
}

// The counts are adjusted first because they read the old state, which is moved out further down.
// The caller receives that state whole, including the in-flight requests and the writer queue of a
// peer that was live.
PeerState PeerTable::transition(PeerEntry& e, PeerState next) {
  count(e.state, -1);
  count(next, +1);
  count_active(e.addr, e.state, &next);
  const bool was_live = std::holds_alternative<LivePeerState>(e.state);
  const bool now_live = std::holds_alternative<LivePeerState>(next);
  if (e.outgoing_addr && (was_live || now_live)) {
    std::unique_lock l(live_outgoing_m_);
    if (was_live) live_outgoing_.erase(*e.outgoing_addr);
    // An address the peer merely announced does not qualify: outgoing_connections must already be
    // above zero when the peer goes live, or it stays out of the set.
    if (now_live && e.counters->outgoing_connections.load() != 0) live_outgoing_.insert(*e.outgoing_addr);
  }
  PeerState old = std::move(e.state);
  e.state = std::move(next);
  return old;
}

void PeerTable::count_new(const PeerEntry& e, bool session_seen) {
  count(e.state, +1);
  // PeerQueued serves as an inactive starting point, so an entry created as connecting or live
  // adds to its IP's count and one created as queued does not.
  count_active(e.addr, PeerQueued{}, &e.state);
  counts_.seen.fetch_add(1, std::memory_order_relaxed);
  if (session_seen) session_counts_->seen.fetch_add(1, std::memory_order_relaxed);
}

// Moves the counter only; the flag is the caller's to change. One call belongs to one real flip on
// a live peer, because count later subtracts according to the flag.
void PeerTable::count_seeder_change(bool now_seeder) {
  for_blocks(*session_counts_, counts_, [&](PeerStateCounts& b) {
    if (now_seeder) b.live_seeders.fetch_add(1, std::memory_order_relaxed);
    else b.live_seeders.fetch_sub(1, std::memory_order_relaxed);
  });
}

void PeerTable::count_steal() {
  for_blocks(*session_counts_, counts_, [](PeerStateCounts& b) { b.steals.fetch_add(1, std::memory_order_relaxed); });
}

// Room is checked before the insert because making room locks entries itself. The `inserted` flag
// then decides between callers that add the same address together: one of them sees true, counts
// the entry and queues the address, so it is not queued twice.
Expected<bool, EngineError> PeerTable::add_peer_if_not_seen(const SocketAddr& a) {
  if (!has_room_for(a)) return false;
  bool added = false;
  states_.with_or_insert(
      a,
      [&] {
        PeerEntry e;
        e.addr = a;
        e.outgoing_addr = a;
        return e;
      },
      [&](PeerEntry& e, bool inserted) {
        added = inserted;
        if (inserted) count_new(e, true);
      });
  if (!added) return false;
  if (!peer_queue_.send(a)) return unexpected(EngineError(EngineError::Kind::TorrentIsNotLive));
  return true;
}

std::optional<PeerEntry> PeerTable::drop_peer(const SocketAddr& a) {
  return drop_if(a, [](const PeerEntry&) { return true; });
}

// The entry is out of the map before the counts change, so they are adjusted from the returned
// copy. This repeats what transition does for a state that ends, since no next state exists here.
// on_dropped_ comes last, after the live-outgoing lock is released.
std::optional<PeerEntry> PeerTable::drop_if(const SocketAddr& a, const std::function<bool(const PeerEntry&)>& pred) {
  auto e = states_.remove_if(a, pred);
  if (!e) return e;
  count(e->state, -1);
  count_active(a, e->state, nullptr);
  if (e->outgoing_addr && std::holds_alternative<LivePeerState>(e->state)) {
    std::unique_lock l(live_outgoing_m_);
    live_outgoing_.erase(*e->outgoing_addr);
  }
  if (on_dropped_) on_dropped_(a);
  return e;
}

std::optional<std::shared_ptr<PeerCounters>> PeerTable::peer_counters(const SocketAddr& a) {
  return states_.with(a, [](const PeerEntry& e) { return e.counters; });
}

Expected<std::pair<WriterQueue, WriterQueueSender>, EngineError> PeerTable::mark_peer_connecting(const SocketAddr& a) {
  // Stays empty when the address has no entry, which separates an unknown peer from one in the
  // wrong state.
  std::optional<Expected<std::pair<WriterQueue, WriterQueueSender>, EngineError>> out;
  states_.with_mut_void(a, [&](PeerEntry& e) {
    // A dead peer has to pass through requeue_if_dead first, and a second attempt on a connecting
    // or live peer is refused, so one entry does not get two writer queues.
    if (!std::holds_alternative<PeerQueued>(e.state) && !std::holds_alternative<PeerNotNeeded>(e.state)) {
      out.emplace(unexpected(EngineError(EngineError::Kind::BugInvalidPeerState)));
      return;
    }
    auto [tx, rx] = rt::mpsc::unbounded_channel<WriterRequest>();
    // The state keeps a copy of the sender while the caller gets the sender and the receiver, so
    // messages can be queued for the peer before its connection is up.
    transition(e, PeerConnecting{tx});
    out.emplace(std::pair{std::move(rx), std::move(tx)});
  });
  if (!out) return unexpected(EngineError(EngineError::Kind::BugPeerNotFound));
  return std::move(*out);
}

void PeerTable::mark_peer_live(const SocketAddr& a, const PeerId& id, ConnectionKind kind, rt::Instant now) {
  states_.with_mut_void(a, [&](PeerEntry& e) {
    auto* c = std::get_if<PeerConnecting>(&e.state);
    if (!c) return;
    LivePeerState l;
    l.peer_id = id;
    // The live state continues with the queue made for the connecting one, so anything already
    // queued still reaches the writer. It is copied before the transition, which replaces the
    // state `c` points into.
    l.tx = c->tx;
    l.connection_kind = kind;
    l.connected_at = now;
    transition(e, std::move(l));
  });
}

// True only for the call that made the change. The address is not sent on the peer queue here;
// that is left to the caller.
bool PeerTable::requeue_if_dead(const SocketAddr& a) {
  return states_
      .with_mut(a,
                [&](PeerEntry& e) {
                  if (!std::holds_alternative<PeerDead>(e.state)) return false;
                  transition(e, PeerQueued{});
                  return true;
                })
      .value_or(false);
}

void PeerTable::reset_peer_backoff(const SocketAddr& a) {
  states_.with_mut_void(a, [](PeerEntry& e) { e.backoff.reset(); });
}

// The shared pointer keeps the notifier valid for a waiter even if the peer stops being live
// meanwhile. Null when it is not live.
std::shared_ptr<rt::Notify> PeerTable::request_slots_notification(const SocketAddr& a) {
  return with_live(a, [](LivePeerState& l, PeerEntry&) { return l.request_slots_changed; }).value_or(nullptr);
}

void PeerTable::wake_requester(const SocketAddr& a) {
  with_live(a, [](LivePeerState& l, PeerEntry&) {
    l.notify_at_inflight = kNotifyNever;
    l.request_slots_changed->notify_waiters();
    // with_live stores the callback's result in an optional, so the callback has to return a value
    // even when nobody needs one.
    return 0;
  });
}

void PeerTable::reset_notify_threshold(const SocketAddr& a) {
  with_live(a, [](LivePeerState& l, PeerEntry&) { return l.notify_at_inflight = kNotifyNever; });
}

bool PeerTable::peer_has_bitfield(const SocketAddr& a) {
  return with_live(a, [](LivePeerState& l, PeerEntry&) { return !l.bitfield.empty(); }).value_or(false);
}

// The bitfield is padded to whole bytes, so its spare bits must not count as missing pieces. With
// 10 pieces it has 16 bits; a first clear bit at 10 still means a seed, one at 9 does not. A
// bitfield shorter than the piece count is rejected up front.
bool PeerTable::peer_is_uninterested_seed(const SocketAddr& a, std::uint32_t pieces) {
  return with_live(a,
                   [&](LivePeerState& l, PeerEntry&) {
                     if (l.peer_interested || l.bitfield.size() < pieces) return false;
                     auto first = l.bitfield.find_next(false);
                     return !first || *first >= pieces;
                   })
      .value_or(false);
}

bool PeerTable::peer_has_allowed_fast(const SocketAddr& a) {
  return with_live(a, [](LivePeerState& l, PeerEntry&) { return !l.allowed_fast.empty(); }).value_or(false);
}

bool PeerTable::peer_has_piece(const SocketAddr& a, std::uint32_t piece) {
  return with_live(a,
                   [&](LivePeerState& l, PeerEntry&) {
                     if (piece < l.bitfield.size()) return l.bitfield.get(piece);
                     return !l.bitfield.empty();
                   })
      .value_or(false);
}

std::pair<bool, std::size_t> PeerTable::peer_inflight_count(const SocketAddr& a) {
  auto n = with_live(a, [](LivePeerState& l, PeerEntry&) { return l.inflight_requests.size(); });
  return {n.has_value(), n.value_or(0)};
}

void PeerTable::add_suggested_piece(const SocketAddr& a, std::uint32_t piece) {
  with_live(a, [&](LivePeerState& l, PeerEntry&) {
    auto& s = l.suggested_pieces;
    // A repeated suggestion keeps its first position. When the list is full the oldest entry gives
    // way to the new one.
    if (std::find(s.begin(), s.end(), piece) != s.end()) return 0;
    if (s.size() >= kMaxSuggestedPieces) s.erase(s.begin());
    s.push_back(piece);
    return 0;
  });
}

void PeerTable::set_client_name(const SocketAddr& a, std::string name) {
  with_live(a, [&](LivePeerState& l, PeerEntry&) {
    l.client_name = std::move(name);
    return 0;
  });
}

void PeerTable::set_outgoing_address(const SocketAddr& a, const SocketAddr& out) {
  states_.with_mut_void(a, [&](PeerEntry& e) { e.outgoing_addr = out; });
}

void PeerTable::count_incoming_connection(const SocketAddr& a) {
  states_.with_mut_void(a, [](PeerEntry& e) { e.counters->incoming_connections.fetch_add(1); });
}

std::uint64_t PeerTable::peer_fetched_bytes(const SocketAddr& a) {
  return states_.with(a, [](const PeerEntry& e) { return e.counters->fetched_bytes.load(); }).value_or(0);
}

// Wider than is_active above: a queued peer counts here too, although it adds nothing to its IP's
// count.
bool PeerTable::peer_is_active(const SocketAddr& a) {
  return states_
      .with(a,
            [](const PeerEntry& e) {
              return std::holds_alternative<PeerQueued>(e.state) || std::holds_alternative<PeerConnecting>(e.state) ||
                     std::holds_alternative<LivePeerState>(e.state);
            })
      .value_or(false);
}

void PeerTable::count_piece_stolen(const SocketAddr& a) {
  states_.with_mut_void(a, [](PeerEntry& e) { e.counters->pieces_stolen.fetch_add(1); });
}

void PeerTable::count_piece_stolen_from(const SocketAddr& a) {
  states_.with_mut_void(a, [](PeerEntry& e) { e.counters->pieces_stolen_from.fetch_add(1); });
}

// The requests leave the in-flight set first and the Cancels follow from the collected keys. The
// freed slots are the reason for waking the requester, so a call that drops nothing wakes nobody.
std::size_t PeerTable::cancel_piece_requests(const SocketAddr& a, std::uint32_t piece, const Lengths& lengths) {
  return with_live(a,
                   [&](LivePeerState& l, PeerEntry&) {
                     std::vector<ChunkKey> dropped;
                     l.inflight_requests.remove_if([&](const ChunkKey& k, rt::Instant) {
                       if (k.piece != piece) return false;
                       dropped.push_back(k);
                       return true;
                     });
                     for (const auto& k : dropped) {
                       // A chunk that the torrent's lengths do not know gets no Cancel, but it
                       // still counts as dropped and adds to the tolerance.
                       if (auto c = lengths.chunk_info(PieceIndex(k.piece), k.chunk))
                         l.tx.send(WriterRequest::message(PeerMessage{msg::Cancel{Request{k.piece, c->offset, c->size}}}));
                     }
                     const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(dropped.size(), 0xffffffffu));
                     // The addition stops at the largest 32-bit value; wrapping round would turn a
                     // large tolerance into a small one.
                     l.late_cancelled_request_tolerance =
                         l.late_cancelled_request_tolerance > 0xffffffffu - n ? 0xffffffffu : l.late_cancelled_request_tolerance + n;
                     if (!dropped.empty()) {
                       l.notify_at_inflight = kNotifyNever;
                       l.request_slots_changed->notify_waiters();
                     }
                     return dropped.size();
                   })
      .value_or(0);
}

// Client name and connection kind are filled in for live peers only, as other states do not hold
// them. The counters are atomics read one by one, so a busy peer's figures may come from slightly
// different moments. A key already present in `out` keeps its old value.
void PeerTable::peer_stats_snapshot(bool live_only, std::map<std::string, PeerStats>& out) const {
  states_.for_each([&](const SocketAddr& a, const PeerEntry& e) {
    const auto* l = std::get_if<LivePeerState>(&e.state);
    if (live_only && !l) return;
    PeerStats s;
    if (l) {
      s.client_name = l->client_name;
      s.connection_kind = l->connection_kind;
    }
    s.state = std::string(peer_state_text(e.state));
    const auto& c = *e.counters;
    s.fetched_bytes = c.fetched_bytes;
    s.uploaded_bytes = c.uploaded_bytes;
    s.total_time_connecting_ms = c.total_time_connecting_ms;
    s.total_piece_download_ms = c.total_piece_download_ms;
    s.incoming_connections = c.incoming_connections;
    s.outgoing_connection_attempts = c.outgoing_connection_attempts;
    s.outgoing_connections = c.outgoing_connections;
    s.errors = c.errors;
    s.fetched_chunks = c.fetched_chunks;
    s.downloaded_and_checked_pieces = c.downloaded_and_checked_pieces;
    s.pieces_stolen_from = c.pieces_stolen_from;
    s.pieces_stolen = c.pieces_stolen;
    out.emplace(to_string(a), std::move(s));
  });
}

}  // namespace libpeerweave
