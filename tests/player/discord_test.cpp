// Discord presence against a fixture endpoint of ours: the handshake and the SET_ACTIVITY frames
// as captured, repeated updates, switching presence off and on, reply size limits, the endpoint
// search, and the 30 s retry on the virtual clock.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "discord_ipc_fixture.hpp"
#include "player/discord_presence.hpp"
#include "player_test_support.hpp"
#include "rt/spawn.hpp"
#include "support/log_capture.hpp"

namespace player_test {
namespace {

using namespace velmora_anime::player;

// The tests vary the state text to make one activity differ from the last, because an unchanged
// one sends no frame. The two timestamps lie 1440 s apart, a 24 minute episode.
DiscordActivity watching(std::string state = "Watching Episode 3") {
  DiscordActivity a;
  a.details = "Frieren";
  a.state = std::move(state);
  a.timestamps = std::pair<int64_t, int64_t>{1700000000, 1700001440};
  a.large_image = "https://img/cover.jpg";
  a.large_text = "Frieren";
  return a;
}

// The worker on a run time of its own whose clock only the test moves.
struct Worker {
  ScratchDir dir;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  // Built from clock, so it has to be declared after it. Members are destroyed in reverse order:
  // the loop handle and the sender go before the runtime, and the scratch folder with the sockets
  // goes last.
  std::unique_ptr<rt::Runtime> runtime = [this] {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    o.clock = clock;
    o.shutdown_grace = 500ms;
    return std::move(rt::Runtime::create(std::move(o))).value();
  }();
  DiscordSender commands;
  rt::JoinHandle<void> loop;

