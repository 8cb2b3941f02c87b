#pragma once
// Results of the session layer: a value or the engine's error value with its context chain.

#include "libpeerweave-core/error_value.hpp"
#include "libpeerweave-core/expected.hpp"

namespace libpeerweave {

template <class T>
using EvResult = Expected<T, ErrorValue>;
using EvStatus = Expected<void, ErrorValue>;

inline Unexpected<ErrorValue> fail_msg(std::string message) { return unexpected(ErrorValue::msg(std::move(message))); }

}  // namespace libpeerweave
