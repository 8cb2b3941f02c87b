#pragma once
// The theme's look for ImGui's own widgets (sliders, combo boxes, text fields, check boxes), which
// ImGui styles with one outline and one text colour for every state, and the shadows under the
// floating windows and popups. GUI thread only.

#include "ui/theme.hpp"

#include <imgui.h>

#include <string>
#include <string_view>

namespace velmora_anime::ui {

// The five states of an interactive widget.
enum class WidgetState : uint8_t { Inactive, Hovered, Active, Open, Focused };

struct WidgetLook {
  Rgba fill, outline, text;
};

// What a widget in `state` is painted with. A text field keeps its sunken fill in every state and
// shows the selection outline while it has keyboard focus.
WidgetLook widget_look(WidgetState state, bool field);

// A combo box is a Control whose outline `done` paints, so that its list keeps the popups' own.
enum class ToolkitKind : uint8_t { Control, Combo, Field };

// Pushed before one ImGui widget whose identifier is `label` (as given to ImGui), popped by
// `done`, or on destruction: the widget's fill, outline and text colours for the state it was in
// on the previous frame, a height and width of at least 22 x 40 points (not a Field), and the
// pointing hand while the widget is hovered. A combo box passes what BeginCombo returned to
// `done` before drawing its list, so that the list keeps the popup's own colours and the box
// shows as open on the next frame.
class ToolkitLook {
 public:
  ToolkitLook(std::string_view label, ToolkitKind kind);
  ~ToolkitLook();
  ToolkitLook(const ToolkitLook&) = delete;
  ToolkitLook& operator=(const ToolkitLook&) = delete;
  void done(bool open = false);
  WidgetState state() const { return state_; }

 private:
  ImGuiID id_;
  WidgetState state_;
  ImDrawList* outline_list_ = nullptr;  // a combo box's window
  Rgba outline_{};
  int colours_ = 0;
  int vars_ = 0;
  bool done_ = false;
};

// ImGui's combo box, text field, check box and small button, each in the look above. A combo box
// returns what BeginCombo returned: when true the caller draws the entries and calls EndCombo.
bool toolkit_combo(const char* label, const char* preview, ImGuiComboFlags flags = 0);
bool toolkit_field(const char* label, const char* hint, std::string& text, ImGuiInputTextFlags flags = 0);
bool toolkit_checkbox(const char* label, bool& value);
bool toolkit_small_button(const char* label);

// A slider over a double with the theme's fill between its start and its handle.
bool toolkit_slider(const char* label, double& value, double lo, double hi, const char* format);

// The window shadow is painted under a window that called this after its Begin in this frame;
// popups, menus and tooltips get the popup shadow by themselves.
void mark_floating_window();

struct Shadow {
  float dx, dy;  // offset
  float blur;
  uint8_t alpha;
};
inline constexpr Shadow kWindowShadow{0, 14, 36, 190};
inline constexpr Shadow kPopupShadow{0, 8, 22, 170};
// Paints a shadow of the rectangle (ImGui units; the offset and blur in points) into `dl`.
void paint_shadow(ImDrawList* dl, ImVec2 min, ImVec2 max, float rounding, const Shadow& s);

// Installed once per context by the theme: at the end of each frame paints the shadows under the
// floating windows and popups, and gives every hovered interactive item without a cursor of its
// own the pointing hand.
void install_toolkit_look_hook();

}  // namespace velmora_anime::ui
