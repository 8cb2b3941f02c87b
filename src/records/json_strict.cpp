/*
 * Turns JSON text into a Value tree and prints strings and floats back as JSON text. The library's
 * parse events drive the builder: scalars go through put and containers through open, and both
 * attach the value to the innermost container on a stack of pointers. A handler that returns false
 * ends the parse, and the text left in error_ becomes the result. Both float writers share one
 * layout step, and the detail functions word the errors that the header's codecs return.
 */
#include "records/json_strict.hpp"

#include <nlohmann/json.hpp>

#include "rt/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace velmora_anime::json {
namespace {

// Deeper documents are refused: no file of ours nests beyond a handful of levels, and the tree's
// destructor recurses.
constexpr size_t kMaxDepth = 128;

using Nl = nlohmann::json;

// Builds a Value tree from the library's parse events, keeping duplicate keys.
class TreeBuilder : public nlohmann::json_sax<Nl> {
 public:
  explicit TreeBuilder(ParseOptions options) : options_(options) {}

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::boolean;
    v.boolean = b;
    return put(std::move(v));
  }
  // Integers written with a minus sign arrive here, so zero means "-0". Storing it as unsigned
  // keeps negative_int strictly below zero.
  bool number_integer(number_integer_t n) override {
    Value v;
    if (n >= 0) {  // "-0"
      v.kind = Value::Kind::unsigned_int;
      v.unsigned_int = static_cast<uint64_t>(n);
    } else {
      v.kind = Value::Kind::negative_int;
      v.negative_int = n;
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v;
    v.kind = Value::Kind::unsigned_int;
    v.unsigned_int = n;
    return put(std::move(v));
  }
  // Also receives integers too large for 64 bits, such as 18446744073709551616, which integer
  // fields then refuse as the wrong type.
  bool number_float(number_float_t d, const string_t&) override {
    Value v;
    v.kind = Value::Kind::floating;
    v.floating = d;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::string;
    v.string = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value v;
    v.kind = Value::Kind::object;
    return open(std::move(v));
  }
  // Held until the value's own event. For a nested object, place uses up key_ before the inner
  // keys arrive and overwrite it.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    // Runs as each object closes, so an inner object's duplicate is reported before an outer
    // one's. Sorting brings equal keys together: a, b, a becomes a, a, b. The views stay valid
    // because the members are complete and no longer move.
    if (options_.reject_duplicate_keys) {
      const auto& members = stack_.back()->object;
      std::vector<std::string_view> keys;
      keys.reserve(members.size());
      for (const auto& m : members) keys.emplace_back(m.key);
      std::sort(keys.begin(), keys.end());
      auto dup = std::adjacent_find(keys.begin(), keys.end());
      if (dup != keys.end()) {
        error_ = "duplicate key `" + std::string(*dup) + "`";
        return false;
      }
    }
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value v;
    v.kind = Value::Kind::array;
    return open(std::move(v));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  Value root;
  std::string error_;

 private:
  // Places `v` in the current container (or as the root) and gives its new address.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& parent = *stack_.back();
    if (parent.kind == Value::Kind::array) {
      parent.array.push_back(std::move(v));
      return &parent.array.back();
    }
    // Just arrays and objects are ever opened, so this parent is an object and key_ holds the name
    // for `v`.
    parent.object.push_back(Member{std::move(key_), std::move(v)});
    // A moved-from string has unspecified content, so it is emptied explicitly.
    key_.clear();
    return &parent.object.back().value;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& v) {
    // Checked before the value is placed: with 128 containers open, the 129th is refused.
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  ParseOptions options_;
  // Appending can move the innermost container's children, but those have been popped by then, so
  // the pointers held here stay valid.
  std::vector<Value*> stack_;  // open containers; only the innermost one grows
  std::string key_;
};

constexpr std::string_view kHex = "0123456789abcdef";

// Lays out the shortest digits of `v` (scientific form from to_chars) the way Python's repr does.
void layout_shortest(std::string& out, const char* first, const char* last) {
  std::string_view sci(first, static_cast<size_t>(last - first));
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  // Drops the point, leaving bare digits: "1.5e-05" gives digits "15" and, below, exp -5.
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus is left for it
  // to read.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char buf[16];
    // Pads the exponent to at least two digits, so digits "15" with exp -5 come out as "1.5e-05".
    std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += buf;
    return;
  }
  if (exp < 0) {
    out += "0.";
    // With digits "15" and exp -4 this adds three zeros, giving "0.00015".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // Number of digits before the point. "125" with exp 1 splits after two digits into "12.5"; "15"
  // with exp 2 is filled up with a zero to "150.0".
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

}  // namespace

rt::Result<Value> parse(std::string_view text, ParseOptions options) {
  TreeBuilder builder(options);
  // The last two arguments make the library refuse text after the value and refuse comments.
  bool ok = Nl::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) return rt::Error(builder.error_.empty() ? "invalid JSON" : builder.error_);
  return std::move(builder.root);
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Works on a whole multi-byte sequence at once; the index moves by ch.length for ill-formed
      // pieces too, so that length must never be zero.
      const rt::text::Utf8Char ch = rt::text::decode_utf8(text.substr(i));
      if (ch.valid) out.append(text, i, ch.length);
      else out += rt::text::kReplacementChar;
      i += ch.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void write_f64(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_shortest(out, buf, r.ptr);
}

void write_f32(std::string& out, float v) {
  char buf[64];
  // Converts as float, not double: 0.1f gives "0.1", while widened first it would give
  // "0.10000000149011612".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_shortest(out, buf, r.ptr);
}

std::optional<uint32_t> parse_u32_key(std::string_view key) {
  // Ten digits are enough for 4294967295, and even 9999999999 fits in n, so the loop cannot
  // overflow. Leading zeros pass: "007" and "7" give the same id, which the map codec refuses as a
  // duplicate.
  if (key.empty() || key.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

namespace detail {

std::string kind_name(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::unsigned_int: return "integer `" + std::to_string(v.unsigned_int) + "`";
    case Value::Kind::negative_int: return "integer `" + std::to_string(v.negative_int) + "`";
    case Value::Kind::floating: {
      std::string s = "floating point `";
      write_f64(s, v.floating);
      return s + "`";
    }
    case Value::Kind::string: return "string";
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return "value";
}

rt::Error invalid_type(const Value& v, std::string_view expected) {
  return rt::Error("invalid type: " + kind_name(v) + ", expected " + std::string(expected));
}

// Each enclosing codec adds its own step as the error passes outwards, so the message reads from
// the outermost field in, as in "`a`: [2]: invalid type: string, expected an integer".
rt::Error in_field(std::string_view key, rt::Error inner) {
  return inner.prefixed("`" + std::string(key) + "`: ");
}

rt::Error at_index(size_t index, rt::Error inner) {
  return inner.prefixed("[" + std::to_string(index) + "]: ");
}

}  // namespace detail
}  // namespace velmora_anime::json
