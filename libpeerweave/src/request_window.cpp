/*
 * Sizes a peer's request window and derives timeouts and batch budgets from the same kind of
 * estimates. `window_update_due` tells when a sample is due and `apply_window_sample` folds it in;
 * chokes, rejects and reaps adjust the same `RequestWindow` in between. Rejects and reaps leave a
 * cap that later samples obey through `window_ceiling`. Each resize leaves a window of at least 1.
 */
#include "request_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace libpeerweave {

namespace {

constexpr double kRequestWindowChunk = 16384;

std::uint64_t round_u64(double v) {
  // Written as a negated test so that NaN also gives 0.
  if (!(v > 0)) return 0;
  if (v >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::llround(v));
}

std::uint64_t clamp_u(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

std::uint64_t initial_request_window(std::optional<std::uint64_t> m) {
  return m ? std::min<std::uint64_t>(std::max<std::uint64_t>(*m, 1), 256) : 256;
}

std::uint64_t request_limit(std::optional<std::uint64_t> m) {
  return m ? std::max<std::uint64_t>(*m, 1) : kDefaultMaxRequestsPerPeer;
}

std::uint64_t window_ceiling(const RequestWindow& w, std::uint64_t limit) {
  const std::uint64_t reqq = w.peer_reqq.value_or(768);
  std::uint64_t j = w.reap_cap ? std::min(*w.reap_cap, reqq) : reqq;
  return std::max<std::uint64_t>(std::min(j, limit), 1);
}

bool window_on_choke(RequestWindow& w, std::uint64_t limit) {
  const bool flipped = !w.choked;
  w.choked = true;
  // A repeated choke finds throughput 0 and must not wipe the saved estimate.
  if (w.throughput > 0) w.saved_throughput = w.throughput;
  w.throughput = 0;
  w.window = std::min<std::uint64_t>(window_ceiling(w, limit), 256);
  return flipped;
}

bool window_on_unchoke(RequestWindow& w, std::uint64_t limit) {
  const bool flipped = w.choked;
  w.choked = false;
  if (w.saved_throughput > 500000 && w.throughput <= 0) {
    // Restarts from half the saved rate: 20,000,000 B/s saved gives 10,000,000, and at 150 ms the
    // factor 0.525 is raised to 0.75, so the window is 458 if the ceiling allows.
    w.throughput = 0.5 * w.saved_throughput;
    const std::uint64_t j = window_ceiling(w, limit);
    double f = std::clamp(w.srtt_ms / 1000, 0.05, 1.0) * 3.5;
    f = std::clamp(f, 0.75, 2.5);
    const std::uint64_t bdp = round_u64(w.throughput * f / kRequestWindowChunk);
    w.window = std::max<std::uint64_t>(1, std::min(j, std::max<std::uint64_t>(bdp, 256)));
  }
  return flipped;
}

std::optional<std::uint64_t> window_on_reqq(RequestWindow& w, std::uint64_t reqq, std::uint64_t limit) {
  if (reqq == 0) return std::nullopt;
  w.peer_reqq = reqq;
  const std::uint64_t j = window_ceiling(w, limit);
  // Without an estimate the window may grow, up to 384; with one, a new limit can only lower it.
  const std::uint64_t next = w.throughput <= 0 ? std::min<std::uint64_t>(j, 384)
                                               : std::max<std::uint64_t>(1, std::min(j, w.window));
  if (next == w.window) return std::nullopt;
  w.window = next;
  return next;
}

void window_on_reject(RequestWindow& w, std::size_t inflight) {
  if (inflight < 16 || w.choked) return;
  // With 100 requests out, a window of 256 and no cap yet, cap and window both become 100; later
  // rejects can lower the cap but not raise it.
  const std::uint64_t cap = std::max<std::uint64_t>(inflight, 32);
  w.reap_cap = w.reap_cap ? std::min(*w.reap_cap, cap) : cap;
  w.window = std::max<std::uint64_t>(1, std::min(cap, w.window));
}

std::uint64_t slot_hysteresis(std::uint64_t window) {
  return window < 32 ? 1 : std::min<std::uint64_t>(window / 8, 32);
}

double reap_timeout_secs(std::size_t inflight, double throughput, std::uint64_t idle_ms, double min_rtt_ms) {
  if (idle_ms < kIdlePeerMs) {
    // 256 requests at 1,000,000 B/s give 12.6 + 10 = 22.6 s; at 32,768 B/s or less the 34 is cut
    // to 30.
    const double a = throughput > 32768 ? 3.0 * static_cast<double>(inflight) * kRequestWindowChunk / throughput + 10 : 34;
    return std::min(30.0, std::max(18.0, a));
  }
  return std::min(15.0, std::max(8.0, 8 * min_rtt_ms / 1000));
}

void window_after_reap(RequestWindow& w) {
  // A window of 256 drops to 192, then 144; one of 20 stays at 20, since the floor of 32 applies
  // to the cap.
  const std::uint64_t g = std::max<std::uint64_t>(3 * w.window / 4, 32);
  w.reap_cap = w.reap_cap ? std::min(*w.reap_cap, g) : g;
  w.window = std::max<std::uint64_t>(std::min(g, w.window), 1);
}

double clamp_rtt_ms(double ms) { return std::clamp(ms, 5.0, 4000.0); }

bool window_update_due(std::uint64_t since, std::uint64_t gap, std::uint64_t bytes) {
  const bool early_burst = since < 500 && gap >= 50 && bytes >= 262144;
  const bool interval = gap >= (since < 3000 ? 150u : 300u);
  // Fewer than 65,536 bytes wait for a full second, so a trickle still yields samples.
  return (early_burst || interval) && (bytes >= 65536 || gap >= 1000);
}

WindowChange apply_window_sample(RequestWindow& w, const WindowSample& s) {
  WindowChange out;
  const double rtt = s.rtt_ms;
  w.srtt_ms = 0.2 * rtt + 0.8 * w.srtt_ms;
  w.min_rtt_ms = rtt < w.min_rtt_ms ? rtt : 0.01 * rtt + 0.99 * w.min_rtt_ms;
  const double old = w.throughput;
  // The first sample is taken whole. After that the estimate rises fast and falls slowly: from
  // 1,000,000, a sample of 2,000,000 gives 1,800,000 and a sample of 0 gives 850,000.
  if (old <= 0) w.throughput = s.rate;
  else if (s.rate > old) w.throughput = 0.8 * s.rate + 0.2 * old;
  else w.throughput = 0.15 * s.rate + 0.85 * old;

  const std::uint64_t j = window_ceiling(w, s.limit);
  const bool few = s.unchoking_peers < 2;
  const double lo = few ? 0.6 : 0.35, hi = few ? 2.0 : 1.4, mult = few ? 3.2 : 2.4, gain = few ? 1.2 : 1.15;
  const double base = std::min(hi, std::max(lo, w.min_rtt_ms / 1000 * mult));
  const double e = std::isnan(w.throughput) ? s.rate : std::max(s.rate, w.throughput);
  const std::uint64_t bdp = round_u64(base * e * gain / kRequestWindowChunk);
  const double f = s.best_rate;
  std::uint64_t next = 0;
  // Tested first because the tiers below would also match this peer, far slower than the best one,
  // and give it a larger window.
  if (f >= 1.5e6 && e < 4e5 && e < 0.15 * f) {
    next = clamp_u(bdp, std::min<std::uint64_t>(j, 8), std::min<std::uint64_t>(j, 20));
  } else if (e >= 4e6) {
    const std::uint64_t q = few ? 256 : 192;
    next = std::min(bdp >= std::min(j, q) ? bdp : q, j);
  } else if (e >= 1e6) {
    next = clamp_u(bdp, std::min<std::uint64_t>(j, 96), std::min<std::uint64_t>(j, 512));
  } else if (e >= 3e5) {
    next = clamp_u(bdp, std::min<std::uint64_t>(j, 48), std::min<std::uint64_t>(j, 192));
  } else if (e < 1.5e5) {
    next = clamp_u(bdp, std::min<std::uint64_t>(j, 20), std::min<std::uint64_t>(j, 64));
  } else {
    next = clamp_u(bdp, std::min<std::uint64_t>(j, 28), std::min<std::uint64_t>(j, 80));
  }
  // An early lift above the tier: 2,000,000 B/s at a 100 ms minimum with one unchoking peer
  // computes 88, is raised to 96 by its tier, then to 256 here.
  if (s.since_ms < 3500 && (f < 1.5e6 || few)) next = std::max(next, std::min<std::uint64_t>(j, few ? 256 : 128));
  next = std::max<std::uint64_t>(next, 1);
  out.grew = next > w.window;
  out.first_estimate = old <= 0 && w.throughput > 0;
  w.window = next;
  return out;
}

std::optional<CoopBudget> coop_budget(const CoopBudgetInput& in) {
  const double w = in.throughput;
  const std::uint64_t u = in.unchoking_peers;
  std::uint64_t e = in.free_slots;
  if (w <= 0 && u >= 2) {
    const std::uint64_t p = u == 2 ? 48 : 32;
    // The comparison keeps the unsigned difference from wrapping. With three unchoking peers and
    // 20 requests in flight, at most 12 remain.
    e = in.live ? std::min(e, p > in.inflight ? p - in.inflight : 0) : std::min(e, p);
    if (e == 0) return std::nullopt;
  }
  e = std::max<std::uint64_t>(e, 1);
  const std::uint64_t pl = std::max<std::uint32_t>(in.piece_length, 1);
  CoopBudget b;
  // Pieces of 1 MiB give 56, cut to 48; pieces of 4 MiB give 14.
  b.max_coop_pieces = static_cast<std::uint32_t>(clamp_u(58720256 / pl, 7, 48));

  // o is the floor, g the normal ceiling and m the urgent one; neither budget exceeds e.
  std::uint64_t o = 8, g = 32, m = 64;
  if (w <= 0 && u < 2) o = 64, g = 256, m = 512;
  else if (w <= 0 && u == 2) o = 16, g = 48, m = 48;
  else if (w <= 0) o = 8, g = 32, m = 32;
  else if (w >= 4e6) o = 32, g = 512, m = 512;
  else if (w >= 1.5e6) o = 16, g = 192, m = 192;
  else if (w >= 4e5) o = 8, g = 64, m = 96;
  else if (in.best_rate >= 8e5) {
    const std::uint64_t k = std::min<std::uint64_t>(std::max<std::uint64_t>(round_u64(0.4 * w / kRequestWindowChunk), 4), 12);
    o = 4, g = k, m = std::min<std::uint64_t>(2 * k, 16);
  }
  b.chunk_budget = static_cast<std::uint32_t>(std::max(std::min(g, e), std::min(o, e)));
  b.urgent_chunk_budget = static_cast<std::uint32_t>(std::max(std::min(m, e), std::min(o, e)));

  const double f = in.best_rate;
  const std::uint64_t n = in.window_pieces;
  b.slow = (w <= 0 && f >= 4e5 && n > 2) || (w > 0 && f >= 5e5 && w < 0.25 * f);
  if (b.slow) {
    // The pieces the best peer fetches in 1.5 s: 2,000,000 B/s and 1 MiB pieces give 3, used only
    // when the windows hold more than 5 pieces.
    const std::uint64_t la = clamp_u(static_cast<std::uint64_t>(std::ceil(1.5 * f / static_cast<double>(pl))), 2, 12);
    b.lookahead = n > la + 2 ? static_cast<std::uint32_t>(la) : 0;
  }
  return b;
}

}  // namespace libpeerweave
