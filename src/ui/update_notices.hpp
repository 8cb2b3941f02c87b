#pragma once
// The update pill in the top bar, the notices that follow the background updater below it, and
// the update log window with the release notes compiled into the program. They read a copy of
// the updater's state taken once per frame and change it only through the host's operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/version.hpp"

namespace velmora_anime::ui {

inline constexpr std::string_view kRunningVersion = kProgramVersion;

// The updater's state as the notices see it.
struct UpdateIdle {};
struct UpdateDownloading {
  std::string version;
  uint64_t received = 0, total = 0;
};
struct UpdateReady {
  std::string version;
};
struct UpdateInstalling {
  std::string version, step;
};
struct UpdateFailed {
  std::string message;
};
using UpdateView = std::variant<UpdateIdle, UpdateDownloading, UpdateReady, UpdateInstalling, UpdateFailed>;

struct ReleaseSection {
  std::string_view heading;
  std::vector<std::string_view> lines;
};
struct Release {
  std::string_view version, date, title;
  std::vector<ReleaseSection> sections;
};
// Newest first.
const std::vector<Release>& release_notes();

// The pill's text.
std::string update_pill_text(bool narrow, bool is_new);
// "Downloading update v{}… {} / {} MB" and the percentage, one decimal each.
std::pair<std::string, std::string> download_texts(const UpdateDownloading& d);
float download_fraction(const UpdateDownloading& d);

// The update log window's layout for a screen of w x h points: its padding `margin`, its outer
// `width`, its content's `height` (the padding comes on top) and its content's `inner_width`.
struct ChangelogLayout {
  bool narrow;
  float margin, width, height, inner_width;
};
ChangelogLayout changelog_layout(float w, float h);

// The release-notes cards inside a scroll area `content_width` points wide: the padding of every
// card (10 narrow, 14 otherwise) and the width of its content (the content width less 14 and
// twice the padding, at least 180).
struct ReleaseCards {
  float margin, inner_width;
};
ReleaseCards release_cards(float content_width, bool narrow);

// One card per section of the release, drawn at the cursor, each followed by 10 points; no card
// is wider than the content width less 10 (at least 200).
void release_notes_sections(float content_width, const Release& release, float card_margin, float inner_width,
                            bool narrow);
// A card's top row: the section's name and its "{} changes" count as badges, wrapping.
void release_notes_section_header(const ReleaseSection& section);
// One line of a card: a sky-blue bullet, then the line wrapped at the inner width less 18.
void release_notes_bullet(std::string_view line, float inner_width, bool narrow);
void release_notes_line_text(std::string_view line, float inner_width, bool narrow);

// What the pill and notices ask of the application this frame.
struct UpdateRequests {
  bool toggle_log = false;      // the pill was clicked
  bool restart_now = false;     // "Restart Now"
  bool dismiss_failed = false;  // the failed notice's close button
};
// Draws the pill (in the top bar's row).
bool update_pill(bool narrow, bool is_new);
// Draws the notice of the state (below the top bar's row).
UpdateRequests update_notice(const UpdateView& state);
// The update log window's contents; `open` is cleared by its close controls.
void changelog_modal(bool& open, size_t& selected);

}  // namespace velmora_anime::ui
