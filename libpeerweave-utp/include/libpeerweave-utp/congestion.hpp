/*
 * Lets a stream ask how many bytes it may send and report acknowledgements, timeouts and losses
 * through one interface. Cubic holds the numbers that the window is worked out from.
 * LoggingController owns a Cubic and answers every query from it, so the stream uses both in the
 * same way. Nothing here takes a lock, so calls on one controller must not overlap.
 */
#pragma once
// CUBIC congestion control with slow start, capped at the peer's advertised window. Windows are
// bytes at the interface and segments (doubles) inside. Owned by one stream.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "libpeerweave-utp/rtte.hpp"
#include "libpeerweave-utp/time.hpp"

namespace libpeerweave::utp {

class CongestionController {
 public:
  // Must stay virtual: the factory returns a unique_ptr to this base, which deletes the derived
  // object through it.
  virtual ~CongestionController() = default;
  [[nodiscard]] virtual std::string to_string() const = 0;
  [[nodiscard]] virtual std::uint64_t window() const = 0;
  [[nodiscard]] virtual std::uint64_t sshthresh() const = 0;
  virtual void set_mss(std::uint64_t mss) = 0;
  [[nodiscard]] virtual std::uint64_t mss() const = 0;
  virtual void on_recovered(std::uint64_t window_bytes, std::uint64_t threshold_bytes) = 0;
  virtual void on_ack(Instant now, std::uint64_t bytes_acked, const RttEstimator& rtte) = 0;
  virtual void on_rto(Instant now) = 0;
  virtual void on_enter_recovery(Instant now) = 0;
  virtual void set_remote_window(std::uint64_t bytes) = 0;
};

class Cubic final : public CongestionController {
 public:
  Cubic(Instant now, std::uint64_t mss) : mss_(mss), epoch_start_(now) {}

  [[nodiscard]] std::string to_string() const override;
  [[nodiscard]] std::uint64_t window() const override;
  [[nodiscard]] std::uint64_t sshthresh() const override;
  void set_mss(std::uint64_t mss) override;
  [[nodiscard]] std::uint64_t mss() const override { return mss_; }
  void on_recovered(std::uint64_t window_bytes, std::uint64_t threshold_bytes) override;
  void on_ack(Instant now, std::uint64_t bytes_acked, const RttEstimator& rtte) override;
  void on_rto(Instant now) override;
  void on_enter_recovery(Instant now) override;
  void set_remote_window(std::uint64_t bytes) override;

  // State in segments, for tests and the tracing controller.
  double cwnd = 20.0;
  // Infinite at the start, so the initial cwnd of 20 lies below it. Casting infinity to the
  // std::uint64_t that sshthresh() returns is undefined in C++, so that conversion needs a bound.
  double ssthresh = std::numeric_limits<double>::infinity();
  double k = 0.0;
  double w_max = 0.0;
  double w_last_max = 0.0;

 private:
  // Scale between the two units: with an mss of 1400, a cwnd of 20 stands for 28000 bytes.
  std::uint64_t mss_;
  double max_window_segments_ = 0.0;
  std::uint64_t max_window_bytes_ = 0;
  Instant epoch_start_;
};

// Performs Cubic's operations and logs every change of cwnd or ssthresh.
class LoggingController final : public CongestionController {
 public:
  LoggingController(Instant now, std::uint64_t mss) : inner_(now, mss) {}
  [[nodiscard]] std::string to_string() const override { return inner_.to_string(); }
  [[nodiscard]] std::uint64_t window() const override { return inner_.window(); }
  [[nodiscard]] std::uint64_t sshthresh() const override { return inner_.sshthresh(); }
  void set_mss(std::uint64_t mss) override;
  [[nodiscard]] std::uint64_t mss() const override { return inner_.mss(); }
  void on_recovered(std::uint64_t window_bytes, std::uint64_t threshold_bytes) override;
  void on_ack(Instant now, std::uint64_t bytes_acked, const RttEstimator& rtte) override;
  void on_rto(Instant now) override;
  void on_enter_recovery(Instant now) override;
  // Bypasses traced(), so a new peer window leaves no log entry of its own.
  void set_remote_window(std::uint64_t bytes) override { inner_.set_remote_window(bytes); }

 private:
  // Has no body here, so it can be instantiated only where its definition is visible, in the
  // source file of the members that use it.
  template <class F>
  void traced(std::string_view event, F&& op, bool rate_limited = false);
  // Held as a Cubic rather than through the base, which keeps its public cwnd and ssthresh
  // readable for logging.
  Cubic inner_;
};

std::unique_ptr<CongestionController> utp_new_cubic(bool tracing, Instant now, std::uint64_t mss);

}  // namespace libpeerweave::utp
