#include "libpeerweave-utp/rtte.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

namespace libpeerweave::utp {
namespace {
constexpr Duration kMinRto = 200ms;
constexpr Duration kMaxRto = 60s;
constexpr Duration kGranularity = 10ms;
}  // namespace

Duration utp_compute_rto(Duration srtt, Duration rttvar) {
  return std::clamp(srtt + std::max(kGranularity, 4 * rttvar), kMinRto, kMaxRto);
}

void RttEstimator::utp_rtt_update(Duration r) {
  if (!srtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    const Duration diff = *srtt_ > r ? *srtt_ - r : r - *srtt_;
    rttvar_ = (3 * *rttvar_ + diff) / 4;
    srtt_ = (7 * *srtt_ + r) / 8;
  }
  rto_ = utp_compute_rto(*srtt_, *rttvar_);
}

void RttEstimator::utp_rto_backoff() { rto_ = std::clamp(2 * rto_, kMinRto, kMaxRto); }

std::string RttEstimator::to_string() const {
  return fmt::format("rtt:{},rto:{}", std::chrono::duration_cast<std::chrono::microseconds>(current_rtt()),
                     std::chrono::duration_cast<std::chrono::microseconds>(rto_));
}

}  // namespace libpeerweave::utp
