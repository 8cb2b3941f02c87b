#pragma once
// The frame of the main window around every page: the navigation rail, the top bar with its
// quick search and status, the narrow-layout navigation bar, the player deck and the central
// panel. The application owns `ShellState` and implements `ShellHost`; the shell reads the state,
// changes pages only through the navigation, and asks the host for everything else.

#include "ui/input_readers.hpp"
#include "ui/page.hpp"
#include "ui/palette_overlay.hpp"
#include "ui/update_notices.hpp"
#include "ui/widget_kit.hpp"

#include <functional>
#include <optional>
#include <string>

namespace velmora_anime::ui {

struct ShellLayout {
  float width = 0;  // the screen in points
  bool narrow = false;
  bool rail_collapsed = false;
};
ShellLayout shell_layout(float screen_width, bool user_rail_flag);

// What the deck shows while a show is loaded.
struct DeckState {
  std::string title;
  uint32_t episode = 1;
  double position = 0, duration = 0;  // seconds
  bool playing = false, muted = false;
  std::string status;  // the playback status text
  std::optional<std::pair<double, uint32_t>> stats;  // download speed (MiB/s), video height
  std::optional<Texture> cover;
  bool next_available = false;
};

struct StatusLine {
  std::optional<std::string> text;
  bool is_error = false;
};

struct ShellState {
  Navigation nav;
  StatusLine status;
  OverlayState overlays;
  std::string top_search;
  uint32_t new_episode_count = 0;
  size_t my_list_len = 0;
  bool player_connected = false;
  bool builtin_backend = true;
  std::string preferred_language = "English";
  std::optional<DeckState> deck;
  bool changelog_new = true;  // the running version's notes were not opened yet
  bool play_toggle_gate = true;  // a click on a play toggle counts in this frame
  bool enter_pressed = false;  // Enter went down this frame: the search fields submit on it
  UpdateView update;
};

// The application's operations the shell starts.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual void start_search(bool remember) {}  // Discover search with the current query
  virtual void submit_quick_search(const std::string& query) {}
  virtual void on_page_shown(Page::Kind kind, bool from_rail) {}  // loads a page needs
  virtual void refresh_feeds() {}
  virtual void toggle_mute() {}
  virtual void toggle_play_pause() {}
  virtual void play_next_episode() {}
  virtual void play_previous_episode() {}
  virtual void seek_by(double seconds) {}
  virtual void toggle_on_top() {}
  virtual void toggle_fullscreen() {}
  virtual bool fullscreen() const { return false; }
  virtual void skip_segment() {}
  // Remembers that the running version's notes were opened (saves the settings).
  virtual void mark_changelog_seen() {}
  // "Restart Now"; true when the program is being replaced: the shell then draws nothing more.
  virtual bool restart_into_update() { return false; }
  virtual void dismiss_update() {}
  // Draws the current page; returns its action, if any.
  virtual std::optional<PageAction> draw_page(const Page& page) { return std::nullopt; }
  // The palette's sources.
  virtual PaletteSources palette_sources() { return {}; }
  virtual void activate_palette_entry(const PaletteEntry& e) {}
};

// Lays the whole frame out; returns the action of the page drawn this frame.
std::optional<PageAction> draw_shell(ShellState& s, ShellHost& host);
// The built-in player's fullscreen on its page: one panel over the whole window, without margins,
// that holds only the player's view, drawn by `view` into the rectangle (GUI coordinates).
void draw_full_window_player(const std::function<void(float, float, float, float)>& view);

// The deck's time text, "mm:ss / mm:ss" with whole minutes.
std::string deck_time_text(double position, double duration);
// The deck's statistics badge: the download speed (MiB/s) in MB/s with one decimal and the video height.
std::string deck_stats_text(double download_mib_s, uint32_t video_height);
// The deck's progress bar fraction.
float deck_progress(double position, double duration);
// The rail's My List badge.
std::optional<std::string> my_list_badge(uint32_t new_episodes, size_t my_list_len);

// The close button at the right end of the top bar's status message (22 points, a cross).
Response status_message_close();

// The placeholder drawn where a page's own view will be.
std::optional<PageAction> draw_placeholder_page(const Page& page);
const char* page_title(Page::Kind kind);

}  // namespace velmora_anime::ui
