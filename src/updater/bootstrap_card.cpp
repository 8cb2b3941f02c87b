/*
 * Turns a bootstrap status into a full-window panel with a centred card, drawn anew each frame.
 * `draw_bootstrap_card` takes its text from `bootstrap_status_line` and its bar from
 * `bootstrap_bar_fraction`, or from `checking_segment` when there is no fraction to show. After a
 * failure it draws wrapped text and two buttons instead, whose callbacks come from
 * `bootstrap_actions` and write back to the shared status. The drawing code keeps no state between
 * frames; the sweep's position follows from ImGui's clock.
 */
#include "updater/bootstrap_card.hpp"

#include "records/version.hpp"
#include "ui/theme.hpp"
#include "ui/widget_kit.hpp"
#include "ui/widget_memory.hpp"
#include "updater/release_manifest.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

namespace velmora_anime {

namespace bs = bootstrap_status;
using ui::Family;
using ui::pt;
using ui::Rgba;

namespace {

constexpr Rgba kCardFill{13, 13, 17};
constexpr Rgba kCardLine{255, 255, 255, 15};
constexpr Rgba kTrack{20, 20, 26};
constexpr Rgba kStatusText{170, 172, 184};
constexpr Rgba kVersionText{108, 110, 124};

// Divides by 1024 * 1024, so 1572864 bytes read as 1.5.
double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// A zero total is treated as 1, and a count beyond the total is held at 1, so the bar can't run
// past its track.
float fraction(uint64_t done, uint64_t total) {
  return std::min(1.0f, static_cast<float>(static_cast<double>(done) / static_cast<double>(total == 0 ? 1 : total)));
}

// One line centred on `cx`, its top at `y`; returns its height.
float centred_line(ImDrawList* dl, float cx, float y, Family f, float size, Rgba col, std::string_view text) {
  const ImVec2 ext = ui::text_size(f, size, text);
  ui::draw_text(dl, f, size, ImVec2(cx - ext.x * 0.5f, y), col, text);
  return ext.y;
}

// `text` broken between words into lines no wider than `width` (ImGui units); a word wider than
// a line gets a line of its own and is broken inside.
std::vector<std::string_view> wrapped_lines(std::string_view text, Family f, float size, float width) {
  // The wrap function takes a scale relative to the size the font was loaded at, hence the
  // division by `FontSize`. The returned views point into `text`, which must outlive them.
  ImFont* font = ui::family_font(f, size);
  const float scale = pt(size) / font->FontSize;
  std::vector<std::string_view> lines;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* cut = font->CalcWordWrapPositionA(scale, p, end, width);
    // Nothing fitted, so `cut` has not moved. Without a forced step the loop would never end.
    if (cut == p) {
      // One character at least: its first byte and its continuation bytes.
      do ++cut;
      while (cut < end && (static_cast<unsigned char>(*cut) & 0xC0) == 0x80);
    }
    std::string_view line(p, static_cast<size_t>(cut - p));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.remove_suffix(1);
    lines.push_back(line);
    p = cut;
    while (p < end && (*p == ' ' || *p == '\n')) ++p;
  }
  return lines;
}

}  // namespace

BootstrapActions bootstrap_actions(std::shared_ptr<SharedBootstrap> shared, Repaint repaint) {
  BootstrapActions a;
  a.retry = [shared, repaint] {
    // Must come before the spawn. If the thread can't be started, the spawn itself sets Failed,
    // and a later Checking would hide that and leave the card waiting for good. The empty repaint
    // means only the status changes.
    set_bootstrap_status(*shared, {}, bs::Checking{});
    spawn_bootstrap_worker(shared, repaint);
  };
  // Starts no worker. The card offers this only in the Failed state, after which the flow sets no
  // further status.
  a.continue_anyway = [shared] { set_bootstrap_status(*shared, {}, bs::Launching{}); };
  return a;
}

std::string bootstrap_status_line(const BootstrapStatus& status) {
  // Each alternative needs its own branch: a type added to the variant without one would run off
  // the end of the lambda with no value.
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, bs::Checking>) return "Checking for updates & runtime…";
        if constexpr (std::is_same_v<T, bs::Updating>)
          return fmt::format("Updating to v{}… {:.1f} / {:.1f} MB", s.version, mb(s.done), mb(s.total));
        if constexpr (std::is_same_v<T, bs::FirstRunSetup>)
          return fmt::format("First-time setup: video engine & shaders… {:.1f} / {:.1f} MB", mb(s.done), mb(s.total));
        if constexpr (std::is_same_v<T, bs::Extracting>) return "Extracting video engine & shaders…";
        if constexpr (std::is_same_v<T, bs::Applying>) return "Applying update & restarting…";
        if constexpr (std::is_same_v<T, bs::Launching>) return "Launching…";
        if constexpr (std::is_same_v<T, bs::Failed>) return s.message;
      },
      status);
}

std::optional<float> bootstrap_bar_fraction(const BootstrapStatus& status) {
  if (const auto* u = std::get_if<bs::Updating>(&status)) return fraction(u->done, u->total);
  if (const auto* f = std::get_if<bs::FirstRunSetup>(&status)) return fraction(f->done, f->total);
  if (std::holds_alternative<bs::Checking>(status) || std::holds_alternative<bs::Failed>(status)) return std::nullopt;
  // Extracting, Applying and Launching have no byte counts and show a full bar.
  return 1.0f;
}

