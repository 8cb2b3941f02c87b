/*
 * Turns a UtpError into a readable message, a structured record for logs, or a std::error_code.
 * The code packs the kind and, where there is one, the errno value into a single int, and
 * Category::message unpacks that int to rebuild the text. HalfError values live in the same
 * category, so they must stay distinct from the packed codes.
 */
#include "libpeerweave-utp/error.hpp"

#include <fmt/format.h>

namespace libpeerweave::utp {

// The meaning of a and b depends on the kind: buffer sizes, counts, a slot or an MTU with its
// minimum. Kinds that wrap a system failure take their text from io.
std::string UtpError::message() const {
  using K = Kind;
  switch (kind) {
    case K::ErrorSendingSyn: return fmt::format("error sending SYN: {}", io.message());
    case K::TaskCancelled: return "task cancelled";
    // A Dualstack error carries either its own text or a system error; the text wins when both are
    // set.
    case K::Dualstack: return detail.empty() ? io.message() : detail;
    case K::Recv: return fmt::format("error receiving: {}", io.message());
    case K::Send: return fmt::format("error sending UDP packet: {}", io.message());
    case K::StResetReceived: return "ST_RESET received";
    case K::RemoteInactiveForTooLong: return "remote was inactive for too long";
    case K::BugTooSmallBuffer:
      return fmt::format(
          "bug: error filling output buffer from user_tx: too small buffer: out_buf.len() < len ({} < {})", a, b);
    case K::BugInBufferComputations:
      return fmt::format("bug in buffer computations: user_tx_buflen={} segmented_len={}", a, b);
    case K::BugTruncateFront: return fmt::format("bug: truncate_front: skipped({}) != count({})", a, b);
    case K::BugAssemblerMissingSlot: return fmt::format("bug in assembler: slot {} should be there", a);
    case K::BugCantEnqueue: return "bug: can't enqueue next segment";
    case K::BugEmsgSizeNoProbe:
      return "bug: got EMSGSIZE error, but the last message was not a matching MTU probe that we could pop.";
    case K::BugRecvInClosed: return "bug: received a packet in Closed state, we shouldn't have reached here";
    case K::BugUnexpectedPacketInSynReceived:
      return "bug: unexpected packet in SynReceived state. We should have sent the SYN-ACK first.";
    case K::BugUnreachable: return "bug: unreachable";
    case K::BugInvalidMessageExpectedStDataOrFin: return "bug: invalid message, expected ST_DATA or ST_FIN";
    case K::BugOffsetBeyondBufferBounds: return "bug: offset beyond buffer bounds";
    case K::BugRequestedLengthExceedsBufferBounds: return "bug: requested length exceeds buffer bounds";
    case K::ZeroPayloadStData: return "ST_DATA has zero payload";
    case K::SerializeTooSmallBuffer: return "serialize: too small buffer";
    case K::ValidateLinkMtuExceedsU16: return "link mtu exceeds u16";
    case K::ValidateMtuTooLow:
      return fmt::format("provided link_mtu ({}) too low, not enough for even 1-byte IPv4 packets (min {})", a, b);
    case K::TooManyActiveConnections: return "too many active connections";
    case K::MaxRetransmissionsReached: return "max number of retransmissions reached";
    case K::MaxSynAckRetransmissionsReached: return "max syn-ack retransmissions reached";
    case K::DispatcherDead: return "dispatcher dead";
  }
  // Reached only when kind holds a value with no case above. Leaving out a default lets compilers
  // warn when a new kind has no text.
  return "bug: unreachable";
}

std::string_view UtpError::name() const {
  // Indexed by the numeric value of the kind, so the order must follow the enum. A kind added in
  // the middle of the enum needs its name at the same position here, and one beyond the end would
  // read past the array.
  static constexpr std::string_view names[] = {
      "ErrorSendingSyn", "TaskCancelled", "Dualstack", "Recv", "Send", "StResetReceived",
      "RemoteInactiveForTooLong", "BugTooSmallBuffer", "BugInBufferComputations", "BugTruncateFront",
      "BugAssemblerMissingSlot", "BugCantEnqueue", "BugEmsgSizeNoProbe", "BugRecvInClosed",
      "BugUnexpectedPacketInSynReceived", "BugUnreachable", "BugInvalidMessageExpectedStDataOrFin",
      "BugOffsetBeyondBufferBounds", "BugRequestedLengthExceedsBufferBounds", "ZeroPayloadStData",
      "SerializeTooSmallBuffer", "ValidateLinkMtuExceedsU16", "ValidateMtuTooLow", "TooManyActiveConnections",
      "MaxRetransmissionsReached", "MaxSynAckRetransmissionsReached", "DispatcherDead"};
  return names[static_cast<std::size_t>(kind)];
}

namespace {
// An operating-system error as a record: its number and the system's text.
std::string io_record(const std::error_code& ec) {
  // Quotes and backslashes are escaped so that the text stays one quoted string in the record.
  std::string text;
  for (char c : ec.message()) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return fmt::format("Os {{ code: {}, message: \"{}\" }}", ec.value(), text);
}
}  // namespace

// Writes the kind's name with the fields it uses. ValidateMtuTooLow with a = 20 and b = 49 gives
// "ValidateMtuTooLow { link_mtu: 20, min_mtu: 49 }"; kinds that carry no values give the bare
// name.
std::string UtpError::record_form() const {
  using K = Kind;
  const auto fields = [&](std::string_view f1, std::string_view f2) {
    return fmt::format("{} {{ {}: {}, {}: {} }}", name(), f1, a, f2, b);
  };
  switch (kind) {
    case K::ErrorSendingSyn:
    case K::Recv:
    case K::Send: return fmt::format("{}({})", name(), io_record(io));
    case K::Dualstack: {
      if (detail.empty()) return fmt::format("Dualstack({})", io_record(io));
      std::string text;
      for (char c : detail) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
      }
      return fmt::format("Dualstack(\"{}\")", text);
    }
    case K::BugTooSmallBuffer: return fields("out_buf_len", "len");
    case K::BugInBufferComputations: return fields("user_tx_buflen", "segmented_len");
    case K::BugTruncateFront: return fields("skipped", "count");
    case K::BugAssemblerMissingSlot: return fmt::format("BugAssemblerMissingSlot({})", a);
    case K::ValidateMtuTooLow: return fields("link_mtu", "min_mtu");
    default: return std::string(name());
  }
}

