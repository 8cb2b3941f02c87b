#pragma once
// Success value or an error with a short English message, the program's way of returning expected
// failures. Exceptions stay for the unexpected.

#include <cassert>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace rt {

struct Error {
  std::string message;   // shown or logged as it stands, often prefixed with the failed step
  std::error_code code;  // optional machine-readable cause

  Error() = default;
  explicit Error(std::string msg, std::error_code ec = {}) : message(std::move(msg)), code(ec) {}

  // A copy whose message is prefixed with the step that failed: "AniList HTTP " + status and so on.
  [[nodiscard]] Error prefixed(std::string_view step) const {
    Error e(std::string(step) + message, code);
    e.cause = cause;
    return e;
  }

  // The lower-level failure (transport, decode, ...) this one comes from, if any. Users see
  // `message` only; log lines that want the whole story use `chain()`.
  std::shared_ptr<const Error> cause;

  [[nodiscard]] Error caused_by(Error inner) const {
    Error e = *this;
    e.cause = std::make_shared<const Error>(std::move(inner));
    return e;
  }
  // The message followed by each cause's message, each after ": ".
  [[nodiscard]] std::string chain() const {
    std::string out = message;
    for (const Error* c = cause.get(); c != nullptr; c = c->cause.get()) {
      out += ": ";
      out += c->message;
    }
    return out;
  }
  friend bool operator==(const Error& a, const Error& b) { return a.message == b.message; }
};

// Tag that makes an error result without naming the value type.
struct Failure {
  Error error;
};
inline Failure fail(std::string message, std::error_code ec = {}) {
  return Failure{Error(std::move(message), ec)};
}
inline Failure fail(Error e) { return Failure{std::move(e)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT: implicit on purpose
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}          // NOLINT

  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T value_or(T other) const& { return ok() ? std::get<0>(v_) : std::move(other); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : err_(std::move(f.error)), failed_(true) {}  // NOLINT
  Result(Error e) : err_(std::move(e)), failed_(true) {}          // NOLINT

  [[nodiscard]] bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& { assert(failed_); return err_; }
  Error&& error() && { assert(failed_); return std::move(err_); }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace rt