std::pair<float, float> checking_segment(float left, float width, double t) {
  double whole = 0;
  // The fractional part of `t * 0.85` goes from 0 to 1 in about 1.18 seconds, then starts over.
  const auto phase = static_cast<float>(std::modf(t * 0.85, &whole));
  const float segment = 0.3f * width;
  // The segment travels its own length further than the bar, so it slides in and out instead of
  // jumping. With left 0 and width 100 it is 30 long: phase 0 puts it at -30 to 0, clamped to
  // nothing, and phase 0.5 at 35 to 65.
  const float start = left + phase * (width + segment) - segment;
  return {std::max(start, left), std::min(start + segment, left + width)};
}

void draw_bootstrap_card(const BootstrapStatus& status, const BootstrapActions& actions) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::PANEL_DARK.u32());
  ImGui::Begin("bootstrap", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f);
  // The card is 440 wide with 28 of padding on either side, leaving 384 for text and bar.
  const float width = pt(440 - 56);
  const bool failed = std::holds_alternative<bs::Failed>(status);
  const std::string line = bootstrap_status_line(status);
  // A failure is read whole, so its message wraps; the card keeps its size while the lines fit
  // below the name and above the buttons, and grows only by what does not. The progress lines
  // are short and stay on one line, cut to the card's width.
  std::vector<std::string_view> lines;
  if (failed) lines = wrapped_lines(line, Family::Proportional, 13.5f, width);
  const float line_height = ui::text_size(Family::Proportional, 13.5f, "Ag").y;
  const std::string version = fmt::format("v{}", kProgramVersion);
  // The height of everything but the message: name, version, the gaps between, and the 34-high
  // buttons. It must match the steps `y` takes below, or the card grows too early or too late.
  const float around = ui::text_size(Family::Bold, 24, kProductName).y + pt(4) +
                       ui::text_size(Family::Proportional, 12, version).y + pt(26) + pt(16) + pt(6) + pt(34);
  const float room = pt(230 - 56) - around;
  // If the room is 60 and four lines of 18 need 72, the card grows by 12, six above and six below,
  // and so stays centred. Without a failure `lines` is empty and this is 0.
  const float extra = std::max(0.0f, static_cast<float>(lines.size()) * line_height - room);
  const ImVec2 card_min(c.x - pt(220), c.y - pt(115) - extra * 0.5f);
  const ImVec2 card_max(c.x + pt(220), c.y + pt(115) + extra * 0.5f);
  dl->AddRectFilled(card_min, card_max, kCardFill.u32(), pt(18));
  dl->AddRect(card_min, card_max, kCardLine.u32(), pt(18), 0, pt(1));

  const float left = card_min.x + pt(28);
  float y = card_min.y + pt(28);
  y += centred_line(dl, c.x, y, Family::Bold, 24, ui::TEXT, kProductName) + pt(4);
  y += centred_line(dl, c.x, y, Family::Proportional, 12, kVersionText, version) + pt(26);
  if (failed) {
    for (std::string_view l : lines) y += centred_line(dl, c.x, y, Family::Proportional, 13.5f, ui::ERROR, l);
  } else {
    const ui::LaidText laid = ui::layout_single_line(line, Family::Proportional, 13.5f, width / ui::current_zoom());
    ui::paint_laid(dl, laid, ImVec2(c.x - laid.extent.x * 0.5f, y), kStatusText);
    y += laid.extent.y;
  }
  y += pt(16);

  if (failed) {
    y += pt(6);
    // Half of the row's width: 110 + 8 + 140 = 258, so starting 129 left of the centre centres
    // both buttons.
    ImGui::SetCursorScreenPos(ImVec2(c.x - pt(129), y));
    // The button is drawn before the callback is tested, so an empty callback still shows a
    // button, which then does nothing.
    if (ui::styled_button("Retry", 110, 34, ui::ButtonKind::Primary).clicked && actions.retry) actions.retry();
    ImGui::SameLine(0, pt(8));
    if (ui::styled_button("Continue Anyway", 140, 34, ui::ButtonKind::Secondary).clicked && actions.continue_anyway)
      actions.continue_anyway();
  } else {
    const ImVec2 bar_min(left, y);
    const ImVec2 bar_max(left + width, y + pt(8));
    dl->AddRectFilled(bar_min, bar_max, kTrack.u32(), pt(4));
    if (auto f = bootstrap_bar_fraction(status)) {
      if (*f > 0) dl->AddRectFilled(bar_min, ImVec2(left + *f * width, bar_max.y), ui::ACCENT.u32(), pt(4));
    } else {
      auto [s, e] = checking_segment(left, width, ImGui::GetTime());
      // At either end of its sweep the segment shrinks to nothing; slivers of one unit or less are
      // not drawn.
      if (e - s > 1) dl->AddRectFilled(ImVec2(s, bar_min.y), ImVec2(e, bar_max.y), ui::ACCENT.u32(), pt(4));
    }
    // Progress comes from another thread and the sweep from the clock, so frames must follow
    // without user input. A failed card stands still and needs none.
    ui::request_repaint_after(0.033);
  }

  const std::string footer = fmt::format("{}/velmoraanime", kReleaseHost);
  const ImVec2 ext = ui::text_size(Family::Proportional, 11.5f, footer);
  ui::draw_text(dl, Family::Proportional, 11.5f, ImVec2(c.x - ext.x * 0.5f, card_max.y + pt(22) - ext.y * 0.5f),
                Rgba{255, 255, 255, 80}, footer);
  ImGui::End();
  ImGui::PopStyleColor();
  // Undoes exactly the two style variables and one colour pushed before `Begin`; the counts must
  // stay equal.
  ImGui::PopStyleVar(2);
}

}  // namespace velmora_anime
