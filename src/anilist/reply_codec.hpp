#pragma once
// Strict reading of outside service replies (AniList, Jikan): the rules of the application's own
// files, except that a record is read only from a JSON object (never from the array form those
// files allow). Members are read in the object's order: keys match byte for byte, a known key twice
// fails ("duplicate field `x`"), unknown keys are skipped however often they repeat; once the object
// is read, the first missing required key in field order fails ("missing field `x`"). Integers must
// be integral and in range. Nothing here writes.
//
// A reply record declares its fields, in order, next to it:
//   constexpr auto reply_fields(json::Tag<Dto>) { return std::tuple{json::Field{"id", &Dto::id}}; }

#include <array>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "records/json_strict.hpp"

namespace velmora_anime::anilist {

template <class T>
concept ReplyRecord = requires { reply_fields(json::Tag<T>{}); };

// An owning pointer for a recursive member (a relation's node is a whole media record). Empty
// means absent; null reads as empty.
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}

  explicit operator bool() const noexcept { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const noexcept { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// Any JSON value, looked at by nobody.
struct AnyJson {};

}  // namespace velmora_anime::anilist

namespace velmora_anime::json::detail {

template <anilist::ReplyRecord T>
struct Codec<T> {
  static constexpr auto fields = reply_fields(Tag<T>{});
  static constexpr size_t count = std::tuple_size_v<decltype(fields)>;

  // The object's members in their order, as a streaming reader meets them: a known key read twice
  // or a value of the wrong kind fails where it stands; absence is judged once the object closes.
  static rt::Status read(const Value& v, T& out) {
    if (v.kind != Value::Kind::object) return invalid_type(v, "an object");
    std::array<bool, count> seen{};
    for (const auto& [key, value] : v.object) {
      if (auto st = read_known(key, value, out, seen, std::make_index_sequence<count>{}); !st) return st;
    }
    return missing(seen, std::make_index_sequence<count>{});
  }

 private:
  template <size_t... I>
  static rt::Status read_known(const std::string& key, const Value& value, T& out, std::array<bool, count>& seen,
                               std::index_sequence<I...>) {
    rt::Status st;
    ((key == std::get<I>(fields).key ? (st = read_field<I>(value, out, seen), true) : false) || ...);
    return st;
  }

  template <size_t I>
  static rt::Status read_field(const Value& value, T& out, std::array<bool, count>& seen) {
    const auto& f = std::get<I>(fields);
    if (seen[I]) return rt::Error("duplicate field `" + std::string(f.key) + "`");
    seen[I] = true;
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    if (auto st = Codec<M>::read(value, out.*(f.member)); !st) return in_field(f.key, std::move(st).error());
    return {};
  }

  template <size_t... I>
  static rt::Status missing(const std::array<bool, count>& seen, std::index_sequence<I...>) {
    rt::Status st;
    ((!seen[I] && std::get<I>(fields).missing == Missing::reject
          ? (st = rt::Error("missing field `" + std::string(std::get<I>(fields).key) + "`"), true)
          : false) ||
     ...);
    return st;
  }
};

template <class T>
struct Codec<anilist::Box<T>> {
  static rt::Status read(const Value& v, anilist::Box<T>& out) {
    if (v.kind == Value::Kind::null) {
      out = anilist::Box<T>();
      return {};
    }
    T value{};
    if (auto st = Codec<T>::read(v, value); !st) return st;
    out = anilist::Box<T>(std::move(value));
    return {};
  }
};

template <>
struct Codec<anilist::AnyJson> {
  static rt::Status read(const Value&, anilist::AnyJson&) { return {}; }
};

}  // namespace velmora_anime::json::detail
