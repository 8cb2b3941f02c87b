/*
 * Builds and describes the errors of the peer protocol's decoder and encoder. Each factory for a
 * decode error sets a kind plus the few shared fields that kind needs, and text() later reads the
 * same fields back by kind. The numeric fields a_ and b_ have no fixed meaning, so a factory and
 * its case in text() must be changed together.
 */
#include "libpeerweave-peer-protocol/message_errors.hpp"

#include <fmt/format.h>

#include "libpeerweave-core/error_value.hpp"

namespace libpeerweave {

// Needs the fallback because deserialize_peer_message wraps the id byte before knowing whether it
// is supported; 10, for example, gives "<unknown msg_id 10>".
std::string MessageId::text() const {
  switch (value) {
    case 0: return "choke";
    case 1: return "unchoke";
    case 2: return "interested";
    case 3: return "not_interested";
    case 4: return "have";
    case 5: return "bitfield";
    case 6: return "request";
    case 7: return "piece";
    case 8: return "cancel";
    case 9: return "port";
    case 13: return "suggest_piece";
    case 14: return "have_all";
    case 15: return "have_none";
    case 16: return "reject_request";
    case 17: return "allowed_fast";
    case 20: return "extended";
    default: return fmt::format("<unknown msg_id {}>", value);
  }
}

using DecodeKind = MessageDecodeError::Kind;

// The id is empty when the input ended before the id byte could be read. The count is a lower
// bound: with an incomplete length prefix, the size of the message is not known yet.
MessageDecodeError MessageDecodeError::not_enough_data(std::size_t missing, std::optional<MessageId> id) {
  MessageDecodeError e(DecodeKind::NotEnoughData);
  e.missing_ = missing;
  e.id_ = id;
  return e;
}
MessageDecodeError MessageDecodeError::need_contiguous() { return MessageDecodeError(DecodeKind::NeedContiguous); }
MessageDecodeError MessageDecodeError::unsupported_id(std::uint8_t id) {
  MessageDecodeError e(DecodeKind::UnsupportedMessageId);
  e.a_ = id;
  return e;
}
// Takes the finished message of the bencode layer, which text() returns unchanged.
MessageDecodeError MessageDecodeError::bencode(std::string text) {
  MessageDecodeError e(DecodeKind::Bencode);
  e.text_ = std::move(text);
  return e;
}
// Here a_ is the received length and b_ the expected one, the reverse of
// ut_metadata_size_mismatch. Lengths exclude the id byte. For a bitfield or piece, the expected
// value is a minimum.
MessageDecodeError MessageDecodeError::incorrect_len(std::uint32_t received, std::uint32_t expected, MessageId id) {
  MessageDecodeError e(DecodeKind::IncorrectMsgLen);
  e.a_ = received;
  e.b_ = expected;
  e.id_ = id;
  return e;
}
MessageDecodeError MessageDecodeError::ut_metadata_too_large(std::uint32_t received) {
  MessageDecodeError e(DecodeKind::UtMetadataTooLarge);
  e.a_ = received;
  return e;
}
MessageDecodeError MessageDecodeError::ut_metadata_trailing_bytes() { return MessageDecodeError(DecodeKind::UtMetadataTrailingBytes); }
// Also used when total_size is present but 0.
MessageDecodeError MessageDecodeError::ut_metadata_missing_total_size() {
  return MessageDecodeError(DecodeKind::UtMetadataMissingTotalSize);
}
MessageDecodeError MessageDecodeError::ut_metadata_type_unknown(std::uint32_t type) {
  MessageDecodeError e(DecodeKind::UtMetadataTypeUnknown);
  e.a_ = type;
  return e;
}
MessageDecodeError MessageDecodeError::ut_metadata_piece_out_of_bounds(std::uint32_t total, std::uint32_t piece) {
  MessageDecodeError e(DecodeKind::UtMetadataPieceOutOfBounds);
  e.a_ = total;
  e.b_ = piece;
  return e;
}
// Here a_ is the expected size and b_ the received one.
MessageDecodeError MessageDecodeError::ut_metadata_size_mismatch(std::uint32_t expected, std::uint32_t received) {
  MessageDecodeError e(DecodeKind::UtMetadataSizeMismatch);
  e.a_ = expected;
  e.b_ = received;
  return e;
}
MessageDecodeError MessageDecodeError::pstr_wrong_content() { return MessageDecodeError(DecodeKind::HandshakePstrWrongContent); }
MessageDecodeError MessageDecodeError::pstr_wrong_length(std::uint8_t len) {
  MessageDecodeError e(DecodeKind::HandshakePstrWrongLength);
  e.a_ = len;
  return e;
}

std::string MessageDecodeError::text() const {
  switch (kind_) {
    case DecodeKind::NotEnoughData:
      return fmt::format("not enough data (msgid={}): expected at least {} more bytes",
                         id_ ? fmt::format("Some({})", id_->text()) : std::string("None"), missing_);
    case DecodeKind::NeedContiguous: return "need a contiguous input to deserialize";
    case DecodeKind::UnsupportedMessageId: return fmt::format("unsupported message id {}", a_);
    case DecodeKind::Bencode: return text_;
    case DecodeKind::IncorrectMsgLen:
      // Dereferences id_ without a check, which holds because incorrect_len, the factory for this
      // kind, sets it.
      return fmt::format("incorrect message length msg_id={}, expected={}, received={}", id_->text(), b_, a_);
    case DecodeKind::UtMetadataTooLarge:
      return fmt::format("ut_metadata:data length must be <= {} but received {} bytes", 16384, a_);
    case DecodeKind::UtMetadataTrailingBytes: return "ut_metadata: trailing bytes when decoding";
    case DecodeKind::UtMetadataMissingTotalSize: return "ut_metadata: missing total_size";
    case DecodeKind::UtMetadataTypeUnknown: return fmt::format("ut_metadata: unrecognized message type: {}", a_);
    case DecodeKind::UtMetadataPieceOutOfBounds: return fmt::format("ut_metadata: received piece {} > total pieces {}", b_, a_);
    case DecodeKind::UtMetadataSizeMismatch: return fmt::format("ut_metadata: expected size {} != received size {}", a_, b_);
    case DecodeKind::HandshakePstrWrongContent: return "pstr doesn't match BitTorrent protocol";
    case DecodeKind::HandshakePstrWrongLength: return fmt::format("pstr should be 19 bytes long but got {}", a_);
  }
  // Reached when kind_ matches no case, so a newly added kind prints as "?" until it gets one.
  return "?";
}

// The two "need" kinds arise when peer_ids lacks the id for that extension, be it that no
// handshake has arrived or that the peer left it out.
std::string MessageSerializeError::text() const {
  switch (kind_) {
    case Kind::NoSpaceInBuffer: return "not enough space in buffer";
    case Kind::Bencode: return text_;
    case Kind::NeedUtMetadata:
      return "need peer's handshake to serialize ut_metadata, or peer does't support ut_metadata";
    case Kind::NeedPex: return "need peer's handshake to serialize ut_pex, or peer does't support ut_pex";
  }
  return "?";
}

// Names the kind itself, where text() gives a sentence; the bencode message is quoted so that its
// limits are visible.
std::string MessageSerializeError::record_form() const {
  switch (kind_) {
    case Kind::NoSpaceInBuffer: return "NoSpaceInBuffer";
    case Kind::Bencode: return fmt::format("Bencode({})", quoted(text_));
    case Kind::NeedUtMetadata: return "NeedUtMetadata";
    case Kind::NeedPex: return "NeedPex";
  }
  return "?";
}

}  // namespace libpeerweave
