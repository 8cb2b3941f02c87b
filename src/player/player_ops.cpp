/*
 * Turns each playback operation into either a direct call on the built-in player's view or one or
 * more mpv requests. An operation first asks the front for the built-in view; only when there is
 * none does it build an argument array and await mpv_command. Work on the view runs synchronously
 * inside a callback, so no coroutine suspends in the middle of it. Operations returning a status
 * or result pass on the errors that matter to the caller, while best-effort requests go through
 * send_dropped. Parameters are taken by value where they must survive a suspension.
 */
#include "player/player_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "player/anime4k_modes.hpp"
#include "player/json_reply.hpp"
#include "vplayer/core/player_rules.hpp"
#include "rt/text.hpp"

namespace velmora_anime::player {
namespace {

using rt::text::trim;

constexpr uint64_t kTitleOsdMs = 4500;
constexpr double kSubDelayEpsilon = 0.000001;

// Copies the characters into an owning string, so an argument does not depend on the view it was
// made from.
MpvArg text(std::string_view s) { return std::string(s); }

// The argument array of a request. Built outside the coroutines: g++ 12 cannot keep a braced list
// of arguments across a suspension point.
template <class... A>
MpvArgs cmd(A&&... a) {
  // For example, cmd(text("seek"), 12.5, text("absolute")) yields three arguments in that order,
  // with the number kept as a number.
  MpvArgs v;
  v.reserve(sizeof...(A));
  (v.emplace_back(std::forward<A>(a)), ...);
  return v;
}

// Runs `f` on the built-in player's view when it is the backend; false when mpv is.
template <class F>
bool on_builtin(const MpvFront& front, F&& f) {
  // Without a view `f` is not run and the caller goes on to its mpv request. Whatever `f` returns
  // is discarded, so operations that need a value from the view take the handle themselves.
  auto view = front->builtin_player_handle();
  if (!view) return false;
  view->with(std::forward<F>(f));
  return true;
}

// Reduces the reply to success or error; the reply's data is thrown away.
rt::Task<rt::Status> send(MpvFront front, MpvArgs args) {
  auto r = co_await mpv_command(std::move(front), std::move(args));
  if (!r) co_return std::move(r).error();
  co_return rt::Status{};
}

rt::Task<void> send_dropped(MpvFront front, MpvArgs args) { (void)co_await mpv_command(std::move(front), std::move(args)); }

// A plain function rather than a coroutine: `name` is copied into the argument array before the
// task is returned, so the view need not outlive the call.
rt::Task<rt::Status> set_property(MpvFront front, std::string_view name, MpvArg value) {
  return send(std::move(front), cmd(text("set_property"), text(name), std::move(value)));
}

// Negative and NaN positions seek to the start.
double non_negative(double v) { return v > 0 ? v : 0.0; }

// The stream index of the built-in player's track `id` (its place in the list, from 1).
// The stream index of the track with that id (its ordinal in its kind's list).
std::optional<int32_t> builtin_stream_of(const std::vector<vplayer::TrackInfo>& tracks, int64_t id) {
  if (const vplayer::TrackInfo* t = track_by_id(tracks, id)) return t->stream_index;
  return std::nullopt;
}

MpvArg track_arg(std::optional<int64_t> id) { return id ? MpvArg(*id) : text("no"); }

// `flags` is held only as a view while the task runs, so callers must pass text that outlives it,
// as the string literals below do.
rt::Task<rt::Status> seek_to(MpvFront front, double position, std::string_view flags) {
  const double p = non_negative(position);
  if (on_builtin(front, [&](BuiltinPlayerView& v) { v.vp_seek(p); })) co_return rt::Status{};
  co_return co_await send(front, cmd(text("seek"), p, text(flags)));
}

}  // namespace

rt::Task<rt::Status> mpv_set_volume(MpvFront front, double volume) {
  if (on_builtin(front, [&](BuiltinPlayerView& v) { v.vp_set_volume(volume); })) co_return rt::Status{};
  co_return co_await set_property(front, "volume", volume);
}

rt::Task<rt::Status> mpv_set_speed(MpvFront front, double speed) {
  // A request for 10 becomes 4.0 and one for 0.1 becomes 0.25, on both players.
  const double s = std::clamp(speed, 0.25, 4.0);
  if (on_builtin(front, [&](BuiltinPlayerView& v) { v.vp_set_speed_osd(s); })) co_return rt::Status{};
  co_return co_await set_property(front, "speed", s);
}

rt::Task<rt::Status> mpv_set_sub_delay(MpvFront front, double seconds) {
  if (on_builtin(front, [&](BuiltinPlayerView& v) {
        // The built-in player takes a change, not a target: going from 1.2 to 1.5 passes about
        // 0.3. Differences within the epsilon are rounding noise and cause no call.
        const double diff = seconds - v.sub_delay();
        if (std::abs(diff) > kSubDelayEpsilon) v.vp_adjust_sub_delay(diff);
      })) {
    co_return rt::Status{};
  }
  co_return co_await set_property(front, "sub-delay", seconds);
}

rt::Task<rt::Status> mpv_set_mute(MpvFront front, bool muted) {
  if (on_builtin(front, [&](BuiltinPlayerView& v) {
        // Setting the state it already has returns early, so the on-screen message appears only on
        // a real change.
        if (v.muted() == muted) return;
        v.set_muted(muted);
        v.vp_show_osd(muted ? "Mute: yes" : "Mute: no");
      })) {
    co_return rt::Status{};
  }
  co_return co_await set_property(front, "mute", muted);
}

rt::Task<rt::Status> mpv_set_pause(MpvFront front, bool paused) {
  if (on_builtin(front, [&](BuiltinPlayerView& v) { v.set_pause(paused); })) co_return rt::Status{};
  co_return co_await set_property(front, "pause", paused);
}

rt::Task<rt::Status> mpv_set_ontop(MpvFront front, bool on) {
  // With the built-in player this succeeds without doing anything.
  if (front->uses_builtin_player()) co_return rt::Status{};
  co_return co_await set_property(front, "ontop", on);
}

rt::Task<rt::Status> mpv_seek_absolute(MpvFront front, double position) { return seek_to(std::move(front), position, "absolute"); }

rt::Task<rt::Status> mpv_seek_exact(MpvFront front, double position) {
  return seek_to(std::move(front), position, "absolute+exact");
}

rt::Task<rt::Status> mpv_set_audio_track(MpvFront front, std::optional<int64_t> id) {
  if (on_builtin(front, [&](BuiltinPlayerView& v) {
        // No id deselects with stream -1. An id missing from the current list leaves the selection
        // alone, and the operation still reports success.
        if (!id) {
          v.vp_select_audio_track(-1);
        } else if (auto stream = builtin_stream_of(v.vp_track_list(TrackKind::audio), *id)) {
          v.vp_select_audio_track(*stream);
        }
      })) {
    co_return rt::Status{};
  }
  co_return co_await set_property(front, "aid", track_arg(id));
}

rt::Task<rt::Status> mpv_set_sub_track(MpvFront front, std::optional<int64_t> id) {
  if (on_builtin(front, [&](BuiltinPlayerView& v) {
        if (id) {
          if (auto stream = builtin_stream_of(v.vp_track_list(TrackKind::sub), *id)) v.vp_select_subtitle_track(*stream);
          return;
        }
        v.vp_select_subtitle_track(-1);
        // The view offers a toggle, not a setter, so visibility is tested first; toggling hidden
        // subtitles would show them.
        if (v.subtitles_visible()) v.vp_toggle_subtitles();
      })) {
    co_return rt::Status{};
  }
  auto r = co_await set_property(front, "sid", track_arg(id));
  // A refused track change ends here, leaving visibility untouched. After a successful one
  // subtitles are made visible, because a selected track would stay unseen if they had been hidden
  // before; the outcome of that extra request is not reported.
  if (!r) co_return r;
  if (id) co_await mpv_set_sub_visibility(front, true);
  co_return rt::Status{};
}

rt::Task<rt::Status> mpv_load_file(MpvFront front, std::string url, std::optional<double> start, bool start_paused) {
  // A start of exactly 1.0 or less plays from the beginning, as do infinity and NaN. The test also
  // guards the later uses of *start, which are reached only when it holds.
  const bool counts = start && std::isfinite(*start) && *start > 1.0;
  if (auto view = front->builtin_player_handle()) {
    // Recorded before opening, and kept even if the open fails. The status poll compares this path
    // with the expected stream to decide whether the file is loaded.
    front->set_builtin_media_path(url);
    auto error = view->with([&](BuiltinPlayerView& v) {
      v.set_auto_next(false);
      return v.vp_ui_open_media(url, counts ? *start : 0.0, start_paused);
    });
    if (error) co_return rt::Error(*error);
    co_return rt::Status{};
  }
  // Sent before loadfile so that the new file does not begin playing first. If this request fails
  // the load still goes ahead.
  if (start_paused) co_await send_dropped(front, cmd(text("set_property"), text("pause"), true));
  if (!counts) co_return co_await send(front, cmd(text("loadfile"), url, text("replace")));
  // Two decimals are kept: a start of 83.456 gives start=+83.46.
  const std::string option = fmt::format("start=+{:.2f}", *start);
  // The form with an insertion index is refused by older mpv releases; the short form follows.
  auto first = co_await send(front, cmd(text("loadfile"), url, text("replace"), int64_t{0}, option));
  // Any failure of the first form, not just a refusal of its arguments, leads to the second
  // attempt, and the caller then sees only the second one's result.
  if (first) co_return first;
  co_return co_await send(front, cmd(text("loadfile"), url, text("replace"), option));
}

rt::Task<rt::Result<std::optional<double>>> mpv_get_time_pos(MpvFront front) {
  if (auto view = front->builtin_player_handle()) {
    co_return view->with([](BuiltinPlayerView& v) -> std::optional<double> {
      // A session that exists but has not opened yet has no position to report, so this is none
      // rather than 0.
      if (!v.has_session() || !v.session_opened()) return std::nullopt;
      return v.vp_position();
    });
  }
  auto r = co_await mpv_command(front, cmd(text("get_property"), text("time-pos")));
  if (!r) {
    // A normal state while nothing is playing, hence a successful empty result; other errors go to
    // the caller.
    if (is_property_unavailable(r.error())) co_return std::optional<double>();
    co_return std::move(r).error();
  }
  const json::Value* data = find_member(*r, "data");
  co_return data == nullptr ? std::nullopt : json_number(*data);
}

// Accepts the array without trusting its shape. An entry needs an integer id and a type of audio
// or sub, so video tracks are dropped. The lang, title and selected members are optional, and one
// of the wrong JSON type leaves that field at its default. An entry with id 2, type audio and lang
// jpn becomes an audio track with those values and a default title.
std::vector<MpvTrack> tracks_from_track_list(const json::Value& data) {
  std::vector<MpvTrack> out;
  if (data.kind != json::Value::Kind::array) return out;
  for (const auto& item : data.array) {
    if (item.kind != json::Value::Kind::object) continue;
    const json::Value* id = find_member(item, "id");
    const json::Value* type = find_member(item, "type");
    if (id == nullptr || type == nullptr || type->kind != json::Value::Kind::string) continue;
    const auto n = json_i64(*id);
    if (!n || (type->string != "audio" && type->string != "sub")) continue;
    MpvTrack t;
    t.kind = type->string;
    t.id = *n;
    if (const json::Value* lang = find_member(item, "lang"); lang && lang->kind == json::Value::Kind::string) t.lang = lang->string;
    if (const json::Value* title = find_member(item, "title"); title && title->kind == json::Value::Kind::string) {
      t.title = title->string;
    }
    if (const json::Value* sel = find_member(item, "selected"); sel && sel->kind == json::Value::Kind::boolean) {
      t.selected = sel->boolean;
    }
    out.push_back(std::move(t));
  }
  return out;
}

rt::Task<rt::Result<std::vector<MpvTrack>>> mpv_get_track_list(MpvFront front) {
  if (auto view = front->builtin_player_handle()) {
    co_return view->with([](BuiltinPlayerView& v) {
      return v.has_session() ? v.vp_track_menu_items() : std::vector<MpvTrack>{};
    });
  }
  auto r = co_await mpv_command(front, cmd(text("get_property"), text("track-list")));
  if (!r) {
    // Lets callers treat an idle mpv as having no tracks instead of as a failure.
    if (is_property_unavailable(r.error())) co_return std::vector<MpvTrack>{};
    co_return std::move(r).error();
  }
  const json::Value* data = find_member(*r, "data");
  co_return data == nullptr ? std::vector<MpvTrack>{} : tracks_from_track_list(*data);
}

rt::Task<rt::Result<std::optional<SkipSegment>>> mpv_skip_active_segment(MpvFront front, std::vector<SkipSegment> segments,
                                                                         bool skip_openings, bool skip_endings) {
  auto pos = co_await mpv_get_time_pos(front);
  if (!pos) co_return std::move(pos).error();
  // Without a position no segment can be active, which is reported as success with no segment.
  if (!*pos) co_return std::optional<SkipSegment>();
  const double p = **pos;
  for (const auto& s : segments) {
    const bool wanted = skip_kind_is_opening_side(s.kind) ? skip_openings : skip_endings;
    // The end is exclusive. For a segment from 90 to 180, position 90 triggers a seek to 180, and
    // a position of 180 is outside, so the next check does not seek again.
    if (!wanted || !(s.start <= p && p < s.end)) continue;
    auto seek = co_await mpv_seek_exact(front, s.end);
    if (!seek) co_return std::move(seek).error();
    co_return std::optional<SkipSegment>(s);
  }
  co_return std::optional<SkipSegment>();
}

rt::Task<void> mpv_set_sub_visibility(MpvFront front, bool visible) {
  if (on_builtin(front, [&](BuiltinPlayerView& v) {
        // Toggles only when the current state differs, which makes repeated calls with the same
        // value harmless.
        if (v.subtitles_visible() != visible) v.vp_toggle_subtitles();
      })) {
    co_return;
  }
  co_await send_dropped(front, cmd(text("set_property"), text("sub-visibility"), visible));
}

// Commands sent as arrays over the IPC are not property-expanded: mpv shows the text exactly as
// given, "${...}" and "$>" included.
rt::Task<void> mpv_show_text(MpvFront front, std::string s, uint64_t duration_ms) {
  // Trimming only decides whether there is anything to show; the text itself is sent with its
  // spaces intact. The duration goes to mpv alone.
  if (trim(s).empty()) co_return;
  if (on_builtin(front, [&](BuiltinPlayerView& v) { v.vp_show_osd(s); })) co_return;
  co_await send_dropped(front, cmd(text("show-text"), s, static_cast<int64_t>(duration_ms)));
}

rt::Task<void> mpv_set_media_title(MpvFront front, std::string title, std::string osd_text) {
  const bool has_title = !trim(title).empty();
  const bool has_osd = !trim(osd_text).empty();
  if (on_builtin(front, [&](BuiltinPlayerView& v) {
        if (has_title) {
          v.set_title(title);
          v.set_episode_label("");
        }
        // Shows just the first line: "Episode 3\nPart A" appears as "Episode 3". Without a newline
        // find returns npos and the whole text is used.
        if (has_osd) v.vp_show_osd(osd_text.substr(0, osd_text.find('\n')));
      })) {
    co_return;
  }
  if (has_title) co_await send_dropped(front, cmd(text("set_property"), text("force-media-title"), title));
  if (has_osd) {
    co_await send_dropped(front, cmd(text("show-text"), osd_text, static_cast<int64_t>(kTitleOsdMs)));
  }
}

// Blank lists mean different things on mpv: a blank audio list leaves the audio track alone, while
// a blank subtitle list turns subtitles off. The built-in player receives both lists as they are,
// blank or not.
rt::Task<void> mpv_apply_track_prefs(MpvFront front, std::string audio_langs, std::string sub_langs) {
  if (on_builtin(front, [&](BuiltinPlayerView& v) {
        v.vp_set_audio_langs(audio_langs);
        v.vp_set_sub_langs(sub_langs);
      })) {
    co_return;
  }
  if (!trim(audio_langs).empty()) {
    // The language list must be set before the track goes to auto, because automatic selection
    // chooses by that list.
    co_await send_dropped(front, cmd(text("set_property"), text("alang"), audio_langs));
    co_await send_dropped(front, cmd(text("set_property"), text("aid"), text("auto")));
  }
  if (!trim(sub_langs).empty()) {
    co_await send_dropped(front, cmd(text("set_property"), text("slang"), sub_langs));
    co_await send_dropped(front, cmd(text("set_property"), text("sid"), text("auto")));
    co_await send_dropped(front, cmd(text("set_property"), text("sub-visibility"), true));
  } else {
    co_await send_dropped(front, cmd(text("set_property"), text("sid"), text("no")));
  }
}

rt::Task<void> mpv_apply_anime4k_mode(MpvFront front, std::string mode) {
  if (auto view = front->builtin_player_handle()) {
    if (auto code = parse_anime4k_mode(mode)) {
      view->with([&](BuiltinPlayerView& v) {
        v.vp_set_anime4k_mode_osd(*code);
        v.request_repaint();
      });
    }
    co_return;
  }
  // An empty shader list stands for off, so on mpv a mode without shaders clears glsl-shaders.
  // Otherwise "set" replaces the whole list, including shaders loaded by other means.
  const std::string list = anime4k_mode_shader_list(mode);
  if (!list.empty()) {
    co_await send_dropped(front, cmd(text("change-list"), text("glsl-shaders"), text("set"), list));
    co_await send_dropped(front, cmd(text("show-text"), "Anime4K: " + mode));
  } else {
    co_await send_dropped(front, cmd(text("change-list"), text("glsl-shaders"), text("clr"), text("")));
    co_await send_dropped(front, cmd(text("show-text"), text("Anime4K: Off")));
  }
}

}  // namespace velmora_anime::player
