#pragma once
// Values a widget or page keeps from one frame to the next, and memoised results, kept per ImGui
// context under a hashed identifier and the value's type (the same identifier with another type
// is another entry). Never saved; they end with the context. GUI thread only; none of these
// calls another of them while it works on the store.

#include <imgui.h>

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <typeindex>
#include <utility>

namespace velmora_anime::ui {

// Identifiers: a text alone, a text with numbers, or a widget's identifier extended with a text.
ImGuiID memory_id(std::string_view text);
ImGuiID memory_id(std::string_view text, std::initializer_list<uint64_t> numbers);
ImGuiID memory_id(ImGuiID widget, std::string_view text);

namespace detail {
// The entry of (id, type), or null; `create` adds an empty one.
std::any* memory_slot(ImGuiID id, std::type_index type, bool create);
void memory_erase(ImGuiID id, std::type_index type);
}  // namespace detail

template <class T>
std::optional<T> memory_get(ImGuiID id) {
  std::any* a = detail::memory_slot(id, typeid(T), false);
  if (a == nullptr || !a->has_value()) return std::nullopt;
  return std::any_cast<T>(*a);
}

// The stored value itself, or null; valid until the entry is next written or removed.
template <class T>
const T* memory_find(ImGuiID id) {
  std::any* a = detail::memory_slot(id, typeid(T), false);
  return a == nullptr ? nullptr : std::any_cast<T>(a);
}

template <class T>
void memory_put(ImGuiID id, T value) {
  *detail::memory_slot(id, typeid(T), true) = std::move(value);
}

// Reads and removes in one access.
template <class T>
std::optional<T> memory_take(ImGuiID id) {
  std::optional<T> v = memory_get<T>(id);
  detail::memory_erase(id, typeid(T));
  return v;
}

template <class T>
void memory_remove(ImGuiID id) {
  detail::memory_erase(id, typeid(T));
}

// A value computed once per key: the stored (key, value) is returned while its key equals `key`;
// otherwise `compute(key)` runs and its result is stored with the key.
template <class K, class V, class F>
V memory_memo(ImGuiID id, const K& key, F&& compute) {
  using Entry = std::pair<K, V>;
  std::any* a = detail::memory_slot(id, typeid(Entry), true);
  if (a->has_value()) {
    auto& e = std::any_cast<Entry&>(*a);
    if (e.first == key) return e.second;
  }
  V v = compute(key);
  *a = Entry{key, v};
  return v;
}

// The hover animation of a widget: moves towards 1 while `on`, towards 0 otherwise, over
// `seconds`; kept under (widget id, "hv"). Asks for frames while it moves.
float animate_hover(ImGuiID widget, bool on, float seconds = 0.14f);
// The same for another animated state of the widget, kept under (widget id, `key`).
float animate_fraction(ImGuiID widget, std::string_view key, bool on, float seconds = 0.14f);

// Repaint requests made while drawing, taken once per frame by whoever drives the frames.
struct RepaintRequest {
  bool now = false;
  std::optional<double> after_seconds;  // the earliest timed request
};
void request_repaint();
void request_repaint_after(double seconds);
RepaintRequest take_repaint_request();

}  // namespace velmora_anime::ui
