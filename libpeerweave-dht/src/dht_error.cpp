/*
 * Builds DHT errors that wrap other errors and renders them in three forms: a plain message, the
 * message followed by its causes, and a structured form that names the kind. The forms lean on
 * each other, since the message of a failed task embeds the structured form of its inner error,
 * and the cause chain starts from the message. Which of the fields `name`, `cause`, `inner`,
 * `errors` and `timeout` carry meaning depends on `kind`, so a new kind needs a case in both
 * switches that render it. Durations are printed in the largest unit that gives a whole part of at
 * least one.
 */
#include "libpeerweave-dht/dht_error.hpp"

#include <fmt/format.h>

#include "libpeerweave-core/error_value.hpp"

namespace libpeerweave::dht {

// An error cannot contain another of its own type by value, so the inner one moves behind a shared
// pointer to const; copies of the outer error then share it.
DhtError DhtError::task_failed(std::string name, DhtError inner) {
  return DhtError{Kind::TaskFailed, {}, std::move(name), std::make_shared<const DhtError>(std::move(inner)), 0, {}};
}

std::string short_duration(rt::Duration d) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(d).count();
  auto fraction = [](long long whole, long long rest, int digits, const char* unit) {
    if (rest == 0) return fmt::format("{}{}", whole, unit);
    // The rest is padded to the full width of the unit before trailing zeros go. 1,050,000 ns has
    // whole 1 and rest 50000, padded to "050000" and trimmed to "05", which gives "1.05ms";
    // without the padding it would read "1.5ms".
    std::string r = fmt::format("{:0{}}", rest, digits);
    while (!r.empty() && r.back() == '0') r.pop_back();
    return fmt::format("{}.{}{}", whole, r, unit);
  };
  if (ns >= 1'000'000'000) return fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return fraction(ns / 1'000, ns % 1'000, 3, "µs");
  // Zero and negative durations end here too, as plain nanoseconds.
  return fmt::format("{}ns", ns);
}

std::string DhtError::text() const {
  switch (kind) {
    case Kind::Bind: return "error binding UDP socket: " + cause;
    case Kind::BootstrapFailed: return "bootstrapping failed";
    // A missing inner error leaves the part after the colon empty instead of being dereferenced.
    case Kind::TaskFailed: return fmt::format("{} failed: {}", name, inner ? inner->debug() : std::string());
    case Kind::TaskQuit: return fmt::format("{} finished unexpectedly with no error", name);
    case Kind::NoSuccessfulLookups: return fmt::format("no successful lookups, {} errors", errors);
    case Kind::DhtDead: return "dht is dead";
    case Kind::ReceiverDead: return "receiver is dead";
    case Kind::ErrorResponse: return "error response";
    case Kind::ResponseTimeout: return "timeout at " + short_duration(timeout);
    case Kind::BadTransactionId: return "bad transaction id";
    case Kind::RequestNotFound: return "outstanding request not found";
    case Kind::BootstrapLookup: return fmt::format("error looking up {}: {}", name, cause);
    case Kind::Send: return "error sending: " + cause;
    case Kind::Recv: return "error in recv: " + cause;
    case Kind::Serialize: return "bencode serialize error: " + cause;
  }
  return "dht error";
}

// Follows `inner` recursively until an error has none. A task "x" that failed with DhtDead gives
// "x failed: DhtDead: dht is dead": the structured form comes from text(), the last part from the
// recursion.
std::string DhtError::chain() const {
  if (inner) return text() + ": " + inner->chain();
  if (cause.empty()) return text();
  switch (kind) {
    case Kind::Bind:
    case Kind::BootstrapLookup:
    case Kind::Send:
    case Kind::Recv:
    case Kind::Serialize: return text() + ": " + cause;
    default: return text();
  }
}

std::string DhtError::debug() const {
  switch (kind) {
    case Kind::Bind: return fmt::format("Bind({})", quoted(cause));
    case Kind::BootstrapFailed: return "BootstrapFailed";
    // Nested task failures recurse through debug(), so the whole nesting shows within one pair of
    // parentheses per level.
    case Kind::TaskFailed: return fmt::format("TaskFailed({}, {})", quoted(name), inner ? inner->debug() : "");
    case Kind::TaskQuit: return fmt::format("TaskQuit({})", quoted(name));
    case Kind::NoSuccessfulLookups: return fmt::format("NoSuccessfulLookups {{ errors: {} }}", errors);
    case Kind::DhtDead: return "DhtDead";
    case Kind::ReceiverDead: return "ReceiverDead";
    case Kind::ErrorResponse: return "ErrorResponse";
    case Kind::ResponseTimeout: return fmt::format("ResponseTimeout({})", short_duration(timeout));
    case Kind::BadTransactionId: return "BadTransactionId";
    case Kind::RequestNotFound: return "RequestNotFound";
    case Kind::BootstrapLookup:
      return fmt::format("BootstrapLookup(LookupError {{ hostname: {}, err: {} }})", quoted(name), quoted(cause));
    case Kind::Send: return fmt::format("Send({})", quoted(cause));
    case Kind::Recv: return fmt::format("Recv({})", quoted(cause));
    case Kind::Serialize: return fmt::format("Serialize({})", quoted(cause));
  }
  return "DhtError";
}

}  // namespace libpeerweave::dht