// The message is passed next to the code because the code has no room for a, b or detail; text
// rebuilt from the code alone would lose them.
rt::Error UtpError::to_error() const { return rt::Error(message(), make_error_code(kind)); }

namespace {
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "utp"; }
  std::string message(int v) const override {
    // Half errors are matched first, by their whole value, before the number is split into kind
    // and errno.
    switch (v) {
      case static_cast<int>(HalfError::SocketClosed): return "socket closed";
      case static_cast<int>(HalfError::NoWritingAfterShutdown): return "no writing after shutdown";
      case static_cast<int>(HalfError::ShutdownInitiated): return "shutdown was initiated, can't write";
      case static_cast<int>(HalfError::SocketDied): return "socket died";
      case static_cast<int>(HalfError::PayloadEmpty): return "bug in UtpStreamReadHalf: payload is empty";
      default: break;
    }
    // The low byte holds the kind plus one, the bits above it the errno value. For 26628 that is 4
    // and 104, so kind 3 with system error 104. A low byte of 0 fails the range check below and is
    // reported as unknown.
    const int kind = v & 0xFF, os = v >> 8;
    if (kind >= 1 && kind <= static_cast<int>(UtpError::Kind::DispatcherDead) + 1) {
      // The errno is read back in the system category, whichever of the two accepted categories it
      // came from.
      if (os) return UtpError::with_io(static_cast<UtpError::Kind>(kind - 1), {os, std::system_category()}).message();
      if (v == kind) return UtpError(static_cast<UtpError::Kind>(v - 1)).message();
    }
    return "unknown uTP error";
  }
};
}  // namespace

const std::error_category& utp_category() {
  // One shared instance, because error codes compare their categories by address.
  static const Category c;
  return c;
}
// Kinds count from 1: a code of 0 reads as no error, and the first kind (a SYN that could not be
// sent) came to its caller as a success with no stream.
std::error_code make_error_code(UtpError::Kind k) { return {static_cast<int>(k) + 1, utp_category()}; }
// Adds the errno to the kind when it can: kind 3 with errno 104 becomes 4 | (104 << 8) = 26628.
// The limit of 0xFFFF keeps the shifted value within a positive int. Other errors, such as one
// from a resolver category, leave just the kind, since their number would be read back as an
// errno.
std::error_code make_error_code(const UtpError& e) {
  const std::error_code kind = make_error_code(e.kind);
  // Only an errno value fits beside the kind.
  const bool errno_value = e.io.category() == std::system_category() || e.io.category() == std::generic_category();
  if (!errno_value || e.io.value() <= 0 || e.io.value() > 0xFFFF) return kind;
  return {kind.value() | (e.io.value() << 8), utp_category()};
}
// Half errors keep their enum value unchanged, without the offset of one that kinds get.
std::error_code make_error_code(HalfError e) { return {static_cast<int>(e), utp_category()}; }

}  // namespace libpeerweave::utp
