#pragma once
// Reading the Debrid services' JSON replies: members, RFC 6901 pointers and the few value kinds the
// flows test for. A missing member and one of the wrong kind read alike (null pointer / none).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_strict.hpp"

namespace velmora_anime::torrent::debrid {

// The member `key` of an object (the last one when the key repeats, as a map would keep it).
const json::Value* json_member(const json::Value* v, std::string_view key);
// The value at an RFC 6901 pointer such as "/data/magnets/0".
const json::Value* json_pointer(const json::Value* v, std::string_view pointer);
// The member with the smallest name (byte order) of an object.
const json::Value* json_first_member(const json::Value* v);

// A JSON number held as a non-negative integer.
std::optional<uint64_t> json_u64(const json::Value* v);
const std::string* json_string(const json::Value* v);
bool json_is_true(const json::Value* v);
bool json_is(const json::Value* v, json::Value::Kind kind);

}  // namespace velmora_anime::torrent::debrid
