#pragma once
// Every peer address a live torrent has heard of, with the peer's state, its reconnect back-off,
// its counters and the addresses it can be dialled at. An entry is the unit of locking: every
// operation on one peer locks its shard, does its short work and unlocks; every change of state
// goes through `transition`, which keeps the torrent's and the session's per-state counts and the
// set of live outgoing addresses right.
//
// Lock order: the incoming-admission lock, an entry's shard, then the live-outgoing set or the
// count of active peers per IP. Events go to "libpeerweave::torrent_state::live".

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "libpeerweave-core/bitvec.hpp"
#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/sharded_map.hpp"
#include "libpeerweave-peer-protocol/engine_error.hpp"
#include "inflight_requests.hpp"
#include "libpeerweave/connection_kind.hpp"
#include "libpeerweave/session_stats.hpp"
#include "writer_request.hpp"
#include "rt/clock.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"

namespace libpeerweave {

// The jitter's generator: every entry of the table has one, and the table holds thousands, so it
// is a word rather than a Mersenne Twister's 2.5 KB.
class SplitMix64 {
 public:
  using result_type = std::uint64_t;
  explicit SplitMix64(std::uint64_t seed) : s_(seed) {}
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  result_type operator()() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t s_;
};

// Reconnect delays: 10 s, then four times the previous (before jitter), at most 600 s, each plus
// up to 100 % jitter; exhausted once the delays handed out would sum past a day.
class Backoff {
 public:
  Backoff();  // its own random seed
  Backoff(std::uint64_t seed, bool jitter);
  // The next delay; none once exhausted.
  std::optional<rt::Duration> next_delay();
  // Back to the first delay, keeping the generator: a peer that delivers a piece starts over.
  void reset();

 private:
  float next_secs_ = 10;
  double total_secs_ = 0;
  bool exhausted_ = false;
  bool jitter_ = true;
  SplitMix64 rng_;
};

// Per-peer counters; only ever grow (but `quick_reconnects`, reset by the reconnect rule).
struct PeerCounters {
  std::atomic<std::uint64_t> fetched_bytes{0};
  std::atomic<std::uint64_t> uploaded_bytes{0};
  std::atomic<std::uint64_t> total_time_connecting_ms{0};
  std::atomic<std::uint64_t> downloaded_and_checked_bytes{0};
  std::atomic<std::uint64_t> total_piece_download_ms{0};
  std::atomic<std::uint32_t> incoming_connections{0};
  std::atomic<std::uint32_t> outgoing_connection_attempts{0};
  std::atomic<std::uint32_t> outgoing_connections{0};
  std::atomic<std::uint32_t> errors{0};
  std::atomic<std::uint32_t> fetched_chunks{0};
  std::atomic<std::uint32_t> downloaded_and_checked_pieces{0};
  std::atomic<std::uint32_t> pieces_stolen_from{0};
  std::atomic<std::uint32_t> pieces_stolen{0};
  std::atomic<std::uint32_t> quick_reconnects{0};
};

inline constexpr std::size_t kNotifyNever = static_cast<std::size_t>(-1);
inline constexpr std::size_t kMaxSuggestedPieces = 32;

struct LivePeerState {
  PeerId peer_id;
  std::optional<std::string> client_name;
  bool peer_interested = false;
  BitVec bitfield;  // whole bytes: spare bits after the last piece
  bool seeder = false;
  InflightRequests inflight_requests;
  std::size_t notify_at_inflight = kNotifyNever;  // in-flight count that wakes the requester
  rt::Instant connected_at;
  std::unordered_set<std::uint32_t> allowed_fast;
  std::vector<std::uint32_t> suggested_pieces;  // oldest first, at most 32
  std::uint32_t late_cancelled_request_tolerance = 0;
  std::shared_ptr<rt::Notify> request_slots_changed = std::make_shared<rt::Notify>();
  WriterQueueSender tx;
  ConnectionKind connection_kind = ConnectionKind::Tcp;
};

struct PeerQueued {};
struct PeerConnecting {
  WriterQueueSender tx;  // for the coming connection
};
struct PeerDead {};
struct PeerNotNeeded {};
using PeerState = std::variant<PeerQueued, PeerConnecting, LivePeerState, PeerDead, PeerNotNeeded>;

// "queued", "connecting", "live", "dead", "not needed".
std::string_view peer_state_text(const PeerState& s);
// "Queued", "Connecting", "Live", "Dead", "NotNeeded".
std::string_view peer_state_debug(const PeerState& s);
// The record form with the states' values: "Connecting(..)", "Live(LivePeerState { peer_id: ..,
// .., connection_kind: Tcp })".
std::string peer_state_record_form(const PeerState& s);
std::string record_form(const LivePeerState& s);

struct PeerEntry {
  Backoff backoff;
  std::shared_ptr<PeerCounters> counters = std::make_shared<PeerCounters>();
  PeerState state = PeerQueued{};
  SocketAddr addr;
  std::optional<SocketAddr> outgoing_addr;  // where to dial the peer
};

// Addresses a torrent keeps at most. Trackers, the DHT, peer exchange and incoming connections all
// feed the table, and entries leave it only when dropped. When it is full, a peer that came to us,
// left and announced no address to dial makes room (each new connection of a client comes from a
// new port, and such entries are never dialled); when there is none, new addresses are ignored.
inline constexpr std::size_t kMaxKnownPeers = 4096;

class PeerTable {
 public:
  using States = ShardedMap<SocketAddr, PeerEntry, SocketAddrHash, 64>;

