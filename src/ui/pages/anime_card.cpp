/*
 * Paints a show's poster card through ImGui's draw list and reports how the pointer met it.
 * anime_card first claims the whole rectangle as one click area, then paints in layers, later ones
 * covering earlier: background, poster, shade, corner badges, play icon, and the text below. Card
 * sizes are kept unscaled and go through pt() before being added to screen coordinates.
 * watch_order_entry_card puts a label above the same card and reduces its response to whether the
 * entry was chosen.
 */
#include "ui/pages/anime_card.hpp"

#include "text/display_text.hpp"
#include "ui/pages/browse_labels.hpp"
#include "ui/widget_memory.hpp"

#include <rt/text.hpp>

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace velmora_anime::ui {
namespace {

// Rounds the start to whole pixels so the glyphs stay sharp. Text wider than the box overhangs
// both sides equally: a box from 10 to 50 with text 50 wide starts at 5.
void centred_text(ImDrawList* dl, ImVec2 min, ImVec2 max, std::string_view text, Family f, float size, Rgba col) {
  ImVec2 e = text_size(f, size, text);
  draw_text(dl, f, size, ImVec2(std::round((min.x + max.x - e.x) * 0.5f), std::round((min.y + max.y - e.y) * 0.5f)),
            col, text);
}

}  // namespace

Response anime_card(const Anime& anime, const CardOptions& o, const CoverLookup& covers,
                    std::string_view title_language, int64_t now) {
  const float W = card_width();
  const float P = card_poster_height(W);
  const std::string title = display_title(anime.title, title_language);
  Response r = click_area(fmt::format("card:{}", anime.id), ImVec2(W, P + 88.0f));
  // A card scrolled out of view stops here, before the cover lookup and painting; its area is
  // already claimed, so the layout does not shift.
  if (!ImGui::IsRectVisible(r.min, r.max)) return r;
  if (r.hovered) note_hovered_anime(anime);
  // GetItemID means the last item submitted, so no other item may come between the click area and
  // this call.
  float t = animate_hover(ImGui::GetItemID(), r.hovered);
  // Cubic ease-out, fast at first and slow at the end: 0 stays 0, 0.5 becomes 0.875 and 1 stays 1.
  t = (t - 1.0f) * (t - 1.0f) * (t - 1.0f) + 1.0f;

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float L = r.min.x, T = r.min.y, R = r.max.x;
  dl->AddRectFilled(r.min, r.max, (r.hovered ? BG_HOVER : BG_SURFACE).u32(), pt(12));
  dl->AddRect(r.min, r.max, (r.hovered ? HOVER_STROKE : HAIRLINE).u32(), pt(12), 0, pt(r.hovered ? 1.5f : 1.0f));
  const ImVec2 pmin(L + pt(6), T + pt(6));
  const ImVec2 pmax(R - pt(6), T + pt(6) + pt(P));
  // The lookup may be empty, and tex is then null, just as when it finds nothing.
  const Texture* tex = covers ? covers(anime.cover_image, false) : nullptr;
  paint_poster_image(pmin, pmax, tex, 10, title);
  paint_gradient_rect(dl, ImVec2(pmin.x, pmax.y - pt(54)), pmax, Rgba{6, 6, 10, 0}, Rgba{6, 6, 10, 210});

  if (anime.average_score) {
    ImVec2 a(pmin.x + pt(7), pmin.y + pt(7));
    ImVec2 b(a.x + pt(50), a.y + pt(22));
    dl->AddRectFilled(a, b, NEAR_BLACK.u32(), pt(7));
    centred_text(dl, a, b, fmt::format("{}", *anime.average_score), Family::Semibold, 11.5f, SCORE_TEXT);
  }
  // Saved and rank share the top right corner and Saved wins: a saved show ranked 3 shows no
  // number, nor does an unsaved one ranked 11.
  if (o.saved) {
    ImVec2 a(pmax.x - pt(55), pmin.y + pt(7));
    ImVec2 b(a.x + pt(48), a.y + pt(22));
    dl->AddRectFilled(a, b, NEAR_BLACK.u32(), pt(7));
    centred_text(dl, a, b, "Saved", Family::Semibold, 12, ACCENT_LIGHT);
  } else if (o.rank && *o.rank <= 10) {
    ImVec2 a(pmax.x - pt(34), pmin.y + pt(7));
    ImVec2 b(a.x + pt(28), a.y + pt(22));
    dl->AddRectFilled(a, b, ACCENT_WASH.u32(), pt(7));
    centred_text(dl, a, b, fmt::format("#{}", *o.rank), Family::Semibold, 11, ACCENT_LIGHT);
  }
  if (anime.format) {
    ImVec2 a(pmax.x - pt(46), pmax.y - pt(24));
    ImVec2 b(a.x + pt(40), a.y + pt(18));
    dl->AddRectFilled(a, b, NEAR_BLACK.u32(), pt(5));
    centred_text(dl, a, b, truncate_chars(*anime.format, 5), Family::Semibold, 10, TEXT_DIM);
  }
  if (t > 0.02f) {
    ImVec2 c((pmin.x + pmax.x) * 0.5f, (pmin.y + pmax.y) * 0.5f);
    // The cap keeps the product within a byte before the cast. At an eased t of 0.875, 235 becomes
    // 205.
    auto alpha = [t](float k) { return static_cast<uint8_t>(std::min(255.0f, t * k)); };
    dl->AddCircleFilled(c, pt(26), ACCENT.alpha(alpha(90)).u32(), 40);
    dl->AddCircleFilled(c, pt(20), ACCENT.alpha(alpha(235)).u32(), 40);
    paint_player_play_icon(dl, ImVec2(c.x - pt(10), c.y - pt(10)), ImVec2(c.x + pt(10), c.y + pt(10)),
                           WHITE.alpha(alpha(235)));
  }
  const float pb = pmax.y;
  // The position is in pixels but the width limit is unscaled: 10 is left free on each side, and
  // the floor keeps the limit positive on a very narrow card.
  paint_text_fit(dl, L + pt(10), pb + pt(9), std::max(W - 20.0f, 40.0f), title, Family::Semibold, 13.5f, TEXT);
  // A missing status counts as not releasing and gets the faint dot.
  bool releasing = anime.status && rt::text::ascii_iequals(*anime.status, "RELEASING");
  dl->AddCircleFilled(ImVec2(L + pt(14), pb + pt(40)), pt(3.5f), (releasing ? SUCCESS : TEXT_FAINT).u32(), 16);
  // A line from the caller replaces the built one, which is then not computed.
  std::string first = o.first_line ? *o.first_line : card_first_line(anime, o.countdown, now);
  paint_text_fit(dl, L + pt(22), pb + pt(33), std::max(W - 32.0f, 36.0f), first, Family::Proportional, 11.8f,
                 TEXT_FAINT);
  std::string second = o.second_line ? *o.second_line : card_second_line(anime, o.countdown);
  paint_text_fit(dl, L + pt(10), pb + pt(52), std::max(W - 20.0f, 40.0f), second, Family::Proportional, 11, TEXT_DIM);
  return r;
}

bool watch_order_entry_card(std::string_view label_text, const Anime& entry, const Anime& viewed, bool main_story,
                            const CoverLookup& covers, std::string_view title_language, int64_t now) {
  const bool current = entry.id == viewed.id;
  ImGui::BeginGroup();
  // Being the viewed show outranks being main story, so such an entry gets the accent badge.
  if (current) {
    badge(fmt::format("{} • Now", label_text), ACCENT, TEXT);
  } else if (main_story) {
    badge(label_text, ACCENT_WASH, LINK);
  } else {
    badge(label_text, BG_RAISED, TEXT_DIM);
  }
  space(4);
  Response r = anime_card(entry, CardOptions{}, covers, title_language, now);
  ImGui::EndGroup();
  // The ring sits 2 points outside the card, hence a radius of 14 around the card's 12. Returning
  // false makes a click on the show already being viewed do nothing.
  if (current) {
    float g = pt(2);
    ImGui::GetWindowDrawList()->AddRect(ImVec2(r.min.x - g, r.min.y - g), ImVec2(r.max.x + g, r.max.y + g),
                                        ACCENT.u32(), pt(14), 0, pt(2));
    return false;
  }
  return r.clicked;
}

}  // namespace velmora_anime::ui
