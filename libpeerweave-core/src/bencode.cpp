/*
 * Reads and writes bencode. Cursor walks a borrowed byte span with one position and one nesting
 * depth: peek names the next token, the read methods consume it, and enter_list or enter_dict must
 * be paired with at_end calls until one returns true. read_value builds a Value tree on top of
 * these, while skip_value only finds where a value stops. decode and decode_prefix wrap read_value
 * for whole inputs and for prefixes. Writer goes the other way, into a growing string or a fixed
 * buffer, and keeps its first failure.
 */
#include "libpeerweave-core/bencode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace libpeerweave::bencode {

// Null means either that this is not a dictionary or that the key is absent; callers cannot tell
// the two apart. The pointer refers into this Value and lives no longer than it does.
const Value* Value::find(std::string_view key) const {
  if (!is_dict()) return nullptr;
  auto it = dict().find(std::string(key));
  return it == dict().end() ? nullptr : &it->second;
}

rt::Failure duplicate_field(std::string_view name) {
  return rt::fail(fmt::format("duplicate field `{}`", name));
}
rt::Failure missing_field(std::string_view name) {
  return rt::fail(fmt::format("missing field `{}`", name));
}

// Reports pos_ as it stands. The scanning readers therefore advance a local index and move pos_
// only on success, so the offset given is the start of the bad token.
rt::Failure Cursor::error(std::string_view what) const {
  return rt::fail(fmt::format("bencode: {} at offset {}", what, pos_));
}

// Consumes nothing. A digit means a byte string, because those start with their length, and the
// closing 'e' comes back as Kind::End, which callers must handle as something other than a value.
rt::Result<Kind> Cursor::peek() const {
  if (pos_ >= in_.size()) return error("unexpected end of input");
  switch (in_[pos_]) {
    case 'i': return Kind::Integer;
    case 'l': return Kind::List;
    case 'd': return Kind::Dict;
    case 'e': return Kind::End;
    default:
      if (in_[pos_] >= '0' && in_[pos_] <= '9') return Kind::Bytes;
      return error(fmt::format("unexpected byte 0x{:02x}", in_[pos_]));
  }
}

