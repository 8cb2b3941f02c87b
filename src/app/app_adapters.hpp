#pragma once
// The real neighbours of the application object: the GUI shell, the player front, the stream
// service, the AniList task bodies, the user's files, the Discord worker and OpenGL textures.

#include <memory>

#include "app/app.hpp"
#include "platform/gui_shell.hpp"
#include "player/mpv_controller.hpp"
#include "player/status_monitor.hpp"
#include "anilist/client.hpp"
#include "rt/http_client.hpp"
#include "rt/semaphore.hpp"
#include "torrent/engine/stream_registry.hpp"

namespace velmora_anime {

// Folders open through `ex`, which also reaps the file manager's process.
std::shared_ptr<ShellPort> make_shell_port(platform::GuiContext& ctx, rt::Executor ex);
// The player front; its status polls report the engine's figures of the playing stream.
std::shared_ptr<PlayerPort> make_player_port(player::MpvFront front, torrent::engine::StreamServer streams);
// The stream statistics of the status poll: the first registered stream that is not a prepared
// one, unless it is a web link or a Debrid stream.
std::shared_ptr<player::PlayingStreamSource> make_playing_stream_source(torrent::engine::StreamServer streams);
std::shared_ptr<StreamPort> make_stream_port(torrent::engine::StreamServer streams);
// Episode starts over the task bodies, sharing the front and the stream service with the ports above.
std::shared_ptr<PlaybackPort> make_playback_port(player::MpvFront front, torrent::engine::StreamServer streams);
// The program's stream service.
torrent::engine::StreamServer make_program_stream_server();
// The task bodies over `anilist`; covers come through `http` (at most 6 downloads at once).
std::shared_ptr<AppTasks> make_app_tasks(anilist::AniListClient anilist, rt::http::Client http);
std::shared_ptr<StoragePort> make_file_storage();
std::shared_ptr<PresencePort> make_presence_port(bool enabled);
std::shared_ptr<TextureStore> make_gl_texture_store();

// The feeds task: trending, seasonal and airing (page 1, 18 each) together; when one arrived, the
// failed ones keep their `previous` list, and the three are cached to "anilist_home.json" and
// sent; when all three failed, "Failed to load AniList feeds: {}; {}; {}".
rt::Task<void> refresh_feeds_task(anilist::AniListClient client, CachedHomeFeeds previous, UiSender ui);

// What start-up reads from the user's files.
AppStartData load_start_data();

}  // namespace velmora_anime
