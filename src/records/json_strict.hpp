#pragma once
// Strict reading and exact writing of the application's JSON files, shared by every record.
//
// A record lists its fields once, in declared order (see `json_fields` below); reading and both
// writers follow from that list:
// - reading takes an object (keys compared byte for byte, foreign keys skipped, a known key twice
//   refused) or an array holding the field values in order; integers must be integral JSON numbers
//   in range, null is taken only by optional fields, a list or nested record fails as a whole;
// - writing gives every field in order (absent values as null), in the compact form or the pretty
//   form with two spaces per level; floats in their shortest round-trip form for their own width
//   ("1.0" for integral values).
//
// To make a type a record, declare next to it, in its namespace:
//   constexpr auto json_fields(json::Tag<Show>) {
//     return std::tuple{json::Field{"id", &Show::id},
//                       json::Field{"name", &Show::name, json::Missing::absent}};
//   }

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/result.hpp"

namespace velmora_anime::json {

struct Member;

// A parsed JSON value. Objects keep every member in document order, duplicates included, so that
// the readers can refuse them.
struct Value {
  enum class Kind : uint8_t { null, boolean, unsigned_int, negative_int, floating, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  uint64_t unsigned_int = 0;  // non-negative integral numbers without fraction or exponent
  int64_t negative_int = 0;   // negative ones
  double floating = 0;        // every other number
  std::string string;
  std::vector<Value> array;
  std::vector<Member> object;
};

struct Member {
  std::string key;
  Value value;
};

struct ParseOptions {
  // Refuse any key that occurs twice in one object, known to the record or not.
  bool reject_duplicate_keys = false;
};

// Parses exactly one JSON value with nothing but white space after it. Refuses invalid UTF-8,
// lone surrogates, numbers out of double range and nesting deeper than 128. The error carries the
// JSON library's own text.
rt::Result<Value> parse(std::string_view text, ParseOptions options = {});

// What reading does when a field's key is not in the object.
enum class Missing : uint8_t {
  reject,         // the record fails; in the array form the value is needed
  absent,         // the field keeps its default (an absent optional); needed in the array form
  default_value,  // the field keeps its default in both forms
};

template <class C, class T>
struct Field {
  std::string_view key;
  T C::*member;
  Missing missing = Missing::reject;
};

template <class C, class T>
Field(std::string_view, T C::*) -> Field<C, T>;
template <class C, class T>
Field(std::string_view, T C::*, Missing) -> Field<C, T>;

template <class T>
struct Tag {};

template <class T>
concept Record = requires { json_fields(Tag<T>{}); };

// ---- writing primitives --------------------------------------------------------------------

// A JSON string: only the quotation mark, the backslash and control characters are escaped.
// Each ill-formed UTF-8 piece becomes U+FFFD, so that the file stays readable.
void write_string(std::string& out, std::string_view text);
// Shortest text that reads back to the same value, "1.0" for integral ones, exponent below 1e-4
// and from 1e16 ("1e+16", "1.5e-05"). Non-finite values are the caller's business.
void write_f64(std::string& out, double v);
void write_f32(std::string& out, float v);

// Parses a series key of a map: decimal digits only, within 32 bits.
std::optional<uint32_t> parse_u32_key(std::string_view key);

namespace detail {

struct Out {
  std::string& s;
  bool pretty;
  int depth = 0;
  void newline() {
    if (!pretty) return;
    s += '\n';
    s.append(static_cast<size_t>(depth) * 2, ' ');
  }
};

std::string kind_name(const Value& v);
rt::Error invalid_type(const Value& v, std::string_view expected);
rt::Error in_field(std::string_view key, rt::Error inner);
rt::Error at_index(size_t index, rt::Error inner);

template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static rt::Status read(const Value& v, bool& out) {
    if (v.kind != Value::Kind::boolean) return invalid_type(v, "a boolean");
    out = v.boolean;
    return {};
  }
  static void write(Out& o, bool v) { o.s += v ? "true" : "false"; }
};

template <>
struct Codec<std::string> {
  static rt::Status read(const Value& v, std::string& out) {
    if (v.kind != Value::Kind::string) return invalid_type(v, "a string");
    out = v.string;
    return {};
  }
  static void write(Out& o, const std::string& v) { write_string(o.s, v); }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Codec<T> {
  static rt::Status read(const Value& v, T& out) {
    using L = std::numeric_limits<T>;
    if (v.kind == Value::Kind::unsigned_int) {
      if (v.unsigned_int <= static_cast<uint64_t>(L::max())) {
        out = static_cast<T>(v.unsigned_int);
        return {};
      }
      return rt::Error("invalid value: integer `" + std::to_string(v.unsigned_int) +
                       "`, out of range");
    }
    if (v.kind == Value::Kind::negative_int) {
      if constexpr (std::is_signed_v<T>) {
        if (v.negative_int >= static_cast<int64_t>(L::min())) {
          out = static_cast<T>(v.negative_int);
          return {};
        }
      }
      return rt::Error("invalid value: integer `" + std::to_string(v.negative_int) +
                       "`, out of range");
    }
    return invalid_type(v, "an integer");
  }
  static void write(Out& o, T v) { o.s += std::to_string(v); }
};

inline bool number_of(const Value& v, double& out) {
  switch (v.kind) {
    case Value::Kind::unsigned_int: out = static_cast<double>(v.unsigned_int); return true;
    case Value::Kind::negative_int: out = static_cast<double>(v.negative_int); return true;
    case Value::Kind::floating: out = v.floating; return true;
    default: return false;
  }
}

// A non-finite value has no JSON form and would make the file unreadable: it is written as 0.0.
// Records with a better fallback replace such values before writing.
template <>
struct Codec<double> {
  static rt::Status read(const Value& v, double& out) {
    if (!number_of(v, out)) return invalid_type(v, "a number");
    return {};
  }
  static void write(Out& o, double v) { write_f64(o.s, std::isfinite(v) ? v : 0.0); }
};

template <>
struct Codec<float> {
  static rt::Status read(const Value& v, float& out) {
    double d = 0;
    if (!number_of(v, d)) return invalid_type(v, "a number");
    out = static_cast<float>(d);
    return {};
  }
  static void write(Out& o, float v) { write_f32(o.s, std::isfinite(v) ? v : 0.0f); }
};

template <class T>
bool has_non_finite(const T&) { return false; }
template <class T, size_t N>
  requires std::floating_point<T>
bool has_non_finite(const std::array<T, N>& a) {
  for (T x : a)
    if (!std::isfinite(x)) return true;
  return false;
}

template <class T>
struct Codec<std::optional<T>> {
  static rt::Status read(const Value& v, std::optional<T>& out) {
    if (v.kind == Value::Kind::null) {
      out.reset();
      return {};
    }
    T value{};
    if (auto st = Codec<T>::read(v, value); !st) return st;
    out = std::move(value);
    return {};
  }
  // An optional float pair or quadruple with a non-finite element is written as absent.
  static void write(Out& o, const std::optional<T>& v) {
    if (!v || has_non_finite(*v)) {
      o.s += "null";
      return;
    }
    Codec<T>::write(o, *v);
  }
};

template <class Seq>
void write_sequence(Out& o, const Seq& seq) {
  if (seq.empty()) {
    o.s += "[]";
    return;
  }
  o.s += '[';
  ++o.depth;
  bool first = true;
  for (const auto& item : seq) {
    if (!first) o.s += ',';
    first = false;
    o.newline();
    Codec<std::remove_cvref_t<decltype(item)>>::write(o, item);
  }
  --o.depth;
  o.newline();
  o.s += ']';
}

template <class T>
struct Codec<std::vector<T>> {
  static rt::Status read(const Value& v, std::vector<T>& out) {
    if (v.kind != Value::Kind::array) return invalid_type(v, "a list");
    std::vector<T> items;
    items.reserve(v.array.size());
    for (size_t i = 0; i < v.array.size(); ++i) {
      T item{};
      if (auto st = Codec<T>::read(v.array[i], item); !st) return at_index(i, std::move(st).error());
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
  static void write(Out& o, const std::vector<T>& v) { write_sequence(o, v); }
};

template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static rt::Status read(const Value& v, std::array<T, N>& out) {
    if (v.kind != Value::Kind::array) return invalid_type(v, "a list");
    if (v.array.size() != N)
      return rt::Error("invalid length " + std::to_string(v.array.size()) + ", expected " +
                       std::to_string(N));
    for (size_t i = 0; i < N; ++i)
      if (auto st = Codec<T>::read(v.array[i], out[i]); !st) return at_index(i, std::move(st).error());
    return {};
  }
  static void write(Out& o, const std::array<T, N>& v) { write_sequence(o, v); }
};

// A map keyed by a 32-bit id, written as an object with the ids as decimal keys.
template <class T>
struct Codec<std::map<uint32_t, T>> {
  static rt::Status read(const Value& v, std::map<uint32_t, T>& out) {
    if (v.kind != Value::Kind::object) return invalid_type(v, "a map");
    std::map<uint32_t, T> m;
    for (const auto& [key, value] : v.object) {
      auto id = parse_u32_key(key);
      if (!id) return rt::Error("invalid map key `" + key + "`, expected a 32-bit id");
      T item{};
      if (auto st = Codec<T>::read(value, item); !st) return in_field(key, std::move(st).error());
      if (!m.emplace(*id, std::move(item)).second)
        return rt::Error("duplicate map key `" + key + "`");
    }
    out = std::move(m);
    return {};
  }
  static void write(Out& o, const std::map<uint32_t, T>& v) {
    if (v.empty()) {
      o.s += "{}";
      return;
    }
    o.s += '{';
    ++o.depth;
    bool first = true;
    for (const auto& [id, item] : v) {
      if (!first) o.s += ',';
      first = false;
      o.newline();
      o.s += '"';
      o.s += std::to_string(id);
      o.s += o.pretty ? "\": " : "\":";
      Codec<T>::write(o, item);
    }
    --o.depth;
    o.newline();
    o.s += '}';
  }
};

// An object's members in their order, as a streaming reader meets them: a known key read twice or
// a value of the wrong kind fails where it stands, and absence is judged once the object closes (the
// first missing required field in declared order). Checking one field after another would name
// whichever fault comes first in the declaration instead.
template <class T, class Fields>
rt::Status read_members(const Fields& fields, const Value& obj, T& out) {
  constexpr size_t count = std::tuple_size_v<Fields>;
  std::array<bool, count> seen{};
  for (const auto& [key, value] : obj.object) {
    rt::Status st;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((key == std::get<I>(fields).key ? (st = [&] {
         const auto& f = std::get<I>(fields);
         if (seen[I]) return rt::Status(rt::Error("duplicate field `" + std::string(f.key) + "`"));
         seen[I] = true;
         using M = std::remove_cvref_t<decltype(out.*(f.member))>;
         if (auto r = Codec<M>::read(value, out.*(f.member)); !r) return rt::Status(in_field(f.key, std::move(r).error()));
         return rt::Status();
       }(), true) : false) || ...);
    }(std::make_index_sequence<count>{});
    if (!st) return st;
  }
  rt::Status st;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((!seen[I] && std::get<I>(fields).missing == Missing::reject
          ? (st = rt::Error("missing field `" + std::string(std::get<I>(fields).key) + "`"), true)
          : false) ||
     ...);
  }(std::make_index_sequence<count>{});
  return st;
}

template <Record T>
struct Codec<T> {
  static constexpr auto fields = json_fields(Tag<T>{});
  static constexpr size_t count = std::tuple_size_v<decltype(fields)>;

