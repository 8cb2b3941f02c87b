#pragma once
// The transmit segment queue of one stream: segments cut from the outgoing byte ring, oldest first.
// Entries hold sizes, offsets, send state and recovery flags; the bytes stay in the ring.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "libpeerweave-utp/raw.hpp"
#include "libpeerweave-utp/time.hpp"

namespace libpeerweave::utp {

struct TxSegment {
  enum class SendState : std::uint8_t { NotSent, Sent, Retransmitted };
  std::uint64_t payload_size = 0;
  std::uint64_t offset = 0;
  SendState send_state = SendState::NotSent;
  std::uint64_t retransmissions = 0;  // with Retransmitted
  Instant sent_at{};
  bool is_sacked = false;
  bool is_mtu_probe = false;
  bool is_lost = false;
  bool is_expired = false;
  bool has_sacks_after = false;

  [[nodiscard]] bool sent() const { return send_state != SendState::NotSent; }
  void mark_sent(Instant now);
};

struct AckResult {
  std::uint64_t removed_segments = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t max_segment_bytes = 0;
  std::uint64_t newly_sacked_segments = 0;
  std::uint64_t newly_sacked_bytes = 0;
  std::optional<Duration> rtt_sample;

  void add(const AckResult& o);
  [[nodiscard]] std::string to_string() const;  // "acked_segments={}, bytes={}, new_rtt={}"
};

struct PipeEstimate {
  std::uint64_t pipe = 0;
  std::optional<Instant> recalc_timer;
};

// "pipe={},recalc_timer={}": the timer as the time since it ("Some(..us)"), "None" while it lies
// ahead or is absent.
std::string fmt_pipe_estimate(const PipeEstimate& p, Instant now);
// The timer alone, in the same form.
std::string fmt_recalc_timer(const std::optional<Instant>& t, Instant now);

// rtt + max(rtt / 2, 40 ms).
Duration utp_segment_expiry(Duration rtt);

class UserTxSegments {
 public:
  explicit UserTxSegments(std::uint16_t first_seq_nr) : first_seq_nr_(first_seq_nr) {}

  void utp_tx_segments_push(std::uint64_t size, bool is_mtu_probe);
  AckResult utp_tx_segments_on_ack(Instant now, const UtpHeader& h);
  PipeEstimate calc_pipe(std::uint16_t high_rxt, std::uint16_t high_data, Duration rtt, Instant now);

  std::optional<std::uint16_t> utp_tx_segments_probe_seq() const;
  // Removed bytes when the trailing probe `seq` was popped (with everything after it).
  std::optional<std::uint64_t> utp_tx_segments_pop_probe(std::uint16_t seq);
  struct ExpiredProbe {
    enum class Kind { NoProbe, Kept, Popped } kind = Kind::NoProbe;
    std::uint64_t probe_size = 0;
    std::uint16_t new_last_seq = 0;
  };
  ExpiredProbe utp_tx_segments_pop_expired_probe(bool probe_timer_expired, std::uint64_t retransmission_limit);
  std::uint64_t utp_tx_segments_unsacked_bytes_upto(std::uint16_t seq) const;

  // Index of `seq` in the queue (0 when absent or before the oldest); may equal size().
  [[nodiscard]] std::size_t index_from(std::optional<std::uint16_t> seq) const;

  [[nodiscard]] std::size_t size() const { return segments_.size(); }
  [[nodiscard]] bool empty() const { return segments_.empty(); }
  TxSegment& at(std::size_t i) { return segments_[i]; }
  [[nodiscard]] const TxSegment& at(std::size_t i) const { return segments_[i]; }
  [[nodiscard]] std::uint16_t seq_of(std::size_t i) const {
    return static_cast<std::uint16_t>(first_seq_nr_ + i);
  }
  [[nodiscard]] std::uint16_t first_seq_nr() const { return first_seq_nr_; }
  [[nodiscard]] std::uint64_t bytes_in_queue() const { return bytes_in_queue_; }
  [[nodiscard]] std::uint64_t segmented_end() const { return segmented_end_; }
  [[nodiscard]] std::uint64_t acked_bytes() const { return acked_bytes_; }
  [[nodiscard]] std::uint64_t last_sack_bits() const { return last_sack_bits_; }
  [[nodiscard]] bool last_sack_empty() const { return last_sack_empty_; }

 private:
  std::optional<std::size_t> trailing_probe_index() const;
  std::uint64_t truncate_from(std::size_t index);
  void remove_front(AckResult& r, Instant now, bool sample);

  std::deque<TxSegment> segments_;
  std::uint16_t first_seq_nr_;
  std::uint64_t bytes_in_queue_ = 0;
  std::uint64_t segmented_end_ = 0;
  std::uint64_t acked_bytes_ = 0;
  std::uint64_t last_sack_bits_ = 0;
  bool last_sack_empty_ = false;
};

}  // namespace libpeerweave::utp
