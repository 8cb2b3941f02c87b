// Subtitles in the viewer's language: the automatic choice of a source when a search answers,
// the audio and subtitle tracks of a playback's first track list, and the answers of the web
// search for subtitled copies.

#include <algorithm>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/track_languages.hpp"
#include "player/track_choice.hpp"
#include "rt/log.hpp"
#include "rt/text.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/source_choice.hpp"
#include "torrent/provider/subtitle_class.hpp"

namespace velmora_anime {
namespace {

namespace prov = torrent::provider;

// Caps the window given to the pickers at the front of the list: 40 sources give the range 0 to
// 25, 10 sources give 0 to 10.
constexpr size_t kChoiceWindow = 25;  // sources looked at for a better-subtitled release

// The text goes in as an argument of "{}", not as the format string, so braces in a release title
// are printed as they are.
void subtitle_choice_log_info(std::string text) { rt::log::log(rt::log::Level::info, kUiLogTarget, "{}", text); }

// Compares exact lower-case words, so the caller trims and lower-cases first. An empty setting
// counts as off.
bool subtitles_off(std::string_view lang) { return lang.empty() || lang == "off" || lang == "none" || lang == "disabled"; }

uint16_t height_of(const TorrentSource& s) { return prov::quality_height(s.quality, s.title); }

// Matches parts of words in the lower-cased title, so "Signs & Songs" is caught by "sign". A track
// without a title is taken as full subtitles, since nothing marks it as partial.
bool only_signs_and_songs(const player::MpvTrack& t) {
  if (!t.title) return false;
  const std::string title = rt::text::unicode_lower(*t.title);
  for (std::string_view word : {"sign", "song", "forced", "karaoke"}) {
    if (title.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The flag is true for the next scheduled episode and those after it while that air time lies
// ahead: with episode 8 due tomorrow, 8 and 9 give true and 7 gives false. The time returned is
// that of the scheduled episode, even when a later one was asked about, and it is filled in when
// the flag is false too. Without a schedule the result is false and 0.
std::pair<bool, int64_t> App::episode_airs_later(uint32_t episode) const {
  if (!player.anime || !player.anime->next_airing) return {false, 0};
  const AiringSchedule& next = *player.anime->next_airing;
  return {episode >= next.episode && unix_now() < next.airing_at, next.airing_at};
}

// Takes one of three paths: a late answer is merged into the list of a playback that already has a
// source, a manual search replaces the list and waits for the viewer, and an auto-play search
// replaces it and launches a pick. An answer from another playback generation is dropped before it
// changes anything.
void App::on_sources_found(msg::SourcesFound m) {
  if (m.generation != playback_generation) return;
  player.searching = false;
  player.episode = m.episode;
  const std::optional<uint32_t> id = player.anime ? std::optional<uint32_t>(player.anime->id) : std::nullopt;
  subtitle_choice_log_info(fmt::format("Discovered {} source(s) for '{}' Episode {} (pref_lang='{}', auto_play={})", m.sources.size(),
                       player.title, m.episode, effective_preferred_language(config), m.auto_play));

  // New sources are appended and existing ones keep their places, because source_index and
  // tried_sources refer to sources by position. Replacing or reordering the list here would make
  // them point at other releases.
  if (player.source_index && !m.auto_play && !player.sources.empty()) {
    for (auto& s : m.sources) {
      const bool known = std::any_of(player.sources.begin(), player.sources.end(),
                                     [&](const TorrentSource& o) { return prov::same_source(o, s); });
      if (!known) player.sources.push_back(std::move(s));
    }
    player.source_rows.clear();
    // Set by subtitle_source_fallback() when it had fewer than two sources to choose from. The
    // flag is cleared before the call because that call may set it again.
    if (sub_recheck_pending) {
      sub_recheck_pending = false;
      subtitle_source_fallback();
    }
    return;
  }

  set_player_sources(player, std::move(m.sources));
  // The old index pointed into the list just replaced.
  player.source_index.reset();
  const auto& sources = player.sources;
  if (sources.empty()) {
    player.subtitle = fmt::format("No sources found for Episode {}.", m.episode);
    if (m.auto_play) stop_left_playback();
    return;
  }
  if (!m.auto_play) {
    player.subtitle = fmt::format("Found {} source(s) for Episode {}", sources.size(), m.episode);
    return;
  }

  // The first history entry for this episode that carries a source is the remembered one; entries
  // without a source are passed over.
  std::optional<SeriesPrefs> prefs;
  std::optional<TorrentSource> remembered;
  if (id) {
    if (auto it = config.series_prefs.find(*id); it != config.series_prefs.end()) prefs = it->second;
    for (const auto& h : history) {
      if (h.anime_id == *id && h.episode == m.episode && h.source) {
        remembered = h.source;
        break;
      }
    }
  }
  // The result indexes `sources` directly below, which relies on the empty list having returned
  // above.
  size_t e = prov::find_equivalent_source(sources, prefs, remembered, std::nullopt);

  const std::string lang = rt::text::unicode_lower(rt::text::trim(config.default_subtitle_language));
  // A viewer who chose a dub keeps the equivalent source; better subtitles are no reason to leave
  // it.
  const bool dub = rt::text::unicode_lower(track_language_prefs(config, id)).find("dub") != std::string::npos;
  if (!subtitles_off(lang) && !dub) {
    const auto [unaired, airs] = episode_airs_later(m.episode);
    const prov::SubtitleWant want{lang, unaired, airs};
    const uint8_t cls = prov::release_subtitle_class(sources[e], want);
    const prov::IndexRange window{0, std::min(kChoiceWindow, sources.size())};
    // The class decides how freely the pick may move. At 2 or more any better source in the window
    // may replace it, at 1 (a hardsub) the search is tied to the height of the current pick, and
    // at 0 the pick stands. When the picker finds nothing, `e` is kept.
    if (cls >= 2) {
      if (auto pick = prov::pick_best_source(sources, window, want)) {
        subtitle_choice_log_info(fmt::format("Preferring source #{} '{}' over '{}' (more likely to have '{}' subtitles)", pick->index,
                             sources[pick->index].title, sources[e].title, lang));
        e = pick->index;
      }
    } else if (cls == 1) {
      if (auto pick = prov::pick_best_source_for_quality(sources, window, want, height_of(sources[e]))) {
        subtitle_choice_log_info(fmt::format("Preferring softsub source #{} '{}' over hardsub '{}' for '{}' subtitles", pick->index,
                             sources[pick->index].title, sources[e].title, lang));
        e = pick->index;
      }
    }
  }
  launch_playback(e, false);
}

// Ends what is still running from the previous episode when auto-play finds nothing for the next
// one. With neither a connected player nor a built-in session there is nothing to stop.
void App::stop_left_playback() {
  if (!player.connected && !deps_.player->builtin_has_session()) return;
  rt::log::log(rt::log::Level::info, kUiLogTarget, "No sources for Episode {}: stopping the episode that played before",
               player.episode);
  stop_player_and_streams();
}

// Takes the first usable web result, adds it to the player's list if it is new, and switches to
// it. Every other outcome of a current answer goes back to subtitle_source_fallback(), which then
// moves on to its later steps because the web search is already marked as started.
void App::on_subtitle_sources(msg::SubtitleSources m) {
  // The search ran for the language the fallback wanted then; an answer for another one (the
  // setting changed) is stale. Letter case and blanks do not make a language another one.
  const std::optional<uint32_t> id = player.anime ? std::optional<uint32_t>(player.anime->id) : std::nullopt;
  const std::string wanted = rt::text::ascii_lower(rt::text::trim(subtitle_language_for(config, id)));
  if (m.generation != playback_generation || source_picked_by_user ||
      rt::text::ascii_lower(rt::text::trim(m.language)) != wanted) {
    return;
  }
  auto candidate = prov::next_failover_source(m.sources, tried_titles, prov::SubtitleWant{wanted, false, 0});
  if (!candidate) {
    subtitle_source_fallback();
    return;
  }
  auto it = std::find_if(player.sources.begin(), player.sources.end(),
                         [&](const TorrentSource& s) { return prov::same_source(s, *candidate); });
  // Computed before the append, which may invalidate `it`. For an unknown candidate `it` is the
  // end, so the index equals the old size, the very place push_back fills: with 5 sources it is 5.
  size_t index = static_cast<size_t>(it - player.sources.begin());
  if (it == player.sources.end()) player.sources.push_back(std::move(*candidate));
  // A candidate that is playing now or was tried before would bring the same lack of subtitles
  // again.
  if ((!player.source_index || index != *player.source_index) && !tried_sources.count(index)) {
    switch_source_for_missing_subs(index, m.language);
  } else {
    subtitle_source_fallback();
  }
}

// Acts on the first track list only; later lists are just stored, so a track the viewer picks
// afterwards is not overridden. Returns true only when the fallback has launched another source.
bool App::apply_player_tracks(std::vector<player::MpvTrack> tracks) {
  if (tracks_applied) {
    player.tracks = std::move(tracks);
    return false;
  }
  tracks_applied = true;
  const std::optional<uint32_t> id = player.anime ? std::optional<uint32_t>(player.anime->id) : std::nullopt;
  const std::string sub_lang = subtitle_language_for(config, id);
  const std::string audio_lang = audio_language_for(config, id);

  TrackChoice choice{player.volume, player.speed, player.sub_delay, player.muted, player.on_top};
  if (auto a = player::pick_audio_track(tracks, audio_lang)) {
    // If the wanted audio track is already selected, choice.audio stays unset and the player gets
    // no audio change.
    const bool already = std::any_of(tracks.begin(), tracks.end(),
                                     [&](const player::MpvTrack& t) { return t.kind == "audio" && t.id == *a && t.selected; });
    if (!already) {
      for (auto& t : tracks) {
        if (t.kind == "audio") t.selected = t.id == *a;
      }
      choice.audio = *a;
    }
  }

  // Updates the flags in the local list so that it agrees with the choice sent to the player; no
  // value deselects every subtitle track.
  auto select_sub = [&](std::optional<int64_t> sub) {
    for (auto& t : tracks) {
      if (t.kind == "sub") t.selected = sub && t.id == *sub;
    }
  };
  const bool has_subs = std::any_of(tracks.begin(), tracks.end(), [](const player::MpvTrack& t) { return t.kind == "sub"; });
  // With audio in the subtitle language present, a file without subtitle tracks, or with signs and
  // songs only, is no reason to look for another source.
  const bool hears_wanted = player::track_list_has_audio_lang(tracks, sub_lang);
  bool ask_fallback = false;
  if (rt::text::ascii_lower(sub_lang) == "off") {
    select_sub(std::nullopt);
    choice.subs = TrackChoice::Subs::off;
  } else if (auto sub = player::pick_sub_track(tracks, sub_lang); !sub) {
    if (has_subs) {
      subtitle_choice_log_info(fmt::format("No '{}' subtitle track in this file; subtitles off", sub_lang));
      select_sub(std::nullopt);
      choice.subs = TrackChoice::Subs::off;
      ask_fallback = !sub_fallback_done;
    } else if (!hears_wanted && !sub_fallback_done) {
      // Burned-in subtitles show up as no track at all, so a hardsub release is not treated as
      // lacking them.
      const bool hardsub = player.source_index && *player.source_index < player.sources.size() &&
                           torrent::provider::is_hardsub_title(player.sources[*player.source_index]);
      if (!hardsub) {
        subtitle_choice_log_info(fmt::format("No subtitle tracks in this file; looking for a source with '{}' subtitles", sub_lang));
        ask_fallback = true;
      }
    }
  } else {
    auto entry = std::find_if(tracks.begin(), tracks.end(),
                              [&](const player::MpvTrack& t) { return t.kind == "sub" && t.id == *sub; });
    // A signs-and-songs track is still selected below, as it is better than nothing while another
    // source is sought.
    if (entry != tracks.end() && only_signs_and_songs(*entry)) ask_fallback = !hears_wanted && !sub_fallback_done;
    // The player already chose this track, so it only has to be made visible, not selected again.
    if (entry != tracks.end() && entry->selected) {
      choice.make_visible = true;
    } else {
      choice.subs = TrackChoice::Subs::select;
      choice.sub_id = *sub;
    }
    select_sub(sub);
  }
  // The choice is sent and the tracks are stored before the fallback runs, since the fallback may
  // launch another source.
  spawn(deps_.player->apply_track_choice(choice));
  player.tracks = std::move(tracks);
  return ask_fallback && subtitle_source_fallback();
}

}  // namespace velmora_anime
