/*
 * Carries out user actions by changing player state and, for most of them, posting a short
 * on-screen message. Settings are stored in p.shared, which takes them even with no session open;
 * the running session then hears of them through a notify, a pushed command or a seek. A
 * hibernated session is woken instead, after the new value is stored, so that the wake finds it in
 * place. Several commands are built on others, and then the message posted last is the one that
 * stays.
 */
#include "vplayer/commands.hpp"

#include "platform/keep_awake.hpp"
#include "platform/power_mode.hpp"
#include "vplayer/hibernation.hpp"
#include "vplayer/media_text.hpp"
#include "vplayer/core/player_rules.hpp"
#include "vplayer/status.hpp"
#include "vplayer/subtitles/sub_file.hpp"
#include "vplayer/tick.hpp"

#include <rt/log.hpp>
#include <rt/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace velmora_anime::vplayer {
namespace {

constexpr std::string_view kCommandsLog = "velmora_anime::vplayer";
constexpr auto kOsdDuration = std::chrono::milliseconds(1400);

// Rounds to whole milliseconds so that repeated delay steps do not pile up binary fractions: 0.1 +
// 0.2 comes out as 0.3.
double round_ms(double seconds) { return std::round(seconds * 1000) / 1000; }

// Does nothing without a session or with one that is awake, so callers need no check of their own.
// They call it after storing their change.
void wake_if_hibernated(VPlayer& p, Caller at) {
  if (p.session && p.session->hibernated.load()) wake_from_hibernate(p, false, 0, at);
}

// The label of a stream among the tracks of a kind, or "Off".
std::string track_label(const VPlayer& p, TrackKind kind, int32_t stream_index) {
  if (auto tracks = vp_track_list(p, kind)) {
    if (const TrackInfo* t = stream_by_index(*tracks, stream_index)) return meta_line(*t);
  }
  // Reached without a track list as well as for an index that matches no track.
  return "Off";
}

}  // namespace

// There is one message slot: a new text replaces the one still showing and gets the full duration.
void vp_show_osd(VPlayer& p, std::string text) { p.osd = OnScreenMessage{std::move(text), vp_now() + kOsdDuration}; }

std::optional<std::string> vp_current_osd(const VPlayer& p) {
  // Expiry is tested on reading, so no timer has to clear an old message; it stays stored until
  // the next one replaces it.
  if (!p.osd || vp_now() >= p.osd->expiry) return std::nullopt;
  return p.osd->text;
}

std::optional<std::chrono::duration<double>> vp_osd_remaining(const VPlayer& p) {
  // The clock is read once, so the test and the subtraction agree and the time returned is above
  // zero.
  const Instant now = vp_now();
  if (!p.osd || now >= p.osd->expiry) return std::nullopt;
  return std::chrono::duration<double>(p.osd->expiry - now);
}

void vp_seek_relative(VPlayer& p, double delta, Caller at) {
  if (!p.session) return;
  const double requested = vp_position(p) + delta;
  // NaN fails every comparison, so a later range check could let it through; it is dropped before
  // the seek.
  if (std::isnan(requested)) return;
  vp_seek(p, requested, at);
  // Only the text is floored at zero here: from 5 s with a delta of -10 the seek is asked for -5
  // while the message shows the start.
  vp_show_osd(p, fmt::format("{} / {}", format_duration(std::max(requested, 0.0)), format_duration(vp_duration(p))));
}

void set_pause(VPlayer& p, bool paused, Caller at) {
  if (!p.session) return;
  PlayerSession& s = *p.session;
  // The exchange sets the flag and tells whether it changed. A repeated call ends here without
  // touching the clock or the message, except that a repeated resume still wakes a hibernated
  // session.
  if (s.paused.exchange(paused) == paused) {
    if (!paused && s.hibernated.load()) wake_from_hibernate(p, false, 0, at);
    return;
  }
  rt::log::info(kCommandsLog, "vp set_pause({}) from {}:{}", paused, at.file_name(), at.line());
  if (paused) {
    platform::vp_set_power_mode(false);
    set_keep_awake(false);
    // The clock stops before the notify, so whoever wakes up finds time already frozen.
    s.clock.freeze();
    session_notify(s);
    vp_show_osd(p, "Paused");
    return;
  }
  if (s.hibernated.load()) {
    if (vp_at_end(p)) {
      p.end_reached = false;
      wake_from_hibernate(p, true, 0, at);  // a resume at the end starts again
    } else {
      wake_from_hibernate(p, false, 0, at);
    }
  } else {
    // An awake session restarts from the end by an ordinary seek, made before the clock is set
    // running below.
    if (vp_at_end(p)) vp_seek(p, 0, at);
    // With an active audio output the clock is left to the audio, and during buffering it is not
    // started. Otherwise it is started here, from its present time at the stored speed.
    const bool audio_drives = s.has_audio.load() && s.audio_output_active.load();
    if (!audio_drives && !s.buffering.load()) {
      s.clock.set(s.clock.now(), true, s.shared->speed.load(std::memory_order_relaxed));
    }
    session_notify(s);
  }
  vp_show_osd(p, "Playing");
}

