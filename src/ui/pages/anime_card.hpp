#pragma once
// The poster tile through which every browse page shows one anime, and the franchise entry card
// built on it. The card draws and reports the pointer; each page maps a click to its own action.

#include "records/types.hpp"
#include "ui/pages/page_kit.hpp"
#include "ui/widget_kit.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_anime::ui {

struct CardOptions {
  bool countdown = false;
  std::optional<uint32_t> rank;
  bool saved = false;
  std::optional<std::string> first_line;   // replaces the first meta line
  std::optional<std::string> second_line;  // replaces the second meta line
};

// Poster height of a card of width w.
inline float card_poster_height(float w) { return card_height(w) - 88.0f; }

// Draws the card at the cursor at the stored card width; `now` is Unix seconds.
Response anime_card(const Anime& anime, const CardOptions& opts, const CoverLookup& covers,
                    std::string_view title_language, int64_t now);

// The card of one franchise entry with its label badge above; true when another entry was
// clicked (the entry being viewed gets a ring and does not react).
bool watch_order_entry_card(std::string_view label_text, const Anime& entry, const Anime& viewed, bool main_story,
                            const CoverLookup& covers, std::string_view title_language, int64_t now);

}  // namespace velmora_anime::ui
