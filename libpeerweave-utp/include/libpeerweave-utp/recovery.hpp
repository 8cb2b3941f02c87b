/*
 * Models recovery as a variant of three states, so the counters and marks of one state vanish when
 * another is assigned. The record owns neither the segment queue nor the congestion controller;
 * both are lent to it for each acknowledgement.
 */
#pragma once
// Loss recovery of one stream after RFC 6675: duplicate and selective acknowledgements, the pipe
// estimate and the recovery point.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "libpeerweave-utp/congestion.hpp"
#include "libpeerweave-utp/stream_tx_segments.hpp"

namespace libpeerweave::utp {

struct NotRecovering {
  std::uint8_t dup_acks = 0;
};
struct IgnoringUntilRecoveryPoint {
  // A sequence number that wraps at 16 bits, so order needs utp_seq_cmp: 2 is 3 past 65535, though
  // a plain < says otherwise.
  std::uint16_t recovery_point = 0;
};
struct Recovering {
  std::uint16_t recovery_point = 0;
  std::uint16_t high_rxt = 0;
  std::uint64_t total_retransmitted_segments = 0;
  PipeEstimate pipe_estimate;
  std::uint64_t cwnd = 0;
};
using RecoveryState = std::variant<NotRecovering, IgnoringUntilRecoveryPoint, Recovering>;

std::string fmt_recovery_state(const RecoveryState& s, Instant now);

struct RecoveryRecord {
  RecoveryState state = NotRecovering{};
  std::optional<std::pair<std::uint32_t, std::uint16_t>> last_ack;  // (wnd_size, ack_nr), non-SACK mode
  bool sack_seen = false;

  // Null in the other two states. The pointer leads into `state` and dangles once another
  // alternative is assigned.
  [[nodiscard]] Recovering* recovering() { return std::get_if<Recovering>(&state); }
};

void utp_recovery_on_ack(RecoveryRecord& rec, const UtpHeader& h, UserTxSegments& tx, std::uint16_t high_data,
                         CongestionController& cc, Instant now, Duration rtt);
// Receives no congestion controller, so CongestionController::on_rto has to be called separately.
void on_rto_timeout(RecoveryRecord& rec, std::uint16_t new_recovery_point, Instant now);

}  // namespace libpeerweave::utp
