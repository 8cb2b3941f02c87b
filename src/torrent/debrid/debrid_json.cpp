/*
 * Finds and tests values inside parsed JSON without copying the tree. The functions accept null,
 * and the lookups answer null for what is absent, so calls can be nested, as in
 * json_string(json_pointer(...)), with only the last result tested. The pointers returned lead
 * into the value passed in, which must outlive them.
 */
#include "torrent/debrid/debrid_json.hpp"

namespace velmora_anime::torrent::debrid {

using Kind = json::Value::Kind;

const json::Value* json_member(const json::Value* v, std::string_view key) {
  if (v == nullptr || v->kind != Kind::object) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : v->object)
    if (m.key == key) found = &m.value;
  return found;
}

const json::Value* json_pointer(const json::Value* v, std::string_view pointer) {
  if (pointer.empty()) return v;
  if (pointer.front() != '/') return nullptr;
  while (v != nullptr && !pointer.empty()) {
    // Each turn starts at a slash. "/data/magnets/0" yields the token "data" and leaves
    // "/magnets/0" for the next turn.
    pointer.remove_prefix(1);
    const size_t slash = pointer.find('/');
    const std::string_view raw = pointer.substr(0, slash);
    pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Escapes are decoded in one pass, so "~01" gives "~1" and is not decoded again into "/".
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        token.push_back(raw[i]);
      }
    }
    if (v->kind == Kind::object) {
      v = json_member(v, token);
    } else if (v->kind == Kind::array) {
      // Decimal without leading zeros, as the pointer syntax writes array indexes.
      if (token.empty() || (token.size() > 1 && token[0] == '0') ||
          token.find_first_not_of("0123456789") != std::string::npos || token.size() > 18)
        return nullptr;
      // At most 18 digits get this far, which always fits in 64 bits, so stoull cannot throw.
      const size_t index = std::stoull(token);
      v = index < v->array.size() ? &v->array[index] : nullptr;
    } else {
      return nullptr;
    }
  }
  return v;
}

const json::Value* json_first_member(const json::Value* v) {
  if (v == nullptr || v->kind != Kind::object) return nullptr;
  const json::Member* first = nullptr;
  for (const auto& m : v->object)
    if (first == nullptr || m.key <= first->key) first = &m;  // a repeated key: its last value
  return first != nullptr ? &first->value : nullptr;
}

std::optional<uint64_t> json_u64(const json::Value* v) {
  // A negative number, a fraction or a string such as "5" gives none.
  if (v == nullptr || v->kind != Kind::unsigned_int) return std::nullopt;
  return v->unsigned_int;
}

const std::string* json_string(const json::Value* v) {
  return v != nullptr && v->kind == Kind::string ? &v->string : nullptr;
}

bool json_is_true(const json::Value* v) { return v != nullptr && v->kind == Kind::boolean && v->boolean; }

bool json_is(const json::Value* v, json::Value::Kind kind) { return v != nullptr && v->kind == kind; }

}  // namespace velmora_anime::torrent::debrid
