#pragma once
// A JSON tree for reading the engine's own files strictly (the DHT's state, the session database):
// objects keep every member in document order, duplicates included, and numbers keep whether they
// were plain integers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/result.hpp"

namespace libpeerweave::json {

struct Member;

struct Value {
  enum class Kind : std::uint8_t { null, boolean, unsigned_int, negative_int, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_int = 0;
  std::int64_t negative_int = 0;
  double floating = 0;
  std::string string;
  std::vector<Value> array;
  std::vector<Member> object;  // in document order, repeated keys kept
  std::size_t end = 0;         // offset in the text just past the value, for messages
};

struct Member {
  std::string key;
  Value value;
  std::size_t key_end = 0;  // offset in the text just past the key
};

// " at line L column C": where the reader stood after `offset` bytes of `text` (both from 1).
std::string position_text(std::string_view text, std::size_t offset);

// One JSON value with nothing but white space after it; nesting deeper than `max_depth` is refused.
rt::Result<Value> parse(std::string_view text, std::size_t max_depth = 64);

// "a string", "an array" and so on, for type errors.
std::string_view kind_name(const Value& v);

// Appends `s` as a JSON string.
void append_string(std::string& out, std::string_view s);

}  // namespace libpeerweave::json
