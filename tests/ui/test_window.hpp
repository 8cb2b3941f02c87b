#pragma once
// A plain ImGui window at the screen's origin for tests that draw one piece of the interface.

#include <imgui.h>

#include <utility>

namespace velmora_anime::ui {

// A frame body that opens a w x h window (ImGui units) and runs `body` inside it.
template <class F>
auto in_window(float w, float h, F&& body) {
  return [w, h, body = std::forward<F>(body)] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(w, h));
    ImGui::Begin("piece", nullptr, ImGuiWindowFlags_NoDecoration);
    body();
    ImGui::End();
  };
}

}  // namespace velmora_anime::ui
