#pragma once
// What other tasks ask one connection's writer to do. Requests own their bytes (or keep the buffer
// their message points into alive), because they wait in a queue that outlives the sender's data.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libpeerweave-core/error_value.hpp"
#include "libpeerweave-core/lengths.hpp"
#include "libpeerweave-peer-protocol/extended.hpp"
#include "libpeerweave-peer-protocol/messages.hpp"
#include "rt/mpsc.hpp"

namespace libpeerweave {

// Holds one place of a count of what a peer's messages made us queue for its writer (answers to
// its requests, rejects, our metadata requests after its handshake): taken when the item is
// queued, given back when the writer takes it or when it is dropped unsent. An empty one counts
// nothing.
class QueuedAnswer {
 public:
  using Count = std::shared_ptr<std::atomic<std::uint64_t>>;

  QueuedAnswer() = default;
  // A place in `count` when fewer than `cap` are taken; none otherwise.
  static std::optional<QueuedAnswer> take(const Count& count, std::uint64_t cap) {
    if (count->fetch_add(1) >= cap) {
      count->fetch_sub(1);
      return std::nullopt;
    }
    return QueuedAnswer(count);
  }
  QueuedAnswer(QueuedAnswer&& o) noexcept : count_(std::move(o.count_)) {}
  QueuedAnswer& operator=(QueuedAnswer&& o) noexcept {
    if (this != &o) {
      release();
      count_ = std::move(o.count_);
    }
    return *this;
  }
  QueuedAnswer(const QueuedAnswer&) = delete;
  QueuedAnswer& operator=(const QueuedAnswer&) = delete;
  ~QueuedAnswer() { release(); }

 private:
  explicit QueuedAnswer(Count c) : count_(std::move(c)) {}
  void release() {
    if (count_) count_->fetch_sub(1);
    count_.reset();
  }
  Count count_;
};

// A value kept on the heap. A queue's slots are as large as the largest kind of request, and most
// queued requests are chunk answers of 40 bytes: a peer may keep thousands of them waiting.
template <class T>
class Boxed {
 public:
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit, as the value it boxes
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

struct WriterRequest {
  // Send one peer message.
  struct Message {
    Boxed<OwnedPeerMessage> msg;
    QueuedAnswer held{};  // when the peer's own messages made us queue it
  };
  // One Request message per record, packed into as few writes as possible.
  struct RequestBatch {
    std::vector<Request> requests;
  };
  // Sent as an extended message with the peer's ut_metadata id. `keep` holds the buffer a data
  // message's payload points into.
  struct UtMetadataMsg {
    Boxed<UtMetadata> msg;
    std::shared_ptr<const void> keep;
    QueuedAnswer held{};  // when the peer's own messages made us queue it
  };
  // Sent as an extended message with the peer's ut_pex id; `keep` as above.
  struct UtPexMsg {
    Boxed<UtPex> msg;
    std::shared_ptr<const void> keep;
  };
  // Read the chunk through the handler and send it as a Piece message.
  struct ReadChunkRequest {
    ChunkInfo chunk;
    QueuedAnswer held{};
  };
  // End the writer, and with it the connection; nothing more is sent.
  struct Disconnect {
    std::optional<ErrorValue> reason;
  };

  std::variant<Message, RequestBatch, UtMetadataMsg, UtPexMsg, ReadChunkRequest, Disconnect> v;

  static WriterRequest message(const PeerMessage& m, QueuedAnswer held = {}) {
    return {Message{OwnedPeerMessage(m), std::move(held)}};
  }
  static WriterRequest ut_metadata(UtMetadata m, std::shared_ptr<const void> keep = {}, QueuedAnswer held = {}) {
    return {UtMetadataMsg{std::move(m), std::move(keep), std::move(held)}};
  }

  // "Message(Have(3))", "Disconnect(Ok(()))", "Disconnect(Err(reason))"...
  [[nodiscard]] std::string text() const;
};

// One connection's writer queue: the connection holds the receiver, other tasks the senders.
using WriterQueue = rt::mpsc::UnboundedReceiver<WriterRequest>;
using WriterQueueSender = rt::mpsc::UnboundedSender<WriterRequest>;

}  // namespace libpeerweave
