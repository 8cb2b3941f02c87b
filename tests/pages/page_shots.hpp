#pragma once
// A page drawn for a few frames in a real GL window filling the screen, with the rectangles the
// item probe reported in the last frame, for checking key pixels.

#include "support/gl_window.hpp"
#include "ui/theme.hpp"
#include "ui/widget_kit.hpp"

#include <imgui.h>

#include <array>
#include <functional>
#include <map>
#include <string>

namespace velmora_anime::testing {

struct Shot {
  Pixels px;
  std::map<std::string, ImVec4> items;  // probe label -> rectangle of the last frame
  // The fill just inside the left edge of an item, half way down.
  std::array<int, 3> fill_of(const std::string& label) const {
    auto it = items.find(label);
    if (it == items.end()) return {-1, -1, -1};
    return px.at(static_cast<int>(it->second.x + 4), static_cast<int>((it->second.y + it->second.w) * 0.5f));
  }
};

inline Shot shoot(GlWindow& win, const std::function<void()>& page) {
  Shot s;
  ui::set_item_probe([&s](std::string_view label, ImVec2 a, ImVec2 b) {
    s.items.emplace(std::string(label), ImVec4(a.x, a.y, b.x, b.y));
  });
  s.px = win.draw([&] {
    s.items.clear();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    page();
    ImGui::End();
  });
  ui::set_item_probe(nullptr);
  return s;
}

constexpr std::array<int, 3> rgb(ui::Rgba c) { return {c.r, c.g, c.b}; }

}  // namespace velmora_anime::testing
