/*
 * Gathers one snapshot of playback and stream state per poll and hands it to a callback.
 * poll_player_status chooses the built-in player or mpv, fills a PlayerStatus step by step, and
 * may seek past an active skip segment on the way. Fields that could not be read stay unset, so a
 * partly filled status is normal. Details are read only when the loaded file matches the expected
 * stream. Stream statistics are added afterwards, whichever player is in use.
 */
#include "player/status_monitor.hpp"

#include <algorithm>
#include <utility>

#include "player/json_reply.hpp"
#include "player/player_ops.hpp"
#include "rt/text.hpp"

namespace velmora_anime::player {
namespace {

using rt::text::ascii_iequals;
using rt::text::trim;

MpvArgs get_property(std::string_view name) { return {std::string("get_property"), std::string(name)}; }

// The "data" of a reply; none for an error or a missing member.
std::optional<json::Value> data_of(rt::Result<json::Value> r) {
  if (!r) return std::nullopt;
  const json::Value* d = find_member(*r, "data");
  if (d == nullptr) return std::nullopt;
  return *d;
}

std::optional<bool> boolean_of(const std::optional<json::Value>& v) {
  if (!v || v->kind != json::Value::Kind::boolean) return std::nullopt;
  return v->boolean;
}

bool wants_skip(const PollInputs& in, const PlayerStatus& s) {
  // An unknown pause state counts as playing; only a definite pause blocks skipping.
  return !in.resume_pending && s.paused != std::optional<bool>(true) && (in.skip_openings || in.skip_endings);
}

rt::Task<void> skip_check(const PollInputs& in, PlayerStatus& s) {
  auto r = co_await mpv_skip_active_segment(in.front, in.skip_segments, in.skip_openings, in.skip_endings);
  // A failed check leaves `skipped` unset, and a later poll can try again. After a seek,
  // s.position still holds the value read before it.
  if (r) s.skipped = *r;
}

rt::Task<void> poll_builtin(const PollInputs& in, BuiltinStatus snap, PlayerStatus& s) {
  s.connected = true;
  // Another file in the player leaves the status connected but not loaded, with no position,
  // tracks or pause state.
  s.loaded = in.stream_url && snap.media_path && paths_share_file_name(*in.stream_url, *snap.media_path);
  if (!s.loaded) co_return;
  s.position = snap.position;
  s.duration = snap.duration;
  s.tracks = std::move(snap.tracks);
  s.eof = snap.at_end;
  s.paused = snap.paused;
  if (wants_skip(in, s) && s.position) co_await skip_check(in, s);
}

rt::Task<void> poll_mpv(const PollInputs& in, PlayerStatus& s) {
  const MpvFront& front = in.front;
  // Outside the if's condition: see mpv_is_running.
  const bool connected = co_await mpv_is_connected(front);
  if (!connected) co_return;
  s.connected = co_await mpv_is_running(front);
  // A failed running check gets one attempt to connect the pipe before the poll gives up.
  if (!s.connected) s.connected = (co_await mpv_connect_pipe(front)).ok();
  if (!s.connected) co_return;

  auto path = co_await mpv_command(front, get_property("path"));
  if (!path) co_return;  // "property unavailable" too: nothing is loaded
  const json::Value* p = find_member(*path, "data");
  s.loaded = in.stream_url && p != nullptr && p->kind == json::Value::Kind::string &&
             paths_share_file_name(*in.stream_url, p->string);
  if (!s.loaded) co_return;

  if (auto pos = co_await mpv_get_time_pos(front); pos) s.position = *pos;
  if (in.want_duration) {
    auto duration = co_await mpv_command(front, get_property("duration"));
    if (auto d = data_of(std::move(duration))) s.duration = json_number(*d);
  }
  s.paused = boolean_of(data_of(co_await mpv_command(front, get_property("pause"))));
  s.eof = boolean_of(data_of(co_await mpv_command(front, get_property("eof-reached")))).value_or(false);
  if (wants_skip(in, s)) co_await skip_check(in, s);
  if (in.want_tracks) {
    auto tracks = co_await mpv_get_track_list(front);
    // An empty list is not stored, so the receiver sees it the same way as tracks that were not
    // asked for.
    if (tracks && !tracks->empty()) s.tracks = std::move(tracks).value();
  }
}

}  // namespace

std::optional<BuiltinStatus> builtin_player_poll_status(const MpvController& front, bool want_duration, bool want_tracks) {
  auto view = front.builtin_player_handle();
  if (!view) return std::nullopt;
  // All values are read in one callback on the view, so they belong to the same moment.
  return view->with([&](BuiltinPlayerView& v) {
    BuiltinStatus st;
    const bool session = v.has_session();
    const bool ready = session && v.session_opened();
    if (session) st.media_path = front.builtin_media_path();
    if (ready) st.position = v.vp_position();
    if (want_duration) {
      const double d = v.vp_duration();
      // A duration of zero or less means it is not known yet and is left out.
      if (d > 0) st.duration = d;
    }
    if (ready) st.paused = v.session_paused();
    st.at_end = v.vp_at_end();
    if (want_tracks && ready) {
      auto tracks = v.vp_track_menu_items();
      if (!tracks.empty()) st.tracks = std::move(tracks);
    }
    return st;
  });
}

StreamStats stream_stats_from(const PlayingStreamSnapshot& snap) {
  StreamStats s;
  // An error takes precedence over any torrent data, and no torrent at all means the metadata is
  // still awaited.
  if (snap.error) {
    s.status_text = "Error";
    s.error = snap.error;
    return s;
  }
  if (!snap.torrent) {
    s.status_text = "Finding peers & metadata...";
    return s;
  }
  const TorrentSnapshot& t = *snap.torrent;
  // Avoids dividing by zero while the size is unknown. 150 of 200 bytes gives 75, and a count
  // above the total is capped at 100.
  if (t.total_bytes > 0) {
    s.progress_percent = std::min(100.0, static_cast<double>(t.downloaded_bytes) / static_cast<double>(t.total_bytes) * 100.0);
  }
  if (t.live) {
    s.peers = t.peers;
    s.seeds = t.seeds;
    s.download_mbps = t.download_mbps;
  }
  s.status_text = ascii_iequals(t.state, "initializing") ? "Verifying cached data..." : t.state;
  s.error = t.error;
  s.torrent_name = t.name;
  return s;
}

// Compares only what follows the last slash, ignoring ASCII case: "/a/Ep01.mkv" and "ep01.MKV"
// match, whatever their folders. A name ending in a slash has an empty file part and matches
// nothing.
bool paths_share_file_name(std::string_view a, std::string_view b) {
  auto file_part = [](std::string_view t) {
    t = trim(t);
    const std::size_t slash = t.rfind('/');
    return slash == std::string_view::npos ? t : t.substr(slash + 1);
  };
  const std::string_view fa = file_part(a);
  const std::string_view fb = file_part(b);
  return !fa.empty() && ascii_iequals(fa, fb);
}

// Holds `in` and `s` in its own frame. The helper coroutines take them by reference, so they must
// be awaited here and not left running on their own.
rt::Task<PlayerStatus> poll_player_status(PollInputs in) {
  PlayerStatus s;
  s.generation = in.generation;
  if (auto snap = builtin_player_poll_status(*in.front, in.want_duration, in.want_tracks)) {
    co_await poll_builtin(in, std::move(*snap), s);
  } else {
    co_await poll_mpv(in, s);
  }
  if (in.streams) {
    if (auto stream = co_await in.streams->playing_stream(); stream) s.stats = stream_stats_from(*stream);
  }
  co_return s;
}

bool status_is_quiet(const PlayerStatus& s) {
  // Anything the viewer should see at once makes a status not quiet: new tracks, the end of the
  // file, a skip, a pause or a stream error.
  return !s.tracks && !s.eof && !s.skipped && s.paused != std::optional<bool>(true) && (!s.stats || !s.stats->error);
}

rt::Task<void> mpv_poll_status(PollInputs in, std::function<void(PlayerStatus)> report,
                               std::shared_ptr<std::atomic<bool>> in_flight, std::function<void()> repaint) {
  // The frame loop starts no other poll until the flag is clear: clear it on every way out.
  struct ClearFlag {
    std::shared_ptr<std::atomic<bool>> flag;
    ~ClearFlag() {
      if (flag) flag->store(false);
    }
  } clear{std::move(in_flight)};
  // Read before `in` is moved into the poll, after which in.front can no longer be used.
  const bool builtin = in.front->uses_builtin_player();
  PlayerStatus status = co_await poll_player_status(std::move(in));
  // Decided before the status is moved into the report. Only the built-in player can be quiet, so
  // a poll of mpv asks for a repaint whenever a callback is given.
  const bool quiet = builtin && status_is_quiet(status);
  if (report) report(std::move(status));
  if (clear.flag) clear.flag->store(false);
  if (repaint && !quiet) repaint();
}

}  // namespace velmora_anime::player
