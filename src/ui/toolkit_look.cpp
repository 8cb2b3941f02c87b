#include "ui/toolkit_look.hpp"

#include "ui/widget_memory.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora_anime::ui {
namespace {

ImVec4 v4(Rgba c) { return ImGui::ColorConvertU32ToFloat4(c.u32()); }

ImGuiID open_id(ImGuiID widget) { return memory_id(widget, "open"); }

struct FloatingMarks {
  int frame = -1;
  std::vector<ImGuiID> windows;
};

ImGuiID marks_id() {
  static const ImGuiID id = memory_id("velmora_floating_windows");
  return id;
}

bool shown(const ImGuiWindow* w) { return w->Active && !w->Hidden && w->WriteAccessed; }

// The draw list ImGui renders last in a window's tree: its last shown child's, recursively.
ImDrawList* last_list_of(ImGuiWindow* w) {
  for (;;) {
    ImGuiWindow* next = nullptr;
    for (int i = w->DC.ChildWindows.Size - 1; i >= 0 && next == nullptr; --i) {
      if (shown(w->DC.ChildWindows[i])) next = w->DC.ChildWindows[i];
    }
    if (next == nullptr) return w->DrawList;
    w = next;
  }
}

bool tooltip(const ImGuiWindow* w) { return (w->Flags & ImGuiWindowFlags_Tooltip) != 0; }

// The draw list ImGui renders just before the root window at `index` of the display order, so
// that a shadow painted into it lies over everything behind that window and under the window.
ImDrawList* list_beneath(ImGuiContext& g, int index) {
  ImGuiWindow* w = g.Windows[index];
  for (int i = index - 1; i >= 0; --i) {
    ImGuiWindow* below = g.Windows[i];
    if (!shown(below) || (below->Flags & ImGuiWindowFlags_ChildWindow) != 0) continue;
    if (tooltip(below) && !tooltip(w)) continue;
    return last_list_of(below);
  }
  // Tooltips are drawn after every other window: under one, the frontmost other window.
  if (tooltip(w)) {
    for (int i = g.Windows.Size - 1; i > index; --i) {
      ImGuiWindow* other = g.Windows[i];
      if (shown(other) && (other->Flags & ImGuiWindowFlags_ChildWindow) == 0 && !tooltip(other)) return last_list_of(other);
    }
  }
  return ImGui::GetBackgroundDrawList();
}

void end_of_frame(ImGuiContext* ctx, ImGuiContextHook*) {
  ImGuiContext& g = *ctx;
  const FloatingMarks* marks = memory_find<FloatingMarks>(marks_id());
  auto marked = [&](ImGuiID id) {
    return marks != nullptr && marks->frame == g.FrameCount &&
           std::find(marks->windows.begin(), marks->windows.end(), id) != marks->windows.end();
  };
  for (int i = 0; i < g.Windows.Size; ++i) {
    ImGuiWindow* w = g.Windows[i];
    if (!shown(w)) continue;
    const bool popup = (w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) != 0;
    if (!popup && ((w->Flags & ImGuiWindowFlags_ChildWindow) != 0 || !marked(w->ID))) continue;
    paint_shadow(list_beneath(g, i), w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y), w->WindowRounding,
                 popup ? kPopupShadow : kWindowShadow);
  }
  // Every clickable item shows the pointing hand, unless it chose a cursor of its own.
  if (g.HoveredId != 0 && g.MouseCursor == ImGuiMouseCursor_Arrow) g.MouseCursor = ImGuiMouseCursor_Hand;
}

}  // namespace

