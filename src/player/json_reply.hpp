#pragma once
// Reading members of JSON replies of outside programs (mpv, AniSkip) parsed with json::parse.

#include <cstdint>
#include <optional>
#include <string_view>

#include "records/json_strict.hpp"

namespace velmora_anime::player {

// The first member named `key` of an object; none for a missing key or a value of another kind.
const json::Value* find_member(const json::Value& object, std::string_view key);
// Any JSON number (integers converted); none for every other kind.
std::optional<double> json_number(const json::Value& v);
std::optional<double> number_member(const json::Value& object, std::string_view key);
// An integral JSON number that fits a signed 64-bit value.
std::optional<int64_t> json_i64(const json::Value& v);

}  // namespace velmora_anime::player
