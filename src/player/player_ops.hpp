#pragma once
// The operations with which the application drives playback through the player front. Each serves
// both players: with the built-in player as the backend it acts on that player's view (under the
// view's lock, never failing except when opening a file); otherwise it sends mpv requests through
// `mpv_command`, whose errors pass through unchanged.
//
// All are coroutines for the run time's tasks; any number may run at once. An operation made of
// several requests may interleave with other tasks' requests between its steps. Operations without
// a result never fail: whatever mpv answers is dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "player/mpv_controller.hpp"
#include "player/mpv_track.hpp"
#include "player/skip_segments.hpp"

namespace velmora_anime::player {

rt::Task<rt::Status> mpv_set_volume(MpvFront front, double volume);
rt::Task<rt::Status> mpv_set_speed(MpvFront front, double speed);  // clamped to 0.25..4.0
rt::Task<rt::Status> mpv_set_sub_delay(MpvFront front, double seconds);
rt::Task<rt::Status> mpv_set_mute(MpvFront front, bool muted);
rt::Task<rt::Status> mpv_set_pause(MpvFront front, bool paused);
rt::Task<rt::Status> mpv_set_ontop(MpvFront front, bool on);
rt::Task<rt::Status> mpv_seek_absolute(MpvFront front, double position);  // negative: 0
rt::Task<rt::Status> mpv_seek_exact(MpvFront front, double position);
// None: no track of that kind ("no").
rt::Task<rt::Status> mpv_set_audio_track(MpvFront front, std::optional<int64_t> id);
rt::Task<rt::Status> mpv_set_sub_track(MpvFront front, std::optional<int64_t> id);

// Loads a URL or file, replacing what plays. A start counts when it is finite and above 1 s;
// `start_paused` pauses first. With the built-in player the URL is remembered as its media path
// and the error is the player's open error.
rt::Task<rt::Status> mpv_load_file(MpvFront front, std::string url, std::optional<double> start, bool start_paused);

// The playback position; none while nothing has a position ("property unavailable" is no error).
rt::Task<rt::Result<std::optional<double>>> mpv_get_time_pos(MpvFront front);
// The audio and subtitle tracks with integer ids; malformed entries are skipped.
rt::Task<rt::Result<std::vector<MpvTrack>>> mpv_get_track_list(MpvFront front);
// The entries of an mpv "track-list" value that are audio or subtitle tracks with integer ids.
std::vector<MpvTrack> tracks_from_track_list(const json::Value& data);

// When the position lies in the first segment whose switch is on (openings and recaps follow
// `skip_openings`, endings `skip_endings`), seeks exactly to its end and returns that segment.
rt::Task<rt::Result<std::optional<SkipSegment>>> mpv_skip_active_segment(MpvFront front, std::vector<SkipSegment> segments,
                                                                         bool skip_openings, bool skip_endings);

rt::Task<void> mpv_set_sub_visibility(MpvFront front, bool visible);
// Shows `text` on the video for `duration_ms`; nothing for a blank text. The text is shown as it
// is: mpv's "${...}" expansion is switched off for it.
rt::Task<void> mpv_show_text(MpvFront front, std::string text, uint64_t duration_ms);
// The title of what plays (for the window) and an on-screen text, each only when not blank.
rt::Task<void> mpv_set_media_title(MpvFront front, std::string title, std::string osd_text);
// The preferred audio and subtitle languages, mpv's list form, applied to what plays now.
rt::Task<void> mpv_apply_track_prefs(MpvFront front, std::string audio_langs, std::string sub_langs);
// Switches the Anime4K shaders to the mode of `mode` (an unknown text changes nothing on the
// built-in player).
rt::Task<void> mpv_apply_anime4k_mode(MpvFront front, std::string mode);

}  // namespace velmora_anime::player