void vp_frame_step(VPlayer& p, Caller at) {
  if (!p.session) return;
  set_pause(p, true, at);
  p.step_requested = true;
  if (p.session->hibernated.load()) {
    wake_from_hibernate(p, false, 0, at);
  } else {
    // Needed although set_pause notifies too: on a session already paused it returns early, and
    // nobody would notice the step request.
    session_notify(*p.session);
  }
}

void vp_frame_step_back(VPlayer& p) {
  set_pause(p, true);
  const double rate = vp_frame_rate(p);
  // Goes back one and a half frame lengths. At 24 frames per second that is 1.5 / 24 = 0.0625 s,
  // the same step used when the rate is 1 or less.
  vp_seek(p, vp_position(p) - (rate > 1 ? 1.5 / rate : 0.0625));
}

void vp_set_speed(VPlayer& p, double speed) {
  if (std::isnan(speed)) return;  // a speed that is no number asks for nothing
  // Two decimals are kept, as many as the message shows: 1.234 becomes 1.23, 0.1 becomes 0.25 and
  // 9 becomes 4.
  const double v = std::clamp(std::round(speed * 100) / 100, 0.25, 4.0);
  p.shared->speed.store(v);
  if (!p.session) return;
  PlayerSession& s = *p.session;
  // While audio plays, its output re-anchors the clock at the new rate itself.
  if (s.has_audio.load() && s.audio_output_active.load() && !s.audio_ended.load()) return;
  // Anchoring at the present time applies the new rate from here on without a jump. Passing on the
  // running state keeps a paused clock paused.
  s.clock.set(s.clock.now(), s.clock.is_running(), v);
}

void vp_set_speed_osd(VPlayer& p, double speed) {
  // Tested here too, since vp_set_speed returns silently and the message would then announce a
  // speed nobody asked for.
  if (std::isnan(speed)) return;
  vp_set_speed(p, speed);
  // Reads the stored speed back, so a request for 9 is shown as 4.00x.
  vp_show_osd(p, fmt::format("Speed {:.2f}x", p.shared->speed.load()));
}

void vp_set_volume(VPlayer& p, double volume) {
  const double v = std::clamp(volume, 0.0, 130.0);
  p.shared->volume.store(v);
  // Setting any volume also ends muting.
  p.shared->muted.store(false);
  vp_show_osd(p, fmt::format("Volume: {:.0f}%", v));
}

void vp_toggle_subtitles(VPlayer& p, Caller at) {
  const bool visible = !p.shared->subtitles_visible.load();
  p.shared->subtitles_visible.store(visible);
  sub_slot_mark_stale(*p.sub_slot);
  wake_if_hibernated(p, at);
  vp_show_osd(p, visible ? "Subtitles visible" : "Subtitles hidden");
}

void vp_select_audio_track(VPlayer& p, int32_t stream_index, Caller at) {
  if (!p.session) return;
  PlayerSession& s = *p.session;
  if (s.hibernated.load()) {
    s.audio_track.exchange(stream_index);
    wake_from_hibernate(p, false, 0, at);  // the reopen takes the new track
  } else {
    session_request_audio_track(s, stream_index, vp_position(p));
  }
  vp_show_osd(p, "Audio: " + track_label(p, TrackKind::audio, stream_index));
}

void vp_select_subtitle_track(VPlayer& p, int32_t stream_index, Caller at) {
  // Choosing a real track makes subtitles visible again; -1 selects none and leaves the visibility
  // setting alone.
  if (stream_index >= 0) p.shared->subtitles_visible.store(true);
  if (p.session) {
    PlayerSession& s = *p.session;
    // Selecting the current track again sends no command, but still refreshes the slot and shows
    // the message. A hibernated session gets no command either, only the stored index before it is
    // woken.
    const bool changed = s.subtitle_track.exchange(stream_index) != stream_index;
    if (changed && !s.hibernated.load()) session_push_command(s, {DemuxCommand::select_subtitle, stream_index, 0});
    sub_slot_mark_stale(*p.sub_slot);
    wake_if_hibernated(p, at);
  } else {
    sub_slot_mark_stale(*p.sub_slot);
  }
  vp_show_osd(p, "Subtitles: " + track_label(p, TrackKind::subtitle, stream_index));
}

