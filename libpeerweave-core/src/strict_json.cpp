#include "libpeerweave-core/strict_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace libpeerweave::json {

namespace {

// Builds the tree from the parser's events with an explicit stack, so a hostile file costs no
// recursion.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::boolean;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t i) override {
    Value v;
    if (i >= 0) {
      v.kind = Value::Kind::unsigned_int;
      v.unsigned_int = static_cast<std::uint64_t>(i);
    } else {
      v.kind = Value::Kind::negative_int;
      v.negative_int = i;
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t u) override {
    Value v;
    v.kind = Value::Kind::unsigned_int;
    v.unsigned_int = u;
    return put(std::move(v));
  }
  bool number_float(number_float_t f, const string_t&) override {
    Value v;
    v.kind = Value::Kind::floating;
    v.floating = f;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::string;
    v.string = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value::Kind::object); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  // Closes what is still open, keeping every member completed so far.
  Value salvage() {
    while (!stack_.empty()) close();
    return std::move(root);
  }

 private:
  bool fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
  bool open(Value::Kind k) {
    if (stack_.size() >= max_depth_) return fail(fmt::format("nesting deeper than {} levels", max_depth_));
    Value v;
    v.kind = k;
    stack_.push_back({std::move(pending_key_), std::move(v)});
    return true;
  }
  bool close() {
    auto [key, v] = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(key);
    return put(std::move(v));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& parent = stack_.back().second;
    if (parent.kind == Value::Kind::object) parent.object.push_back(Member{std::move(pending_key_), std::move(v)});
    else parent.array.push_back(std::move(v));
    return true;
  }

  std::size_t max_depth_;
  std::string pending_key_;
  std::vector<std::pair<std::string, Value>> stack_;
};

}  // namespace

rt::Result<Value> parse(std::string_view text, std::size_t max_depth) {
  Builder b(max_depth);
  const bool ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return rt::fail(b.error.empty() ? std::string("invalid JSON") : b.error);
  return std::move(b.root);
}

Value parse_prefix(std::string_view text, std::size_t max_depth, std::string& error) {
  Builder b(max_depth);
  const bool ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true, false);
  error = ok ? std::string() : b.error.empty() ? std::string("invalid JSON") : b.error;
  return b.salvage();
}

std::string_view kind_name(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "a boolean";
    case Value::Kind::unsigned_int: return "an integer";
    case Value::Kind::negative_int: return "a negative integer";
    case Value::Kind::floating: return "a floating point number";
    case Value::Kind::string: return "a string";
    case Value::Kind::array: return "an array";
    case Value::Kind::object: return "an object";
  }
  return "a value";
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace libpeerweave::json
