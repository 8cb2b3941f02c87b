#pragma once
// Drawing a page in a headless frame: a window filling a screen of the given width, and clicks
// that keep the action the page returned in any of the frames the click takes.

#include "support/ui_harness.hpp"

#include <imgui.h>

#include <optional>
#include <string_view>

namespace velmora_anime::testing {

// Runs `page` inside a borderless window of w x h at the origin.
template <class F>
auto in_window(float w, float h, F&& page) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(w, h));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
  ImGui::PopStyleVar();
  auto result = page();
  ImGui::End();
  return result;
}

// Draws until the hero and other measured blocks settle, then clicks `label`; the last action
// any frame of the click returned. One more frame with the pointer away leaves the items of the
// changed state for `find`.
template <class A, class F>
std::optional<A> click_for(HeadlessUi& ui, std::string_view label, F&& draw) {
  std::optional<A> got;
  auto frame = [&] {
    if (auto a = draw()) got = std::move(a);
  };
  ui.frame(frame);
  ui.frame(frame);
  got.reset();
  ui.click(label, frame);
  ui.move_pointer_away();
  ui.frame(frame);
  return got;
}

// A right click on the item drawn last frame under `label`.
template <class F>
void right_click(HeadlessUi& ui, std::string_view label, F&& frame) {
  auto it = ui.find(label);
  ASSERT_TRUE(it.has_value()) << "no item labelled \"" << label << "\"";
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = it->center();
  ui.frame(frame);
  io.MouseDown[1] = true;
  ui.frame(frame);
  io.MouseDown[1] = false;
  ui.frame(frame);
}

}  // namespace velmora_anime::testing
