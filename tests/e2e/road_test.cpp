// The whole road of a user in the local world, through the program's own clients and task bodies:
// the Home feeds come from AniList, the episode's sources are found and ranked at the index, the
// skip intervals come from AniSkip, the chosen torrent streams from the swarm and real mpv plays it,
// the watched episode is written to AniList once 85 % of it played, the next episode's stream is
// prepared and becomes ready, and the exit ends mpv and the streams.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "anilist/client.hpp"
#include "app/app.hpp"
#include "app/app_adapters.hpp"
#include "app/tasks/discovery_tasks.hpp"
#include "app/tasks/play_tasks.hpp"
#include "app/tasks/stream_port.hpp"
#include "app/tasks/stream_tasks.hpp"
#include "e2e/world.hpp"
#include "net/http_clients.hpp"
#include "platform/local_pipe.hpp"
#include "player/json_reply.hpp"
#include "player/mpv_launch.hpp"
#include "player/player_ops.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "rt/text.hpp"
#include "support/tls_front.hpp"
#include "support/wait.hpp"
#include "torrent/engine/stream_start.hpp"
#include "torrent/provider/subtitle_class.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::tasks;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Inbox {
  rt::mpsc::UnboundedReceiver<UiMessage> rx;
  UiSender ui;
  std::vector<UiMessage> seen;
  Inbox() {
    auto [tx, r] = rt::mpsc::unbounded_channel<UiMessage>();
    rx = std::move(r);
    ui = UiSender{std::move(tx), [] {}};
  }
  // The first message of type T to arrive (waiting up to `limit`); earlier ones of other types are kept.
  template <class T>
  std::optional<T> next(std::chrono::milliseconds limit) {
    std::optional<T> found;
    (void)test_support::wait_until(
        [&] {
          while (auto m = rx.try_recv()) seen.push_back(std::move(*m));
          for (auto it = seen.begin(); it != seen.end(); ++it) {
            if (auto* t = std::get_if<T>(&*it)) {
              found = std::move(*t);
              seen.erase(it);
              return true;
            }
          }
          return false;
        },
        limit, "a message");
    return found;
  }
};

rt::Task<std::optional<double>> mpv_number(player::MpvFront front, std::string property) {
  player::MpvArgs args{std::string("get_property"), property};
  auto r = co_await player::mpv_command(std::move(front), std::move(args));
  if (!r) co_return std::nullopt;
  const auto* data = player::find_member(*r, "data");
  co_return data ? player::json_number(*data) : std::nullopt;
}

rt::Task<bool> stream_ready(torrent::engine::StreamServer streams, std::string key) {
  auto lock = co_await streams.registry->lock.read();
  auto it = streams.registry->value.find(key);
  co_return it != streams.registry->value.end() && it->second.ready.borrow();
}

