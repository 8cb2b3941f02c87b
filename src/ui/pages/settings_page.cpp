/*
 * Draws the settings page: a fixed header, then a scrolling column of cards for language,
 * playback, debrid, integrations, shortcuts and logs. Edits go straight into the configuration
 * passed in, while buttons that need work from the application fill one shared action slot,
 * returned after drawing. A few clicks act at once through callbacks instead, such as clearing the
 * log or opening the token page. A layout computed from the available widths is handed to the
 * sections and decides between a label and control grid and a stacked form. The small functions at
 * the top hold the rules for sizes, stored values and shown texts without drawing anything.
 */
#include "ui/pages/settings_page.hpp"

#include "records/version.hpp"
#include "ui/app_rules.hpp"
#include "ui/pages/page_kit.hpp"
#include "ui/settings_cards.hpp"
#include "ui/toolkit_look.hpp"
#include "ui/widget_memory.hpp"

#include <imgui_internal.h>
#include <rt/text.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <span>
#include <system_error>

namespace velmora_anime::ui {

// For callers with a single width, such as the header, which is laid out outside the scrolling
// area.
SettingsLayout settings_layout(float avail) { return settings_layout(avail, avail); }

// `avail` alone decides the narrow form, and `body_width` sets the sizes. With 1200 and 1190 the
// column is 1000, the content 960, the drop-downs 240 and the fields 360. With 500 and 490 the
// form is narrow: the column is 490, the content 490 - 28 = 462, the drop-downs stop at 340 and
// the fields at 420.
SettingsLayout settings_layout(float avail, float body_width) {
  SettingsLayout l;
  l.narrow = avail < 640.0f;
  l.column_width = std::min(body_width, 1000.0f);
  // The lower bound holds even where the column is smaller, so the content can be wider than a
  // very narrow window.
  l.content_width = std::clamp(l.column_width - (l.narrow ? 28.0f : 40.0f), 220.0f, 960.0f);
  l.combo_width = l.narrow ? std::clamp(l.content_width - 4.0f, 180.0f, 340.0f) : 240.0f;
  l.field_width = l.narrow ? std::min(420.0f, std::max(180.0f, l.content_width - 4.0f)) : 360.0f;
  return l;
}

// No value means that the full width is used. Above 1001 pt the result is the space to the left of
// a 1000 pt column, rounded down to a whole point: 1300 gives 150, and 1002 gives 1.
std::optional<float> settings_centre_space(float avail) {
  if (avail <= 1001.0f) return std::nullopt;
  return std::floor((avail - 1000.0f) / 2.0f);
}

// Blank input unsets the field. Other text is stored exactly as edited, outer spaces included,
// unlike in commit_token: "a b " stays "a b ".
void commit_optional_text(std::optional<std::string>& field, std::string_view edited) {
  if (rt::text::trim(edited).empty()) {
    field.reset();
  } else {
    field = std::string(edited);
  }
}

// Stores the trimmed text, so spaces or a line break picked up while pasting do not become part of
// the token; blank input unsets it.
void commit_token(std::optional<std::string>& token, std::string_view edited) {
  std::string_view t = rt::text::trim(edited);
  if (t.empty()) {
    token.reset();
  } else {
    token = std::string(t);
  }
}

// For display only: the stored value stays empty until the user picks a row, and picking "None"
// stores that word. Both forms can therefore occur in a configuration.
std::string_view debrid_service_shown(std::string_view stored) { return stored.empty() ? "None" : stored; }

std::string_view buffer_mode_shown(bool whole_episode) {
  return whole_episode ? "Whole Episode (Full Pre-Download)" : "Up to 1 Minute (Default)";
}

// Only the exact text "mpv" means the external player. Anything else, an empty value included, is
// shown as the built-in one.
std::string_view player_backend_shown(std::string_view stored) {
  return stored == "mpv" ? "External mpv" : kBuiltinPlayerLabel;
}

// Must match the last entry of kAudio letter for letter, or the custom field would no longer
// appear.
bool shows_custom_language(const AppConfig& config) { return config.preferred_language == "Other / Custom"; }

// Tested from the most severe level down, so a line holding both " ERROR " and " INFO " gets the
// error colour. The spaces are part of the match: "ERRORS" does not count, nor does a level at the
// very start of a line.
Rgba log_line_color(std::string_view line) {
  if (line.find(" ERROR ") != std::string_view::npos) return ERROR;
  if (line.find(" WARN ") != std::string_view::npos) return WARN;
  if (line.find(" INFO ") != std::string_view::npos) return TEXT_DIM;
  return TEXT_FAINT;
}

// The line break goes between lines, with none after the last; an empty list gives an empty text.
std::string join_log_lines(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

namespace {

constexpr Rgba ROW_LABEL = TEXT_DIM;
// The texts in these lists are also the values stored in the configuration. Rewording one leaves
// configurations saved with the old text matching no row.
constexpr std::array<std::string_view, 5> kQualities{"Best (Highest)", "2160p", "1080p", "720p", "480p"};
constexpr std::array<std::string_view, 7> kGroups{"Any", "SubsPlease", "Erai-raws", "Yameii", "Judas", "EMBER", "ASW"};
constexpr std::array<std::string_view, 5> kSettingsPageAnime4k{"Mode A+A (Ctrl+1)", "Mode Max (Ctrl+2)", "Mode Max Lite (Ctrl+3)",
                                                   "Mode A+A Lite (Ctrl+4)", "Off (Disabled)"};
constexpr std::array<std::string_view, 13> kAudio{
    "Japanese (Sub)", "English (Dub)", "Dual Audio (JP + EN)", "Spanish (Dub)", "French (Dub)",
    "German (Dub)",   "Portuguese (Dub)", "Italian (Dub)",     "Russian (Dub)", "Hindi (Dub)",
    "Korean (Dub)",   "Chinese (Dub)",    "Other / Custom"};
constexpr std::array<std::string_view, 9> kSubtitles{"English", "Portuguese", "Spanish", "French", "German",
                                                     "Italian", "Russian",    "Japanese", "Off"};
constexpr std::array<std::string_view, 3> kTitles{"English", "Romaji", "Native"};
constexpr std::array<std::string_view, 4> kDebrid{"None", "TorBox", "Real-Debrid", "AllDebrid"};

// The item probe names a control by its id without the "##".
void probe_last(std::string_view id) { probe_item(id, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()); }

// A drop-down showing `shown`; a choice stores its text in `value`.
void text_combo(std::string_view id, float width, std::string_view shown, std::string& value,
                std::span<const std::string_view> options) {
  // `shown` and `value` are separate so that the closed box can display something other than the
  // stored text, as the debrid service does when it is empty.
  ImGui::SetNextItemWidth(pt(width));
  const std::string wid = fmt::format("##{}", id);
  // Copied because ImGui needs a terminated string, which a string_view does not promise.
  const std::string text(shown);
  // Tall enough for the longest list (13 languages) without scrolling.
  if (toolkit_combo(wid.c_str(), text.c_str(), ImGuiComboFlags_HeightLarge)) {
    for (std::string_view o : options) {
      const std::string s(o);
      // The selected row is the one equal to the stored text, so a stored value outside the list
      // marks none and is kept until a row is clicked.
      if (ImGui::Selectable(s.c_str(), s == value)) value = s;
      // Rows are named by control and option, for example "preferred_quality:1080p", and exist for
      // the probe only while the list is open.
      probe_item(fmt::format("{}:{}", id, s), ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    }
    ImGui::EndCombo();
  }
  probe_last(id);
}

void checkbox(std::string_view caption, bool& value) { wrapping_checkbox(caption, value); }

// The width left for a control or text from the cursor to the section's right edge, in points.
float avail_points() { return ImGui::GetContentRegionAvail().x / current_zoom(); }

// A badge cut with "…" where it would run past the section's right edge (a long path).
void fitted_badge(std::string_view text, Rgba fill, Rgba col) {
  // The limit is 16 pt under the width left, but at least 24 pt, so it stays positive even with
  // the cursor close to the edge.
  badge(layout_single_line(text, Family::Semibold, 11, std::max(avail_points() - 16, 24.0f)).text, fill, col);
}

// Edits a copy in which an unset field is an empty text. The field is written only when the
// control reports an edit, so merely drawing it does not turn unset into set.
void optional_text_field(std::string_view id, const std::string& hint, float width, std::optional<std::string>& field) {
  std::string buf = field.value_or("");
  ImGui::SetNextItemWidth(pt(width));
  const std::string wid = fmt::format("##{}", id);
  if (toolkit_field(wid.c_str(), hint.c_str(), buf)) commit_optional_text(field, buf);
  probe_last(id);
}

// The explanation under a control, wrapped at the control column's right edge.
void explain(std::string_view text) {
  space(3);
  wrapped_text(text, 11.5f, TEXT_FAINT, avail_points());
}

// A section's content is exactly `content_width` wide: rows, wrapped texts, wrapping rows and
// badges all stop at its right edge.
template <class F>
void content_box(const SettingsLayout& L, F&& body) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // The layout is in points and screen positions are in pixels, so the width is scaled before it
  // is added.
  HeroRegion r(p, p.x + pt(L.content_width), 0, 0);
  body();
  r.end();
}

// One setting. The label is also the ImGui id scope of its control, so labels must differ within a
// grid. The controls capture locals by reference, which works because setting_rows runs them
// before it returns.
struct Row {
  std::string_view label;
  std::function<void()> control;
};

// Label and control per row: a two-column grid when wide, stacked when narrow.
void setting_rows(const SettingsLayout& L, std::string_view grid_id, std::initializer_list<Row> rows) {
  // Scoping by grid and then by label keeps equal control ids in different rows apart; without it
  // ImGui would treat them as one control.
  ImGui::PushID(std::string(grid_id).c_str());
  if (!L.narrow) {
    float lw = 0;
    // A first pass finds the widest label, so that the controls of all rows start at the same x.
    // The result is in pixels, which is why it is passed on unscaled below while the 28 pt gap
    // goes through pt().
    for (const Row& r : rows) lw = std::max(lw, text_size(Family::Proportional, 13.5f, r.label).x);
    bool first = true;
    for (const Row& r : rows) {
      if (!first) space(14);
      first = false;
      const ImVec2 p = ImGui::GetCursorScreenPos();
      const ImVec2 ls = label(r.label, Family::Proportional, 13.5f, ROW_LABEL);
      // Element 1 is the second of the two columns, the control's; the label has already been
      // drawn at `p`.
      const ColumnJob control = column_text_jobs(2, lw, pt(28), p.x, p.y)[1];
      ImGui::SetCursorScreenPos(ImVec2(control.left, control.top));
      // The group turns a control made of several parts, such as a drop-down with a note under it,
      // into one item whose rectangle can be read afterwards.
      ImGui::BeginGroup();
      ImGui::PushID(std::string(r.label).c_str());
      r.control();
      ImGui::PopID();
      ImGui::EndGroup();
      // The row ends at the lower of the two bottoms: a control ending at 90 beside a label ending
      // at 40 puts the next row below 90.
      const float bottom = std::max(ImGui::GetItemRectMax().y, p.y + ls.y);
      ImGui::SetCursorScreenPos(ImVec2(p.x, bottom));
      // Moving the cursor alone does not extend ImGui's content area; an item, even an empty one,
      // makes the new position count.
      ImGui::Dummy(ImVec2(0, 0));
    }
  } else {
    for (const Row& r : rows) {
      label(r.label, Family::Semibold, 12.5f, ROW_LABEL);
      space(3);
      ImGui::BeginGroup();
      ImGui::PushID(std::string(r.label).c_str());
      // A wrap position of 0 wraps ImGui text at the right edge of the content region.
      ImGui::PushTextWrapPos(0.0f);
      r.control();
      ImGui::PopTextWrapPos();
      ImGui::PopID();
      ImGui::EndGroup();
      space(10);
    }
  }
  ImGui::PopID();
}

void section_title(std::string_view text, float size = 16.5f) { label(text, Family::Semibold, size, TEXT); }

// A narrow layout drops the minimum width and lets the text size the button. Callers that reserve
// room with button_width must pass the same 0, or the reserved and drawn widths would differ.
Response secondary(std::string_view text, float min_width, float height, bool narrow) {
  return styled_button(text, narrow ? 0 : min_width, height, ButtonKind::Secondary);
}

// Each button is measured for the wrapping row and then drawn, with the same caption and minimum
// width in both calls. A click overwrites the slot, which it shares with the other sections.
// `cache` is the ready-made size text, if there is one.
void settings_action_buttons(bool narrow, std::optional<SettingsAction>& slot, const std::optional<std::string>& cache) {
  using K = SettingsAction::Kind;
  FlowRow row(8, 8);
  row.item(button_width("Save & Apply Settings", narrow ? 0 : 186, ButtonKind::Primary));
  if (styled_button("Save & Apply Settings", narrow ? 0 : 186, 38, ButtonKind::Primary).clicked) slot = SettingsAction{K::SaveApply};
  row.item(button_width("Test Launch mpv", narrow ? 0 : 148, ButtonKind::Secondary));
  if (secondary("Test Launch mpv", 148, 38, narrow).clicked) slot = SettingsAction{K::TestLaunchMpv};
  // Built before measuring, because the size makes the caption longer and the row must reserve the
  // full width.
  const std::string clear = cache ? fmt::format("Clear Cache ({})", *cache) : std::string("Clear Cache");
  row.item(button_width(clear, narrow ? 0 : 148, ButtonKind::Secondary));
  if (secondary(clear, 148, 38, narrow).clicked) slot = SettingsAction{K::ClearCache};
  row.item(button_width("Export Backup", narrow ? 0 : 134, ButtonKind::Secondary));
  Response ex = secondary("Export Backup", 134, 38, narrow);
  if (ex.clicked) slot = SettingsAction{K::ExportBackup};
  hover_text(ex, "Export config, watch history & watchlist to a portable JSON backup");
  row.item(button_width("Import Backup", narrow ? 0 : 134, ButtonKind::Secondary));
  Response im = secondary("Import Backup", 134, 38, narrow);
  if (im.clicked) slot = SettingsAction{K::ImportBackup};
  hover_text(im, "Restore config, watch history & watchlist from your latest JSON backup");
  TextButtonLook danger;
  danger.family = Family::Proportional;
  danger.size = 12.5f;
  danger.height = 38;
  danger.radius = 10;
  danger.fill = ERROR_FILL;
  danger.text = ERROR;
  danger.border = HAIRLINE;
  const float text_w = text_size(danger.family, danger.size, "Clear Watch History").x / current_zoom();
  // A text button takes no minimum width, so the wide layout raises its padding instead: a text of
  // 120 pt gets 152 - 120 = 32, unless the default padding is larger.
  if (!narrow) danger.pad = std::max(danger.pad, 152 - text_w);
  row.item(text_button_width("Clear Watch History", danger));
  if (text_button("Clear Watch History", danger)) slot = SettingsAction{K::ClearWatchHistory};
  row.end();
}

// ---- sections ----

void section_language(const SettingsInputs& in, const SettingsLayout& L, AppConfig& c) {
  section_title("Language, Audio & Dub Preferences");
  wrapped_text("Prioritizes matching dubbed or subbed streams during discovery and configures mpv default audio/subtitle "
               "tracks.",
               12, TEXT_FAINT, L.content_width);
  space(14);
  setting_rows(L, "language_grid",
               {{"Preferred Audio / Dub",
                 [&] {
                   text_combo("preferred_language", L.combo_width, c.preferred_language, c.preferred_language, kAudio);
                   // Tested after the drop-down has been drawn, so choosing the custom entry
                   // brings up the field in the same frame.
                   if (shows_custom_language(c)) {
                     space(6);
                     ImGui::SetNextItemWidth(pt(std::min(L.field_width, 300.0f)));
                     // Written into the configuration as typed, with no trimming or commit step.
                     toolkit_field("##custom_language", "Enter language/dub keyword (e.g. Arabic, Polish, Turkish)",
                                   c.custom_language);
                     probe_last("custom_language");
                   }
                   space(4);
                   // Asked for after the controls above, so the line already reflects a choice
                   // made in this frame. Without the callback both codes are empty.
                   auto [audio, subs] = in.track_codes ? in.track_codes(c) : std::pair<std::string, std::string>{};
                   wrapped_text(fmt::format("Track defaults: alang={} \u2022 slang={}", audio, subs), 11.5f, LINK,
                                avail_points());
                 }},
                {"Default Subtitles",
                 [&] {
                   text_combo("default_subtitle_language", L.combo_width, c.default_subtitle_language,
                              c.default_subtitle_language, kSubtitles);
                 }},
                {"Anime Display Titles", [&] {
                   text_combo("preferred_title_language", L.combo_width, c.preferred_title_language,
                              c.preferred_title_language, kTitles);
                 }}});
}

void section_playback(const SettingsInputs& in, const SettingsLayout& L, AppConfig& c,
                      std::optional<SettingsAction>& slot) {
  section_title("Playback, Quality & Stream Engine");
  space(12);
  // At least 240 pt, but never wider than a text field. In the wide layout this is 240; in a
  // narrow one with 220 pt of content, drop-downs and fields are both 216, so the limit brings 240
  // back to 216.
  const float wide_combo = std::min(L.field_width, std::max(L.combo_width, 240.0f));
  setting_rows(
      L, "settings_grid",
      {{"Preferred Quality",
        [&] { text_combo("preferred_quality", L.combo_width, c.preferred_quality, c.preferred_quality, kQualities); }},
       {"Preferred Release Group",
        [&] { text_combo("preferred_sub_type", L.combo_width, c.preferred_sub_type, c.preferred_sub_type, kGroups); }},
       {"Auto-Skip Opening (OP)", [&] { checkbox("Automatically skip OP & recap segments via AniSkip", c.auto_skip_op); }},
       {"Auto-Skip Ending (ED)", [&] { checkbox("Automatically skip ED segments via AniSkip", c.auto_skip_ed); }},
       {"Auto-Next Episode", [&] { checkbox("Automatically play the next episode", c.auto_next_episode); }},
       {"Pre-Buffer Next Episode",
        [&] { checkbox("Pre-buffer the next episode for instant hand-off", c.prebuffer_next_episode); }},
       {"Episode Buffer / Download",
        [&] {
          ImGui::SetNextItemWidth(pt(wide_combo));
          if (toolkit_combo("##buffer_whole_episode", std::string(buffer_mode_shown(c.buffer_whole_episode)).c_str())) {
            // Both rows and the closed box take their text from buffer_mode_shown, so they cannot
            // drift apart.
            for (bool whole : {false, true}) {
              if (ImGui::Selectable(std::string(buffer_mode_shown(whole)).c_str(), c.buffer_whole_episode == whole)) {
                c.buffer_whole_episode = whole;
              }
            }
            ImGui::EndCombo();
          }
          probe_last("buffer_whole_episode");
          explain("Whole Episode keeps downloading up to the full episode ahead (even while paused) for zero-stutter "
                  "playback and instant seeking.");
        }},
       {"Night Mode Audio (DRC)",
        [&] { checkbox("Boost quiet dialogue and soften loud explosions in Built-in Player", c.night_mode_audio); }},
       {"Auto-Pause on Minimize",
        [&] { checkbox("Automatically pause playback when minimizing the app window", c.auto_pause_on_minimize); }},
       {"Auto-Mini on Tab Switch",
        [&] {
          checkbox("Pop out Mini Player automatically when navigating away from Player while playing",
                   c.auto_mini_on_tab_switch);
        }},
       {"Video Player",
        [&] {
          ImGui::SetNextItemWidth(pt(wide_combo));
          if (toolkit_combo("##player_backend", std::string(player_backend_shown(c.player_backend)).c_str())) {
            // Selected for every value but "mpv", the same test as in player_backend_shown. An
            // unknown stored value is thus shown as built-in and replaced by "builtin" only on a
            // click.
            if (ImGui::Selectable(std::string(kBuiltinPlayerLabel).c_str(), c.player_backend != "mpv")) c.player_backend = "builtin";
            if (ImGui::Selectable("External mpv", c.player_backend == "mpv")) c.player_backend = "mpv";
            ImGui::EndCombo();
          }
          probe_last("player_backend");
          explain("Built-in: in-app playback, Anime4K Ctrl+1/2/3/4/0, mini player Ctrl+M");
        }},
       {"mpv Executable Path",
        [&] {
          optional_text_field("player_path", "Auto-detected if left blank", L.field_width, c.player_path);
          // The page is redrawn every frame, so the lookup goes through a cache that gets the
          // field's text and a callback to run when needed. Without find_mpv_exe the bare name
          // "mpv" stands in. `exists` then picks the badge: a detected file, or a name left to
          // PATH.
          const auto [path, exists] = settings_cached_mpv_binary(
              memory_id("settings_mpv_bin_cache"), c.player_path.value_or(""), [&](const std::optional<std::string>& field) {
                return std::filesystem::path(in.find_mpv_exe ? in.find_mpv_exe(field.value_or("")) : std::string("mpv"));
              });
          space(4);
          if (exists) {
            fitted_badge(fmt::format("Detected: {}", path.string()), SUCCESS_FILL, SUCCESS);
          } else {
            fitted_badge(fmt::format("Using PATH: {}", path.string()), BG_RAISED, WARN);
          }
        }},
       {"Anime4K Shader Profile",
        [&] {
          text_combo("anime4k_preset", wide_combo, c.anime4k_preset, c.anime4k_preset, kSettingsPageAnime4k);
          explain("Mode A+A (Ctrl+1) / Max (Ctrl+2) / Max Lite (Ctrl+3) / A+A Lite (Ctrl+4, <0.5% CPU/GPU) / Off (Ctrl+0)");
        }},
       {"mpv Config & Shaders Dir",
        [&] {
          optional_text_field("mpv_config_dir", "Auto-detect (uses mpv / mpv.net Anime4K shaders)", L.field_width,
                              c.mpv_config_dir);
          space(4);
          // Same pattern as for the executable. Without a finder there is no directory, and
          // without a counter the shader count is 0. Whether a directory came back decides the
          // badge's colours as well as its text.
          const std::optional<MpvShaderDir> dir = settings_cached_mpv_config_dir(
              memory_id("settings_mpv_cfg_cache"), c.mpv_config_dir.value_or(""),
              [&](const std::optional<std::string>& field) -> std::optional<std::filesystem::path> {
                if (!in.find_mpv_config_dir) return std::nullopt;
                return in.find_mpv_config_dir(field.value_or(""));
              },
              [&](const std::filesystem::path& folder) { return in.count_mpv_shaders ? in.count_mpv_shaders(folder) : 0; });
          fitted_badge(mpv_config_dir_badge(dir), dir ? SUCCESS_FILL : BG_RAISED, dir ? SUCCESS : WARN);
        }},
       {"Stream Cache Folder", [&] {
          // The 86 pt taken off are the Open button's 78 and the gap of 8 before it: a 360 pt
          // field becomes 274. It does not go below 160.
          optional_text_field("download_dir", in.default_streams_dir, std::max(L.field_width - 86, 160.0f), c.download_dir);
          same_line(8);
          Response open = styled_button("Open", 78, 28, ButtonKind::Secondary);
          if (open.clicked) slot = SettingsAction{SettingsAction::OpenFolder};
          hover_text(open, "Open cache folder in Explorer");
        }}});
  space(18);
  settings_action_buttons(L.narrow, slot, in.cache_size_text);
}

void section_debrid(const SettingsLayout& L, AppConfig& c, std::optional<SettingsAction>& slot) {
  section_title("Debrid \u2014 Fast Downloads");
  space(6);
  wrapped_text("Low seeders or slow swarm? A debrid service downloads the torrent on its own servers and streams it to "
               "you over HTTPS at your full line speed. Releases it already has cached start instantly. TorBox Free tier "
               "works automatically for cached releases \u226410 GiB without burning your daily slot; paid TorBox, "
               "Real-Debrid, or AllDebrid removes size/daily caps. Leave on None for plain P2P.",
               12.5f, TEXT_DIM, L.content_width);
  space(12);
  // The service drop-down gets its shown text apart from the stored one, so an empty setting reads
  // "None" without being rewritten.
  setting_rows(L, "debrid_grid",
               {{"Service",
                 [&] { text_combo("debrid_service", L.combo_width, debrid_service_shown(c.debrid_service), c.debrid_service, kDebrid); }},
                {"API Key", [&] {
                   ImGui::SetNextItemWidth(pt(std::max(L.field_width, 140.0f)));
                   // Kept exactly as typed: a key is never trimmed.
                   toolkit_field("##debrid_api_key", "Paste your API key", c.debrid_api_key, ImGuiInputTextFlags_Password);
                   probe_last("debrid_api_key");
                 }}});
  space(12);
  FlowRow row(8, 8);
  row.item(button_width("Test Key", L.narrow ? 0 : 124, ButtonKind::Secondary));
  // The key field above writes directly into the configuration, so the typed key is already there
  // when this action is handled, even before saving.
  if (secondary("Test Key", 124, 38, L.narrow).clicked) slot = SettingsAction{SettingsAction::TestDebridKey};
  const std::string hint = "Keys: torbox.app/settings \u00b7 real-debrid.com/apitoken \u00b7 alldebrid.com/apikeys  \u2014  then Save.";
  // On the button's line when it fits there, else on a line of its own, wrapped when it is wider.
  row.item(std::min(text_size(Family::Proportional, 12, hint).x / current_zoom(), L.content_width));
  wrapped_text(hint, 12, TEXT_FAINT, avail_points());
  row.end();
}

void section_integrations(const SettingsInputs& in, const SettingsLayout& L, AppConfig& c,
                          std::optional<SettingsAction>& slot) {
  {
    FlowRow title(8, 6);
    title.item(0);
    section_title("AniList Sync & Discord Rich Presence");
    // An empty name counts as not connected, just like an unset one. The optional is tested before
    // it is read.
    if (c.anilist_username && !c.anilist_username->empty()) {
      const std::string t = fmt::format("Connected: {}", *c.anilist_username);
      title.item(badge_width(t));
      badge(t, SUCCESS_FILL, SUCCESS);
    }
    title.end();
  }
  wrapped_text("Sync your Watching / Plan to Watch list from AniList, auto-update episode progress at 85% watched, and "
               "display your current episode on Discord.",
               12, TEXT_FAINT, L.content_width);
  space(12);
  setting_rows(L, "integrations_grid",
               {{"AniList Access Token",
                 [&] {
                   // The token is optional, so a copy is edited, and commit_token trims it or
                   // unsets it. The debrid key is a plain string and is edited in place instead.
                   std::string buf = c.anilist_token.value_or("");
                   ImGui::SetNextItemWidth(pt(std::max(L.field_width, 140.0f)));
                   if (toolkit_field("##anilist_token", "Paste AniList OAuth token", buf, ImGuiInputTextFlags_Password)) {
                     commit_token(c.anilist_token, buf);
                   }
                   probe_last("anilist_token");
                 }},
                {"Auto-Sync Progress",
                 [&] { checkbox("Auto-update AniList episode progress when reaching 85% watched", c.anilist_auto_sync); }},
                {"Discord Rich Presence",
                 [&] { checkbox("Show currently watching anime & episode on Discord", c.discord_rpc); }}});
  space(12);
  const bool n = L.narrow;
  FlowRow row(8, 8);
  row.item(button_width("Sync Watchlist", n ? 0 : 150, ButtonKind::Primary));
  if (styled_button("Sync Watchlist", n ? 0 : 150, 38, ButtonKind::Primary).clicked) slot = SettingsAction{SettingsAction::SyncWatchlist};
  row.item(button_width("Verify Token", n ? 0 : 130, ButtonKind::Secondary));
  if (secondary("Verify Token", 130, 38, n).clicked) slot = SettingsAction{SettingsAction::VerifyToken};
  row.item(button_width("Get AniList Token", n ? 0 : 155, ButtonKind::Secondary));
  Response get = secondary("Get AniList Token", 155, 38, n);
  // Acts during drawing and leaves the action slot alone; without the callback the click does
  // nothing.
  if (get.clicked && in.open_url) in.open_url("https://anilist.co/settings/developer");
  hover_text(get, "Opens AniList developer / OAuth token page in your browser");
  row.end();
}

// These are texts for display and bind no keys: a changed shortcut has to be changed here as well.
// The count is fixed, so it must be raised with each added entry; one set too high would draw an
// empty badge.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kShortcuts{{
    {"Ctrl+K", "Command Palette"},
    {"?", "Shortcuts Overlay"},
    {"Alt+\u2190 / \u2192", "Back / Forward"},
    {"Esc", "Back / Close / Exit Fullscreen"},
    {"1 \u2013 5", "Switch Tabs"},
    {"Space", "Play / Pause"},
    {"\u2190 / \u2192", "Seek \u00b15s"},
    {"Z / X", "Subtitle Delay \u00b1100ms"},
    {"Ctrl + - / =", "Audio Delay \u00b150ms"},
    {"S / Ctrl+S", "Screenshot (Save + Clipboard)"},
    {"M", "Mute / Unmute"},
    {"< / >", "Prev / Next Episode"},
    {"Tab", "Skip Active OP / ED"},
    {"L", "A-B Loop (Set A / B / Clear)"},
    {"W", "Toggle Aspect Fill / Crop"},
    {"PgUp / PgDn", "Next / Prev MKV Chapter"},
    {"Hold Right-Click", "Temporary 2.0x Speed"},
    {"F", "Toggle Fullscreen"},
}};

void section_shortcuts() {
  section_title("Keyboard Shortcuts (press ? anywhere)", 16);
  space(10);
  FlowRow row(8, 8);
  for (const auto& [key, what] : kShortcuts) {
    const std::string t = fmt::format("{}  \u2192  {}", key, what);
    row.item(badge_width(t));
    badge(t, BG_RAISED, TEXT_DIM);
  }
  row.end();
}

// The console's buttons in their order: the toggle, then "Clear" and "Copy All" while open.
// `place` puts the cursor for a button of the given width before it is drawn.
void logs_buttons(const LogSource& log, ImGuiID open_id, bool& open, const std::function<void(float)>& place) {
  // The caption is chosen before the click is known. A click then flips `open`, so the other two
  // buttons appear or vanish in the same frame, while the toggle's own caption follows in the
  // next.
  const char* toggle = open ? "Hide Logs" : "Show Logs";
  place(button_width(toggle, 96, ButtonKind::Secondary));
  if (styled_button(toggle, 96, 32, ButtonKind::Secondary).clicked) {
    open = !open;
    // `open` is a local of the caller, so the new state has to be stored to last beyond this
    // frame.
    memory_put(open_id, open);
  }
  if (!open) return;
  place(button_width("Clear", 68, ButtonKind::Secondary));
  if (styled_button("Clear", 68, 32, ButtonKind::Secondary).clicked && log.clear) log.clear();
  place(button_width("Copy All", 84, ButtonKind::Secondary));
  if (styled_button("Copy All", 84, 32, ButtonKind::Secondary).clicked) {
    std::vector<std::string> lines;
    // Reads the log at the moment of the click rather than the snapshot on screen. With no
    // callback, or a null result, an empty text goes to the clipboard.
    if (log.lines) {
      if (auto l = log.lines()) lines = *l;
    }
    ImGui::SetClipboardText(join_log_lines(lines).c_str());
  }
}

void section_logs(const LogSource& log, const SettingsLayout& L) {
  const ImGuiID open_id = memory_id("settings_debug_logs_open");
  // Nothing is stored until the first toggle, so the console starts closed.
  bool open = memory_get<bool>(open_id).value_or(false);
  const size_t count = log.length ? log.length() : 0;
  const std::string lines_badge = fmt::format("{} lines", count);
  if (!L.narrow) {
    // Taken before the title moves the cursor, so that the buttons can be placed on the title's
    // line.
    const ImVec2 row0 = ImGui::GetCursorScreenPos();
    section_title("Debug Console / Status Logs", 16);
    same_line(6);
    badge(lines_badge, BG_RAISED, TEXT_FAINT);
    // Right to left: the first button sits at the right edge.
    RightToLeft buttons(row0, row0.x + pt(L.content_width), 6);
    // The small function hides which kind of row places the buttons, so both layouts share
    // logs_buttons and its click handling.
    logs_buttons(log, open_id, open, [&](float w) { buttons.place(w); });
    buttons.end();
  } else {
    FlowRow head(6, 6);
    head.item(0);
    section_title("Debug Console / Logs", 16);
    head.item(badge_width(lines_badge));
    badge(lines_badge, BG_RAISED, TEXT_FAINT);
    head.end();
    space(6);
    FlowRow buttons(6, 6);
    logs_buttons(log, open_id, open, [&](float w) { buttons.item(w); });
    buttons.end();
  }
  // logs_buttons may just have changed `open`. Leaving here means that a closed console neither
  // fetches nor draws any lines.
  if (!open) return;
  space(10);
  Panel box(PANEL_DARK, HAIRLINE, 10, 10, 10);
  // The generation tells the snapshot cache which state of the log is wanted; without the callback
  // it is 0 in every frame. The loader replaces a null list with an empty one, because the
  // snapshot is dereferenced below without a test.
  const uint64_t gen = log.generation ? log.generation() : 0;
  const LogLines snap = cached_log_snapshot(memory_id("settings_live_logs_snapshot"), gen, [&]() -> LogLines {
    LogLines l = log.lines ? log.lines() : nullptr;
    return l ? l : std::make_shared<const std::vector<std::string>>();
  });
  // Refers into the snapshot, whose shared pointer stays in scope and keeps the lines alive while
  // they are drawn.
  const auto& lines = *snap;
  // 260 pt high whatever the number of lines; more lines scroll. A long line wraps inside the box
  // rather than running past its edge, where it could not be read.
  ImGui::BeginChild("settings_live_logs_scroll", ImVec2(0, pt(260)), false);
  if (lines.empty()) {
    label("No log entries yet.", Family::Monospace, 11.5f, TEXT_FAINT);
  } else {
    const float width = ImGui::GetContentRegionAvail().x / current_zoom();
    for (const std::string& l : lines) wrapped_text(l, 11.5f, log_line_color(l), width, Family::Monospace);
  }
  // Follows new lines only when the view is already at the end, so a user who has scrolled up is
  // not pulled back. It has to come after the lines, with the cursor below the last one, and
  // before the child is closed.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  // After EndChild the last item is the child itself, so the probe gets the whole box and not a
  // line in it.
  probe_last("settings_live_logs_scroll");
}

void header(const SettingsInputs& in, const SettingsLayout& L, const AppConfig& c) {
  FlowRow row(0, 6);
  // The row's own gap is 0, and each item brings its own space instead: 4 before the title, 6
  // before the version and 4 before the language badge.
  auto next = [&](float space_before, float width) { row.item_after(space_before, width); };
  row.item(3);
  accent_bar(22);
  const std::string title = "Settings & Preferences";
  const float title_size = L.narrow ? 20 : 24;
  next(4, text_size(Family::Bold, title_size, title).x / current_zoom());
  label(title, Family::Bold, title_size, TEXT);
  const std::string version = fmt::format("v{}", kProgramVersion);
  next(6, badge_width(version));
  badge(version, BG_RAISED, TEXT_DIM);
  // Without the callback the stored preference is shown. The badge's colours are derived from the
  // same text, so they match what it says.
  const std::string lang = in.effective_language ? in.effective_language(c) : c.preferred_language;
  const std::string audio = fmt::format("Audio: {}", lang);
  next(4, badge_width(audio));
  auto [fill, text] = audio_badge_colors(lang);
  badge(audio, fill, text);
  row.end();
}

// Draws `body` in the centred column: a 1000 pt column after a left space, or the full width.
template <class F>
void centred(float avail, F&& body) {
  if (auto s = settings_centre_space(avail)) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // The region runs from the left space to 1000 pt further right: with 1300 pt available, from
    // 150 to 1150.
    HeroRegion r(ImVec2(p.x + pt(*s), p.y), p.x + pt(*s + 1000), 0, 0);
    body();
    r.end();
  } else {
    ImGui::BeginGroup();
    body();
    ImGui::EndGroup();
  }
}

}  // namespace

