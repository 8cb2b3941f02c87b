#pragma once
// The error values of the DHT library.

#include <cstdint>
#include <memory>
#include <string>

#include "libpeerweave-core/expected.hpp"
#include "rt/clock.hpp"

namespace libpeerweave::dht {

struct DhtError {
  enum class Kind {
    Bind,
    BootstrapFailed,
    TaskFailed,
    TaskQuit,
    NoSuccessfulLookups,
    DhtDead,
    ReceiverDead,
    ErrorResponse,
    ResponseTimeout,
    BadTransactionId,
    RequestNotFound,
    BootstrapLookup,
    Send,
    Recv,
    Serialize,
  };

  Kind kind = Kind::DhtDead;
  std::string cause;                      // the system's or writer's text: Bind, BootstrapLookup, Send, Recv, Serialize
  std::string name;                       // task name (TaskFailed, TaskQuit) or host name (BootstrapLookup)
  std::shared_ptr<const DhtError> inner;  // TaskFailed
  std::uint64_t errors = 0;               // NoSuccessfulLookups
  rt::Duration timeout{};                 // ResponseTimeout

  static DhtError of(Kind k) { return DhtError{k, {}, {}, {}, 0, {}}; }
  static DhtError with_cause(Kind k, std::string cause) { return DhtError{k, std::move(cause), {}, {}, 0, {}}; }
  static DhtError task_failed(std::string name, DhtError inner);
  static DhtError task_quit(std::string name) { return DhtError{Kind::TaskQuit, {}, std::move(name), {}, 0, {}}; }
  static DhtError no_successful_lookups(std::uint64_t errors) {
    return DhtError{Kind::NoSuccessfulLookups, {}, {}, {}, errors, {}};
  }
  static DhtError response_timeout(rt::Duration d) { return DhtError{Kind::ResponseTimeout, {}, {}, {}, 0, d}; }
  static DhtError lookup(std::string host, std::string cause) {
    return DhtError{Kind::BootstrapLookup, std::move(cause), std::move(host), {}, 0, {}};
  }

  // The display text; for the variants with a cause it already ends with the cause's text.
  [[nodiscard]] std::string text() const;
  // The text followed by each cause's, after ": ": the inner error of TaskFailed, the system's or
  // writer's text of the others that have one.
  [[nodiscard]] std::string chain() const;
  // The debug form: "DhtDead", "Send(\"...\")", "NoSuccessfulLookups { errors: 3 }" and so on.
  [[nodiscard]] std::string debug() const;
};

template <class T>
using DhtResult = Expected<T, DhtError>;
using DhtStatus = Expected<void, DhtError>;

// "5s", "1.5s", "250ms": the short form of a duration in messages.
std::string short_duration(rt::Duration d);

}  // namespace libpeerweave::dht