// Accepts just one spelling for each integer: no leading zeros, no negative zero, no missing
// digits. The digits are gathered as an unsigned magnitude, so that INT64_MIN can be read without
// signed overflow.
rt::Result<std::int64_t> Cursor::read_int() {
  if (pos_ >= in_.size() || in_[pos_] != 'i') return error("expected an integer");
  std::size_t p = pos_ + 1;
  bool negative = false;
  if (p < in_.size() && in_[p] == '-') {
    negative = true;
    ++p;
  }
  std::size_t digits_start = p;
  std::uint64_t magnitude = 0;
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const std::uint64_t max = negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max();
  while (p < in_.size() && in_[p] >= '0' && in_[p] <= '9') {
    std::uint64_t d = in_[p] - '0';
    // Tests before multiplying, so the magnitude never wraps. For a positive number at
    // 922337203685477580, a next digit of 7 passes and gives INT64_MAX, while 8 lowers the bound
    // to 922337203685477579 and is refused.
    if (magnitude > (max - d) / 10) return error("integer out of range");
    magnitude = magnitude * 10 + d;
    ++p;
  }
  std::size_t ndigits = p - digits_start;
  if (ndigits == 0) return error("integer without digits");
  if (p >= in_.size()) return error("unexpected end of input in integer");
  if (in_[p] != 'e') return error("invalid byte in integer");
  // A lone zero is fine: i0e passes, i03e does not.
  if (ndigits > 1 && in_[digits_start] == '0') return error("integer with a leading zero");
  if (negative && magnitude == 0) return error("negative zero");
  pos_ = p + 1;
  // Negating in unsigned arithmetic is defined for every magnitude; 2^63 maps to INT64_MIN, which
  // negating a signed value could not produce.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Reads the digits and the colon of a byte string and leaves pos_ on its first content byte. The
// length is not yet compared with the input; read_bytes does that.
rt::Result<std::uint64_t> Cursor::read_length() {
  std::size_t p = pos_;
  std::uint64_t len = 0;
  while (p < in_.size() && in_[p] >= '0' && in_[p] <= '9') {
    // The bound leaves room for any next digit, so len * 10 + 9 still fits in 64 bits.
    if (len > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return error("byte string length out of range");
    len = len * 10 + (in_[p] - '0');
    ++p;
  }
  if (p == pos_) return error("expected a byte string");
  if (p >= in_.size()) return error("unexpected end of input in byte string length");
  if (in_[p] != ':') return error("invalid byte in byte string length");
  if (p - pos_ > 1 && in_[pos_] == '0') return error("byte string length with a leading zero");
  pos_ = p + 1;
  return len;
}

// The span returned points into the input, so it is valid only as long as the input is.
rt::Result<ByteSpan> Cursor::read_bytes() {
  std::size_t start = pos_;
  auto len = read_length();
  if (!len) return std::move(len).error();
  // Compared as a difference, since pos_ + *len could wrap for a huge length, and before the cast
  // to std::size_t, which may be narrower than 64 bits.
  if (*len > in_.size() - pos_) {
    // read_length has already moved past the colon; going back makes the error name the start of
    // the string.
    pos_ = start;
    return error(fmt::format("byte string of {} bytes runs past the end of the input", *len));
  }
  ByteSpan s = in_.subspan(pos_, static_cast<std::size_t>(*len));
  pos_ += static_cast<std::size_t>(*len);
  return s;
}

// Goes through read_int, so even with 64 bits the largest value is INT64_MAX. With 8 bits, 255
// passes and 256 is refused. A range error comes after the integer was consumed, so the cursor is
// already past it.
rt::Result<std::uint64_t> Cursor::read_uint(unsigned bits) {
  auto v = read_int();
  if (!v) return std::move(v).error();
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  std::uint64_t max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  if (*v < 0 || static_cast<std::uint64_t>(*v) > max)
    return rt::fail(fmt::format("invalid value: integer `{}`, expected u{}", *v, bits));
  return static_cast<std::uint64_t>(*v);
}

// With 8 bits the range is -128 to 127. From 64 bits up read_int has done the whole check. bits
// must be at least 1 for the shift to be valid.
rt::Result<std::int64_t> Cursor::read_sint(unsigned bits) {
  auto v = read_int();
  if (!v) return std::move(v).error();
  if (bits < 64) {
    std::int64_t max = (std::int64_t{1} << (bits - 1)) - 1;
    if (*v > max || *v < -max - 1)
      return rt::fail(fmt::format("invalid value: integer `{}`, expected i{}", *v, bits));
  }
  return *v;
}

// Callers have checked the opening byte. With max_depth 1, "le" is accepted and "lle" fails at the
// second 'l'.
rt::Status Cursor::push() {
  if (depth_ >= limits_.max_depth)
    return error(fmt::format("nesting deeper than {} levels", limits_.max_depth));
  ++depth_;
  ++pos_;
  return {};
}

rt::Status Cursor::enter_list() {
  if (pos_ >= in_.size() || in_[pos_] != 'l') return error("expected a list");
  return push();
}

rt::Status Cursor::enter_dict() {
  if (pos_ >= in_.size() || in_[pos_] != 'd') return error("expected a dictionary");
  return push();
}

// Consumes the 'e' and closes the innermost container when it returns true; otherwise nothing
// moves. Calling it again after true would test the parent container instead.
rt::Result<bool> Cursor::at_end() {
  if (depth_ == 0) return error("no open container");
  if (pos_ >= in_.size()) return error("unexpected end of input in container");
  if (in_[pos_] != 'e') return false;
  ++pos_;
  --depth_;
  return true;
}

// Returns the encoded bytes of the next value, its delimiters included, as a view of the input. It
// checks syntax and depth but builds nothing and does not compare dictionary keys.
rt::Result<ByteSpan> Cursor::skip_value() {
  std::size_t start = pos_;
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  switch (*kind) {
    case Kind::Integer: {
      auto v = read_int();
      if (!v) return std::move(v).error();
      break;
    }
    case Kind::Bytes: {
      auto v = read_bytes();
      if (!v) return std::move(v).error();
      break;
    }
    case Kind::List:
    case Kind::Dict: {
      // Iterative, so hostile nesting costs no stack; the depth limit still applies.
      bool is_dict = *kind == Kind::Dict;
      if (auto st = is_dict ? enter_dict() : enter_list(); !st) return st.error();
      // The depth outside this value, which need not be 0 when skipping inside an open container.
      // For d1:ali2eee from depth 0, the depth goes to 1 at 'd' and 2 at 'l', and the two closing
      // bytes bring it back to 0, ending the loop.
      std::size_t base = depth_ - 1;
      // One entry for each container opened here, true for a dictionary, so that after an inner
      // one closes the loop knows whether its parent expects a key next.
      std::vector<bool> dict_stack{is_dict};
      while (depth_ > base) {
        auto end = at_end();
        if (!end) return std::move(end).error();
        if (*end) {
          dict_stack.pop_back();
          continue;
        }
        if (dict_stack.back()) {
          auto key = read_bytes();
          if (!key) return std::move(key).error();
        }
        auto k = peek();
        if (!k) return std::move(k).error();
        // An 'e' here would otherwise reach read_bytes below and be reported as a missing byte
        // string.
        if (*k == Kind::End) return error("dictionary key without a value");
        if (*k == Kind::List || *k == Kind::Dict) {
          bool d = *k == Kind::Dict;
          if (auto st = d ? enter_dict() : enter_list(); !st) return st.error();
          dict_stack.push_back(d);
        } else if (*k == Kind::Integer) {
          auto v = read_int();
          if (!v) return std::move(v).error();
        } else {
          auto v = read_bytes();
          if (!v) return std::move(v).error();
        }
      }
      break;
    }
    case Kind::End:
      return error("unexpected end of container");
  }
  return in_.subspan(start, pos_ - start);
}

// Recurses once for each nesting level; push refuses the level past max_depth, which bounds the
// stack used. Strings are copied, so the result does not depend on the input staying alive.
rt::Result<Value> Cursor::read_value() {
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  switch (*kind) {
    case Kind::Integer: {
      auto v = read_int();
      if (!v) return std::move(v).error();
      return Value(*v);
    }
    case Kind::Bytes: {
      auto v = read_bytes();
      if (!v) return std::move(v).error();
      return Value(std::string(as_chars(*v)));
    }
    case Kind::List: {
      if (auto st = enter_list(); !st) return st.error();
      List list;
      while (true) {
        auto end = at_end();
        if (!end) return std::move(end).error();
        if (*end) break;
        auto item = read_value();
        if (!item) return std::move(item).error();
        list.push_back(std::move(*item));
      }
      return Value(std::move(list));
    }
    case Kind::Dict: {
      Dict dict;
      // The callback gets each key with the cursor standing at its value, and must consume exactly
      // that value.
      auto st = read_dict(*this, [&](std::string_view key, Cursor& c) -> rt::Status {
        auto k = c.peek();
        if (!k) return std::move(k).error();
        if (*k == Kind::End) return error("dictionary key without a value");
        auto item = c.read_value();
        if (!item) return std::move(item).error();
        // emplace leaves the first value in place when the key exists, so the repeat is turned
        // into an error instead of being dropped silently.
        if (!dict.emplace(std::string(key), std::move(*item)).second)
          return rt::fail(fmt::format("bencode: duplicate dictionary key \"{}\"", key));
        return {};
      });
      if (!st) return st.error();
      return Value(std::move(dict));
    }
    case Kind::End:
      break;
  }
  return error("unexpected end of container");
}

// For input that carries other data after the value: the second member is the offset of the first
// byte not read.
rt::Result<std::pair<Value, std::size_t>> decode_prefix(ByteSpan in, const Limits& limits) {
  Cursor c(in, limits);
  auto v = c.read_value();
  if (!v) return std::move(v).error();
  return std::pair<Value, std::size_t>(std::move(*v), c.position());
}

rt::Result<Value> decode(ByteSpan in, const Limits& limits) {
  auto r = decode_prefix(in, limits);
  if (!r) return std::move(r).error();
  if (r->second != in.size())
    return rt::fail(fmt::format("bencode: {} trailing bytes after the value", in.size() - r->second));
  return std::move(r->first);
}

std::string encode(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

namespace {
void debug_into(const Value& v, std::string& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Printable ASCII is shown in quotes and anything else as hex, so the bytes 00 ff print
          // as <00ff>. An empty string counts as text and prints as two quotes.
          bool text = std::all_of(x.begin(), x.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
          if (text) {
            out += '"';
            for (char c : x) {
              if (c == '"' || c == '\\') out += '\\';
              out += c;
            }
            out += '"';
          } else {
            out += "<" + detail::to_hex(as_bytes(x)) + ">";
          }
        } else if constexpr (std::is_same_v<T, List>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ", ";
            debug_into(x[i], out);
          }
          out += ']';
        } else {
          out += '{';
          bool first = true;
          for (const auto& [k, val] : x) {
            if (!first) out += ", ";
            first = false;
            // Wrapped in a Value so that keys follow the same quoting and hex rules as strings.
            debug_into(Value(k), out);
            out += ": ";
            debug_into(val, out);
          }
          out += '}';
        }
      },
      v.variant());
}
}  // namespace

