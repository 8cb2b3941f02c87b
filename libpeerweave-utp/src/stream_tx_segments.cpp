/*
 * Keeps the queue of segments cut from the outgoing byte stream, in sequence order, with the front
 * segment numbered first_seq_nr_. Pushing appends at the tail, acknowledgements remove from the
 * front or mark segments as selectively acked, and calc_pipe then judges which of the rest are
 * lost or in flight. An MTU probe at the tail can be cut off again so that its bytes are segmented
 * anew. Removal at either end must adjust bytes_in_queue_, while only pushing and cutting the tail
 * move segmented_end_.
 */
#include "libpeerweave-utp/stream_tx_segments.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "rt/log.hpp"

namespace libpeerweave::utp {
namespace {
constexpr std::string_view kStreamTxSegmentsTarget = "libpeerweave_utp::stream_tx_segments";

void take_sample(AckResult& r, const TxSegment& s, Instant now) {
  // A retransmitted segment gives no sample, as the ack could belong to either transmission. Of
  // several samples in one ack, the smallest wins.
  if (s.send_state != TxSegment::SendState::Sent) return;
  const Duration d = saturating_since(now, s.sent_at);
  if (!r.rtt_sample || d < *r.rtt_sample) r.rtt_sample = d;
}
}  // namespace

void TxSegment::mark_sent(Instant now) {
  switch (send_state) {
    case SendState::NotSent: send_state = SendState::Sent; break;
    case SendState::Sent:
      send_state = SendState::Retransmitted;
      // Counts repeats, not sends: the second send gives 1, the third 2.
      retransmissions = 1;
      break;
    case SendState::Retransmitted: ++retransmissions; break;
  }
  // Overwritten on each send, so expiry is measured from the latest transmission.
  sent_at = now;
}

void AckResult::add(const AckResult& o) {
  removed_segments += o.removed_segments;
  removed_bytes += o.removed_bytes;
  max_segment_bytes = std::max(max_segment_bytes, o.max_segment_bytes);
  newly_sacked_segments += o.newly_sacked_segments;
  newly_sacked_bytes += o.newly_sacked_bytes;
  if (o.rtt_sample && (!rtt_sample || *o.rtt_sample < *rtt_sample)) rtt_sample = o.rtt_sample;
}

std::string AckResult::to_string() const {
  return fmt::format("acked_segments={}, bytes={}, new_rtt={}", removed_segments, removed_bytes,
                     rtt_sample ? fmt::format("Some({}us)", rtt_sample->count() / 1000) : std::string("None"));
}

std::string fmt_recalc_timer(const std::optional<Instant>& t, Instant now) {
  if (!t || *t > now) return "None";
  return fmt::format("Some({}us)", std::chrono::duration_cast<std::chrono::microseconds>(now - *t).count());
}

std::string fmt_pipe_estimate(const PipeEstimate& p, Instant now) {
  return fmt::format("pipe={},recalc_timer={}", p.pipe, fmt_recalc_timer(p.recalc_timer, now));
}

// The margin is half the RTT but at least 40ms: an RTT of 60ms expires after 100ms, one of 200ms
// after 300ms.
Duration utp_segment_expiry(Duration rtt) { return rtt + std::max<Duration>(rtt / 2, 40ms); }

void UserTxSegments::utp_tx_segments_push(std::uint64_t size, bool is_mtu_probe) {
  TxSegment s;
  s.payload_size = size;
  // segmented_end_ is not lowered by acks, so offsets are positions in the whole stream and not in
  // the current queue.
  s.offset = segmented_end_;
  s.is_mtu_probe = is_mtu_probe;
  segments_.push_back(s);
  segmented_end_ += size;
  bytes_in_queue_ += size;
}

void UserTxSegments::remove_front(AckResult& r, Instant now, bool sample) {
  const TxSegment& s = segments_.front();
  if (sample) take_sample(r, s, now);
  ++first_seq_nr_;
  bytes_in_queue_ -= s.payload_size;
  ++r.removed_segments;
  r.removed_bytes += s.payload_size;
  r.max_segment_bytes = std::max(r.max_segment_bytes, s.payload_size);
  // Must come last, because s refers to the front element.
  segments_.pop_front();
}

AckResult UserTxSegments::utp_tx_segments_on_ack(Instant now, const UtpHeader& h) {
  AckResult r;
  // The acked number is itself covered, hence the + 1 below: with first_seq_nr_ 100 and ack 102, d
  // is 2 and three segments go. A negative d is an old ack and removes nothing.
  const std::int64_t d = utp_seq_cmp(h.ack_nr, first_seq_nr_);
  if (d >= 0) {
    // An acknowledgement only covers what was sent: a peer acking beyond it must not make unsent
    // bytes vanish from the stream.
    std::size_t n = std::min<std::size_t>(segments_.size(), static_cast<std::size_t>(d) + 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (!segments_.front().sent()) break;
      remove_front(r, now, true);
    }
  }
  if (!segments_.empty() && h.extensions.selective_ack && utp_seq_cmp(first_seq_nr_, h.ack_nr) > 0) {
    const SelectiveAck& sack = *h.extensions.selective_ack;
    last_sack_bits_ = sack.bit_len;
    last_sack_empty_ = sack.empty();
    // Bit 0 of a selective ack stands for ack_nr + 2. Normally the front is ack_nr + 1, so g is 1
    // and bit 0 maps to index 1. For an older ack of 99 with the front at 104, g is -3, so the
    // scan starts at index 0 with bit 3.
    const std::int64_t g = utp_seq_cmp(static_cast<std::uint16_t>(h.ack_nr + 2), first_seq_nr_);
    std::size_t seg = g >= 0 ? static_cast<std::size_t>(g) : 0;
    unsigned bit = g >= 0 ? 0 : static_cast<unsigned>(-g);
    for (; seg < segments_.size() && bit < 64; ++seg, ++bit) {
      if (!sack.bit(bit)) continue;
      TxSegment& s = segments_[seg];
      // Skipping segments already marked keeps repeated selective acks from counting the same
      // bytes twice.
      if (s.is_sacked || !s.sent()) continue;
      s.is_sacked = true;
      take_sample(r, s, now);
      ++r.newly_sacked_segments;
      r.newly_sacked_bytes += s.payload_size;
      r.max_segment_bytes = std::max(r.max_segment_bytes, s.payload_size);
    }
  }
  while (!segments_.empty() && segments_.front().is_sacked) remove_front(r, now, false);
  // Includes segments marked in earlier acks that have only now reached the front; their RTT was
  // sampled when they were marked, so that loop passes false.
  acked_bytes_ += r.removed_bytes;
  return r;
}

PipeEstimate UserTxSegments::calc_pipe(std::uint16_t high_rxt, std::uint16_t high_data, Duration rtt, Instant now) {
  const Duration interval = utp_segment_expiry(rtt);
  PipeEstimate pe;
  const std::int64_t span = utp_seq_cmp(high_data, first_seq_nr_);
  // high_data is exclusive here: with the front at 100 and high_data 103, indexes 0 to 2 are
  // examined.
  const std::size_t end = span > 0 ? std::min<std::size_t>(segments_.size(), static_cast<std::size_t>(span)) : 0;
  std::uint64_t n = 0;
  // Walking backwards makes n the number of selectively acked segments after the current one.
  for (std::size_t j = end; j-- > 0;) {
    TxSegment& s = segments_[j];
    if (!s.sent()) continue;
    if (s.is_sacked) {
      ++n;
      continue;
    }
    s.has_sacks_after = n > 0 || last_sack_empty_;
    // Added whether or not the segment is judged lost, so one at or below high_rxt that is not
    // lost contributes its payload twice.
    if (utp_seq_cmp(seq_of(j), high_rxt) <= 0) pe.pipe += s.payload_size;
    s.is_expired = saturating_since(now, s.sent_at) >= interval;
    // Three later selective acks mark a loss without waiting for expiry. Segments further back
    // than this index bound are judged by expiry alone.
    if (n >= 3 && j <= last_sack_bits_ + 1) {
      s.is_lost = true;
      continue;
    }
    s.is_lost = s.is_expired;
    if (s.is_lost) continue;
    pe.pipe += s.payload_size;
    // Overwritten on the way to the front, so the final value belongs to the frontmost segment not
    // deemed lost. It stays unset if there is none.
    pe.recalc_timer = s.sent_at + interval;
  }
  rt::log::trace(kStreamTxSegmentsTarget, "calc_pipe pipe={} recalc_timer={} high_rxt={} high_ack={} high_data={}",
                 pe.pipe, fmt_recalc_timer(pe.recalc_timer, now), high_rxt, first_seq_nr_, high_data);
  return pe;
}

// Finds a probe only when everything behind it is unsent. That lets callers truncate from its
// index without dropping another segment that has been transmitted.
std::optional<std::size_t> UserTxSegments::trailing_probe_index() const {
  for (std::size_t j = segments_.size(); j-- > 0;) {
    const TxSegment& s = segments_[j];
    if (s.is_sacked) return std::nullopt;
    if (s.is_mtu_probe) return j;
    if (s.sent()) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> UserTxSegments::utp_tx_segments_probe_seq() const {
  auto j = trailing_probe_index();
  if (!j) return std::nullopt;
  return seq_of(*j);
}

std::uint64_t UserTxSegments::truncate_from(std::size_t index) {
  std::uint64_t removed = 0;
  while (segments_.size() > index) {
    removed += segments_.back().payload_size;
    segments_.pop_back();
  }
  // Moving the end back makes the next push cover the same stream bytes again.
  segmented_end_ -= removed;
  bytes_in_queue_ -= removed;
  return removed;
}

// The result can exceed the probe's size, since unsent segments queued behind it are removed too.
std::optional<std::uint64_t> UserTxSegments::utp_tx_segments_pop_probe(std::uint16_t seq) {
  auto j = trailing_probe_index();
  if (!j || seq_of(*j) != seq) return std::nullopt;
  return truncate_from(*j);
}

UserTxSegments::ExpiredProbe UserTxSegments::utp_tx_segments_pop_expired_probe(bool expired, std::uint64_t limit) {
  ExpiredProbe r;
  auto j = trailing_probe_index();
  if (!j) return r;
  const TxSegment& s = segments_[*j];
  const std::uint64_t rx = s.send_state == TxSegment::SendState::Retransmitted ? s.retransmissions : 0;
  if (!expired || rx < limit) {
    r.kind = ExpiredProbe::Kind::Kept;
    return r;
  }
  r.kind = ExpiredProbe::Kind::Popped;
  r.probe_size = s.payload_size;
  truncate_from(*j);
  // With the front at 100 and the probe at index 3, three segments remain and the last is 102. If
  // the probe was the front, the result is the number just before it; the cast handles wraparound.
  r.new_last_seq = static_cast<std::uint16_t>(first_seq_nr_ + segments_.size() - 1);
  return r;
}

// Includes seq itself and counts unsent segments as well; a seq before the front gives 0.
std::uint64_t UserTxSegments::utp_tx_segments_unsacked_bytes_upto(std::uint16_t seq) const {
  const std::int64_t d = utp_seq_cmp(seq, first_seq_nr_);
  if (d < 0) return 0;
  const std::size_t end = std::min<std::size_t>(segments_.size(), static_cast<std::size_t>(d) + 1);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < end; ++i)
    if (!segments_[i].is_sacked) sum += segments_[i].payload_size;
  return sum;
}

// No number, or one before the front, means start at index 0; one past the tail gives size(), so a
// loop from there does nothing.
std::size_t UserTxSegments::index_from(std::optional<std::uint16_t> seq) const {
  if (!seq) return 0;
  const std::int64_t d = utp_seq_cmp(*seq, first_seq_nr_);
  if (d < 0) return 0;
  return std::min<std::size_t>(segments_.size(), static_cast<std::size_t>(d));
}

}  // namespace libpeerweave::utp
