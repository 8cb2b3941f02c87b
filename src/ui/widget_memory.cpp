/*
 * Keeps values per ImGui context: the header's templates reach an entry through memory_slot and
 * memory_erase, which work on the store of the current context. A store is made at its first use
 * and destroyed with its context, so a context must be current whenever the store is touched. The
 * same store holds the pending repaint request, which a moving animation raises and
 * take_repaint_request empties.
 */
#include "ui/widget_memory.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace velmora_anime::ui {
namespace {

// The identifier is already a hash; hashing the type would hash its name in every look-up.
struct KeyHash {
  // Entries that share an identifier but differ in type land in one bucket and are told apart by
  // the pair's equality.
  size_t operator()(const std::pair<ImGuiID, std::type_index>& k) const { return k.first; }
};

struct Store {
  std::unordered_map<std::pair<ImGuiID, std::type_index>, std::any, KeyHash> entries;
  RepaintRequest repaint;
};

// One store per context, dropped by the context's shutdown hook.
std::unordered_map<ImGuiContext*, std::unique_ptr<Store>>& stores() {
  static std::unordered_map<ImGuiContext*, std::unique_ptr<Store>> s;
  return s;
}

// The store of the context used last: pages read the zoom and the fonts many times a frame.
struct LastStore {
  ImGuiContext* ctx = nullptr;
  Store* store = nullptr;
};
LastStore& last_store() {
  static LastStore l;
  return l;
}

Store& store() {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  IM_ASSERT(ctx != nullptr && "widget memory needs a current ImGui context");
  LastStore& last = last_store();
  if (last.ctx == ctx) return *last.store;
  auto& all = stores();
  auto it = all.find(ctx);
  if (it == all.end()) {
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Callback = [](ImGuiContext* c, ImGuiContextHook*) {
      // The cached pair is cleared first: a later context allocated at the same address would
      // otherwise match it and be given the freed store.
      if (last_store().ctx == c) last_store() = {};
      stores().erase(c);
    };
    ImGui::AddContextHook(ctx, &hook);
    it = all.emplace(ctx, std::make_unique<Store>()).first;
  }
  last = {ctx, it->second.get()};
  return *it->second;
}

}  // namespace

ImGuiID memory_id(std::string_view text) { return ImHashData(text.data(), text.size(), 0); }

ImGuiID memory_id(std::string_view text, std::initializer_list<uint64_t> numbers) {
  ImGuiID id = memory_id(text);
  for (uint64_t n : numbers) id = ImHashData(&n, sizeof n, id);
  return id;
}

ImGuiID memory_id(ImGuiID widget, std::string_view text) {
  return ImHashData(text.data(), text.size(), widget);
}

namespace detail {

// The map's elements do not move when it grows, so a returned pointer outlives later insertions
// and ends only with its own entry or the store.
std::any* memory_slot(ImGuiID id, std::type_index type, bool create) {
  auto& e = store().entries;
  auto key = std::make_pair(id, type);
  auto it = e.find(key);
  if (it != e.end()) return &it->second;
  if (!create) return nullptr;
  return &e[key];
}

void memory_erase(ImGuiID id, std::type_index type) { store().entries.erase({id, type}); }

}  // namespace detail

float animate_hover(ImGuiID widget, bool on, float seconds) { return animate_fraction(widget, "hv", on, seconds); }

float animate_fraction(ImGuiID widget, std::string_view key, bool on, float seconds) {
  struct Anim {
    float t = 0;
    int frame = -1;
  };
  ImGuiID id = memory_id(widget, key);
  Anim a = memory_get<Anim>(id).value_or(Anim{});
  int frame = ImGui::GetFrameCount();
  // One step per frame, however often the state is asked for within it. With a DeltaTime of 0.016
  // and 0.14 seconds a step is about 0.114, so the ninth frame reaches 1; a duration of zero or
  // less jumps there at once.
  if (a.frame != frame) {
    float step = seconds > 0 ? ImGui::GetIO().DeltaTime / seconds : 1.0f;
    a.t = on ? std::min(1.0f, a.t + step) : std::max(0.0f, a.t - step);
    a.frame = frame;
    memory_put(id, a);
  }
  if (a.t > 0.0f && a.t < 1.0f) request_repaint();
  return a.t;
}

void request_repaint() { store().repaint.now = true; }

void request_repaint_after(double seconds) {
  auto& r = store().repaint;
  // The earliest wish wins: 2.0 followed by 0.5 leaves 0.5.
  r.after_seconds = r.after_seconds ? std::min(*r.after_seconds, seconds) : seconds;
}

RepaintRequest take_repaint_request() { return std::exchange(store().repaint, RepaintRequest{}); }

}  // namespace velmora_anime::ui
