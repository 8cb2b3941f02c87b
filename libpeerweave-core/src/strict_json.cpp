/*
 * Parses JSON into a Value tree and provides helpers for error texts and string output. parse owns
 * a counter of characters read: CountingIterator updates it as the nlohmann parser pulls text, and
 * Builder reads it during the parser's events to record where keys and values end and where
 * nesting went too deep. Builder keeps unfinished containers on a stack and attaches each to its
 * parent when it closes. root is meaningful only after a successful run.
 */
#include "libpeerweave-core/strict_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

namespace libpeerweave::json {

namespace {

// Builds the tree from the parser's events with an explicit stack, so a hostile file costs no
// recursion.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // `consumed`: how far the parser has read, kept up by the input iterator.
  Builder(std::size_t max_depth, std::string_view text, const std::size_t* consumed)
      : max_depth_(max_depth), text_(text), consumed_(consumed) {}

  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::boolean;
    v.boolean = b;
    return put(std::move(v));
  }
  // The parser reports plain non-negative integers through number_unsigned, but "-0" arrives here
  // as 0 and is stored as unsigned.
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
    pending_key_end_ = *consumed_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

 private:
  bool fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
  // With max_depth 2, "[[[" fails at the third bracket, when two containers are already open. The
  // pending key moves into the stack entry because keys inside the new container would overwrite
  // it.
  bool open(Value::Kind k) {
    if (stack_.size() >= max_depth_)
      return fail(fmt::format("nesting deeper than {} levels{}", max_depth_, position_text(text_, *consumed_)));
    Value v;
    v.kind = k;
    stack_.push_back({std::move(pending_key_), pending_key_end_, std::move(v)});
    return true;
  }
  // Restores the container's own key before put files it in the parent. For {"a":[1]}, "a" waits
  // in the array's entry while 1 is added, then returns to name the finished array.
  bool close() {
    Open o = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(o.key);
    pending_key_end_ = o.key_end;
    return put(std::move(o.value));
  }
  // Members are appended without a lookup, so duplicate keys all stay, in file order.
  bool put(Value v) {
    // This is how far the parser has read, not an exact token end: to see a number stop it reads
    // one character more, so in "[12,3]" the 12 ends at 4.
    v.end = *consumed_;
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& parent = stack_.back().value;
    if (parent.kind == Value::Kind::object) parent.object.push_back(Member{std::move(pending_key_), std::move(v), pending_key_end_});
    else parent.array.push_back(std::move(v));
    return true;
  }

  // An array or object still open, with the key it goes under in its parent.
  struct Open {
    std::string key;
    std::size_t key_end;
    Value value;
  };
  std::size_t max_depth_;
  std::string_view text_;
  const std::size_t* consumed_;
  std::string pending_key_;
  std::size_t pending_key_end_ = 0;
  std::vector<Open> stack_;
};

// Reads the text for the parser and counts what it has read.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at;
  const char* base;
  // A pointer, because the parser works on its own copy of the iterator and the count must still
  // reach Builder.
  std::size_t* consumed;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    *consumed = static_cast<std::size_t>(at - base);
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return at == o.at; }
  bool operator!=(const CountingIterator& o) const { return at != o.at; }
};

bool run_parser(std::string_view text, Builder& b, std::size_t& consumed) {
  CountingIterator first{text.data(), text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), text.data(), &consumed};
  // The two flags demand that the whole text is one value, so trailing text is an error, and
  // refuse comments.
  return nlohmann::json::sax_parse(first, last, &b, nlohmann::json::input_format_t::json, true, false);
}

}  // namespace

std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view read = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const std::size_t line_start = read.rfind('\n') == std::string_view::npos ? 0 : read.rfind('\n') + 1;
  return fmt::format(" at line {} column {}", line, offset - line_start);
}

rt::Result<Value> parse(std::string_view text, std::size_t max_depth) {
  std::size_t consumed = 0;
  Builder b(max_depth, text, &consumed);
  const bool ok = run_parser(text, b, consumed);
  if (!ok) return rt::fail(b.error.empty() ? std::string("invalid JSON") + position_text(text, consumed) : b.error);
  return std::move(b.root);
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
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast lets UTF-8 through unchanged.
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