TEST(Road, FromTheHomeFeedToTheNextEpisode) {
  e2e::World world;
  if (!world.ok()) GTEST_SKIP() << "no world here: " << world.why();
  const fs::path home = world.enter_home();
  test_support::route_https_to(world.web());  // every https host, before the first request

  const fs::path wrapper = world.headless_mpv();

  rt::RuntimeOptions ro;
  ro.worker_threads = 4;
  auto rt = std::move(rt::Runtime::create(ro)).value();
  Inbox inbox;
  auto anilist = anilist::anilist_client_new(std::string(anilist::kAniListEndpoint), anilist::kReplyCacheTtl);

  // 1. The Home feeds.
  rt->block_on(refresh_feeds_task(anilist, {}, inbox.ui));
  auto feeds = inbox.next<msg::HomeFeeds>(30s);
  ASSERT_TRUE(feeds) << "no feeds";
  ASSERT_FALSE(feeds->trending.empty());
  const Anime show = feeds->trending.front();
  EXPECT_EQ(show.id, e2e::kShowId);
  ASSERT_EQ(show.id_mal, e2e::kShowMalId);

  // 2. The episode's sources, found at the index and ranked; its skip intervals.
  auto find = program_source_finder({"1080p", "", ""});
  rt->block_on(discover_sources_task(find, show, 1, 1, false, false, inbox.ui));
  auto found = inbox.next<msg::SourcesFound>(60s);
  ASSERT_TRUE(found);
  ASSERT_FALSE(found->sources.empty()) << "the index's releases were not found";
  EXPECT_EQ(found->generation, 1u);
  const auto& first = found->sources.front();
  ASSERT_TRUE(first.info_hash);
  EXPECT_EQ(rt::text::ascii_lower(*first.info_hash), world.single_hash())
      << "the single release of the episode ranks first";
  rt->block_on(aniskip_fetch_task(player::aniskip_client_new(), show.id_mal, show.id, 1, 0.0, inbox.ui));
  auto skips = inbox.next<msg::SkipSegments>(30s);
  ASSERT_TRUE(skips);
  ASSERT_EQ(skips->segments.size(), 1u);
  EXPECT_EQ(skips->segments[0].start, 1.0);

  // 3. The stream starts from the swarm and mpv plays it.
  auto streams = torrent::engine::make_stream_server(default_client(), {}, contained_engine_side(world.network().host_address()));
  auto front = player::mpv_controller_new(platform::mpv_ipc_socket_path(::getpid()).string());
  auto counter = std::make_shared<std::atomic<uint64_t>>(1);
  PlaybackRequest request;
  request.ticket = PlaybackTicket{counter, 1};
  request.generation = 1;
  request.display_title = "Star Trail - Episode 1";
  request.media_title = request.display_title;
  request.launch.mpv_path = wrapper.string();
  request.launch.sub_langs = "eng";
  const size_t chosen = torrent::provider::find_equivalent_source(found->sources, std::nullopt, std::nullopt, std::nullopt);
  rt->block_on(start_direct_stream_task(front, streams, found->sources.at(chosen), 1, (home / "streams").string(),
                                        request, inbox.ui));
  auto started = inbox.next<msg::PlaybackStarted>(5s);
  if (!started) {
    auto failed = inbox.next<msg::Error>(0ms);
    FAIL() << "playback did not start: " << (failed ? failed->text : std::string("no error reported"));
  }
  EXPECT_TRUE(started->player_connected);
  std::optional<double> duration;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        duration = rt->block_on(mpv_number(front, "duration"));
        auto pos = rt->block_on(mpv_number(front, "time-pos"));
        return duration && pos && *pos > 2.0;
      },
      120s, "mpv playing the stream past 2 s"));

  // 4. At 85 % the watched episode goes to AniList.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        auto pos = rt->block_on(mpv_number(front, "time-pos"));
        return pos && *pos >= 0.85 * *duration;
      },
      120s, "85 % of the episode"));
  auto app_tasks = make_app_tasks(anilist, default_client());
  rt->block_on(app_tasks->save_progress("world-token", show.id, 1, show.episodes, inbox.ui));
  auto synced = inbox.next<msg::ProgressSynced>(30s);
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->error, std::nullopt);
  const auto saves = world.anilist().requests("save_entry");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].variables.value("progress", 0), 1);
  EXPECT_EQ(saves[0].raw.headers.get("Authorization"), "Bearer world-token");

  // 5. The next episode: found in the batch, its stream prepared ahead and ready.
  rt->block_on(discover_sources_task(find, show, 2, 1, false, false, inbox.ui));
  auto next = inbox.next<msg::SourcesFound>(60s);
  ASSERT_TRUE(next);
  ASSERT_FALSE(next->sources.empty());
  EXPECT_EQ(rt::text::ascii_lower(next->sources.front().info_hash.value_or("")), world.batch_hash());
  auto prepared = rt->block_on(torrent::engine::start_stream(streams, next->sources.front(), 2, std::nullopt, true));
  ASSERT_TRUE(prepared.ok()) << prepared.error().chain();
  ASSERT_TRUE(test_support::wait_until([&] { return rt->block_on(stream_ready(streams, prepared->key)); }, 120s,
                                       "the next episode's stream to be ready"));

  // 6. The exit: mpv ends and every stream stops.
  rt->block_on(shutdown_task(make_player_port(front, streams), make_stream_port(streams)));
  EXPECT_FALSE(rt->block_on(player::mpv_is_connected(front)));
  auto lock_free_count = [&]() -> rt::Task<size_t> {
    auto lock = co_await streams.registry->lock.read();
    co_return streams.registry->value.size();
  };
  EXPECT_EQ(rt->block_on(lock_free_count()), 0u);
}

}  // namespace