void vp_cycle_track(VPlayer& p, TrackKind kind, bool backwards, Caller at) {
  std::vector<int32_t> list;
  // Subtitles have "off" as a stop in the cycle: with tracks 2 and 3 the list is -1, 2, 3, and a
  // step forward from 3 turns them off. Audio has no such stop.
  if (kind == TrackKind::subtitle) list.push_back(-1);
  if (auto tracks = vp_track_list(p, kind)) {
    for (const auto& t : *tracks) list.push_back(t.stream_index);
  }
  if (kind == TrackKind::audio && list.size() < 2) {
    vp_show_osd(p, "Only one audio track");
    return;
  }
  const int32_t current = kind == TrackKind::audio ? vp_audio_track_index(p)
                          : p.session                ? p.session->subtitle_track.load()
                                                     : -1;
  const size_t n = list.size();
  auto it = std::find(list.begin(), list.end(), current);
  const size_t i = it == list.end() ? 0 : static_cast<size_t>(it - list.begin());
  // Adding n before subtracting keeps the unsigned index from wrapping: i = 0 with n = 3 gives 2.
  // The list is never empty here, and a current track that is not in it counts as the first entry.
  const int32_t next = list[backwards ? (i + n - 1) % n : (i + 1) % n];
  if (kind == TrackKind::audio) {
    vp_select_audio_track(p, next, at);
  } else {
    vp_select_subtitle_track(p, next, at);
  }
}

void vp_chapter_step(VPlayer& p, int direction) {
  auto chapters = vp_chapters(p);
  if (!chapters || chapters->empty()) {
    vp_show_osd(p, "No chapters in file");
    return;
  }
  const double pos = vp_position(p);
  const ChapterInfo* target = nullptr;
  if (direction > 0) {
    for (const auto& c : *chapters) {
      // Takes the first match, which relies on chapters being ordered by start. The one-second
      // margin keeps a position just short of a chapter from choosing that same chapter again.
      if (c.start > pos + 1.0) {
        target = &c;
        break;
      }
    }
  } else {
    for (auto it = chapters->rbegin(); it != chapters->rend(); ++it) {
      // Early in a chapter this goes to the one before, later on to the chapter's own start. With
      // chapters at 0 and 60, position 61 leads to 0 and position 65 leads to 60.
      if (it->start < pos - 2.5) {
        target = &*it;
        break;
      }
    }
  }
  if (target != nullptr) {
    vp_seek(p, target->start);
    vp_show_osd(p, fmt::format("Chapter: {} ({})", target->title, format_duration(target->start)));
  } else if (direction < 0) {
    vp_seek(p, 0);
    vp_show_osd(p, "Chapter: Start (0:00)");
  } else {
    vp_show_osd(p, "Last chapter");
  }
}

// Successive calls set A, set B and clear. B must lie more than 0.3 s after A, or the call clears
// the loop instead: with A at 10.0, a call at 10.2 clears and one at 12.0 sets B.
void vp_ab_loop(VPlayer& p) {
  const double pos = vp_position(p);
  if (!p.ab_loop_start) {
    p.ab_loop_start = pos;
    p.ab_loop_end.reset();
    vp_show_osd(p, "A-B Loop: A = " + format_duration(pos));
  } else if (!p.ab_loop_end && pos > *p.ab_loop_start + 0.3) {
    p.ab_loop_end = pos;
    vp_show_osd(p, fmt::format("A-B Loop: {} ↔ {}", format_duration(*p.ab_loop_start), format_duration(pos)));
  } else {
    p.ab_loop_start.reset();
    p.ab_loop_end.reset();
    vp_show_osd(p, "A-B Loop cleared");
  }
}

void vp_adjust_sub_delay(VPlayer& p, double delta, Caller at) {
  const double d = round_ms(p.shared->subtitle_delay.load() + delta);
  p.shared->subtitle_delay.store(d);
  sub_slot_mark_stale(*p.sub_slot);
  wake_if_hibernated(p, at);
  vp_show_osd(p, fmt::format("Sub delay {:+.0f} ms", d * 1000));
}

void vp_set_sub_delay(VPlayer& p, double delay, Caller at) {
  p.shared->subtitle_delay.store(round_ms(delay));
  sub_slot_mark_stale(*p.sub_slot);
  wake_if_hibernated(p, at);
}

void vp_adjust_audio_delay(VPlayer& p, double delta) {
  const double d = round_ms(p.shared->audio_delay.load() + delta);
  p.shared->audio_delay.store(d);
  vp_show_osd(p, fmt::format("Audio delay {:+.0f} ms", d * 1000));
}

void vp_adjust_sub_scale(VPlayer& p, double delta, Caller at) {
  const double v = std::clamp(p.shared->subtitle_scale.load() + delta, 0.3, 3.0);
  p.shared->subtitle_scale.store(v);
  sub_slot_mark_stale(*p.sub_slot);
  wake_if_hibernated(p, at);
  vp_show_osd(p, fmt::format("Sub scale {:.0f}%", v * 100));
}

