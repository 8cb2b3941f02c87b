// The frame's step for the built-in player: once per playback the skip intervals are checked
// against the opened file (AniSkip's, those its chapters name, and openings that the subtitles
// show to be dialogue), then openings are re-checked live, and the playing title goes to the player.

#include <fmt/format.h>

#include "app/app.hpp"
#include "rt/log.hpp"
#include "ui/app_rules.hpp"

namespace velmora_anime {
namespace {

constexpr auto kLiveCheckGap = std::chrono::milliseconds(750);

void builtin_frame_log_info(std::string text) { rt::log::log(rt::log::Level::info, kUiLogTarget, "{}", text); }

}  // namespace

void App::drop_contradicted_openings(BuiltinFrame& frame, std::vector<player::SkipSegment>& segments, bool live) {
  std::erase_if(segments, [&](const player::SkipSegment& s) {
    if (s.kind != player::SkipKind::Op) return false;
    const auto coverage = frame.dialogue(s.start, s.end);
    if (op_marker_speech_check(s, coverage)) return false;
    builtin_frame_log_info(
        speech_check_log_line(s, *coverage, live ? SpeechCheckPlace::LiveSubtitles : SpeechCheckPlace::Marker));
    return true;
  });
}

void App::bridge_builtin_player() {
  if (!deps_.player->uses_builtin()) return;
  // After the pump, the supervision and the keys: a step sees this frame's parked player and
  // its page change is the last of the frame.
  run_autotest_script();
  const uint64_t gen = playback_generation;
  // The player's lock is held once for the skip check, the page's fields and the mini player's
  // switch; what they start runs once it is released.
  std::optional<double> requery_length;
  std::optional<std::pair<std::string, bool>> report;
  deps_.player->with_builtin_frame([&](BuiltinFrame& frame) {
    if (skips_validated_for != gen) {
      if (auto facts = frame.media_facts()) {
        skips_validated_for = gen;
        const double dur = facts->duration;
        auto checked = player::validate_skip_segments(aniskip_segments, dur);
        if (dur > 60.0 && checked.mismatch && aniskip_requery_for != gen && player.anime && player.anime->id_mal) {
          aniskip_requery_for = gen;
          builtin_frame_log_info(fmt::format(
              "AniSkip episodeLength mismatch vs file duration {:.1f}s; re-querying exact length for mal_id={} ep={}", dur,
              *player.anime->id_mal, player.episode));
          requery_length = dur;
        }
        chapters_explicit_op = facts->explicit_opening;
        if (!facts->chapter_segments.empty()) {
          builtin_frame_log_info(fmt::format("Inferred {} OP/ED skip segment(s) from MKV chapters (explicit_op={})",
                                             facts->chapter_segments.size(), chapters_explicit_op));
        }
        auto merged = player::merge_skip_segments(std::move(checked.kept), facts->chapter_segments);
        if (!chapters_explicit_op) drop_contradicted_openings(frame, merged, false);
        player.skip_segments = std::move(merged);
      }
    } else if (!chapters_explicit_op && now() - skip_checked_at >= kLiveCheckGap &&
               std::any_of(player.skip_segments.begin(), player.skip_segments.end(),
                           [](const player::SkipSegment& s) { return s.kind == player::SkipKind::Op; }) &&
               frame.has_session()) {
      skip_checked_at = now();
      drop_contradicted_openings(frame, player.skip_segments, true);
    }

    const std::pair<uint64_t, uint32_t> key{gen, player.episode};
    if (key != overlay_title_key) {
      overlay_title_key = key;
      if (!player.title.empty() && player.anime) frame.set_labels(player.title, fmt::format("Episode {}", player.episode));
    }
    report = frame.take_status_report();
    sync_builtin_overlay(frame);
  });
  if (requery_length) {
    spawn(deps_.tasks->aniskip_requery(*player.anime->id_mal, player.anime->id, player.episode, *requery_length,
                                       ui_sender()));
  }
  if (report) report->second ? error(std::move(report->first)) : notice(std::move(report->first));
  // The mini window takes up a mini-player request of this frame, and what that queues is
  // applied with the other actions below, in the same frame.
  deps_.player->builtin_mini_window();
  // The page's lock is released before the actions run: they may open media or start episodes.
  auto actions = deps_.player->builtin_take_actions();
  was_on_player_page = shell.nav.current().kind == Page::Kind::Player;
  for (const vplayer::PlayerAction& a : actions) apply_player_action(a);
  refresh_presence();
}

}  // namespace velmora_anime
