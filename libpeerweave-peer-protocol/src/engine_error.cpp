/*
 * Builds, stores and words the errors of the peer engine: a kind tag picks the case, and a few
 * shared payload fields carry its details. Named factories set the tag and the one or two fields
 * that go with it. Then text(), causes() and record_form() each switch on the tag and read those
 * same fields back without checking that they are set. Factory and switches must therefore agree
 * for each kind, and a new kind with a payload has to be handled in all of them.
 */
#include "libpeerweave-peer-protocol/engine_error.hpp"

#include <fmt/format.h>

namespace libpeerweave {

using K = EngineError::Kind;

// Sets the tag alone, which is enough for kinds without details, such as PeerDisconnected. For a
// kind with a payload, go through its factory: text() on a bare TcpConnect would dereference an
// io_ that was never filled.
EngineError::EngineError(Kind kind) : kind_(kind) {}

namespace {
// Moves the value to the heap behind a shared pointer to const, so copies of that pointer share
// one unchanging value instead of duplicating it.
std::shared_ptr<const ErrorValue> box(ErrorValue e) { return std::make_shared<const ErrorValue>(std::move(e)); }

// Spells the tag as record_form() prints it. The switch has no default, so compilers that check
// enum switches can warn when a new kind is left out.
const char* kind_name(K k) {
  switch (k) {
    case K::SocksConnect: return "SocksConnect";
    case K::TcpConnect: return "TcpConnect";
    case K::UtpConnect: return "UtpConnect";
    case K::ConnectDisabled: return "ConnectDisabled";
    case K::Connect: return "Connect";
    case K::UtpDisabled: return "UtpDisabled";
    case K::TcpDisabled: return "TcpDisabled";
    case K::WrongInfoHash: return "WrongInfoHash";
    case K::ConnectingToOurselves: return "ConnectingToOurselves";
    case K::WriteHandshake: return "WriteHandshake";
    case K::ReadHandshake: return "ReadHandshake";
    case K::Write: return "Write";
    case K::Read: return "Read";
    case K::Timeout: return "Timeout";
    case K::PeerDisconnectedReadingHandshake: return "PeerDisconnectedReadingHandshake";
    case K::PeerDisconnected: return "PeerDisconnected";
    case K::ProtoSerialize: return "ProtoSerialize";
    case K::DeserializeHandshake: return "DeserializeHandshake";
    case K::Deserialize: return "Deserialize";
    case K::ErrorValue: return "ErrorValue";
    case K::ReadChunk: return "ReadChunk";
    case K::Disconnect: return "Disconnect";
    case K::DisconnectWithSource: return "DisconnectWithSource";
    case K::BugReadBufMakeContiguous: return "BugReadBufMakeContiguous";
    case K::ReadBufFull: return "ReadBufFull";
    case K::TorrentIsNotLive: return "TorrentIsNotLive";
    case K::PeerTaskDead: return "PeerTaskDead";
    case K::ChunkTrackerEmpty: return "ChunkTrackerEmpty";
    case K::RateLimitInsufficientCapacity: return "RateLimitInsufficientCapacity";
    case K::SemaphoreAcquireError: return "SemaphoreAcquireError";
    case K::BugPeerNotFound: return "BugPeerNotFound";
    case K::BugInvalidPeerState: return "BugInvalidPeerState";
    case K::FsFileIsNone: return "FsFileIsNone";
    case K::SessionDestroyed: return "SessionDestroyed";
    case K::Core: return "Core";
  }
  // Reached only when the tag matches none of the cases above.
  return "?";
}
}  // namespace

EngineError EngineError::socks_connect(ErrorValue e) {
  EngineError r(K::SocksConnect);
  r.value_ = box(std::move(e));
  return r;
}
EngineError EngineError::tcp_connect(IoError e) {
  EngineError r(K::TcpConnect);
  r.io_ = std::move(e);
  return r;
}
EngineError EngineError::utp_connect(ErrorValue e) {
  EngineError r(K::UtpConnect);
  r.value_ = box(std::move(e));
  return r;
}
// Keeps both failures. The order matters: value_ holds the TCP side and value2_ the uTP side, and
// both text() and record_form() label them by that position.
EngineError EngineError::connect(ErrorValue tcp, ErrorValue utp) {
  EngineError r(K::Connect);
  r.value_ = box(std::move(tcp));
  r.value2_ = box(std::move(utp));
  return r;
}
// Stamps out factories that differ only in method name and tag: LPW_IO_CTOR(read, Read) defines
// EngineError::read, which sets K::Read and moves the I/O error into io_. Undefined right after
// use so the name does not leak further.
#define LPW_IO_CTOR(fn, kind)            \
  EngineError EngineError::fn(IoError e) { \
    EngineError r(K::kind);              \
    r.io_ = std::move(e);                \
    return r;                            \
  }
LPW_IO_CTOR(write_handshake, WriteHandshake)
LPW_IO_CTOR(read_handshake, ReadHandshake)
LPW_IO_CTOR(write, Write)
LPW_IO_CTOR(read, Read)
#undef LPW_IO_CTOR

EngineError EngineError::timeout(std::string label) {
  EngineError r(K::Timeout);
  r.text_ = std::move(label);
  return r;
}
EngineError EngineError::proto_serialize(MessageSerializeError e) {
  EngineError r(K::ProtoSerialize);
  r.encode_ = std::move(e);
  return r;
}
EngineError EngineError::deserialize_handshake(MessageDecodeError e) {
  EngineError r(K::DeserializeHandshake);
  r.decode_ = std::move(e);
  return r;
}
// Uses the same decode_ field as deserialize_handshake(); only the tag tells the two apart, and
// with it the prefix text() chooses.
EngineError EngineError::deserialize(MessageDecodeError e) {
  EngineError r(K::Deserialize);
  r.decode_ = std::move(e);
  return r;
}
EngineError EngineError::error_value(ErrorValue e) {
  EngineError r(K::ErrorValue);
  r.value_ = box(std::move(e));
  return r;
}
EngineError EngineError::read_chunk(ErrorValue e) {
  EngineError r(K::ReadChunk);
  r.value_ = box(std::move(e));
  return r;
}
EngineError EngineError::disconnect_with_source(ErrorValue e) {
  EngineError r(K::DisconnectWithSource);
  r.value_ = box(std::move(e));
  return r;
}
// a_ and b_ are general number slots whose meaning depends on the tag: here start and length,
// while read_buf_full() puts the missing byte count in a_.
EngineError EngineError::bug_read_buf_make_contiguous(std::size_t start, std::size_t len) {
  EngineError r(K::BugReadBufMakeContiguous);
  r.a_ = start;
  r.b_ = len;
  return r;
}
EngineError EngineError::read_buf_full(std::size_t need) {
  EngineError r(K::ReadBufFull);
  r.a_ = need;
  return r;
}
EngineError EngineError::rate_limit_insufficient_capacity(std::string limiter_text) {
  EngineError r(K::RateLimitInsufficientCapacity);
  r.text_ = std::move(limiter_text);
  return r;
}
EngineError EngineError::core(MetainfoError e) {
  EngineError r(K::Core);
  r.core_ = std::move(e);
  return r;
}

// The message for people. Nested values are joined in their one-line form after a prefix; with
// "refused" and "timed out", Connect reads "error connecting: TCP=refused uTP=timed out".
std::string EngineError::text(bool one_line) const {
  switch (kind_) {
    case K::SocksConnect: return "error connecting through proxy: " + value_->one_line();
    case K::TcpConnect: return "error connecting over TCP: " + io_->text();
    case K::UtpConnect: return "error connecting over uTP: " + value_->one_line();
    case K::ConnectDisabled: return "can't connect, all connection methods disabled";
    case K::Connect: return fmt::format("error connecting: TCP={} uTP={}", value_->one_line(), value2_->one_line());
    case K::UtpDisabled: return "uTP disabled";
    case K::TcpDisabled: return "TCP connections disabled";
    case K::WrongInfoHash: return "wrong info hash";
    case K::ConnectingToOurselves: return "connecting to ourselves";
    case K::WriteHandshake: return "error writing handshake: " + io_->text();
    case K::ReadHandshake: return "error reading handshake: " + io_->text();
    case K::Write: return "error writing: " + io_->text();
    case K::Read: return "error reading: " + io_->text();
    case K::Timeout: return "timeout " + text_;
    case K::PeerDisconnectedReadingHandshake: return "peer disconnected while reading handshake";
    case K::PeerDisconnected: return "peer disconnected";
    // No prefix here: like ErrorValue and Core, this kind passes the inner error's wording
    // through.
    case K::ProtoSerialize: return encode_->text();
    case K::DeserializeHandshake: return "error deserializing handshake: " + decode_->text();
    case K::Deserialize: return "error deserializing message: " + decode_->text();
    // The only case where `one_line` matters; the other kinds that wrap a value use its one-line
    // form either way.
    case K::ErrorValue: return one_line ? value_->one_line() : value_->plain();
    case K::ReadChunk: return "error reading chunk: " + value_->one_line();
    case K::Disconnect: return "disconnect requested";
    case K::DisconnectWithSource: return "disconnecting peer, reason: " + value_->one_line();
    case K::BugReadBufMakeContiguous:
      return fmt::format("bug: make_contiguous() called on a contiguous buffer; start={} len={}", a_, b_);
    case K::ReadBufFull: return fmt::format("read buffer is full. need_additional_bytes={}", a_);
    case K::TorrentIsNotLive: return "torrent is not live";
    case K::PeerTaskDead: return "peer task is dead";
    case K::ChunkTrackerEmpty: return "chunk tracker empty, torrent was paused";
    case K::RateLimitInsufficientCapacity: return "rate limiting: insufficient capacity: " + text_;
    case K::SemaphoreAcquireError: return "semaphore closed";
    case K::BugPeerNotFound: return "bug: peer not found";
    case K::BugInvalidPeerState: return "bug: invalid peer state";
    case K::FsFileIsNone: return "file is None, torrent was probably paused";
    case K::SessionDestroyed: return "session is dead";
    case K::Core: return core_->message();
  }
  return "?";
}

// Lists what lies beneath this error. Kinds that add their own prefix return the wrapped value's
// whole chain, because the prefix is a level of its own above it.
std::vector<std::string> EngineError::causes() const {
  switch (kind_) {
    case K::SocksConnect:
    case K::UtpConnect:
    case K::ReadChunk:
    case K::DisconnectWithSource:
      return value_->chain();
    case K::ErrorValue: {
      auto c = value_->chain();
      // This kind has no level of its own: text() already speaks for the value, so the first entry
      // of its chain is dropped to avoid naming it twice. The erase relies on the chain holding at
      // least one entry.
      c.erase(c.begin());
      return c;
    }
    case K::TcpConnect:
    case K::WriteHandshake:
    case K::ReadHandshake:
    case K::Write:
    case K::Read:
      return {io_->text()};
    case K::DeserializeHandshake:
    case K::Deserialize:
      return {decode_->text()};
    case K::RateLimitInsufficientCapacity:
      return {text_};
    case K::SemaphoreAcquireError:
      return {"semaphore closed"};
    // Kinds without details end here, and so do Connect, which has two sources and no single
    // chain, ProtoSerialize and Core.
    default:
      return {};
  }
}

// A structured form for logs and comparisons: the kind's name with its payload in parentheses or
// named fields. Doubled braces are fmt's escape for a literal one, so a need of 10 gives
// "ReadBufFull { need_additional_bytes: 10 }".
std::string EngineError::record_form() const {
  switch (kind_) {
    case K::Connect:
      return fmt::format("Connect {{ tcp: {}, utp: {} }}", quoted(value_->one_line()), quoted(value2_->one_line()));
    case K::BugReadBufMakeContiguous:
      return fmt::format("BugReadBufMakeContiguous {{ start: {}, len: {} }}", a_, b_);
    case K::ReadBufFull: return fmt::format("ReadBufFull {{ need_additional_bytes: {} }}", a_);
    case K::Timeout: return fmt::format("Timeout({})", quoted(text_));
    case K::TcpConnect:
    case K::WriteHandshake:
    case K::ReadHandshake:
    case K::Write:
    case K::Read:
      return fmt::format("{}({})", kind_name(kind_), quoted(io_->text()));
    case K::SocksConnect:
    case K::UtpConnect:
    case K::ErrorValue:
    case K::ReadChunk:
    case K::DisconnectWithSource:
      return fmt::format("{}({})", kind_name(kind_), quoted(value_->one_line()));
    case K::ProtoSerialize: return fmt::format("ProtoSerialize({})", encode_->record_form());
    case K::DeserializeHandshake:
    case K::Deserialize:
      return fmt::format("{}({})", kind_name(kind_), quoted(decode_->text()));
    case K::RateLimitInsufficientCapacity: return fmt::format("RateLimitInsufficientCapacity({})", quoted(text_));
    case K::Core: return fmt::format("Core({})", core_->record_form());
    // The bare name suits kinds that carry nothing. A payload kind without a case above would also
    // land here, and its details would silently be left out.
    default: return kind_name(kind_);
  }
}

}  // namespace libpeerweave
