#pragma once
// Round-trip time estimator and retransmission timeout (RFC 6298). Owned by one stream.

#include <optional>
#include <string>

#include "libpeerweave-utp/time.hpp"

namespace libpeerweave::utp {

class RttEstimator {
 public:
  void utp_rtt_update(Duration sample);
  void utp_rto_backoff();

  [[nodiscard]] Duration rto() const { return rto_; }
  [[nodiscard]] std::optional<Duration> srtt() const { return srtt_; }
  [[nodiscard]] std::optional<Duration> rttvar() const { return rttvar_; }
  // srtt once sampled, else rto.
  [[nodiscard]] Duration current_rtt() const { return srtt_ ? *srtt_ : rto_; }
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const RttEstimator& a, const RttEstimator& b) {
    return a.current_rtt() == b.current_rtt() && a.rto_ == b.rto_;
  }

 private:
  Duration rto_ = 300ms;
  std::optional<Duration> srtt_;
  std::optional<Duration> rttvar_;
};

Duration utp_compute_rto(Duration srtt, Duration rttvar);

}  // namespace libpeerweave::utp
