#pragma once
// The typed error of the engine's connection and live-torrent layers. Its texts are part of the
// contract: callers compare them (reconnection rules read "timeout", "refused", "connecting to
// ourselves" ...). Converts into ErrorValue without loss (ErrorValue::from).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libpeerweave-core/error_value.hpp"
#include "libpeerweave-core/expected.hpp"
#include "libpeerweave-core/metainfo.hpp"
#include "libpeerweave-peer-protocol/message_errors.hpp"

namespace libpeerweave {

class EngineError {
 public:
  enum class Kind {
    SocksConnect,                      // ErrorValue: "error connecting through proxy: {}"
    TcpConnect,                        // IoError: "error connecting over TCP: {}"
    UtpConnect,                        // ErrorValue: "error connecting over uTP: {}"
    ConnectDisabled,                   // "can't connect, all connection methods disabled"
    Connect,                           // tcp, utp: "error connecting: TCP={} uTP={}"
    UtpDisabled,                       // "uTP disabled"
    TcpDisabled,                       // "TCP connections disabled"
    WrongInfoHash,                     // "wrong info hash"
    ConnectingToOurselves,             // "connecting to ourselves"
    WriteHandshake,                    // IoError: "error writing handshake: {}"
    ReadHandshake,                     // IoError: "error reading handshake: {}"
    Write,                             // IoError: "error writing: {}"
    Read,                              // IoError: "error reading: {}"
    Timeout,                           // label: "timeout {}"
    PeerDisconnectedReadingHandshake,  // "peer disconnected while reading handshake"
    PeerDisconnected,                  // "peer disconnected"
    ProtoSerialize,                    // MessageSerializeError: its own text
    DeserializeHandshake,              // MessageDecodeError: "error deserializing handshake: {}"
    Deserialize,                       // MessageDecodeError: "error deserializing message: {}"
    ErrorValue,                        // ErrorValue: its own text
    ReadChunk,                         // ErrorValue: "error reading chunk: {}"
    Disconnect,                        // "disconnect requested"
    DisconnectWithSource,              // ErrorValue: "disconnecting peer, reason: {}"
    BugReadBufMakeContiguous,          // start, len
    ReadBufFull,                       // need_additional_bytes
    TorrentIsNotLive,                  // "torrent is not live"
    PeerTaskDead,                      // "peer task is dead"
    ChunkTrackerEmpty,                 // "chunk tracker empty, torrent was paused"
    RateLimitInsufficientCapacity,     // limiter text: "rate limiting: insufficient capacity: {}"
    SemaphoreAcquireError,             // "semaphore closed"
    BugPeerNotFound,                   // "bug: peer not found"
    BugInvalidPeerState,               // "bug: invalid peer state"
    FsFileIsNone,                      // "file is None, torrent was probably paused"
    SessionDestroyed,                  // "session is dead"
    Core,                              // MetainfoError: its own text
  };

  // Kinds without data.
  EngineError(Kind kind);  // NOLINT: implicit on purpose

  static EngineError socks_connect(libpeerweave::ErrorValue e);
  static EngineError tcp_connect(IoError e);
  static EngineError utp_connect(libpeerweave::ErrorValue e);
  static EngineError connect(libpeerweave::ErrorValue tcp, libpeerweave::ErrorValue utp);
  static EngineError write_handshake(IoError e);
  static EngineError read_handshake(IoError e);
  static EngineError write(IoError e);
  static EngineError read(IoError e);
  static EngineError timeout(std::string label);
  static EngineError proto_serialize(MessageSerializeError e);
  static EngineError deserialize_handshake(MessageDecodeError e);
  static EngineError deserialize(MessageDecodeError e);
  static EngineError error_value(libpeerweave::ErrorValue e);
  static EngineError msg(std::string message) { return error_value(libpeerweave::ErrorValue::msg(std::move(message))); }
  static EngineError read_chunk(libpeerweave::ErrorValue e);
  static EngineError disconnect_with_source(libpeerweave::ErrorValue e);
  static EngineError bug_read_buf_make_contiguous(std::size_t start, std::size_t len);
  static EngineError read_buf_full(std::size_t need_additional_bytes);
  static EngineError rate_limit_insufficient_capacity(std::string limiter_text);
  static EngineError core(MetainfoError e);

  [[nodiscard]] Kind kind() const { return kind_; }
  // Own text; with `one_line` the carried ErrorValue of the ErrorValue kind shows its whole chain.
  [[nodiscard]] std::string text(bool one_line = false) const;
  // The elements after this one in the cause walk.
  [[nodiscard]] std::vector<std::string> causes() const;
  // "Timeout(\"reading\")", "ReadBufFull { need_additional_bytes: 5 }"...
  [[nodiscard]] std::string record_form() const;
  // The carried error value (SocksConnect, UtpConnect, ErrorValue, ReadChunk, DisconnectWithSource).
  [[nodiscard]] const libpeerweave::ErrorValue* value() const { return value_.get(); }
  [[nodiscard]] const std::optional<IoError>& io() const { return io_; }
  [[nodiscard]] const std::optional<MessageDecodeError>& decode_error() const { return decode_; }

  // The error value with this error as its root.
  [[nodiscard]] libpeerweave::ErrorValue into_value() const { return libpeerweave::ErrorValue::from(*this); }

 private:
  Kind kind_;
  std::shared_ptr<const libpeerweave::ErrorValue> value_;
  std::shared_ptr<const libpeerweave::ErrorValue> value2_;
  std::optional<IoError> io_;
  std::string text_;  // label, limiter text
  std::optional<MessageDecodeError> decode_;
  std::optional<MessageSerializeError> encode_;
  std::optional<MetainfoError> core_;
  std::size_t a_ = 0;
  std::size_t b_ = 0;
};

template <class T>
using EngineResult = Expected<T, EngineError>;

}  // namespace libpeerweave