  template <class F>
  static rt::Status read_element(const Value& arr, size_t index, T& out, const F& f) {
    if (index >= arr.array.size()) {
      if (f.missing == Missing::default_value) return {};
      return rt::Error("invalid length " + std::to_string(arr.array.size()) +
                       ", expected more values");
    }
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    if (auto st = Codec<M>::read(arr.array[index], out.*(f.member)); !st)
      return in_field(f.key, std::move(st).error());
    return {};
  }

  static rt::Status read(const Value& v, T& out) {
    rt::Status st;
    if (v.kind == Value::Kind::object) return read_members(fields, v, out);
    if (v.kind == Value::Kind::array) {
      if (v.array.size() > count)
        return rt::Error("invalid length " + std::to_string(v.array.size()) + ", expected at most " +
                         std::to_string(count));
      size_t i = 0;
      std::apply([&](const auto&... f) { ((st = read_element(v, i++, out, f)) && ...); }, fields);
      return st;
    }
    return invalid_type(v, "a record");
  }

  static void write(Out& o, const T& v) {
    o.s += '{';
    ++o.depth;
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!first) o.s += ',';
                first = false;
                o.newline();
                write_string(o.s, f.key);
                o.s += o.pretty ? ": " : ":";
                Codec<std::remove_cvref_t<decltype(v.*(f.member))>>::write(o, v.*(f.member));
              }(),
              ...);
        },
        fields);
    --o.depth;
    o.newline();
    o.s += '}';
  }
};

}  // namespace detail

// Reads a value (a record, a list of records, ...) from a parsed tree; a bad element fails it whole.
template <class T>
rt::Result<T> read(const Value& v) {
  T out{};
  if (auto st = detail::Codec<T>::read(v, out); !st) return std::move(st).error();
  return out;
}

template <class T>
rt::Result<T> parse_as(std::string_view text, ParseOptions options = {}) {
  auto tree = parse(text, options);
  if (!tree) return std::move(tree).error();
  return read<T>(*tree);
}

// Appends the value's JSON text.
template <class T>
void write_compact(std::string& out, const T& v) {
  detail::Out o{out, false};
  detail::Codec<T>::write(o, v);
}
template <class T>
void write_pretty(std::string& out, const T& v) {
  detail::Out o{out, true};
  detail::Codec<T>::write(o, v);
}

template <class T>
std::string to_compact(const T& v) {
  std::string s;
  s.reserve(128);
  write_compact(s, v);
  return s;
}
template <class T>
std::string to_pretty(const T& v) {
  std::string s;
  s.reserve(128);
  write_pretty(s, v);
  return s;
}

}  // namespace velmora_anime::json
