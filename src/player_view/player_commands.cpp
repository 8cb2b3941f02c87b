/*
 * Turns the keyboard events of a frame into player commands and carries them out. A gate first
 * decides whether the keys belong to the player at all; then an event is looked up in one of three
 * tables, for typed characters, for Ctrl or Command chords and for other key presses, and a
 * matched event leaves the frame. The collected commands run afterwards, in the order the keys
 * came, and change the player, the state it shares, the view or the view's action queue. The
 * screenshot helpers at the end work from their arguments alone, so folder and file name can be
 * checked without a player.
 */
#include "player_view/player_commands.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "platform/folders.hpp"
#include "platform/foreground.hpp"
#include "platform/gui_shell.hpp"
#include "text/media_labels.hpp"
#include "ui/input_readers.hpp"
#include "ui/player_rules.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/status.hpp"

namespace velmora_anime::vplayer {
namespace {

using platform::KeyTextEvent;

constexpr auto kKeysKeepControls = std::chrono::milliseconds(1500);
constexpr auto kTimedStats = std::chrono::seconds(5);
// Passed to the character filter before blanks are trimmed from the ends, so the title part of a
// name can come out shorter than this.
constexpr size_t kShotTitleChars = 48;

PlayerCommand cmd(PlayerOp op, double value = 0) { return {op, 0, 0, value}; }
PlayerCommand flagged(PlayerOp op, uint8_t flag) { return {op, flag, 0, 0}; }
PlayerCommand stepped(PlayerOp op, int32_t step) { return {op, 0, step, 0}; }

// Case counts here: 'j' and 'J' give the same op with flag 0 and 1, which run_one hands to
// vp_cycle_track as false and true.
std::optional<PlayerCommand> map_text(char c) {
  using O = PlayerOp;
  switch (c) {
    case 'p': return cmd(O::TogglePause);
    case 'm': return cmd(O::ToggleMute);
    case '0': case '*': return cmd(O::AdjustVolume, 2);
    case '9': case '/': return cmd(O::AdjustVolume, -2);
    case ']': return cmd(O::ScaleSpeed, 1.1);
    // The reciprocal, not 0.9, so that '[' undoes ']': 1.0 goes to 1.1 and back to 1.0 apart from
    // rounding, where 0.9 would leave 0.99.
    case '[': return cmd(O::ScaleSpeed, 1.0 / 1.1);
    case '}': return cmd(O::ScaleSpeed, 2.0);
    case '{': return cmd(O::ScaleSpeed, 0.5);
    case 'j': return flagged(O::CycleSubtitle, 0);
    case 'J': return flagged(O::CycleSubtitle, 1);
    case '#': return cmd(O::CycleAudio);
    case 'v': return cmd(O::ToggleSubtitles);
    case 'z': return cmd(O::AdjustSubDelay, -0.1);
    case 'x': case 'Z': return cmd(O::AdjustSubDelay, 0.1);
    case 'F': return cmd(O::AdjustSubScale, -0.1);
    case 'G': return cmd(O::AdjustSubScale, 0.1);
    case 's': return cmd(O::Screenshot);
    case '.': return cmd(O::FrameStep);
    case ',': return cmd(O::FrameBackStep);
    case 'i': return flagged(O::Stats, 0);
    case 'I': return flagged(O::Stats, 1);
    case 'o': case 'P': return cmd(O::ShowProgress);
    case '<': return cmd(O::PrevEpisode);
    case '>': return cmd(O::NextEpisode);
    case 'f': return cmd(O::ToggleFullscreen);
    case 'l': case 'L': return cmd(O::AbLoop);
    case 'w': case 'W': return cmd(O::ToggleAspect);
    default: return std::nullopt;
  }
}

std::optional<PlayerCommand> map_ctrl_key(int32_t key) {
  using O = PlayerOp;
  switch (key) {
    case platform::kKeyMinus: return cmd(O::AdjustAudioDelay, -0.05);
    case platform::kKeyPlus: case platform::kKeyEquals: return cmd(O::AdjustAudioDelay, 0.05);
    // The digit itself becomes the flag, so Ctrl+3 gives flag 3 and Ctrl+0 gives flag 0, which
    // run_one turns into "off".
    case '0': case '1': case '2': case '3': case '4': return flagged(O::Anime4kMode, static_cast<uint8_t>(key - '0'));
    case 'e': return cmd(O::ToggleDrawer);
    case 'm': return cmd(O::ToggleMini);
    case 's': return cmd(O::Screenshot);
    default: return std::nullopt;
  }
}

// Shift only shortens the arrow seeks, from 5 to 1 second sideways and from 60 to 5 up and down;
// the other keys here ignore it. Space belongs in this table and not in map_text, otherwise one
// press that yields both a key and a text event would toggle the pause twice.
std::optional<PlayerCommand> map_key(int32_t key, bool shift) {
  using O = PlayerOp;
  switch (key) {
    case platform::kKeyLeft: return cmd(O::Seek, shift ? -1 : -5);
    case platform::kKeyRight: return cmd(O::Seek, shift ? 1 : 5);
    case platform::kKeyUp: return cmd(O::Seek, shift ? 5 : 60);
    case platform::kKeyDown: return cmd(O::Seek, shift ? -5 : -60);
    case platform::kKeySpace: return cmd(O::TogglePause);
    case platform::kKeyEnter: return cmd(O::NextEpisode);
    case platform::kKeyBackspace: return cmd(O::ResetSpeed);
    case platform::kKeyEscape: return cmd(O::Escape);
    case platform::kKeyTab: return cmd(O::SkipActive);
    case platform::kKeyHome: return cmd(O::SeekStart);
    case platform::kKeyPageUp: return stepped(O::ChapterStep, 1);
    case platform::kKeyPageDown: return stepped(O::ChapterStep, -1);
    case platform::kKeyF11: return cmd(O::ToggleFullscreen);
    default: return std::nullopt;
  }
}

// Whether the frame's keys are the player's: its window has the keyboard focus and did not lose
// it in this frame, this process is in front, and no text field is being edited.
bool keys_are_ours(const platform::GuiContext& ctx) {
  const platform::FrameInput& in = ctx.input();
  if (!in.focused) return false;
  if (!platform::app_is_foreground()) return false;
  if (ui::focus_lost_this_frame(in)) return false;
  // The null test must come first because GetIO needs a current context; without one there is no
  // text field that could want the keys.
  return ImGui::GetCurrentContext() == nullptr || !ImGui::GetIO().WantTextInput;
}

void take_screenshot(PlayerView& v) {
  const auto& s = v.player.session;
  // Until a frame has been presented there is no picture to save, so neither the request nor the
  // action is made.
  if (!s || s->frames_presented.load() == 0) return;
  std::optional<std::filesystem::path> data_dir;
  if (const auto& dirs = platform::project_dirs()) data_dir = dirs->data_local;
  std::error_code ec;
  // The error_code overload reports failure without throwing, which lets a missing temporary
  // directory fall back to a fixed one.
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const std::filesystem::path folder = vp_screenshot_folder(platform::user_pictures_dir(), data_dir, temp);
  // Built once and used for both the request and the action. A second call could fall into the
  // next second and name a different file.
  const std::filesystem::path path =
      folder / vp_screenshot_file_name(v.title, vp_position(v.player), std::chrono::system_clock::now());
  vp_request_screenshot(v.player, path);
  v.actions.emplace_back(action::Screenshot{path.string()});
}

// Changes to volume, mute, speed and subtitle size are followed by a settings notice, changes to
// the chosen track or to the subtitle and audio delays by a track-preferences notice. A new op
// that alters such a value needs the matching call. The switch has no default, so a compiler can
// warn about an op left out.
void run_one(platform::GuiContext& ctx, PlayerView& v, const PlayerCommand& c, bool in_mini_window) {
  VPlayer& p = v.player;
  PlayerShared& shared = *p.shared;
  using O = PlayerOp;
  switch (c.op) {
    case O::TogglePause:
      // With no session the argument is false, and the short circuit keeps the null session from
      // being dereferenced.
      set_pause(p, p.session && !p.session->paused.load());
      break;
    case O::Seek:
      vp_seek_relative(p, c.value);  // to max(0, position + delta), with "{target} / {duration}"
      break;
    case O::AdjustVolume:
      vp_set_volume(p, shared.volume.load() + c.value);
      vp_emit_settings_changed(v);
      break;
    case O::ToggleMute: {
      const bool muted = !shared.muted.load();
      shared.muted.store(muted);
      vp_show_osd(p, muted ? "Mute: yes" : "Mute: no");
      vp_emit_settings_changed(v);
      break;
    }
    case O::ScaleSpeed:
      // The command's value is a factor, not a step: at speed 1.5 the ']' key gives 1.5 * 1.1 =
      // 1.65.
      vp_set_speed_osd(p, shared.speed.load() * c.value);
      vp_emit_settings_changed(v);
      break;
    case O::ResetSpeed:
      vp_set_speed_osd(p, 1.0);
      vp_emit_settings_changed(v);
      break;
    case O::CycleSubtitle:
      vp_cycle_track(p, TrackKind::subtitle, c.flag == 1);
      vp_emit_track_prefs_changed(v);
      break;
    case O::CycleAudio:
      vp_cycle_track(p, TrackKind::audio, false);
      vp_emit_track_prefs_changed(v);
      break;
    case O::ToggleSubtitles:
      vp_toggle_subtitles(p);
      break;
    case O::AdjustSubDelay:
      vp_adjust_sub_delay(p, c.value);
      vp_emit_track_prefs_changed(v);
      break;
    case O::AdjustAudioDelay:
      vp_adjust_audio_delay(p, c.value);
      vp_emit_track_prefs_changed(v);
      break;
    case O::AdjustSubScale:
      vp_adjust_sub_scale(p, c.value);
      vp_emit_settings_changed(v);
      break;
    case O::Screenshot:
      take_screenshot(v);
      break;
    case O::FrameStep:
      vp_frame_step(p);
      break;
    case O::FrameBackStep:
      vp_frame_step_back(p);
      break;
    case O::Stats:
      if (c.flag == 1) {
        // Flipping the pin also drops the timed deadline, so no remainder of the five seconds is
        // left over when the pin is taken off.
        v.stats_pinned = !v.stats_pinned;
        v.stats_until.reset();
      } else {
        v.stats_until = vp_now() + kTimedStats;
      }
      break;
    case O::ShowProgress: {
      const double pos = vp_position(p);
      const double dur = vp_duration(p);
      // The divisor is at least 1, which avoids dividing by zero while the duration is 0. At 30 of
      // 120 seconds the text ends in 25%.
      vp_show_osd(p, fmt::format("{} / {}  ({:.0f}%)", format_duration(pos), format_duration(dur),
                                 pos * 100.0 / std::max(dur, 1.0)));
      break;
    }
    case O::PrevEpisode:
      if (v.has_prev) v.actions.emplace_back(action::Prev{});
      break;
    case O::NextEpisode:
      if (v.has_next) v.actions.emplace_back(action::Next{});
      break;
    case O::ToggleFullscreen:
      if (in_mini_window) {
        vp_set_mini_mode(ctx, v, false);
      } else {
        vp_set_fullscreen(ctx, v, !v.fullscreen);
      }
      break;
    case O::Escape:
      // One press undoes one thing: an open drawer is closed and full screen stays, and only a
      // further press leaves full screen.
      if (v.drawer_open) {
        v.drawer_open = false;
      } else {
        vp_set_fullscreen(ctx, v, false);
      }
      break;
    case O::Anime4kMode:
      vp_ui_select_anime4k_mode(v, c.flag == 0 ? std::string("off") : std::to_string(c.flag));
      break;
    case O::ToggleMini:
      vp_set_mini_mode(ctx, v, !v.mini);
      break;
    case O::ToggleDrawer:
      v.drawer_open = !v.drawer_open;
      break;
    case O::SeekStart:
      vp_seek(p, 0);
      break;
    case O::SkipActive:
      // Without an active segment nothing happens, yet the Tab press is already gone from the
      // frame, because mapping consumes a key before its command is run.
      if (auto m = vp_active_skip_segment(v)) {
        vp_seek(p, m->end);
        vp_show_osd(p, fmt::format("Skipped {}", m->label));
      }
      break;
    case O::ChapterStep:
      vp_chapter_step(p, c.step);
      break;
    case O::AbLoop:
      vp_ab_loop(p);
      break;
    case O::ToggleAspect:
      v.fill_crop = !v.fill_crop;
      vp_show_osd(p, v.fill_crop ? "Aspect: Fill / Crop" : "Aspect: Fit");
      break;
  }
}

}  // namespace

bool vp_map_key_event(std::vector<PlayerCommand>& out, const KeyTextEvent& event) {
  std::optional<PlayerCommand> c;
  if (event.kind == KeyTextEvent::Kind::text) {
    // Only single-byte text can match, so a character that takes several UTF-8 bytes stays in the
    // frame for others.
    if (event.text.size() == 1) c = map_text(event.text[0]);
  } else if (event.down) {
    // Ctrl or Command is tested before Alt, so Ctrl+Alt+E still toggles the drawer, while Alt
    // alone maps to nothing. Key releases match no branch and stay in the frame.
    if (event.mods.ctrl || event.mods.command) {
      c = map_ctrl_key(event.key);
    } else if (!event.mods.alt) {
      c = map_key(event.key, event.mods.shift);
    }
  }
  if (!c) return true;
  out.push_back(*c);
  return false;
}

void vp_handle_commands(platform::GuiContext& ctx, PlayerView& v, bool in_mini_window) {
  if (!keys_are_ours(ctx)) return;
  std::vector<PlayerCommand> commands;
  // Commands are only collected while the events are being filtered and run once that is done, so
  // none of them acts on the window or view in the middle of the filtering.
  ctx.mutable_input().filter_events([&](const KeyTextEvent& e) { return vp_map_key_event(commands, e); });
  vp_run_commands(ctx, v, commands, in_mini_window);
}

void vp_run_commands(platform::GuiContext& ctx, PlayerView& v, const std::vector<PlayerCommand>& commands,
                     bool in_mini_window) {
  for (const PlayerCommand& c : commands) {
    // Restarted from the current time for each command, so the time does not add up over several
    // keys. It is also set for commands that turn out to do nothing, such as NextEpisode when
    // there is no next one.
    v.controls_active_until = vp_now() + kKeysKeepControls;
    run_one(ctx, v, c, in_mini_window);
  }
}

std::filesystem::path vp_screenshot_folder(const std::optional<std::filesystem::path>& pictures,
                                           const std::optional<std::filesystem::path>& data_dir,
                                           const std::filesystem::path& temp_dir) {
  if (pictures) return *pictures / "Velmora Anime";
  if (data_dir) return *data_dir / "screenshots";
  return temp_dir / "velmora-screenshots";
}

std::string vp_screenshot_file_name(const std::string& title, double position,
                                    std::chrono::system_clock::time_point at) {
  std::string part = safe_file_name_chars(title.empty() ? "Velmora" : title, kShotTitleChars);
  const auto first = part.find_first_not_of(" \t");
  // A part with nothing but blanks becomes empty, and the file name then starts with the
  // underscore. The npos test is needed because substr throws when its start lies past the end.
  part = first == std::string::npos ? std::string() : part.substr(first, part.find_last_not_of(" \t") - first + 1);
  // Converting a negative, infinite or NaN value to an unsigned integer is undefined, so those
  // become 0 first. Fractions are cut off: 125.9 gives 125 and prints as 02m05s. Minutes are not
  // carried into hours, so 3725 seconds print as 62m05s.
  const auto secs = std::isfinite(position) ? static_cast<uint64_t>(std::max(position, 0.0)) : uint64_t{0};
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  // Fills the local struct, whereas localtime would return a buffer shared by the whole process.
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return fmt::format("{}_{:02}m{:02}s_{}.png", part, secs / 60, secs % 60, stamp);
}

}  // namespace velmora_anime::vplayer
