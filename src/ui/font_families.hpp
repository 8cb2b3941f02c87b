#pragma once
// The named font families of the interface.

#include <atomic>

struct ImFont;

namespace velmora_anime {

// The theme loads the fonts and fills `font`; until then it is null and callers draw with the
// default font.
struct FontFamily {
  const char* name;
  std::atomic<ImFont*> font{nullptr};
};
FontFamily& bold_font_family();      // "bold"
FontFamily& semibold_font_family();  // "semibold"

}  // namespace velmora_anime