  std::filesystem::path pipe(unsigned i) const { return dir.path / ("discord-ipc-" + std::to_string(i)); }
  void start(bool enabled) {
    DiscordOptions o;
    for (unsigned i = 0; i < 10; ++i) o.pipes.push_back(pipe(i));
    o.pid = 4242;
    auto [tx, rx] = rt::mpsc::unbounded_channel<DiscordCommand>();
    commands = std::move(tx);
    loop = runtime->spawn(discord_presence_loop(std::move(rx), enabled, std::move(o)));
  }
  // A failed ASSERT returns from this helper alone; the calling test is marked failed but runs on.
  void send(DiscordCommand c) { ASSERT_TRUE(commands.send(std::move(c))); }
  // Polls in real time, for about 5 s at most, until the worker has set a timer on the virtual
  // clock. Tests call it before advance(), since time moved before the timer exists would not
  // count towards it.
  bool wait_for_timer() const {
    for (int i = 0; i < 5000; ++i) {
      if (clock->pending_timers() > 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST(DiscordPresence, FramesAsCaptured) {
  Worker w;
  DiscordFixture discord(w.pipe(9));  // 0 to 8 do not exist
  w.start(true);
  w.send({DiscordCommand::Update{watching()}});
  w.send({DiscordCommand::Update{watching()}});  // the same while connected: no frame
  w.send({DiscordCommand::Clear{}});
  // The three frames are the handshake, one update and the clear. Commands are handled in order,
  // so a frame for the repeated update would land at index 2, where the clear is expected.
  ASSERT_TRUE(discord.wait_for_frames(3)) << discord.frames().size() << " frames";
  const auto f = discord.frames();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].opcode, 0u);
  EXPECT_EQ(f[0].payload, (nlohmann::json{{"v", 1}, {"client_id", std::string(kDiscordClientId)}}));
  EXPECT_EQ(f[1].opcode, 1u);
  EXPECT_EQ(f[1].payload, nlohmann::json::parse(R"({"cmd":"SET_ACTIVITY","args":{"pid":4242,"activity":{
      "details":"Frieren","state":"Watching Episode 3","type":3,
      "timestamps":{"start":1700000000,"end":1700001440},
      "assets":{"large_image":"https://img/cover.jpg","large_text":"Frieren"}}},"nonce":"velmora-2"})"));
  EXPECT_EQ(f[2].payload["args"]["activity"], nullptr);
  // The number follows directly on velmora-2: the update that was not sent used none up.
  EXPECT_EQ(f[2].payload["nonce"], "velmora-3");
  EXPECT_EQ(discord.connections(), 1u);
}

TEST(DiscordPresence, SwitchingOffAndOn) {
  Worker w;
  DiscordFixture discord(w.pipe(0));
  w.start(true);
  w.send({DiscordCommand::Update{watching()}});
  w.send({DiscordCommand::Enable{false}});
  ASSERT_TRUE(discord.wait_for_closed(1));
  w.send({DiscordCommand::Update{watching("Watching Episode 4")}});  // kept, not sent while off
  w.send({DiscordCommand::Enable{true}});
  // Five frames in all: handshake, episode 3 and a clear on the first connection, then handshake
  // and episode 4 on the second.
  ASSERT_TRUE(discord.wait_for_frames(5));
  const auto f = discord.frames();
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[2].payload["args"]["activity"], nullptr);
  EXPECT_EQ(f[2].connection, 1u);
  EXPECT_EQ(f[3].opcode, 0u);
  EXPECT_EQ(f[3].connection, 2u);
  EXPECT_EQ(f[4].payload["args"]["activity"]["state"], "Watching Episode 4");
  // The count carries on across the reconnect: 2 for the first update, 3 for the clear, 4 here.
  // The second handshake does not restart it.
  EXPECT_EQ(f[4].payload["nonce"], "velmora-4");
}

TEST(DiscordPresence, ReplySizeLimit) {
  Worker w;
  DiscordFixture discord(w.pipe(0));
  w.start(true);
  w.send({DiscordCommand::Update{watching("Watching Episode 1")}});
  // Waiting for both frames comes first because the fixture picks a reply while recording the
  // frame. Armed any earlier, the large reply could go to the handshake or to episode 1 instead of
  // episode 2.
  ASSERT_TRUE(discord.wait_for_frames(2));
  discord.next_reply_length(kDiscordMaxReply, true);  // exactly 1 MiB: read and dropped
  w.send({DiscordCommand::Update{watching("Watching Episode 2")}});
  // This update follows the large reply on the same connection. Bytes of that reply left unread
  // would be taken for the header of the next one.
  w.send({DiscordCommand::Update{watching("Watching Episode 3")}});
  ASSERT_TRUE(discord.wait_for_frames(4));
  EXPECT_EQ(discord.connections(), 1u);
  // The header goes out without a body, so the worker has to give up on the announced length alone
  // and not after reading that much.
  discord.next_reply_length(kDiscordMaxReply + 1, false);  // one byte more: the connection goes
  w.send({DiscordCommand::Update{watching("Watching Episode 4")}});
  ASSERT_TRUE(discord.wait_for_closed(1));
  w.send({DiscordCommand::Update{watching("Watching Episode 5")}});
  // Index 4 is episode 4, still on the first connection; the oversized reply to it ends that
  // connection. Episode 5 then needs a new handshake at index 5 and arrives at index 6.
  ASSERT_TRUE(discord.wait_for_frames(7));
  const auto f = discord.frames();
  EXPECT_EQ(f[3].payload["args"]["activity"]["state"], "Watching Episode 3");
  EXPECT_EQ(f[5].opcode, 0u);
  EXPECT_EQ(f[5].connection, 2u);
  EXPECT_EQ(f[6].payload["args"]["activity"]["state"], "Watching Episode 5");
}

TEST(DiscordPresence, RetriesEvery30SecondsWhileAnActivityWaits) {
  Worker w;
  w.start(true);
  w.send({DiscordCommand::Update{watching()}});  // nobody listens yet
  // A pending timer shows that the first attempt has already failed. The fixture is created after
  // that, so a connection can come only from the retry.
  ASSERT_TRUE(w.wait_for_timer()) << "no retry was planned";
  DiscordFixture discord(w.pipe(3));
  // 29 s and then 1 s more bracket the 30 s delay from both sides.
  w.clock->advance(29s);
  EXPECT_EQ(discord.connections(), 0u);
  w.clock->advance(1s);
  ASSERT_TRUE(discord.wait_for_frames(2));
  EXPECT_EQ(discord.frames()[1].payload["args"]["activity"]["state"], "Watching Episode 3");
}

// An endpoint that takes the handshake and never answers holds the worker for the reply limit
// only: the connection is then closed and the activity retried, here on a Discord that answers.
TEST(DiscordPresence, AnEndpointThatNeverAnswersIsGivenUp) {
  Worker w;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = w.pipe(0).string();
  // Copies the terminating NUL too. The whole path has to fit into sun_path, which is short, so
  // the scratch folder's path must stay short as well.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // never accepts: a connect succeeds, a reply never comes
  w.start(true);
  w.send({DiscordCommand::Update{watching()}});
  // The first timer is the limit on the handshake's reply; advancing by that limit makes it
  // expire. The second wait below is for the retry timer, which is set once the connection has
  // been given up.
  ASSERT_TRUE(w.wait_for_timer()) << "the handshake's reply is waited for without a limit";
  w.clock->advance(kDiscordReplyLimit);
  ::close(listener);
  // Closing a Unix socket leaves its name in the file system, and binding to a name that exists
  // fails.
  std::filesystem::remove(w.pipe(0));
  DiscordFixture discord(w.pipe(0));
  ASSERT_TRUE(w.wait_for_timer()) << "no retry was planned";
  w.clock->advance(kDiscordRetry);
  ASSERT_TRUE(discord.wait_for_frames(2));
  EXPECT_EQ(discord.frames()[1].payload["args"]["activity"]["state"], "Watching Episode 3");
}

// Without its thread presence is off for the run, without a word, and the program goes on.
TEST(DiscordPresence, WithoutItsThreadCommandsAreDropped) {
  test_support::LogCapture log;
  // Throws what std::thread itself throws when the system has no thread to give.
  auto refused = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  DiscordSender tx = start_discord_worker(true, refused);
  EXPECT_FALSE(tx.send({DiscordCommand::Update{watching()}}));
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

// The first call is the one case that retries. Each of the others changes a single argument of it,
// so each condition is shown to be needed by itself.
TEST(DiscordPresence, WhenTheWorkerRetries) {
  const auto playing = watching();
  // The escaped bytes are a middle dot in UTF-8. This activity differs from the playing one in its
  // state text alone, so the decision must come from that text.
  const auto paused = watching("Paused \xC2\xB7 Episode 3");
  EXPECT_TRUE(discord_should_retry(playing, true, false));
  EXPECT_FALSE(discord_should_retry(paused, true, false));
  EXPECT_FALSE(discord_should_retry(playing, false, false));
  EXPECT_FALSE(discord_should_retry(playing, true, true));
  EXPECT_FALSE(discord_should_retry(std::nullopt, true, false));
}

TEST(DiscordPresence, PayloadMembers) {
  DiscordActivity browsing;
  browsing.details = "Velmora Anime";
  browsing.state = "Browsing anime";
  auto p = nlohmann::json::parse(discord_set_activity_payload(browsing, 9, 1));
  // Unset parts have to be left out of the object altogether, not sent as null. Once one asset
  // text is set, assets appears with that member alone.
  EXPECT_FALSE(p["args"]["activity"].contains("timestamps"));
  EXPECT_FALSE(p["args"]["activity"].contains("assets"));
  browsing.large_text = "Velmora Anime";
  p = nlohmann::json::parse(discord_set_activity_payload(browsing, 9, 1));
  EXPECT_EQ(p["args"]["activity"]["assets"], (nlohmann::json{{"large_text", "Velmora Anime"}}));
  EXPECT_EQ(p["nonce"], "velmora-9");
  // 0xFF never occurs in valid UTF-8, and nlohmann's dump throws on such a byte by default. The
  // payload must still be built, and must parse.
  browsing.details = "bad \xff byte";
  EXPECT_NO_THROW(nlohmann::json::parse(discord_set_activity_payload(browsing, 1, 1)));
}

}  // namespace
}  // namespace player_test
