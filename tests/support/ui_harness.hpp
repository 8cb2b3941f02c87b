#pragma once
// A headless ImGui context for interface tests: frames without a window, the theme installed,
// and an item probe that finds the widgets of the last frame by label and clicks them with a
// synthetic pointer. Header-only so that only tests drawing the interface pull ImGui in.

#include "ui/theme.hpp"
#include "ui/widget_kit.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora_anime::testing {

class HeadlessUi {
 public:
  struct Item {
    std::string label;
    ImVec2 min, max;
    bool disabled = false;  // drawn inside a disabled scope
    ImVec2 center() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
  };

  // A screen of w x h logical pixels; fonts only from `fonts_folder` when given.
  HeadlessUi(float w, float h, const std::optional<std::filesystem::path>& fonts_folder = std::nullopt) {
    previous_ = ImGui::GetCurrentContext();
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(w, h);
    ui::apply_theme(fonts_folder);
    unsigned char* px = nullptr;
    int tw = 0;
    int th = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &tw, &th);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    ui::set_item_probe([this](std::string_view label, ImVec2 a, ImVec2 b) {
      const bool disabled = (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
      items_.push_back({std::string(label), a, b, disabled});
    });
  }
  ~HeadlessUi() {
    ui::set_item_probe(nullptr);
    ImGui::DestroyContext(ctx_);
    ImGui::SetCurrentContext(previous_);
  }
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // One frame `dt` seconds after the last; `draw` runs between NewFrame and Render.
  template <class F>
  void frame(F&& draw, float dt = 1.0f / 60.0f) {
    items_.clear();
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = dt;
    ImGui::NewFrame();
    ui::ui_zoom_for_screen();
    draw();
    ImGui::Render();
  }

  // The item of the last frame with this label.
  std::optional<Item> find(std::string_view label) const {
    for (const auto& it : items_) {
      if (it.label == label) return it;
    }
    return std::nullopt;
  }
  const std::vector<Item>& items() const { return items_; }

  // Moves the pointer onto the item drawn last frame and clicks it over three frames; fails the
  // test when no such item was drawn.
  template <class F>
  void click(std::string_view label, F&& draw) {
    auto it = find(label);
    ASSERT_TRUE(it.has_value()) << "no item labelled \"" << label << "\" in the last frame";
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = it->center();
    io.MouseDown[0] = false;
    frame(draw);
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
  }

  void move_pointer_away() { ImGui::GetIO().MousePos = ImVec2(-1000, -1000); }

  // The colours the last frame painted inside a rectangle: the vertex colours of every draw list.
  std::vector<ui::Rgba> colours_in(ImVec2 min, ImVec2 max) const {
    std::vector<ui::Rgba> out;
    const ImDrawData* d = ImGui::GetDrawData();
    for (int l = 0; l < d->CmdListsCount; ++l) {
      for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer) {
        if (v.pos.x < min.x || v.pos.x > max.x || v.pos.y < min.y || v.pos.y > max.y) continue;
        auto channel = [&](int shift) { return static_cast<uint8_t>(v.col >> shift); };
        out.push_back({channel(IM_COL32_R_SHIFT), channel(IM_COL32_G_SHIFT), channel(IM_COL32_B_SHIFT),
                       channel(IM_COL32_A_SHIFT)});
      }
    }
    return out;
  }

 private:
  ImGuiContext* ctx_ = nullptr;
  ImGuiContext* previous_ = nullptr;
  std::vector<Item> items_;
};

}  // namespace velmora_anime::testing
