#pragma once
// Small drawing pieces of the browse pages: a Home section's header, a row of anime cards, the
// title block of a hero entry and a one-line confirmation with one button. Each draws at the
// cursor of the current window and reports a click through its result. GUI thread only.

#include "records/types.hpp"
#include "ui/widget_kit.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmora_anime::ui {

inline constexpr std::string_view kViewAllText = "View all  ›";

// The right end of a section header, laid out right to left from the current line's right edge:
// the "View all  ›" button and, when `show_count`, "{count} titles" left of it. True on a click.
bool section_header_end(bool show_count, size_t count);

// A Home section's header row: accent bar, title (and the subtitle on a wide row), then the right
// end with the count shown unless the row is narrow. True when "View all  ›" was clicked.
bool section_header(std::string_view title, std::string_view subtitle, size_t count);

// Draws one card of a row: (show, whether it is in My List) -> the card's response. The page
// supplies it (the anime card with its cover cache and title language).
using CardDrawer = std::function<Response(const Anime& show, bool saved)>;

// One line of cards 14 points apart, after storing `card_width` as the width every card reads.
// Returns a copy of the show whose card was clicked, unless the page marked the click consumed.
std::optional<Anime> card_row(std::span<const Anime* const> shows, const std::unordered_set<uint32_t>& my_list,
                              float card_width, const CardDrawer& card, bool click_consumed = false);

// The title block under a hero entry's header row: the display title in bold (cut to 60
// characters, 46 when narrow), the show's romaji title when it differs and the block is wide,
// `facts` when given, then the cleaned description (wrapped; nothing when empty).
void title_block(const Anime& show, std::string_view display_title, bool narrow, std::string_view description,
                 const std::function<void()>& facts = {});

// A green message with one button at the right end of the line; true when the button is pressed.
bool confirmation_line(std::string_view message, std::string_view button);

}  // namespace velmora_anime::ui
