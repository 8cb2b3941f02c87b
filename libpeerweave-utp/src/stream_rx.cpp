/*
 * Carries received packets from the network side of a stream to its reader. Assembler keeps
 * packets in a ring of slots by their distance from the first missing one, and flushes the gapless
 * run at the front into a queue shared through UserRx. RxReader drains that queue into the
 * caller's buffers. Queue, byte count, flags and both wakers are guarded by the mutex in UserRx; a
 * waker is taken out under the lock and called after its release, so woken code can take the lock
 * again. The reader wakes the stream when space frees up, the stream wakes the reader when
 * messages arrive.
 */
#include "libpeerweave-utp/stream_rx.hpp"

#include <algorithm>
#include <cstring>

#include "rate_limit.hpp"
#include "rt/log.hpp"

namespace libpeerweave::utp {
namespace {
constexpr std::string_view kStreamRxTarget = "libpeerweave_utp::stream_rx";

// Gives one slot per full-sized packet that fits the buffer, at most 2048: 1 MiB at 1400 bytes
// makes 748. The fallback of 64 avoids a division by zero and a ring with no slots, on which the
// modulo in the flush would fail.
std::uint64_t slot_count_for(std::uint64_t b, std::uint64_t m) {
  if (m == 0 || m > b) return 64;
  return std::min<std::uint64_t>(b / m, 2048);
}
}  // namespace

// The error queues behind data already there, so the reader gets that data first. It adds nothing
// to queued_bytes and goes in even when the queue is at capacity.
void utp_user_rx_push_error(UserRx& rx, const UtpError& e) {
  Waker w;
  {
    std::lock_guard lock(rx.mu);
    RxMessage m;
    m.kind = RxMessage::Kind::Error;
    m.error = e;
    rx.queue.push_back(std::move(m));
    w = std::move(rx.reader_waker);
    // Empties the field whatever the move left in it, so the same waker isn't used twice.
    rx.reader_waker = nullptr;
  }
  wake(w);
}

bool utp_user_rx_reader_dead(UserRx& rx) {
  std::lock_guard lock(rx.mu);
  return rx.reader_dead;
}

Assembler::Assembler(std::uint64_t rx_bufsize, std::uint64_t mss)
    : slots_(slot_count_for(rx_bufsize, mss)), mss_(mss), remaining_rx_window_(rx_bufsize),
      rx_(std::make_shared<UserRx>()) {
  rx_->capacity = rx_bufsize;
}

// The offset counts from the first missing packet, so 0 is the next one expected. The result tells
// how many packets and bytes became contiguous through this call. The payload is moved out of m
// only on success; on NotTaken, Duplicate and Error m is left as it was.
Assembler::AddResult Assembler::utp_assembler_add(UtpMessage& m, std::uint64_t offset, const Waker& stream_waker) {
  AddResult r;
  // A full ring answers NotTaken even for a packet it already holds, since this test precedes the
  // duplicate test.
  if (stored_segments_ == slots_.size()) {
    rt::log::debug(kStreamRxTarget, "assembler buffer full offset={}", offset);
    r.kind = AddResult::Kind::NotTaken;
    return r;
  }
  // Packets in order but not yet flushed still occupy the front slots. With 64 slots and 3 of them
  // waiting, offset 60 lands in the last slot and offset 61 is refused.
  const std::uint64_t e = offset + filled_front_;
  if (e >= slots_.size()) {
    rt::log::trace(kStreamRxTarget, "message is past assembler's window offset={} self.filled_front={} effective_offset={}",
                   offset, filled_front_, e);
    r.kind = AddResult::Kind::NotTaken;
    return r;
  }
  Slot::Kind kind;
  if (m.header.htype == UtpPacketType::ST_DATA) {
    if (m.payload.empty()) {
      r.kind = AddResult::Kind::Error;
      r.error = UtpError(UtpError::Kind::ZeroPayloadStData);
      return r;
    }
    kind = Slot::Kind::Payload;
  } else if (m.header.htype == UtpPacketType::ST_FIN) {
    kind = Slot::Kind::Eof;
  } else {
    r.kind = AddResult::Kind::Error;
    r.error = UtpError(UtpError::Kind::BugInvalidMessageExpectedStDataOrFin);
    return r;
  }
  Slot& s = slot(e);
  if (s.kind != Slot::Kind::Empty) {
    r.kind = AddResult::Kind::Duplicate;
    return r;
  }
  s.kind = kind;
  if (kind == Slot::Kind::Payload) s.bytes = std::move(m.payload);
  ++stored_segments_;
  stored_bytes_ += s.bytes.size();
  // One arrival can close a gap in front of several stored packets: with offsets 1 and 2 stored,
  // offset 0 reports three packets. An Eof slot counts as a packet of zero bytes.
  while (filled_front_ < slots_.size() && slot(filled_front_).kind != Slot::Kind::Empty) {
    r.in_order_bytes += slot(filled_front_).bytes.size();
    ++filled_front_;
    ++r.in_order_packets;
  }
  // With each slot taken, the next packet would be refused, so the run at the front is passed on
  // at once. In other cases it stays in the slots until the flush is called.
  if (r.in_order_packets > 0 && stored_segments_ == slots_.size()) utp_flush_out_of_order(stream_waker);
  return r;
}

// Moves whole messages, in order, until one doesn't fit the free capacity of the queue, and
// returns the bytes moved. An Eof adds 0 to that figure, so a result of 0 doesn't mean that
// nothing was moved.
std::uint64_t Assembler::utp_flush_out_of_order(const Waker& stream_waker) {
  std::uint64_t front = 0;
  for (std::uint64_t i = 0; i < filled_front_; ++i) front += slot(i).bytes.size();
  std::uint64_t moved_bytes = 0;
  std::uint64_t moved_packets = 0;
  std::uint64_t free = 0;
  bool dead_log = false;
  Waker reader;
  {
    std::lock_guard lock(rx_->mu);
    free = rx_->capacity > rx_->queued_bytes ? rx_->capacity - rx_->queued_bytes : 0;
    // If less than one mss would be left after the front run moves, the stream asks to be woken by
    // the next read. Capacity 10000 with 8000 queued and 1500 in front leaves 500, which is below
    // an mss of 1400.
    if ((free > front ? free - front : 0) < mss_) rx_->stream_waker = stream_waker;
    if (!rx_->reader_dead) {
      while (filled_front_ > 0) {
        Slot& s = slot(0);
        // An Eof has no bytes and so passes even with no space left.
        if (s.bytes.size() > free) break;
        RxMessage msg;
        msg.kind = s.kind == Slot::Kind::Eof ? RxMessage::Kind::Eof : RxMessage::Kind::Payload;
        const std::uint64_t len = s.bytes.size();
        msg.bytes = std::move(s.bytes);
        // The slot will be reused, and utp_assembler_add counts its bytes even for an Eof, so
        // nothing may linger here.
        s.bytes.clear();
        s.kind = Slot::Kind::Empty;
        head_ = (head_ + 1) % slots_.size();
        --filled_front_;
        --stored_segments_;
        stored_bytes_ -= len;
        rx_->queue.push_back(std::move(msg));
        rx_->queued_bytes += len;
        free -= len;
        moved_bytes += len;
        ++moved_packets;
      }
    } else if (front > 0) {
      dead_log = true;
    }
    if (moved_packets > 0) {
      reader = std::move(rx_->reader_waker);
      rx_->reader_waker = nullptr;
    }
  }
  if (dead_log) {
    static RateLimit limit;
    if (auto skipped = limit.check(5000))
      rt::log::debug(kStreamRxTarget, "reader is dead, could not send UtpMesage to it skipped_logs={}", *skipped);
  }
  if (moved_packets > 0) {
    wake(reader);
    rt::log::trace(kStreamRxTarget, "flushed from out-of-order user RX packets={} bytes={}", moved_packets, moved_bytes);
  }
  if (filled_front_ > 0) {
    rt::log::trace(kStreamRxTarget,
                   "did not flush everything flushed_bytes={} flushed_packets={} out_of_order_filled_front={} "
                   "remaining_rx_window={}",
                   moved_bytes, moved_packets, filled_front_, free);
  }
  // Bytes still in the slots are not deducted here; advertised_window subtracts stored_bytes for
  // that.
  remaining_rx_window_ = free;
  return moved_bytes;
}

// Bit 0 stands for the packet after the first missing one, which needs no bit as it is known to be
// absent. With two slots filled in front and slots 4 and 5 filled, bits 1 and 2 are set. Without
// packets beyond the gap there is no extension.
std::optional<SelectiveAck> Assembler::utp_assembler_sack() const {
  if (filled_front_ == stored_segments_ || filled_front_ + 1 >= slots_.size()) return std::nullopt;
  SelectiveAck sack;
  for (unsigned i = 0; i < 64; ++i) {
    const std::uint64_t idx = filled_front_ + 1 + i;
    if (idx >= slots_.size()) break;
    if (slot(idx).kind != Slot::Kind::Empty) sack.set_bit(i);
  }
  return sack;
}

// Messages already queued stay readable; read reports the closure only once it finds no bytes and
// no Eof. A second call does nothing.
void Assembler::utp_user_rx_close() {
  Waker w;
  {
    std::lock_guard lock(rx_->mu);
    if (rx_->closed) return;
    rt::log::trace(kStreamRxTarget, "user_rx: marking vsock closed");
    rx_->closed = true;
    w = std::move(rx_->reader_waker);
    rx_->reader_waker = nullptr;
  }
  wake(w);
}

// Waking the stream lets it notice reader_dead, after which the flush moves nothing and the
// advertised window is 0.
RxReader::~RxReader() {
  Waker w;
  {
    std::lock_guard lock(rx_->mu);
    rx_->reader_dead = true;
    rx_->reader_waker = nullptr;
    w = std::move(rx_->stream_waker);
    rx_->stream_waker = nullptr;
  }
  wake(w);
}

// Fills the buffers first from the rest of a partly read message, then from the queue. Bytes win
// over an end or an error found behind them, and Pending is returned only after the waker has been
// stored.
RxReader::Outcome RxReader::read(std::span<const std::span<std::uint8_t>> bufs, Waker waker) {
  Outcome out;
  std::size_t bi = 0;
  std::size_t bpos = 0;
  std::size_t copied = 0;
  auto skip_full = [&] {
    // Also passes over empty buffers, so afterwards bi is either at the end or at a buffer with
    // room.
    while (bi < bufs.size() && bpos >= bufs[bi].size()) {
      ++bi;
      bpos = 0;
    }
  };
  auto copy_from = [&](const std::uint8_t* src, std::size_t len) -> std::size_t {
    std::size_t done = 0;
    skip_full();
    while (done < len && bi < bufs.size()) {
      const std::size_t n = std::min(len - done, bufs[bi].size() - bpos);
      std::memcpy(bufs[bi].data() + bpos, src + done, n);
      done += n;
      bpos += n;
      skip_full();
    }
    copied += done;
    return done;
  };
  skip_full();
  if (bi == bufs.size()) {  // no room at all: nothing to report yet, and nothing to wait for
    out.kind = Outcome::Kind::Bytes;
    return out;
  }
  if (!held_.empty()) {
    if (held_pos_ >= held_.size()) {
      out.kind = Outcome::Kind::Error;
      out.error = "bug in UtpStreamReadHalf: payload is empty";
      out.code = make_error_code(HalfError::PayloadEmpty);
      return out;
    }
    held_pos_ += copy_from(held_.data() + held_pos_, held_.size() - held_pos_);
    if (held_pos_ == held_.size()) {
      held_.clear();
      held_pos_ = 0;
    }
  }
  if (eof_) {
    if (copied == 0) {
      out.kind = Outcome::Kind::Eof;
      return out;
    }
    out.kind = Outcome::Kind::Bytes;
    out.n = copied;
    return out;
  }
  Waker stream;
  {
    std::unique_lock lock(rx_->mu);
    skip_full();
    while (bi < bufs.size() && !rx_->queue.empty()) {
      RxMessage& m = rx_->queue.front();
      if (m.kind == RxMessage::Kind::Payload) {
        // The whole message stops counting against the capacity, even if part of it moves to held_
        // below.
        rx_->queued_bytes -= m.bytes.size();
        if (m.bytes.empty()) {
          out.kind = Outcome::Kind::Error;
          out.error = "bug in UtpStreamReadHalf: payload is empty";
          out.code = make_error_code(HalfError::PayloadEmpty);
          rx_->queue.pop_front();
          return out;
        }
        const std::size_t n = copy_from(m.bytes.data(), m.bytes.size());
        // The rest waits for the next read: 1000 bytes into 300 of room leaves held_pos_ at 300.
        // The buffers are full then, so the loop ends.
        if (n < m.bytes.size()) {
          held_ = std::move(m.bytes);
          held_pos_ = n;
        }
        rx_->queue.pop_front();
      } else if (m.kind == RxMessage::Kind::Eof) {
        // Remembered, because the message is popped: this read may still return bytes, and later
        // ones report the end from eof_.
        eof_ = true;
        rx_->queue.pop_front();
        break;
      } else {
        if (copied == 0) {
          out.kind = Outcome::Kind::Error;
          out.error = m.error.message();
          out.code = make_error_code(m.error);
          rx_->queue.pop_front();
          return out;
        }
        rx_->queue.pop_front();  // the bytes win; the error is dropped
        break;
      }
    }
    if (copied == 0) {
      if (eof_) {
        out.kind = Outcome::Kind::Eof;
        return out;
      }
      if (rx_->closed) {
        out.kind = Outcome::Kind::Error;
        out.error = "dispatcher dead";
        out.code = make_error_code(UtpError::Kind::DispatcherDead);
        return out;
      }
      // Stored under the same lock that guards the queue, so no message can slip in between the
      // empty check and this line without a wake.
      rx_->reader_waker = std::move(waker);
      out.kind = Outcome::Kind::Pending;
      return out;
    }
    stream = std::move(rx_->stream_waker);
    rx_->stream_waker = nullptr;
  }
  wake(stream);
  out.kind = Outcome::Kind::Bytes;
  out.n = copied;
  return out;
}

}  // namespace libpeerweave::utp
