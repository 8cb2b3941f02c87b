#pragma once
// What other tasks ask one connection's writer to do. Requests own their bytes (or keep the buffer
// their message points into alive), because they wait in a queue that outlives the sender's data.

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

struct WriterRequest {
  // Send one peer message.
  struct Message {
    OwnedPeerMessage msg;
  };
  // One Request message per record, packed into as few writes as possible.
  struct RequestBatch {
    std::vector<Request> requests;
  };
  // Sent as an extended message with the peer's ut_metadata id. `keep` holds the buffer a data
  // message's payload points into.
  struct UtMetadataMsg {
    UtMetadata msg;
    std::shared_ptr<const void> keep;
  };
  // Sent as an extended message with the peer's ut_pex id; `keep` as above.
  struct UtPexMsg {
    UtPex msg;
    std::shared_ptr<const void> keep;
  };
  // Read the chunk through the handler and send it as a Piece message.
  struct ReadChunkRequest {
    ChunkInfo chunk;
  };
  // End the writer, and with it the connection; nothing more is sent.
  struct Disconnect {
    std::optional<ErrorValue> reason;
  };

  std::variant<Message, RequestBatch, UtMetadataMsg, UtPexMsg, ReadChunkRequest, Disconnect> v;

  static WriterRequest message(const PeerMessage& m) { return {Message{OwnedPeerMessage(m)}}; }
  static WriterRequest ut_metadata(UtMetadata m, std::shared_ptr<const void> keep = {}) {
    return {UtMetadataMsg{std::move(m), std::move(keep)}};
  }

  // "Message(Have(3))", "Disconnect(Ok(()))", "Disconnect(Err(reason))"...
  [[nodiscard]] std::string text() const;
};

// One connection's writer queue: the connection holds the receiver, other tasks the senders.
using WriterQueue = rt::mpsc::UnboundedReceiver<WriterRequest>;
using WriterQueueSender = rt::mpsc::UnboundedSender<WriterRequest>;

}  // namespace libpeerweave
