// What the Settings page's actions do: saving and applying the edited settings, the maintenance
// buttons, the Debrid key test and the AniList checks.

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/track_languages.hpp"

namespace velmora_anime {

// Each case ends the call. The two AniList actions only start here: they run on as spawned tasks,
// which are handed a sender to the interface.
void App::run_settings_action(ui::SettingsAction action) {
  using K = ui::SettingsAction::Kind;
  switch (action.value) {
    case K::SaveApply: {
      // The components that keep copies change only once the file holds the new settings.
      if (auto r = deps_.storage->write_config(config); !r) {
        // A failed write returns before any component is told, so they all keep running on their
        // earlier settings. The edits stay in config, and saving can be tried again.
        return error(fmt::format("Failed to save settings: {}", r.error().message));
      }
      deps_.streams->set_debrid_settings(config.debrid_service, config.debrid_api_key);
      deps_.presence->send(player::DiscordCommand{player::DiscordCommand::Enable{config.discord_rpc}});
      deps_.player->apply_saved_settings(config.night_mode_audio, config.buffer_whole_episode);
      set_player_backend();
      apply_track_language_prefs();
      notice(fmt::format("Settings saved ({})", effective_preferred_language(config)));
      return;
    }
    case K::TestLaunchMpv:
      // Asks the player component, not the edited config, which backend is in use. With the
      // built-in one there is no external mpv to test, so the user gets a hint and nothing is
      // reopened.
      if (deps_.player->uses_builtin()) {
        return notice("Built-in player is active; switch Video Player to mpv to test external mpv.");
      }
      return reopen_in_mpv();
    case K::ClearCache:
      return clear_caches();
    case K::OpenFolder:
      return open_folder_in_explorer();
    case K::ClearWatchHistory:
      return clear_watch_history();
    case K::ExportBackup:
      return export_backup_action();
    case K::ImportBackup:
      return import_backup_action();
    case K::TestDebridKey:
      return test_debrid_key();
    case K::VerifyToken: {
      auto token = trimmed_token(config);
      // Without a token the action ends in an error, before the progress notice and before a task
      // exists.
      if (!token) return error("Paste an AniList token first");
      notice("Verifying AniList token\u2026");
      return spawn(deps_.tasks->verify_token(std::move(*token), ui_sender()));
    }
    case K::SyncWatchlist: {
      auto token = trimmed_token(config);
      if (!token) return error("Paste an AniList token first");
      notice("Syncing AniList Watching & Planning lists\u2026");
      // The token is moved into the task, so it must not be read here afterwards.
      return spawn(deps_.tasks->sync_watchlist(std::move(*token), ui_sender()));
    }
  }
}

}  // namespace velmora_anime
