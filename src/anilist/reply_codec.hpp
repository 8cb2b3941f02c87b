#pragma once
// Strict reading of outside service replies (AniList, Jikan, the source providers): the rules of
// the application's own files, except that a record is read only from a JSON object (never from
// the array form those files allow). Members are read in the object's order: keys match byte for
// byte, a known key twice fails ("duplicate field `x`"), unknown keys are skipped however often
// they repeat; once the object is read, the first missing required key in field order fails
// ("missing field `x`"). Integers must be integral and in range. Nothing here writes.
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

  static rt::Status read(const Value& v, T& out) {
    if (v.kind != Value::Kind::object) return invalid_type(v, "an object");
    return read_members(fields, v, out);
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