WidgetLook widget_look(WidgetState state, bool field) {
  if (field) {
    switch (state) {
      case WidgetState::Focused: return {BG_INPUT, SELECTION_STROKE, TEXT};
      case WidgetState::Hovered: return {BG_INPUT, HAIRLINE_STRONG, TEXT};
      case WidgetState::Active: return {BG_INPUT, ACCENT, TEXT};
      default: return {BG_INPUT, HAIRLINE, TEXT};
    }
  }
  switch (state) {
    case WidgetState::Hovered: return {BG_HOVER, HAIRLINE_STRONG, WHITE};
    case WidgetState::Active: return {BG_PRESSED, ACCENT, WHITE};
    case WidgetState::Open: return {BG_HOVER, ACCENT_DEEP, TEXT};
    default: return {BG_RAISED, HAIRLINE, TEXT};
  }
}

ToolkitLook::ToolkitLook(std::string_view label, ToolkitKind kind) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  id_ = ImGui::GetCurrentWindow()->GetID(label.data(), label.data() + label.size());
  const bool field = kind == ToolkitKind::Field;
  const bool* was_open = memory_find<bool>(open_id(id_));
  if (field && g.ActiveId == id_) {
    state_ = WidgetState::Focused;
  } else if (was_open != nullptr && *was_open) {
    state_ = WidgetState::Open;
  } else if (g.ActiveId == id_) {
    state_ = WidgetState::Active;
  } else if (g.HoveredIdPreviousFrame == id_) {
    state_ = WidgetState::Hovered;
  } else {
    state_ = WidgetState::Inactive;
  }
  const WidgetLook look = widget_look(state_, field);
  for (ImGuiCol c : {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_Button,
                     ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive}) {
    ImGui::PushStyleColor(c, v4(look.fill));
  }
  ImGui::PushStyleColor(ImGuiCol_Text, v4(look.text));
  ImGui::PushStyleColor(ImGuiCol_CheckMark, v4(look.text));
  colours_ = 8;
  // A combo box's list opens inside BeginCombo and paints its outline with the colour pushed then.
  if (kind == ToolkitKind::Combo) {
    outline_list_ = ImGui::GetWindowDrawList();
    outline_ = look.outline;
  } else {
    ImGui::PushStyleColor(ImGuiCol_Border, v4(look.outline));
    ++colours_;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, outline_list_ != nullptr ? 0.0f : pt(1));
  vars_ = 1;
  if (!field) {
    const float pad_y = std::max(g.Style.FramePadding.y, (pt(22) - g.FontSize) * 0.5f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(g.Style.FramePadding.x, pad_y));
    ++vars_;
    if (ImGui::CalcItemWidth() < pt(40)) ImGui::SetNextItemWidth(pt(40));
  }
}

void ToolkitLook::done(bool open) {
  if (done_) return;
  done_ = true;
  ImGui::PopStyleVar(vars_);
  ImGui::PopStyleColor(colours_);
  ImGuiContext& g = *ImGui::GetCurrentContext();
  if (outline_list_ != nullptr) {
    // Once open, the current window is the list's and the box is the item its window was begun after.
    const ImRect& box = open ? g.CurrentWindowStack.back().ParentLastItemDataBackup.Rect : g.LastItemData.Rect;
    outline_list_->AddRect(box.Min, box.Max, outline_.u32(), g.Style.FrameRounding, 0, pt(1));
  }
  if (g.HoveredId == id_ || g.ActiveId == id_) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const bool* was_open = memory_find<bool>(open_id(id_));
  if (open || (was_open != nullptr && *was_open)) memory_put(open_id(id_), open);
}

ToolkitLook::~ToolkitLook() { done(); }

bool toolkit_combo(const char* label, const char* preview, ImGuiComboFlags flags) {
  ToolkitLook look(label, ToolkitKind::Combo);
  const bool open = ImGui::BeginCombo(label, preview, flags);
  look.done(open);
  return open;
}

bool toolkit_field(const char* label, const char* hint, std::string& text, ImGuiInputTextFlags flags) {
  ToolkitLook look(label, ToolkitKind::Field);
  return ImGui::InputTextWithHint(label, hint, &text, flags);
}

bool toolkit_checkbox(const char* label, bool& value) {
  ToolkitLook look(label, ToolkitKind::Control);
  return ImGui::Checkbox(label, &value);
}

