#pragma once
// How many requests one peer may have in flight, and how that number follows the peer: a
// bandwidth-delay product in 16 KiB chunks from the measured throughput and round-trip time,
// clamped into tiers by throughput, cut back by chokes, rejects and stale requests. Pure
// arithmetic over `RequestWindow`; the peer context holds it under its window lock.

#include <cstdint>
#include <optional>

namespace libpeerweave {

struct RequestWindow {
  std::optional<std::uint64_t> peer_reqq;  // the peer's "reqq"
  std::optional<std::uint64_t> reap_cap;   // ceiling left by reaping and rejects; never cleared
  std::uint64_t window = 256;              // requests allowed in flight
  double throughput = 0;                   // bytes per second, smoothed; 0 = no estimate
  double saved_throughput = 0;             // kept across a choke
  double srtt_ms = 150;
  double min_rtt_ms = 150;                 // low-water mark that creeps up slowly
  bool choked = true;                      // the peer chokes us
};

inline constexpr std::uint64_t kDefaultMaxRequestsPerPeer = 2048;

// min(max(m, 1), 256), or 256 without the option.
std::uint64_t initial_request_window(std::optional<std::uint64_t> max_requests_per_peer);
// L: max(m, 1), or 2048 without the option.
std::uint64_t request_limit(std::optional<std::uint64_t> max_requests_per_peer);
// J: the peer's queue length (768 when unknown) under the reap cap and L, at least 1.
std::uint64_t window_ceiling(const RequestWindow& w, std::uint64_t limit);

// The peer choked us. Returns true when `choked` flipped (the caller counts unchoking peers).
bool window_on_choke(RequestWindow& w, std::uint64_t limit);
// The peer unchoked us; a window is restored from a saved estimate above 500,000 B/s. Returns true
// when `choked` flipped.
bool window_on_unchoke(RequestWindow& w, std::uint64_t limit);
// The peer's extended handshake gave "reqq" (not 0). Returns the new window when it changed.
std::optional<std::uint64_t> window_on_reqq(RequestWindow& w, std::uint64_t reqq, std::uint64_t limit);
// The peer rejected a request while `inflight` requests are out.
void window_on_reject(RequestWindow& w, std::size_t inflight);

// Requests in flight that let the requester sleep: c = 1 below a window of 32, else
// min(window / 8, 32).
std::uint64_t slot_hysteresis(std::uint64_t window);

// A peer that sent no chunk for this long is idle: its requests time out on its round trip, not on
// its throughput, and a heavy reap shrinks its window.
inline constexpr std::uint64_t kIdlePeerMs = 6000;
// Seconds after which a request of a peer with `inflight` requests out counts as stale.
double reap_timeout_secs(std::size_t inflight, double throughput, std::uint64_t idle_ms, double min_rtt_ms);
// Shrinks the window after a heavy reap: 3/4 of it, at least 32, also as the reap cap.
void window_after_reap(RequestWindow& w);

// Round-trip times are taken within [5, 4000] ms.
double clamp_rtt_ms(double ms);
// Whether a chunk `gap` ms after the last update, `since` ms after the first sample, with `bytes`
// received meanwhile, makes a new sample.
bool window_update_due(std::uint64_t since_ms, std::uint64_t gap_ms, std::uint64_t bytes);

struct WindowSample {
  double rate = 0;             // bytes per second over the interval
  double rtt_ms = 150;         // clamped
  std::uint64_t since_ms = 0;  // since the first sample
  double best_rate = 0;        // best fresh rate of the torrent's peers
  std::uint64_t unchoking_peers = 0;
  std::uint64_t limit = kDefaultMaxRequestsPerPeer;
};
struct WindowChange {
  bool grew = false;
  bool first_estimate = false;  // the throughput went from none to some
};
// Folds a sample into the estimates and resizes the window.
WindowChange apply_window_sample(RequestWindow& w, const WindowSample& s);

// Batch sizes of one cooperative request, from the peer's throughput and its free slots.
struct CoopBudgetInput {
  double throughput = 0;          // w
  std::uint64_t unchoking_peers = 0;  // U
  double best_rate = 0;           // F
  std::uint64_t free_slots = 0;   // E
  std::uint64_t inflight = 0;
  bool live = true;
  std::uint32_t piece_length = 0;
  std::uint64_t window_pieces = 0;  // N: pieces in all stream windows
};
struct CoopBudget {
  std::uint32_t chunk_budget = 0;
  std::uint32_t urgent_chunk_budget = 0;
  std::uint32_t max_coop_pieces = 0;
  bool slow = false;
  std::uint32_t lookahead = 0;
};
// None when a peer without an estimate is at its probe limit.
std::optional<CoopBudget> coop_budget(const CoopBudgetInput& in);

}  // namespace libpeerweave
