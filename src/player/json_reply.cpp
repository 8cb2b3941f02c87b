/*
 * Looks up members in parsed JSON and converts numbers, giving null or an empty optional instead
 * of an error when the key or kind does not fit.
 */
#include "player/json_reply.hpp"

#include <limits>

namespace velmora_anime::player {

// The pointer refers into `object` and is valid no longer than it.
const json::Value* find_member(const json::Value& object, std::string_view key) {
  if (object.kind != json::Value::Kind::object) return nullptr;
  for (const auto& m : object.object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::optional<double> json_number(const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::unsigned_int: return static_cast<double>(v.unsigned_int);
    case json::Value::Kind::negative_int: return static_cast<double>(v.negative_int);
    case json::Value::Kind::floating: return v.floating;
    default: return std::nullopt;
  }
}

std::optional<double> number_member(const json::Value& object, std::string_view key) {
  const json::Value* v = find_member(object, key);
  return v == nullptr ? std::nullopt : json_number(*v);
}

std::optional<int64_t> json_i64(const json::Value& v) {
  if (v.kind == json::Value::Kind::negative_int) return v.negative_int;
  // 9223372036854775807 still fits; one more gives none instead of wrapping to a negative value. A
  // value of kind floating gives none even when whole.
  if (v.kind == json::Value::Kind::unsigned_int && v.unsigned_int <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.unsigned_int);
  }
  return std::nullopt;
}

}  // namespace velmora_anime::player
