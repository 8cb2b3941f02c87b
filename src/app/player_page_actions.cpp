// What the Player page's actions do. Most are the player controls the shell's keys use as well;
// the rest change the remembered preferences, the prompts and the source in use.

#include <fmt/format.h>
#include <imgui.h>

#include "app/app.hpp"
#include "app/overloaded.hpp"

namespace velmora_anime {
namespace {

// In seconds. At or below this position, pending_resume keeps whatever it held before the action.
constexpr double kPlayerPageActionsResumeAfter = 2.0;

}  // namespace

void App::open_web_address(const std::string& url) {
  // The desktop's opener takes web addresses as it takes folders.
  if (auto r = deps_.shell->open_folder(std::filesystem::path(url)); !r) {
    // Failure is only reported to the user; nothing is returned to the caller.
    error(fmt::format("Failed to open {}: {}", url, r.error().message));
  }
}

void App::run_player_page_action(ui::PlayerPageAction action) {
  using A = ui::PlayerPageAction;
  // Shared by StartNextSeason and DismissPending, so both prompts go away together whichever of
  // the two is chosen.
  auto dismiss_pending = [this] {
    player.next_season.reset();
    player.rate_prompt = false;
  };
  std::visit(
      Overloaded{
          [&](A::TogglePlay) {
            // With the gate closed the request is dropped, not queued for later.
            if (play_toggle_gate) toggle_play_pause();
          },
          [&](A::ToggleMute) { toggle_mute(); },
          [&](A::ToggleOnTop) { toggle_always_on_top(); },
          [&](A::SetSubDelay a) { set_sub_delay(a.seconds); },
          [&](A::SeekBy a) { seek_by(a.seconds); },
          [&](A::SeekTo a) { seek_to(a.seconds); },
          [&](A::SetVolume a) { set_volume(a.volume); },
          [&](A::SetSpeed a) { set_speed(a.speed); },
          [&](A::ToggleFullscreen) { toggle_fullscreen(); },
          [&](A::SkipSegment) { skip_current_segment(); },
          [&](A::NextEpisode) { play_next_episode(); },
          [&](A::CancelAutoNext) { cancel_auto_next(); },
          [&](A::ResetPrefs) { forget_series_prefs(); },
          [&](A::SwitchSource a) {
            // A hand-picked source is never failed over from automatically nor swapped for subtitles.
            tried_sources.clear();
            source_picked_by_user = true;
            // The bounds check protects the lookup in `sources`. An index past the end leaves the
            // remembered release unchanged, and so does playback without an anime entry, as the
            // preferences are stored under its id.
            if (player.anime && a.index < player.sources.size()) remember_release_group(player.anime->id, player.sources[a.index]);
            // The position is taken before the launch, so the new source can continue from it: at
            // 640 seconds pending_resume becomes 640, while at 1.5 it stays as it was.
            if (player.position > kPlayerPageActionsResumeAfter) pending_resume = player.position;
            launch_playback(a.index, false);
          },
          [&](A::CopyLink a) {
            // ImGui reaches the clipboard through its current context, so the call is skipped when
            // there is none.
            if (ImGui::GetCurrentContext() != nullptr) ImGui::SetClipboardText(a.text.c_str());
            notice("Copied magnet / stream URL to clipboard");
          },
          [&](A::SelectAudio a) { select_audio_track(a.track_id); },
          [&](A::SelectSub a) { select_subtitle_track(a.track_id); },
          [&](A::TrackLangChanged a) {
            if (player.position > kPlayerPageActionsResumeAfter) pending_resume = player.position;
            // With an anime entry the language is stored for that series alone; otherwise it
            // replaces the general preference.
            if (player.anime) {
              config.series_prefs[player.anime->id].preferred_language = a.language;
              player.series_delay = true;
            } else {
              config.preferred_language = a.language;
            }
            save_config_now();
            // This rereads the configuration, so it must come after the new language has been
            // stored.
            apply_track_language_prefs();
            // The new language may be served by other releases: the episode's sources are searched again.
            if (player.anime) {
              // A copy keeps the search's argument independent of player.anime, should that be
              // replaced along the way.
              const Anime anime = *player.anime;
              find_episode_sources(anime, player.episode, true, false, pending_resume);
            }
          },
          [&](A::SetAnime4k a) {
            // The preset has to be in the configuration first: apply_track_language_prefs takes it
            // from there, not as an argument, and sends it to the player together with the
            // languages.
            config.anime4k_preset = a.preset;
            save_config_now();
            apply_track_language_prefs();
            notice(fmt::format("Anime4K: {}", a.preset));
          },
          [&](A::PrevEpisode) {
            // The page's own previous starts episode 1 again on episode 1 (0 too).
            if (player.anime) start_episode(*player.anime, player.episode > 1 ? player.episode - 1 : 1);
          },
          [&](A::Next) { play_next_episode(); },
          [&](A::OpenDetails) {
            if (player.anime) open_anime_details(*player.anime, nav.current());
          },
          [&](A::ReloadPlayer) { reopen_in_mpv(); },
          [&](A::RefreshSources) {
            // This leaves only the lambda. Without an anime entry there is nothing to search for.
            if (!player.anime) return;
            const Anime anime = *player.anime;
            rescan_episode_sources(anime, player.episode);
          },
          [&](A::KeepOffline) { save_episode_offline(); },
          [&](A::SleepTimer a) {
            // Kind 0 passes no duration, whatever `minutes` holds; any other kind passes the
            // minutes.
            set_sleep_timer(a.kind == 0 ? std::nullopt : std::optional<uint32_t>(a.minutes));
          },
          [&](A::StartNextSeason a) {
            // The prompts are cleared before the start, so that anything start_episode sets up is
            // not wiped afterwards.
            dismiss_pending();
            start_episode(a.anime, 1);
          },
          [&](A::SaveAniListEntry a) { sync_anilist_entry(a.anime_id, "COMPLETED", a.score); },
          [&](A::DismissPending) { dismiss_pending(); },
      },
      std::move(action.value));
}

}  // namespace velmora_anime
