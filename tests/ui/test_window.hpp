#pragma once
// A plain ImGui window at the screen's origin for tests that draw one piece of the interface.

#include "ui/theme.hpp"

#include <imgui.h>

#include <utility>

namespace velmora_anime::ui {

// A frame body that opens a w x h window (ImGui units) with the windows' 16-point margin and runs
// `body` inside it.
template <class F>
auto in_window(float w, float h, F&& body, ImGuiWindowFlags flags = 0) {
  return [w, h, flags, body = std::forward<F>(body)] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(w, h));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pt(16, 16));
    ImGui::Begin("piece", nullptr, ImGuiWindowFlags_NoDecoration | flags);
    ImGui::PopStyleVar();
    body();
    ImGui::End();
  };
}

}  // namespace velmora_anime::ui
