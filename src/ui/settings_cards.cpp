/*
 * Draws six framed cards down the page, calling the page's function for the inside of each. A
 * card's height is unknown until its content has been laid out, so content goes to the upper draw
 * channel and the frame is added to the lower one afterwards. The content is narrowed by changing
 * the current window's limits, which are put back before the next card.
 */
#include "ui/settings_cards.hpp"

#include "ui/theme.hpp"
#include "ui/widget_kit.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace velmora_anime::ui {

float settings_card_margin(float page_width) { return page_width < 640.0f ? 12.0f : 18.0f; }

const std::array<std::string_view, 6>& settings_card_ids() {
  static const std::array<std::string_view, 6> ids = {"language_grid", "settings_grid", "debrid_grid",
                                                      "integrations_grid", "keyboard_shortcuts",
                                                      "settings_debug_logs_open"};
  return ids;
}

void settings_section_cards(float page_width, const SettingsSections& sections) {
  const float m = settings_card_margin(page_width);
  // Has to stay in the order of settings_card_ids, since one index picks both the body and its
  // identifier.
  const std::function<void()>* bodies[] = {&sections.language, &sections.playback, &sections.debrid,
                                           &sections.integrations, &sections.shortcuts, &sections.debug_logs};
  for (size_t i = 0; i < 6; ++i) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The card is drawn behind its content once the content's height is known.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImVec2 top = ImGui::GetCursorScreenPos();
    float width = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(top.x + pt(m), top.y + pt(m)));
    // The content's region ends at the right margin, so that what fills or wraps at the width it is
    // given keeps the margin there as on the left.
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    // Both limits are saved because the next card measures its width from them; left narrowed,
    // each card would be smaller than the one before.
    const float work_right = w->WorkRect.Max.x, content_right = w->ContentRegionRect.Max.x;
    w->WorkRect.Max.x = w->ContentRegionRect.Max.x = top.x + width - pt(m);
    ImGui::BeginGroup();
    ImGui::PushID(settings_card_ids()[i].data());
    ImGui::PushItemWidth(width - 2 * pt(m));
    if (*bodies[i]) (*bodies[i])();
    ImGui::PopItemWidth();
    ImGui::PopID();
    ImGui::EndGroup();
    w->WorkRect.Max.x = work_right;
    w->ContentRegionRect.Max.x = content_right;
    // After EndGroup the last item is the whole group, so its rectangle gives the content's
    // bottom.
    float bottom = ImGui::GetItemRectMax().y + pt(m);
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(top, ImVec2(top.x + width, bottom), BG_SURFACE.u32(), pt(12));
    dl->AddRect(top, ImVec2(top.x + width, bottom), HAIRLINE.u32(), pt(12), 0, pt(1));
    dl->ChannelsMerge();
    probe_item(settings_card_ids()[i], top, ImVec2(top.x + width, bottom));
    ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
    ImGui::Dummy(ImVec2(width, pt(i < 5 ? 14 : 16)));
  }
}

}  // namespace velmora_anime::ui
