#pragma once
// The real neighbours of the application object: the GUI shell, the player front, the stream
// service, the AniList task bodies, the user's files, the Discord worker and OpenGL textures.

#include <functional>
#include <memory>

#include "rt/task.hpp"
#include "tasks/discovery_tasks.hpp"

// Only declared: each includer brings the headers of the parts it hands over or calls.
namespace rt::http {
class Client;
}
namespace velmora_anime {
class ShellPort;
class PlayerPort;
class StreamPort;
class PlaybackPort;
class AppTasks;
class StoragePort;
class PresencePort;
class TextureStore;
struct UiSender;
struct CachedHomeFeeds;
struct AppStartData;
}  // namespace velmora_anime
namespace velmora_anime::platform {
class GuiContext;
}
namespace velmora_anime::player {
class MpvController;
using MpvFront = std::shared_ptr<MpvController>;
class PlayingStreamSource;
struct AniSkipClient;
}  // namespace velmora_anime::player
namespace velmora_anime::anilist {
class AniListClient;
}
namespace velmora_anime::torrent::engine {
struct StreamServer;
}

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
// Source discovery is the program's unless `finders` makes the searches (tests keep them local).
using SourceFinderMaker = std::function<tasks::SourceFinder(tasks::DiscoveryPrefs)>;
// `aniskip` is the program's one AniSkip client, shared with make_app_tasks.
std::shared_ptr<PlaybackPort> make_playback_port(player::MpvFront front, torrent::engine::StreamServer streams,
                                                 player::AniSkipClient aniskip, SourceFinderMaker finders = {});
// The program's stream service.
torrent::engine::StreamServer make_program_stream_server();
// The task bodies over `anilist`; covers come through `http` (at most 6 downloads at once), the
// re-queries of skip times through `aniskip`.
std::shared_ptr<AppTasks> make_app_tasks(anilist::AniListClient anilist, rt::http::Client http, player::AniSkipClient aniskip);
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
