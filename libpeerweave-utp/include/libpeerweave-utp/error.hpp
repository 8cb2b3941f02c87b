#pragma once
// The one error type of the uTP transport. Internal-consistency failures are named Bug* and their
// texts begin with "bug".

#include <cstdint>
#include <string>
#include <system_error>

#include "rt/result.hpp"

namespace libpeerweave::utp {

struct UtpError {
  enum class Kind : std::uint8_t {
    ErrorSendingSyn,
    TaskCancelled,
    Dualstack,
    Recv,
    Send,
    StResetReceived,
    RemoteInactiveForTooLong,
    BugTooSmallBuffer,
    BugInBufferComputations,
    BugTruncateFront,
    BugAssemblerMissingSlot,
    BugCantEnqueue,
    BugEmsgSizeNoProbe,
    BugRecvInClosed,
    BugUnexpectedPacketInSynReceived,
    BugUnreachable,
    BugInvalidMessageExpectedStDataOrFin,
    BugOffsetBeyondBufferBounds,
    BugRequestedLengthExceedsBufferBounds,
    ZeroPayloadStData,
    SerializeTooSmallBuffer,
    ValidateLinkMtuExceedsU16,
    ValidateMtuTooLow,
    TooManyActiveConnections,
    MaxRetransmissionsReached,
    MaxSynAckRetransmissionsReached,
    DispatcherDead,
  };

  Kind kind = Kind::BugUnreachable;
  std::error_code io;   // ErrorSendingSyn, Recv, Send, Dualstack
  std::string detail;   // Dualstack: the helper's message
  std::uint64_t a = 0;  // first numeric field of the variant, if any
  std::uint64_t b = 0;  // second numeric field

  UtpError() = default;
  explicit UtpError(Kind k, std::uint64_t first = 0, std::uint64_t second = 0) : kind(k), a(first), b(second) {}
  static UtpError with_io(Kind k, std::error_code ec) {
    UtpError e(k);
    e.io = ec;
    return e;
  }

  // The display form.
  [[nodiscard]] std::string message() const;
  // The variant name (debug form without fields).
  [[nodiscard]] std::string_view name() const;
  // The record form: the name, then the wrapped value in parentheses or the fields by name in
  // braces ("ValidateMtuTooLow { link_mtu: 40, min_mtu: 49 }").
  [[nodiscard]] std::string record_form() const;
  // The error value for callers: the display text, the kind as the code.
  [[nodiscard]] rt::Error to_error() const;
  friend bool operator==(const UtpError& x, const UtpError& y) {
    return x.kind == y.kind && x.a == y.a && x.b == y.b && x.io == y.io;
  }
};

// Errors of the stream halves that are not stream errors.
enum class HalfError : int {
  SocketClosed = 100,           // "socket closed"
  NoWritingAfterShutdown,       // "no writing after shutdown"
  ShutdownInitiated,            // "shutdown was initiated, can't write"
  SocketDied,                   // "socket died"
  PayloadEmpty,                 // "bug in UtpStreamReadHalf: payload is empty"
};

// One category for UtpError kinds (their display text without inner details) and HalfError.
const std::error_category& utp_category();
std::error_code make_error_code(UtpError::Kind k);
// The code of a whole error: its kind, and the system error behind it when there is one, so that a
// reader that gets only a code still reads what failed.
std::error_code make_error_code(const UtpError& e);
std::error_code make_error_code(HalfError e);

}  // namespace libpeerweave::utp

template <>
struct std::is_error_code_enum<libpeerweave::utp::UtpError::Kind> : std::true_type {};
template <>
struct std::is_error_code_enum<libpeerweave::utp::HalfError> : std::true_type {};