  // `on_dropped` runs for every address whose entry leaves the table, after it left (no lock held).
  PeerTable(std::shared_ptr<PeerStateCounts> session_counts, rt::mpsc::UnboundedSender<SocketAddr> peer_queue,
            std::function<void(const SocketAddr&)> on_dropped = {});

  // Replaces the entry's state (the caller holds its shard) and keeps the counts and the live
  // outgoing set right; returns the previous state.
  PeerState transition(PeerEntry& e, PeerState next);
  // Counts a new entry created directly in its state (no previous state).
  void count_new(const PeerEntry& e, bool session_seen);
  // Moves `live_seeders` in both blocks when a live peer's seeder flag flips.
  void count_seeder_change(bool now_seeder);
  void count_steal();

  // Runs f(PeerEntry&) under the entry's shard lock; none when absent. f must not block.
  template <class F>
  auto with_entry(const SocketAddr& a, F&& f) {
    return states_.with_mut(a, std::forward<F>(f));
  }
  // Runs f(LivePeerState&, PeerEntry&) when the peer is live; none when absent or not live.
  template <class F>
  auto with_live(const SocketAddr& a, F&& f) -> std::optional<std::invoke_result_t<F, LivePeerState&, PeerEntry&>> {
    using R = std::invoke_result_t<F, LivePeerState&, PeerEntry&>;
    std::optional<R> out;
    states_.with_mut_void(a, [&](PeerEntry& e) {
      if (auto* l = std::get_if<LivePeerState>(&e.state)) out.emplace(f(*l, e));
    });
    return out;
  }

  // An address heard of: true when new (queued and sent on the peer queue), false when known or
  // when the table is full. `TorrentIsNotLive` when the peer queue is closed (the entry stays).
  Expected<bool, EngineError> add_peer_if_not_seen(const SocketAddr& a);
  // Whether an entry for `a` exists or may be made: the table is below kMaxKnownPeers, or a
  // departed peer without an address to dial was dropped to make room.
  [[nodiscard]] bool has_room_for(const SocketAddr& a);
  // Removes the entry and its counts; `seen` stays.
  std::optional<PeerEntry> drop_peer(const SocketAddr& a);
  // Whether an address of a's IP other than `a` (another port) has a connecting or live peer.
  // A client that already has a connection gets no second one from the same host: without this
  // one host could take every live-peer slot of the torrent.
  [[nodiscard]] bool ip_active_elsewhere(const SocketAddr& a) const;
  // Held while an incoming connection is admitted, so that two connections from one IP that
  // arrive together cannot both find the other's address free.
  [[nodiscard]] std::unique_lock<std::mutex> lock_incoming_admission() { return std::unique_lock(admission_m_); }
  // Sends an address on the peer queue; false when it is closed.
  bool queue_peer(const SocketAddr& a) const { return peer_queue_.send(a); }