std::string debug_string(const Value& v) {
  std::string out;
  debug_into(v, out);
  return out;
}

// All output passes through here. After a failure every later write does nothing, so calls can be
// chained and the status looked at once at the end.
Writer& Writer::raw(ByteSpan b) {
  if (!status_) return *this;
  if (grow_) {
    grow_->append(as_chars(b));
  } else {
    // written_ never exceeds the buffer size, so the subtraction cannot wrap. A piece that does
    // not fit is not copied at all, though earlier pieces stay: a 5-byte string sent to a 4-byte
    // buffer leaves its "5:" behind.
    if (b.size() > fixed_.size() - written_) {
      status_ = rt::fail("failed to write whole buffer");
      return *this;
    }
    std::memcpy(fixed_.data() + written_, b.data(), b.size());
  }
  written_ += b.size();
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  return raw(fmt::format("i{}e", v));
}

Writer& Writer::bytes(ByteSpan b) {
  raw(fmt::format("{}:", b.size()));
  return raw(b);
}

// Keeps an earlier failure if there is one, so the status tells what went wrong first.
Writer& Writer::none() {
  if (status_) status_ = rt::fail("bencode doesn't support None");
  return *this;
}

// Recurses through lists and dictionaries with no depth limit of its own. Keys go out in the order
// Dict iterates them.
Writer& Writer::value(const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          integer(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          bytes(std::string_view(x));
        } else if constexpr (std::is_same_v<T, List>) {
          begin_list();
          for (const auto& item : x) value(item);
          end();
        } else {
          begin_dict();
          for (const auto& [k, item] : x) {
            bytes(std::string_view(k));
            value(item);
          }
          end();
        }
      },
      v.variant());
  return *this;
}

}  // namespace libpeerweave::bencode
