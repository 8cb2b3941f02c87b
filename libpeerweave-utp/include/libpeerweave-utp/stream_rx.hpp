#pragma once
// Receive side of a stream: the reorder assembler (stream task only), the queue shared with the read
// half, and the read half's synchronous core.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libpeerweave-utp/error.hpp"
#include "libpeerweave-utp/message.hpp"
#include "libpeerweave-utp/waker.hpp"

namespace libpeerweave::utp {

struct RxMessage {
  enum class Kind : std::uint8_t { Payload, Eof, Error } kind = Kind::Payload;
  std::vector<std::uint8_t> bytes;
  UtpError error;
};

// Shared between the stream task and the read half; every field under `mu`.
struct UserRx {
  std::mutex mu;
  std::deque<RxMessage> queue;
  std::uint64_t queued_bytes = 0;
  std::uint64_t capacity = 0;
  Waker stream_waker;
  Waker reader_waker;
  bool reader_dead = false;
  bool closed = false;
};

void utp_user_rx_push_error(UserRx& rx, const UtpError& e);
bool utp_user_rx_reader_dead(UserRx& rx);

class Assembler {
 public:
  Assembler(std::uint64_t rx_bufsize, std::uint64_t mss);

  struct AddResult {
    enum class Kind { Stored, Duplicate, NotTaken, Error } kind = Kind::Stored;
    std::uint64_t in_order_packets = 0;  // Stored: growth of filled_front
    std::uint64_t in_order_bytes = 0;    // Stored: bytes of those packets
    UtpError error;
  };
  // Offers a received ST_DATA or ST_FIN at `offset` past the last in-order packet. The in-order
  // growth is counted in packets and bytes; the packet's payload is moved from `m` only when stored.
  AddResult utp_assembler_add(UtpMessage& m, std::uint64_t offset, const Waker& stream_waker);
  std::uint64_t utp_flush_out_of_order(const Waker& stream_waker);
  [[nodiscard]] std::optional<SelectiveAck> utp_assembler_sack() const;
  void utp_user_rx_close();

  [[nodiscard]] bool has_out_of_order() const { return filled_front_ != stored_segments_; }
  [[nodiscard]] std::uint64_t filled_front() const { return filled_front_; }
  [[nodiscard]] std::uint64_t stored_segments() const { return stored_segments_; }
  [[nodiscard]] std::uint64_t stored_bytes() const { return stored_bytes_; }
  [[nodiscard]] std::uint64_t slot_count() const { return slots_.size(); }
  [[nodiscard]] std::uint64_t remaining_rx_window() const { return remaining_rx_window_; }
  [[nodiscard]] const std::shared_ptr<UserRx>& user_rx() const { return rx_; }

 private:
  struct Slot {
    enum class Kind : std::uint8_t { Empty, Payload, Eof } kind = Kind::Empty;
    std::vector<std::uint8_t> bytes;
  };
  Slot& slot(std::uint64_t i) { return slots_[(head_ + i) % slots_.size()]; }
  [[nodiscard]] const Slot& slot(std::uint64_t i) const { return slots_[(head_ + i) % slots_.size()]; }

  std::vector<Slot> slots_;
  std::size_t head_ = 0;
  std::uint64_t filled_front_ = 0;
  std::uint64_t stored_segments_ = 0;
  std::uint64_t stored_bytes_ = 0;
  std::uint64_t mss_;
  std::uint64_t remaining_rx_window_;
  std::shared_ptr<UserRx> rx_;
};

// Synchronous core of the read half.
class RxReader {
 public:
  explicit RxReader(std::shared_ptr<UserRx> rx) : rx_(std::move(rx)) {}
  RxReader(const RxReader&) = delete;
  RxReader& operator=(const RxReader&) = delete;
  ~RxReader();

  struct Outcome {
    enum class Kind { Bytes, Eof, Pending, Error } kind = Kind::Pending;
    std::size_t n = 0;
    std::string error;     // the reported text
    std::error_code code;  // its kind
  };
  // Reads into `bufs`; on Pending `waker` is registered and called once data or closure arrives.
  Outcome read(std::span<const std::span<std::uint8_t>> bufs, Waker waker);

 private:
  std::shared_ptr<UserRx> rx_;
  std::vector<std::uint8_t> held_;
  std::size_t held_pos_ = 0;
  bool eof_ = false;
};

}  // namespace libpeerweave::utp
