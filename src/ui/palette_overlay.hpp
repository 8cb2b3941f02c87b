#pragma once
// The command palette and the shortcut sheet, floating above the shell.

#include "ui/page.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_anime::ui {

struct OverlayState {
  bool palette_open = false;
  std::string palette_query;
  size_t palette_selected = 0;
  bool palette_focus_request = false;
  bool sheet_open = false;
  bool log_open = false;
  size_t log_selected = 0;

  void toggle_palette();
  // The Back input: closes the palette, else the sheet, else the log; false when none was open.
  bool close_top();
  void close_all() { palette_open = sheet_open = log_open = false; }
  bool any_open() const { return palette_open || sheet_open || log_open; }
};

struct PaletteEntry {
  enum class Kind : uint8_t { Resume, Show, Go, Search };
  Kind kind = Kind::Go;
  std::optional<WatchProgress> resume;
  std::optional<Anime> show;
  std::string title;  // display title (Resume, Show), label (Go), query (Search)
  std::string label;  // "My List" / "Browse" for Show
  Page page;          // Go
};

struct PaletteSources {
  std::vector<WatchProgress> history;  // newest first
  std::vector<Anime> my_list;
  std::vector<Anime> trending, seasonal, airing;
  std::string title_language = "English";
};

std::vector<PaletteEntry> build_palette_entries(std::string_view query, const PaletteSources& src);
// Row text and tag of an entry.
std::pair<std::string, std::string> palette_row_text(const PaletteEntry& e);
// Whether activating a Resume entry starts the next episode instead of resuming.
bool resume_starts_next(const WatchProgress& w);
// Applies the arrow keys and clamps the selection; true when Enter activates it.
bool palette_select(size_t& selected, size_t count, bool up, bool down, bool enter);

// A full-window dimming layer under an overlay; true when it was clicked this frame.
bool overlay_backdrop(const char* id);

// One 36-point row per entry: a row the pointer moves over becomes the selected one (painted so from the
// next frame on), a click sets `activated`.
void palette_entry_rows(const std::vector<PaletteEntry>& entries, size_t& selected, std::optional<size_t>& activated);
// Draws the palette window; returns the index of an entry activated by a click.
std::optional<size_t> command_palette(OverlayState& o, const std::vector<PaletteEntry>& entries);
void shortcuts_overlay(OverlayState& o);

struct ShortcutRow {
  std::string_view keys, meaning;
};
struct ShortcutSectionRows {
  std::string_view caption;
  std::vector<std::pair<std::string_view, std::string_view>> rows;
};
const std::vector<ShortcutSectionRows>& shortcut_sheet_rows();

}  // namespace velmora_anime::ui