void vp_set_audio_device(VPlayer& p, std::optional<std::string> name) {
  // Copied for the message before the name is moved away below.
  const std::string shown = name.value_or("System Default");
  {
    std::lock_guard lock(p.shared->audio_device_mu);
    p.shared->audio_device = std::move(name);
  }
  // Raised only after the name is in place, so whoever sees the flag finds the new device.
  p.shared->audio_device_changed.store(true);
  if (p.session) session_notify(*p.session);
  vp_show_osd(p, "Audio Output: " + shown);
}

void vp_request_screenshot(VPlayer& p, std::filesystem::path path) {
  {
    // Path and request change under one lock, so a reader holding it sees both or neither.
    std::lock_guard lock(p.renderer->mu);
    p.renderer->r.screenshot_path = path.string();
    p.renderer->r.screenshot_requested = true;
  }
  // Nothing is drawn or written yet: the writer reports what became of it.
  vp_show_osd(p, "Screenshot requested");
}

rt::Result<std::string> vp_load_external_subtitles(VPlayer& p, const std::filesystem::path& path) {
  if (!p.session) return rt::fail("No active video");
  PlayerSession& s = *p.session;
  int32_t index = 10000;
  {
    std::shared_lock lock(s.stream_info_mu);
    // Picks one above the highest external index: the first file gets 10000, and with 10000 and
    // 10001 taken the next gets 10002. The lock is dropped before the file is loaded, so reading
    // it does not hold up other users of the stream info.
    for (const auto& t : external_subtitle_streams(s.stream_info.tracks)) index = std::max(index, t.stream_index + 1);
  }
  auto loaded = load_subtitle_file(*s.subtitle_store, index, path);
  if (!loaded) return rt::fail(loaded.error());
  const std::string file = path.filename().string();
  const std::string ext = path.extension().string();
  const std::string name = file.empty() || !rt::text::is_valid_utf8(file) ? "External" : file;
  // The extension loses its dot and is lowercased, ".ASS" giving "ass"; a missing or undecodable
  // one becomes "sub".
  const std::string codec =
      ext.size() > 1 && rt::text::is_valid_utf8(ext) ? rt::text::ascii_lower(ext.substr(1)) : std::string("sub");
  {
    std::unique_lock lock(s.stream_info_mu);
    TrackInfo t;
    t.kind = TrackKind::subtitle;
    t.codec = codec;
    t.language = "ext";
    t.title = name;
    t.ordinal = static_cast<uint64_t>(index);
    t.stream_index = index;
    s.stream_info.tracks.push_back(std::move(t));
  }
  p.shared->subtitles_visible.store(true);
  // Comes after the track is in the list, so that its label can be found. The message it posts is
  // replaced by the one below.
  vp_select_subtitle_track(p, index);
  std::string message = fmt::format("Loaded {} ({} lines)", name, *loaded);
  vp_show_osd(p, message);
  return message;
}

void vp_set_anime4k_mode(VPlayer& p, const std::string& mode) {
  p.anime4k_mode = mode;
  p.shared->anime4k_mode.set(mode);
  // The remembered mode and source height are reset as well, -1 being a height no video has.
  p.chain_mode.clear();
  p.chain_source_height = -1;
}

void vp_set_anime4k_mode_osd(VPlayer& p, const std::string& mode, Caller at) {
  vp_set_anime4k_mode(p, mode);
  wake_if_hibernated(p, at);
  std::string label = p.chain_builder->label(mode, vp_video_height(p));
  vp_show_osd(p, label == "Off" ? std::string("Anime4K: Off (shaders cleared)") : label);
}

void vp_set_audio_langs(VPlayer& p, const std::string& langs) {
  std::string t(rt::text::trim(langs));
  // A blank list is ignored and the earlier audio languages stay, whereas vp_set_sub_langs stores
  // a blank list and so clears the preference.
  if (!t.empty()) p.shared->audio_languages.set(std::move(t));
}

void vp_set_sub_langs(VPlayer& p, const std::string& langs) { p.shared->subtitle_languages.set(std::string(rt::text::trim(langs))); }

void vp_set_background_buffering(VPlayer& p, bool on) {
  p.shared->whole_episode_buffering.store(on);
  if (!p.session) return;
  session_notify(*p.session);
  // Waiters on the packet queue are woken separately from the session's, so they can look at the
  // new setting too.
  p.session->video_packets.wake_all();
}

void vp_renderer_request_once(VPlayer& p) {
  std::lock_guard lock(p.renderer->mu);
  p.renderer->r.one_shot_request = true;
}

}  // namespace velmora_anime::vplayer