std::optional<SettingsAction> settings_page(const SettingsInputs& in, AppConfig& config) {
  std::optional<SettingsAction> action;
  // Spacing is zero for the whole page, so the gaps come from the explicit space() calls. The
  // matching pop at the end must be reached on every path.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  const float avail = ImGui::GetContentRegionAvail().x / current_zoom();
  // Drawn before the scrolling child opens, so the header stays in place while the sections
  // scroll.
  centred(avail, [&] { header(in, settings_layout(avail), config); });
  space(12);
  // ImGui requires EndChild whatever BeginChild returns, hence no test of the result.
  ImGui::BeginChild("settings_page_scroll", ImVec2(0, 0), false);
  const float inner = ImGui::GetContentRegionAvail().x / current_zoom();
  // The inner width is what a scrollbar leaves, but the narrow form still follows the outer one.
  // With 645 outside and 631 inside the page stays wide; otherwise a scrollbar coming or going
  // could switch the form back and forth.
  const SettingsLayout L = settings_layout(avail, inner);
  centred(inner, [&] {
    // The sections are handed over as callbacks, so the cards decide where each is drawn. They
    // hold references to the layout, the configuration and the action, and must not be kept beyond
    // this call.
    SettingsSections s;
    s.language = [&] { content_box(L, [&] { section_language(in, L, config); }); };
    s.playback = [&] { content_box(L, [&] { section_playback(in, L, config, action); }); };
    s.debrid = [&] { content_box(L, [&] { section_debrid(L, config, action); }); };
    s.integrations = [&] { content_box(L, [&] { section_integrations(in, L, config, action); }); };
    s.shortcuts = [&] { content_box(L, [&] { section_shortcuts(); }); };
    s.debug_logs = [&] { content_box(L, [&] { section_logs(in.log, L); }); };
    // Gets the outer width, the same one the narrow form is decided by.
    settings_section_cards(avail, s);
  });
  ImGui::EndChild();
  ImGui::PopStyleVar();
  return action;
}

}  // namespace velmora_anime::ui
