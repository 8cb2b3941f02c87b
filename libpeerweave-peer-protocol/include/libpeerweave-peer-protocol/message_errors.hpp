#pragma once
// Errors of encoding and decoding peer messages, with their display texts.

#include <cstdint>
#include <optional>
#include <string>

namespace libpeerweave {

// The message id byte; its text form ("have", "<unknown msg_id 10>") appears in errors.
struct MessageId {
  std::uint8_t value = 0;
  [[nodiscard]] std::string text() const;
  friend bool operator==(MessageId, MessageId) = default;
};

class MessageDecodeError {
 public:
  enum class Kind {
    NotEnoughData,           // missing bytes, optional id: read more and retry
    NeedContiguous,          // all there but straddling the ring's end: rotate and retry
    UnsupportedMessageId,    // id
    Bencode,                 // text of the bencode reader
    IncorrectMsgLen,         // received, expected, id
    UtMetadataTooLarge,      // received length
    UtMetadataTrailingBytes,
    UtMetadataMissingTotalSize,
    UtMetadataTypeUnknown,   // message type
    UtMetadataPieceOutOfBounds,  // total pieces, received piece
    UtMetadataSizeMismatch,  // expected size, received size
    HandshakePstrWrongContent,
    HandshakePstrWrongLength,  // length byte
  };

  static MessageDecodeError not_enough_data(std::size_t missing, std::optional<MessageId> id);
  static MessageDecodeError need_contiguous();
  static MessageDecodeError unsupported_id(std::uint8_t id);
  static MessageDecodeError bencode(std::string text);
  static MessageDecodeError incorrect_len(std::uint32_t received, std::uint32_t expected, MessageId id);
  static MessageDecodeError ut_metadata_too_large(std::uint32_t received);
  static MessageDecodeError ut_metadata_trailing_bytes();
  static MessageDecodeError ut_metadata_missing_total_size();
  static MessageDecodeError ut_metadata_type_unknown(std::uint32_t type);
  static MessageDecodeError ut_metadata_piece_out_of_bounds(std::uint32_t total_pieces, std::uint32_t piece);
  static MessageDecodeError ut_metadata_size_mismatch(std::uint32_t expected, std::uint32_t received);
  static MessageDecodeError pstr_wrong_content();
  static MessageDecodeError pstr_wrong_length(std::uint8_t len);

  [[nodiscard]] Kind kind() const { return kind_; }
  // For NotEnoughData: bytes still missing.
  [[nodiscard]] std::size_t missing() const { return missing_; }
  [[nodiscard]] std::string text() const;
  friend bool operator==(const MessageDecodeError&, const MessageDecodeError&) = default;

 private:
  explicit MessageDecodeError(Kind k) : kind_(k) {}
  Kind kind_;
  std::size_t missing_ = 0;
  std::optional<MessageId> id_;
  std::uint32_t a_ = 0;
  std::uint32_t b_ = 0;
  std::string text_;
};

class MessageSerializeError {
 public:
  enum class Kind { NoSpaceInBuffer, Bencode, NeedUtMetadata, NeedPex };

  MessageSerializeError(Kind k, std::string bencode_text = {}) : kind_(k), text_(std::move(bencode_text)) {}  // NOLINT
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string text() const;
  // "NoSpaceInBuffer", "Bencode(\"...\")"
  [[nodiscard]] std::string record_form() const;
  friend bool operator==(const MessageSerializeError&, const MessageSerializeError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace libpeerweave
