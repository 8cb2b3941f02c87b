// When the playing release lacks subtitles in the wanted language: switch to the most promising
// other source, ask the Internet Archive for subtitled copies, explain an early leak, and at last
// play the best quality without subtitles. Every step ends in a notice.

#include <algorithm>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/track_languages.hpp"
#include "rt/log.hpp"
#include "rt/text.hpp"
#include "text/display_text.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/source_choice.hpp"
#include "torrent/provider/subtitle_class.hpp"

namespace velmora_anime {
namespace {

namespace prov = torrent::provider;

constexpr size_t kSearchWindow = 25;
// Once this many switches have been made, the fallback stops trying sources for subtitles and
// settles for picture quality.
constexpr uint8_t kMaxSubtitleSwitches = 4;
constexpr double kResumeThreshold = 2.0;  // seconds; earlier switches start the new source from the top

}  // namespace

// Counts the switch, carries the position over and launches the source. The notice is shown at
// once and also kept in pending_notice.
void App::switch_source_for_missing_subs(size_t index, const std::string& language) {
  // Stops at 255 instead of wrapping to 0, which would open the switch limit again.
  if (sub_switch_count < UINT8_MAX) ++sub_switch_count;
  // A seek still pending is where the viewer wants to be, so it wins over the reported position. A
  // position of 95 s is resumed, one of 1.5 s is not.
  const double p = pending_seek.value_or(player.position);
  pending_resume = p > kResumeThreshold ? std::optional<double>(p) : std::nullopt;
  rt::log::log(rt::log::Level::warn, kUiLogTarget, "Missing {} subtitles; switching to #{} '{}'", language, index,
               index < player.sources.size() ? player.sources[index].title : std::string());
  launch_playback(index, is_playback_paused());
  std::string text = fmt::format("Release had no {} subtitles \u2014 switched to source #{}", language, index + 1);
  pending_notice = std::make_pair(text, false);
  notice(std::move(text));
}

// Launches another source only if it is strictly taller than the current one: from 720 a 1080
// release is taken, another 720 is not. False means nothing was launched, and the caller then
// shows its own notice.
bool App::play_best_quality_without_subs(size_t current, const TorrentSource& source, const std::string& language) {
  const uint16_t h0 = prov::quality_height(source.quality, source.title);
  const auto best = prov::best_untried_source_by_height(player.sources, {0, player.sources.size()}, current, tried_sources);
  if (!best) return false;
  const TorrentSource& b = player.sources[*best];
  if (prov::quality_height(b.quality, b.title) <= h0) return false;
  const double p = pending_seek.value_or(player.position);
  pending_resume = p > kResumeThreshold ? std::optional<double>(p) : std::nullopt;
  launch_playback(*best, is_playback_paused());
  std::string text = fmt::format("No {} subtitles found \u2014 playing highest quality available without subtitles", language);
  pending_notice = std::make_pair(text, false);
  notice(std::move(text));
  return true;
}

// Tries the steps in order and stops at the first that applies. True means another source was
// launched; false covers both giving up and waiting for a search whose answer calls this method
// again.
bool App::subtitle_source_fallback() {
  if (!player.source_index || *player.source_index >= player.sources.size()) return false;
  const size_t current = *player.source_index;
  const TorrentSource source = player.sources[current];
  // Recorded before any later return, so that the picks below and the web search's answer can pass
  // over this release.
  tried_titles.insert(source.title);

  const std::optional<uint32_t> id = player.anime ? std::optional<uint32_t>(player.anime->id) : std::nullopt;
  const std::string language = subtitle_language_for(config, id);
  const std::string lang = rt::text::ascii_lower(rt::text::trim(language));
  if (lang == "off" || lang == "none" || lang == "disabled") return false;
  // A source the viewer picked is not replaced; they are only told what it lacks.
  if (source_picked_by_user) {
    notice(fmt::format("This release has no {} subtitles \u2014 pick another source for them", language));
    return false;
  }
  if (sub_switch_count >= kMaxSubtitleSwitches) {
    // Keeps apply_player_tracks() from asking for the fallback again when the next track list
    // arrives.
    sub_fallback_done = true;
    if (play_best_quality_without_subs(current, source, language)) return true;
    notice(fmt::format("No {} subtitles in the sources tried \u2014 subtitles off", language));
    return false;
  }

  const auto [unaired, airs] = episode_airs_later(player.episode);
  const prov::SubtitleWant want{lang, unaired, airs};
  const auto groups = prov::tried_release_groups(player.sources, tried_titles);
  const prov::IndexRange window{0, std::min(kSearchWindow, player.sources.size())};
  if (auto pick = prov::pick_source_with_subs(player.sources, window, current, tried_sources, tried_titles, groups, want)) {
    switch_source_for_missing_subs(pick->index, language);
    return true;
  }

  // Runs once, as the flag is set before the task starts. The answer reaches
  // on_subtitle_sources(), which switches or comes back here and then passes this step. The
  // generation sent along lets an answer for an older playback be dropped.
  if (!sub_web_search_started && rt::text::ascii_lower(language) == "english" && player.anime) {
    sub_web_search_started = true;
    notice(fmt::format("Looking for {} subtitles for episode {}\u2026", language, player.episode));
    spawn(deps_.tasks->archive_episode_search(*player.anime, player.episode, language, playback_generation, ui_sender()));
    return false;
  }
  // With the playing release alone in the list there is nothing to compare. The flag makes
  // on_sources_found() call this again when more sources are merged, so sub_fallback_done stays
  // unset.
  if (player.sources.size() < 2) {
    sub_recheck_pending = true;
    notice(fmt::format("This release has no {} subtitles \u2014 looking for another source...", language));
    return false;
  }
  if (unaired) {
    sub_fallback_done = true;
    // `airs` belongs to the scheduled episode. If episode 8 is next and 9 is playing, that time
    // would be wrong for 9, so the notice gives no time.
    const bool this_one = player.anime && player.anime->next_airing && player.anime->next_airing->episode == player.episode;
    const std::string when = this_one ? fmt::format("airs {}", format_short_datetime(airs)) : "hasn't officially aired yet";
    notice(fmt::format(
        "Episode {} {} \u2014 only early leaks without {} subtitles exist so far; subbed releases usually appear at air time",
        player.episode, when, language));
    return false;
  }
  // Last step: set before the launch, so the subtitle-less release about to play does not start
  // the search over.
  sub_fallback_done = true;
  if (play_best_quality_without_subs(current, source, language)) return true;
  notice(fmt::format("No other source with {} subtitles found \u2014 subtitles off", language));
  return false;
}

}  // namespace velmora_anime
