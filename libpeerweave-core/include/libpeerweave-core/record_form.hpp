#pragma once
// Helpers for the diagnostic "record form" that engine types print in logs: structures as
// `Name { field: value, ... }`, variants as `Name(value)`, optional values as `Some(x)` / `None`,
// sequences in square brackets and text in double quotes.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "libpeerweave-core/error_value.hpp"

namespace libpeerweave {

// `Some(v)` or `None`; text values are quoted.
template <class T>
std::string record_option(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_convertible_v<const T&, std::string_view>) return "Some(" + libpeerweave::quoted(std::string_view(*v)) + ")";
  else return fmt::format("Some({})", *v);
}

// The pretty variant of a one-line record form: every field or element of a structure or sequence
// on its own line, four spaces of indent per level, each followed by a comma, and the closing brace
// or bracket on its own line. Text in double quotes is left as it is.
std::string pretty_record(std::string_view one_line);

}  // namespace libpeerweave
