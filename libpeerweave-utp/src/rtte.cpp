/*
 * Estimates the round-trip time and derives the retransmission timeout from it. Each sample
 * computes the timeout anew, which also replaces a value raised by backoff. On both paths the
 * timeout stays between 200 ms and 60 s.
 */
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
    // The variation is updated first because it needs the old smoothed value. Samples of 200 ms
    // and then 240 ms give rttvar (3*100+40)/4 = 85, srtt (7*200+240)/8 = 205 and a timeout of
    // 205+340 = 545 ms.
    const Duration diff = *srtt_ > r ? *srtt_ - r : r - *srtt_;
    rttvar_ = (3 * *rttvar_ + diff) / 4;
    srtt_ = (7 * *srtt_ + r) / 8;
  }
  rto_ = utp_compute_rto(*srtt_, *rttvar_);
}

void RttEstimator::utp_rto_backoff() { rto_ = std::clamp(2 * rto_, kMinRto, kMaxRto); }

namespace {

// A duration's short debug form: the largest unit in which it is at least 1, with the decimals it
// needs ("100ms", "1.5s", "62.5µs", "0ns").
std::string debug_form(Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return ns == 0 ? "0ns" : "-" + debug_form(-d);
  struct Unit { int64_t per; const char* name; int digits; };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}};
  for (const auto& u : kUnits) {
    if (ns < u.per) continue;
    std::string out = std::to_string(ns / u.per);
    if (const int64_t rest = ns % u.per; rest != 0) {
      // Padded to the unit's width so that leading zeros survive: 1,050,000 ns leaves a rest of
      // 50000, which becomes "050000" and prints as "1.05ms".
      std::string frac = fmt::format("{:0{}}", rest, u.digits);
      while (frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + u.name;
  }
  return std::to_string(ns) + "ns";
}

}  // namespace

std::string RttEstimator::to_string() const {
  return fmt::format("rtt:{},rto:{}", debug_form(current_rtt()), debug_form(rto_));
}

}  // namespace libpeerweave::utp