bool toolkit_small_button(const char* label) {
  ToolkitLook look(label, ToolkitKind::Control);
  return ImGui::SmallButton(label);
}

bool toolkit_slider(const char* label, double& value, double lo, double hi, const char* format) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ToolkitLook look(label, ToolkitKind::Control);
  const Rgba fill = widget_look(look.state(), false).fill;
  // ImGui paints no fill up to the handle: its frame is left clear and painted underneath.
  ImDrawListSplitter layers;
  layers.Split(dl, 2);
  layers.SetCurrentChannel(dl, 1);
  for (ImGuiCol c : {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive}) {
    ImGui::PushStyleColor(c, v4(TRANSPARENT));
  }
  const bool changed =
      ImGui::SliderScalar(label, ImGuiDataType_Double, &value, &lo, &hi, format, ImGuiSliderFlags_AlwaysClamp);
  ImGui::PopStyleColor(3);
  const ImVec2 a = ImGui::GetItemRectMin();
  const ImVec2 b = ImGui::GetItemRectMax();
  const ImGuiStyle& style = ImGui::GetStyle();
  // Where ImGui centres the handle: 2 pixels in from each end, the handle GrabMinSize wide.
  const float pad = 2.0f;
  const float grab = std::min(style.GrabMinSize, b.x - a.x - 2 * pad);
  const float t = hi > lo ? static_cast<float>(std::clamp((value - lo) / (hi - lo), 0.0, 1.0)) : 0.0f;
  const float cx = a.x + pad + grab * 0.5f + t * (b.x - a.x - 2 * pad - grab);
  layers.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(a, b, fill.u32(), style.FrameRounding);
  dl->AddRectFilled(a, ImVec2(cx, b.y), SELECTION_FILL.u32(), style.FrameRounding, ImDrawFlags_RoundCornersLeft);
  layers.Merge(dl);
  look.done();
  return changed;
}

void mark_floating_window() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  FloatingMarks marks = memory_get<FloatingMarks>(marks_id()).value_or(FloatingMarks{});
  if (marks.frame != ImGui::GetFrameCount()) marks = {ImGui::GetFrameCount(), {}};
  marks.windows.push_back(w->ID);
  memory_put(marks_id(), std::move(marks));
}

void paint_shadow(ImDrawList* dl, ImVec2 min, ImVec2 max, float rounding, const Shadow& s) {
  // Eight rounded rectangles from half the blur inside to half the blur outside the offset
  // rectangle, each a little dark: where all overlap the shadow has its full alpha, and it fades
  // out over the blur's width.
  constexpr int kLayers = 8;
  const float blur = pt(s.blur);
  const ImVec2 o = pt(s.dx, s.dy);
  const double full = s.alpha / 255.0;
  const auto layer_alpha = static_cast<uint8_t>(std::lround(255.0 * (1.0 - std::pow(1.0 - full, 1.0 / kLayers))));
  dl->PushClipRectFullScreen();
  for (int i = 0; i < kLayers; ++i) {
    const float e = blur * (static_cast<float>(kLayers - i) - 0.5f) / kLayers - blur * 0.5f;
    dl->AddRectFilled(ImVec2(min.x + o.x - e, min.y + o.y - e), ImVec2(max.x + o.x + e, max.y + o.y + e),
                      IM_COL32(0, 0, 0, layer_alpha), std::max(rounding + e, 0.0f));
  }
  dl->PopClipRect();
}

void install_toolkit_look_hook() {
  static const ImGuiID installed = memory_id("velmora_toolkit_look_hook");
  if (memory_find<bool>(installed) != nullptr) return;
  ImGuiContextHook hook;
  hook.Type = ImGuiContextHookType_EndFramePre;
  hook.Callback = end_of_frame;
  ImGui::AddContextHook(ImGui::GetCurrentContext(), &hook);
  memory_put(installed, true);
}

}  // namespace velmora_anime::ui
