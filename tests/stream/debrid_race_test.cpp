// The race between a Debrid resolution and the torrent addition of a new stream, on the virtual
// clock with a real engine session: a Debrid link that comes within its limit is published even
// when the torrent was ready first; a late or failed resolution leaves the stream to the torrent.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine_session/engine_test_support.hpp"
#include "stream_harness.hpp"

#include "libpeerweave/session_ops.hpp"
#include "support/files.hpp"
#include "torrent/engine/stream_cache.hpp"
#include "torrent/engine/stream_prepare.hpp"

namespace stream_test {
namespace {

namespace lpw = libpeerweave;
using test_support::LogCapture;
using test_support::TempDir;

constexpr std::uint32_t kDebridRacePiece = 16384;
constexpr const char* kName = "[Group] Show - 01 [1080p].mkv";
constexpr const char* kLink = "https://cdn.debrid.example/d/Show-01.mkv";

// What the scripted Debrid service answers, and after how long.
struct DebridScript {
  rt::Duration after{};
  std::optional<std::string> link;  // none: the service fails
};

rt::Task<rt::Result<std::string>> scripted_debrid(DebridScript script) {
  co_await rt::sleep(script.after);
  if (!script.link) co_return rt::Error("no cached copy");
  co_return *script.link;
}

// Waits until the status is no longer pending; the clock runs as the run time idles.
rt::Task<StreamStatus> settled(rt::watch::Receiver<StreamStatus> status) {
  for (;;) {
    StreamStatus now = status.borrow();
    if (!std::holds_alternative<StreamPending>(now)) co_return now;
    const bool changed = co_await status.changed();
    if (!changed) co_return now;
  }
}

TEST(DebridRace, ALinkWithinTheLimitWinsAndALateOrFailedOneLeavesTheTorrent) {
  const std::vector<engine_test::TestFile> files = {{{kName}, test_support::random_bytes(5 * kDebridRacePiece + 7, 3)}};
  const auto built = engine_test::build_torrent(kName, files, kDebridRacePiece);
  const std::string hash = built.parsed.info_hash.to_hex();

  struct Case {
    std::string_view name;
    DebridScript debrid;
    bool direct;              // the Debrid link is published, else the torrent
    rt::Duration settled_at;  // on the virtual clock, from the start of the preparation
  } cases[] = {
      {"a link just inside the limit", {4900ms, kLink}, true, 4900ms},
      {"a link after the limit", {5100ms, kLink}, false, 5000ms},
      {"a failed resolution", {100ms, std::nullopt}, false, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto runtime = engine_test::make_runtime(true);
    engine_test::write_files(dir.path / "out", files);
    auto session = engine_test::start_session(*runtime, dir.path / "out", engine_test::quiet_options(dir.path / "bitv"));
    ASSERT_TRUE(session);
    // The torrent comes from the metadata cache, so its addition needs no peer.
    std::filesystem::remove(meta_dir() / (hash + ".torrent"));
    cached_torrent_store(hash, built.bytes);

    auto side = std::make_shared<StreamEngineSide>(*engine_stream_side());
    side->debrid_configured = [] { return true; };
    side->resolve_debrid = [script = c.debrid](TorrentSource, std::optional<uint32_t>) { return scripted_debrid(script); };
    auto handles = make_stream_server(default_client(), {}, side);
    handles.session->set(session);

    TorrentSource source;
    source.title = kName;
    source.info_hash = hash;
    source.magnet = "magnet:?xt=urn:btih:" + hash;
    auto [stop_tx, stop_rx] = rt::watch::channel(false);
    auto [status_tx, status_rx] = rt::watch::channel<StreamStatus>(StreamPending{});
    auto [ready_tx, ready_rx] = rt::watch::channel(false);
    auto [seek_tx, seek_rx] = rt::watch::channel(false);
    PrepareInputs in{source,
                     "race",
                     std::nullopt,
                     std::nullopt,
                     stop_rx,
                     std::make_shared<TorrentIdSlot>(),
                     std::make_shared<TorrentSlot>(),
                     std::make_shared<FileIdSlot>(),
                     std::make_shared<ErrorSlot>(),
                     std::make_shared<std::atomic<bool>>(false),
                     std::make_shared<std::atomic<bool>>(false),
                     std::move(status_tx),
                     std::move(ready_tx),
                     std::move(seek_rx)};
    const auto debrid_flag = in.debrid;
    LogCapture log(rt::log::Level::info);
    const auto began = runtime->clock().now();
    auto preparing = rt::spawn(runtime->executor(), prepare_stream(handles, std::move(in)));
    auto status = runtime->block_on(rt::timeout(60s, settled(status_rx)));
    ASSERT_TRUE(status) << "no status within a minute\n" << log.text();
    const auto at = runtime->clock().now() - began;

    if (c.direct) {
      const auto* direct = std::get_if<StreamDirectReady>(&*status);
      ASSERT_NE(direct, nullptr) << log.text();
      EXPECT_EQ(direct->source.magnet, kLink);
      EXPECT_TRUE(debrid_flag->load());
      EXPECT_EQ(at, c.settled_at);
    } else {
      EXPECT_TRUE(std::holds_alternative<StreamTorrentReady>(*status)) << log.text();
      EXPECT_FALSE(debrid_flag->load());
      EXPECT_GE(at, c.settled_at);
      EXPECT_LT(at, c.settled_at + 1s);
    }
    EXPECT_EQ(log.count("Torrent add via cache"), 1u) << log.text();
    stop_tx.send(true);
    preparing.abort();
    runtime->run_until_idle();
    session->config.token.cancel();
  }
}

}  // namespace
}  // namespace stream_test
