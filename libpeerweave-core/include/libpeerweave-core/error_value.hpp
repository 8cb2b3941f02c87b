#pragma once
// The engine's error value: a root error wrapped in an ordered chain of context messages
// ("error opening session file ...", "error initializing DHT"), outermost first.
//
// The cause walk visits the outermost link, the next links, the root, then the root's own causes.
// Texts: plain (outermost element only), one-line (all elements joined by ": ") and multi-line
// (the outermost text, then "Caused by:" and one line per further element).

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "libpeerweave-core/expected.hpp"
#include "rt/result.hpp"

namespace libpeerweave {

// An operating-system or transport error. Its text is the system's message with the code, or a
// fixed message for errors that are not the system's (such as a write that took zero bytes).
struct IoError {
  std::error_code code;
  std::string message;  // overrides the system text when set

  [[nodiscard]] std::string text() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

class ErrorValue {
 public:
  // What an error root must offer; EngineError and library errors are wrapped in one of these.
  struct Root {
    virtual ~Root() = default;
    // Own text; `one_line` is true when the one-line form of the whole value is being made.
    [[nodiscard]] virtual std::string text(bool one_line) const = 0;
    // Texts of the elements after this one in the cause walk.
    [[nodiscard]] virtual std::vector<std::string> causes() const { return {}; }
  };

  // A plain message made on the spot.
  static ErrorValue msg(std::string message);
  static ErrorValue io(IoError e);
  // An rt::Error with its chain of causes.
  static ErrorValue from_rt(const rt::Error& e);
  // Any typed error E with `std::string text() const`, optionally `text(bool one_line)`,
  // and `std::vector<std::string> causes() const`.
  template <class E>
  static ErrorValue from(E e);

  // Adds a link outermost.
  ErrorValue context(std::string link) &&;
  template <class... A>
  ErrorValue context(fmt::format_string<A...> f, A&&... args) && {
    return std::move(*this).context(fmt::format(f, std::forward<A>(args)...));
  }

  [[nodiscard]] std::string plain() const;
  [[nodiscard]] std::string one_line() const;
  [[nodiscard]] std::string multi_line() const;
  // Texts in cause-walk order (every element plain).
  [[nodiscard]] std::vector<std::string> chain() const;
  // True when one element of the walk is exactly `text`.
  [[nodiscard]] bool has_link(std::string_view text) const;
  [[nodiscard]] const std::vector<std::string>& links() const { return links_; }

  // The root as its typed error, or null when it is of another type.
  template <class E>
  [[nodiscard]] const E* root_as() const;

 private:
  template <class E>
  struct Typed;

  std::vector<std::string> links_;  // outermost first
  std::shared_ptr<const Root> root_;
};

template <class E>
struct ErrorValue::Typed final : ErrorValue::Root {
  E value;
  explicit Typed(E v) : value(std::move(v)) {}
  std::string text(bool one_line) const override {
    if constexpr (requires { value.text(true); }) return value.text(one_line);
    else return value.text();
  }
  std::vector<std::string> causes() const override {
    if constexpr (requires { value.causes(); }) return value.causes();
    else return {};
  }
};

template <class E>
ErrorValue ErrorValue::from(E e) {
  ErrorValue v;
  v.root_ = std::make_shared<Typed<E>>(std::move(e));
  return v;
}

template <class E>
const E* ErrorValue::root_as() const {
  auto* t = dynamic_cast<const Typed<E>*>(root_.get());
  return t ? &t->value : nullptr;
}

// Converts an error of any kind the engine meets into an error value.
inline ErrorValue to_error_value(ErrorValue e) { return e; }
inline ErrorValue to_error_value(const rt::Error& e) { return ErrorValue::from_rt(e); }
template <class E>
ErrorValue to_error_value(E e) {
  return ErrorValue::from(std::move(e));
}

// Attaches a fixed link to a failed result; a success passes through untouched.
template <class T, class E>
Expected<T, ErrorValue> context(Expected<T, E> r, std::string link) {
  if (r.ok()) {
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(r).value();
  }
  return unexpected(to_error_value(std::move(r).error()).context(std::move(link)));
}
template <class T>
Expected<T, ErrorValue> context(rt::Result<T> r, std::string link) {
  if (r.ok()) {
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(r).value();
  }
  return unexpected(ErrorValue::from_rt(r.error()).context(std::move(link)));
}
// As context, with the link made by `make_link()` only when the result failed.
template <class R, class F>
auto with_context(R r, F&& make_link) {
  if (r.ok()) return context(std::move(r), std::string());
  return context(std::move(r), std::string(make_link()));
}

// Quoted form of a value shown in a message (paths): double quotes, backslash before every
// backslash and double quote, control characters as escapes.
std::string quoted(std::string_view s);

}  // namespace libpeerweave
