#pragma once
// Bencode reader and writer (BitTorrent's serialisation: torrent files, extended messages,
// trackers, DHT).
//
// Reading comes in two forms: a pull `Cursor` that record decoders use to read fields without
// copying (byte strings stay views into the input), and `decode` into a generic owned `Value`.
// Both refuse malformed input (leading zeros, "-0", missing "e", lengths past the input) and
// nesting deeper than `Limits::max_depth`.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libpeerweave-core/ids.hpp"
#include "rt/result.hpp"

namespace libpeerweave::bencode {

struct Limits {
  // Peers and files decide the nesting; a recursion this deep is still cheap on any stack.
  std::size_t max_depth = 128;
};

class Value;
using List = std::vector<Value>;
using Dict = std::map<std::string, Value>;  // std::string compares bytes as unsigned: bencode order

// A generic value with owned byte strings.
class Value {
 public:
  using Variant = std::variant<std::string, std::int64_t, List, Dict>;
  Value() : v_(std::int64_t{0}) {}
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(std::int64_t i) : v_(i) {}  // NOLINT
  Value(int i) : v_(std::int64_t{i}) {}  // NOLINT
  Value(List l) : v_(std::move(l)) {}  // NOLINT
  Value(Dict d) : v_(std::move(d)) {}  // NOLINT

  [[nodiscard]] bool is_bytes() const { return v_.index() == 0; }
  [[nodiscard]] bool is_int() const { return v_.index() == 1; }
  [[nodiscard]] bool is_list() const { return v_.index() == 2; }
  [[nodiscard]] bool is_dict() const { return v_.index() == 3; }
  const std::string& bytes() const { return std::get<0>(v_); }
  std::int64_t integer() const { return std::get<1>(v_); }
  const List& list() const { return std::get<2>(v_); }
  const Dict& dict() const { return std::get<3>(v_); }
  List& list() { return std::get<2>(v_); }
  Dict& dict() { return std::get<3>(v_); }
  // The dictionary entry `key`, or null when this is not a dictionary or has no such key.
  const Value* find(std::string_view key) const;

  const Variant& variant() const { return v_; }
  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

// Reads one value from the front of `in`; returns it and the number of bytes it used.
rt::Result<std::pair<Value, std::size_t>> decode_prefix(ByteSpan in, const Limits& limits = {});
// Reads one value that must fill `in` exactly.
rt::Result<Value> decode(ByteSpan in, const Limits& limits = {});
// Writes `v` with dictionary keys in raw byte order.
std::string encode(const Value& v);

// Record form of a value for logs: byte strings quoted when they are printable text, else
// shown as hexadecimal.
std::string debug_string(const Value& v);

enum class Kind { Integer, Bytes, List, Dict, End };

// A pull reader over one contiguous input. Every call either consumes a whole token or fails and
// leaves the position unspecified; callers give up on the first error.
class Cursor {
 public:
  explicit Cursor(ByteSpan in, Limits limits = {}) : in_(in), limits_(limits) {}

  // What comes next: a value's kind, or End for the "e" that closes the innermost container.
  [[nodiscard]] rt::Result<Kind> peek() const;
  rt::Result<std::int64_t> read_int();
  rt::Result<ByteSpan> read_bytes();
  // Reads an integer into an unsigned or signed field of the given width ("expected u8" and so on).
  rt::Result<std::uint64_t> read_uint(unsigned bits);
  rt::Result<std::int64_t> read_sint(unsigned bits);
  rt::Status enter_list();
  rt::Status enter_dict();
  // True (and the "e" consumed) when the innermost container ends here.
  rt::Result<bool> at_end();
  // Skips one whole value and returns its raw bytes.
  rt::Result<ByteSpan> skip_value();
  // Reads one whole value into an owned tree.
  rt::Result<Value> read_value();

  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t remaining() const { return in_.size() - pos_; }
  [[nodiscard]] ByteSpan input() const { return in_; }

 private:
  rt::Status push();
  rt::Result<std::uint64_t> read_length();
  rt::Failure error(std::string_view what) const;

  ByteSpan in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  Limits limits_;
};

// Walks the entries of the dictionary the cursor is at: `on_entry(key, cursor)` must consume
// exactly one value (or call cursor.skip_value()) and return rt::Status.
template <class F>
rt::Status read_dict(Cursor& c, F&& on_entry) {
  if (auto st = c.enter_dict(); !st) return st;
  while (true) {
    auto end = c.at_end();
    if (!end) return std::move(end).error();
    if (*end) return {};
    auto key = c.read_bytes();
    if (!key) return std::move(key).error();
    if (auto st = on_entry(as_chars(*key), c); !st) return st;
  }
}

// Texts that record decoders share.
rt::Failure duplicate_field(std::string_view name);
rt::Failure missing_field(std::string_view name);

// Writes bencode into a growable string or a fixed destination. The first failure sticks: later
// calls do nothing and `status()` reports it ("failed to write whole buffer" when a fixed
// destination fills up). Dictionary keys must be written in raw byte order by the caller.
class Writer {
 public:
  explicit Writer(std::string& out) : grow_(&out) {}
  explicit Writer(MutByteSpan out) : fixed_(out) {}

  Writer& integer(std::int64_t v);
  Writer& bytes(ByteSpan b);
  Writer& bytes(std::string_view s) { return bytes(as_bytes(s)); }
  Writer& begin_list() { return raw("l"); }
  Writer& begin_dict() { return raw("d"); }
  Writer& end() { return raw("e"); }
  Writer& value(const Value& v);
  // A field that must be written but has no value.
  Writer& none();

  [[nodiscard]] const rt::Status& status() const { return status_; }
  [[nodiscard]] std::size_t written() const { return written_; }

  Writer& raw(std::string_view s) { return raw(as_bytes(s)); }
  Writer& raw(ByteSpan b);

 private:
  std::string* grow_ = nullptr;
  MutByteSpan fixed_;
  std::size_t written_ = 0;
  rt::Status status_;
};

}  // namespace libpeerweave::bencode