  // Entry operations (nothing when the address has no entry; "live" ones only act on live peers).
  std::optional<std::shared_ptr<PeerCounters>> peer_counters(const SocketAddr& a);
  Expected<std::pair<WriterQueue, WriterQueueSender>, EngineError> mark_peer_connecting(const SocketAddr& a);
  void mark_peer_live(const SocketAddr& a, const PeerId& id, ConnectionKind kind, rt::Instant now);
  bool requeue_if_dead(const SocketAddr& a);
  void reset_peer_backoff(const SocketAddr& a);
  std::shared_ptr<rt::Notify> request_slots_notification(const SocketAddr& a);
  void wake_requester(const SocketAddr& a);
  void reset_notify_threshold(const SocketAddr& a);
  bool peer_has_bitfield(const SocketAddr& a);
  bool peer_is_uninterested_seed(const SocketAddr& a, std::uint32_t pieces);
  bool peer_has_allowed_fast(const SocketAddr& a);
  // Whether the peer has the piece. An empty bitfield (the peer sent none) has nothing; an index
  // past a received bitfield counts as had.
  bool peer_has_piece(const SocketAddr& a, std::uint32_t piece);
  // (live, in-flight request count).
  std::pair<bool, std::size_t> peer_inflight_count(const SocketAddr& a);
  void add_suggested_piece(const SocketAddr& a, std::uint32_t piece);
  void set_client_name(const SocketAddr& a, std::string name);
  void set_outgoing_address(const SocketAddr& a, const SocketAddr& out);
  void count_incoming_connection(const SocketAddr& a);
  std::uint64_t peer_fetched_bytes(const SocketAddr& a);
  bool peer_is_active(const SocketAddr& a);
  void count_piece_stolen(const SocketAddr& a);
  void count_piece_stolen_from(const SocketAddr& a);
  // Drops the peer's requests for the piece, sends a Cancel for each and wakes its requester.
  // Each dropped request raises the late-answer tolerance. Returns how many were dropped.
  std::size_t cancel_piece_requests(const SocketAddr& a, std::uint32_t piece, const Lengths& lengths);

  // The text of each peer's address → its statistics; only live peers when asked.
  void peer_stats_snapshot(bool live_only, std::map<std::string, PeerStats>& out) const;

  [[nodiscard]] States& states() { return states_; }
  [[nodiscard]] const States& states() const { return states_; }
  [[nodiscard]] const PeerStateCounts& counts() const { return counts_; }
  [[nodiscard]] PeerStateCounts& session_counts() { return *session_counts_; }
  // The outgoing addresses of live peers we once reached by dialling.
  template <class F>
  void with_live_outgoing(F&& f) const {
    std::shared_lock l(live_outgoing_m_);
    f(live_outgoing_);
  }

 private:
  void count(const PeerState& s, int delta);
  // Removes the entry when pred(entry) holds, as drop_peer does.
  std::optional<PeerEntry> drop_if(const SocketAddr& a, const std::function<bool(const PeerEntry&)>& pred);
  // Moves the count of connecting and live peers of a's IP when a state change starts or ends one.
  void count_active(const SocketAddr& a, const PeerState& from, const PeerState* to);

  States states_;
  PeerStateCounts counts_;
  std::shared_ptr<PeerStateCounts> session_counts_;
  rt::mpsc::UnboundedSender<SocketAddr> peer_queue_;
  std::function<void(const SocketAddr&)> on_dropped_;
  mutable std::shared_mutex live_outgoing_m_;
  std::unordered_set<SocketAddr, SocketAddrHash> live_outgoing_;  // guarded by live_outgoing_m_
  std::mutex admission_m_;  // serialises incoming admissions; taken before any shard
  mutable std::mutex active_m_;
  // Connecting and live entries per IP (IPv4-mapped addresses as IPv4); guarded by active_m_.
  std::unordered_map<IpAddr, std::uint32_t, IpAddrHash> active_ips_;
};

}  // namespace libpeerweave
