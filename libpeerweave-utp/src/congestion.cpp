/*
 * Sizes the send window with CUBIC congestion control, keeping cwnd in fractional segments and
 * converting to bytes on the way out. Acknowledgements grow the window, exponentially below
 * ssthresh and along a cubic curve above it; entering recovery or a retransmission timeout cuts it
 * and sets the values later growth starts from. LoggingController wraps the same arithmetic and
 * logs what changed, and utp_new_cubic picks between the two.
 */
#include "libpeerweave-utp/congestion.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "rate_limit.hpp"
#include "rt/log.hpp"

namespace libpeerweave::utp {
namespace {

constexpr double kBeta = 0.7;
constexpr double kC = 0.4;

// Rounds and clamps, because casting a double outside the target range is undefined. An infinite
// ssthresh comes out as the largest uint64.
std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::round(v));
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The floor of two segments holds even after on_rto sets cwnd to 1, but the peer's window is
// applied last and can bring the result below it, down to zero.
std::uint64_t Cubic::window() const {
  const std::uint64_t w = to_u64(static_cast<double>(mss_) * std::max(cwnd, 2.0));
  return std::min(w, max_window_bytes_);
}

std::uint64_t Cubic::sshthresh() const { return to_u64(static_cast<double>(mss_) * ssthresh); }

void Cubic::set_remote_window(std::uint64_t bytes) {
  max_window_bytes_ = bytes;
  max_window_segments_ = static_cast<double>(bytes) / static_cast<double>(mss_);
}

// Rescales the segment counts so that their byte sizes stay put: from 1400 to 700 bytes, a cwnd of
// 10 becomes 20.
void Cubic::set_mss(std::uint64_t mss) {
  if (mss == mss_ || mss == 0) return;
  const double factor = static_cast<double>(mss_) / static_cast<double>(mss);
  cwnd *= factor;
  if (mss > mss_ && std::isinf(ssthresh)) cwnd = std::max(cwnd, 28.0);
  ssthresh *= factor;
  w_max *= factor;
  w_last_max *= factor;
  mss_ = mss;
}

void Cubic::on_ack(Instant now, std::uint64_t bytes_acked, const RttEstimator& rtte) {
  if (bytes_acked == 0) return;
  // A NaN limit means no bound: this comparison is then false and growth goes on.
  if (cwnd >= max_window_segments_) return;
  double target;
  if (ssthresh > cwnd) {
    // Slow start: with 1000-byte segments, 2000 acknowledged bytes take cwnd from 10 to 12.
    target = cwnd + static_cast<double>(bytes_acked) / static_cast<double>(mss_);
  } else {
    const Duration since = saturating_since(now, epoch_start_);
    const double t = seconds(since);
    const double rtt = seconds(rtte.current_rtt());
    const double w_cubic = kC * std::pow(t - k, 3.0) + w_max;
    // Estimate of what standard TCP would reach by now; the factor is 3 * (1 - 0.7) / (1 + 0.7),
    // in segments per round trip. The larger of the two curves wins.
    const double w_est = 0.5294117647058825 * t / rtt + kBeta * w_max;
    if (w_est > w_cubic) {
      target = w_est;
    } else {
      const double t2 = seconds(since + rtte.current_rtt());
      const double w_next = kC * std::pow(t2 - k, 3.0) + w_max;
      // Aims at the curve one round trip ahead, but moves only 1/cwnd of the gap per call: cwnd 70
      // and w_next 77 give 70.1.
      target = cwnd + (w_next - cwnd) / cwnd;
    }
  }
  if (std::isnan(max_window_segments_)) {
    cwnd = target;
  } else {
    cwnd = std::max(std::min(target, max_window_segments_), 2.0);
  }
}

void Cubic::on_enter_recovery(Instant now) {
  const double old = cwnd;
  w_max = old;
  cwnd = kBeta * old;
  ssthresh = std::max(kBeta * old, 2.0);
  epoch_start_ = now;
  // The window peaked lower than last time, so the curve levels off earlier, leaving room for
  // other flows.
  if (old < w_last_max) w_max = 0.85 * old;
  w_last_max = old;
  k = std::cbrt(w_max * 0.7500000000000001);
}

void Cubic::on_rto(Instant) {
  ssthresh = std::max(kBeta * cwnd, 2.0);
  w_max = cwnd;
  cwnd = 1.0;
}

void Cubic::on_recovered(std::uint64_t window_bytes, std::uint64_t threshold_bytes) {
  double w = static_cast<double>(window_bytes) / static_cast<double>(mss_);
  if (!std::isnan(max_window_segments_)) w = std::min(w, max_window_segments_);
  cwnd = std::max(w, 2.0);
  ssthresh = static_cast<double>(threshold_bytes) / static_cast<double>(mss_);
}

std::string Cubic::to_string() const {
  return fmt::format("cwnd={},cwnd_mss={:.2f},sshthresh_mss:{:.2f}:w_max:{:.2f},mss:{}", window(), cwnd, ssthresh,
                     w_max, mss_);
}

template <class F>
void LoggingController::traced(std::string_view event, F&& op, bool rate_limited) {
  constexpr std::string_view kTarget = "libpeerweave_utp::congestion::tracing";
  // The copy is taken before the operation so both states can be printed. Only cwnd and ssthresh
  // decide whether a line is logged.
  const Cubic before = inner_;
  op();
  const bool same = before.cwnd == inner_.cwnd && before.ssthresh == inner_.ssthresh;
  if (same && !std::isnan(inner_.cwnd) && !std::isnan(inner_.ssthresh)) return;
  if (rate_limited) {
    static RateLimit limit;
    if (auto skipped = limit.check(500)) {
      rt::log::debug(kTarget, "{} changed before={} after={} skipped_logs={}", event, before.to_string(),
                     inner_.to_string(), *skipped);
    }
    return;
  }
  rt::log::debug(kTarget, "{} changed before={} after={}", event, before.to_string(), inner_.to_string());
}

void LoggingController::set_mss(std::uint64_t mss) {
  traced("set_mss", [&] { inner_.set_mss(mss); });
}
void LoggingController::on_recovered(std::uint64_t w, std::uint64_t t) {
  traced("on_recovered", [&] { inner_.on_recovered(w, t); });
}
void LoggingController::on_ack(Instant now, std::uint64_t bytes, const RttEstimator& rtte) {
  traced("on_ack", [&] { inner_.on_ack(now, bytes, rtte); }, true);
}
void LoggingController::on_rto(Instant now) {
  traced("on_rto", [&] { inner_.on_rto(now); });
}
void LoggingController::on_enter_recovery(Instant now) {
  traced("on_enter_recovery", [&] { inner_.on_enter_recovery(now); });
}

std::unique_ptr<CongestionController> utp_new_cubic(bool tracing, Instant now, std::uint64_t mss) {
  if (tracing) {
    rt::log::debug("libpeerweave_utp::socket", "enabling congestion tracing");
    return std::make_unique<LoggingController>(now, mss);
  }
  return std::make_unique<Cubic>(now, mss);
}

}  // namespace libpeerweave::utp
