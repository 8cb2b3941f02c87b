// The collection window over scripted provider tasks that answer (or never answer) at set times on
// the virtual clock: when it closes, what it keeps, what it learns, what it traces, what it stops.

#include <atomic>

#include "support.hpp"
#include "torrent/provider/anizip.hpp"
#include "torrent/provider/collection_window.hpp"
#include "torrent/provider/release_filter.hpp"

namespace {

using namespace provider_test;
using provider::ProviderBatch;
using provider::SourceRows;

// Must be negative, so that it cannot be confused with a real answer time, where 0 would mean at
// once.
constexpr int64_t kNever = -1;

struct CollectionWindowScript {
  int64_t at_ms;  // kNever: still running when the window closes
  uint8_t kind;
  SourceRows rows;
};

// Counts the scripted tasks that were stopped before answering.
struct StopCounter {
  explicit StopCounter(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) {}
  // Moving empties the source pointer, so of the two objects just one can count when they are
  // destroyed.
  StopCounter(StopCounter&& o) noexcept : n_(std::move(o.n_)) {}
  ~StopCounter() {
    if (n_) ++*n_;
  }
  void disarm() { n_.reset(); }
  std::shared_ptr<std::atomic<int>> n_;
};

// The counter sits in the coroutine frame. If the task is destroyed while it sleeps, the frame's
// destructor adds one to `stopped`.
rt::Task<ProviderBatch> scripted(CollectionWindowScript s, std::shared_ptr<std::atomic<int>> stopped) {
  StopCounter counter(std::move(stopped));
  // A day on the virtual clock is far beyond the longest window tested, 4.5 s, and costs no real
  // time.
  co_await rt::sleep(s.at_ms == kNever ? rt::Duration(24h) : rt::Duration(std::chrono::milliseconds(s.at_ms)));
  // Must come after the sleep and before the return, or a task that answered would be counted as
  // stopped.
  counter.disarm();
  co_return ProviderBatch{s.kind, std::move(s.rows)};
}

struct Outcome {
  size_t rows = 0;
  rt::Duration closed_after{};
  std::vector<uint32_t> wanted;
  std::vector<uint32_t> seasons;
};

// Runs one window and reports what it did. The start time is taken first and handed to the
// collector, so `closed_after` is measured from the same instant as its deadlines. The filter is
// read after the call, because the collector may add episode and season numbers to it while
// batches arrive.
rt::Task<Outcome> collect(provider::TaskSet<ProviderBatch>& tasks, const Anime& anime, uint32_t episode) {
  const rt::Instant start = co_await rt::now();
  auto filter = provider::build_release_filter(anime, {episode});
  std::string language = "Japanese (Sub)";
  auto rows = co_await provider::collect_provider_batches(tasks, filter, anime.id, episode, std::move(language), start, {});
  const rt::Instant end = co_await rt::now();
  co_return Outcome{rows.size(), end - start, filter.episodes, filter.seasons};
}

rt::Task<Outcome> window(std::vector<CollectionWindowScript> scripts, Anime anime, uint32_t episode,
                         std::shared_ptr<std::atomic<int>> stopped) {
  auto ex = co_await rt::asio::this_coro::executor;
  provider::TaskSet<ProviderBatch> tasks(ex);
  // `stopped` is copied for each task, since they all add to the one total that the test reads
  // later.
  for (auto& s : scripts) tasks.spawn(scripted(std::move(s), stopped));
  auto out = co_await collect(tasks, anime, episode);
  co_return out;
}

// A direct link naming the episode: good enough on its own to end the wait for good rows.
SourceRows good() {
  // The zero seeders do not matter here, as the row is a link and not a magnet.
  TorrentSource s = row("Starlit Harbor - 05", 0);
  s.magnet = "https://cdn.example/starlit-harbor-05.mp4";
  return {s};
}
// A row that passes the filter for episode 5 but, with 480p and one seeder, is not good enough to
// shorten the wait.
SourceRows plain() { return {row("[Group] Starlit Harbor - 05 [480p]", 1, hash_of(77))}; }

const int64_t N = kNever;

TEST(CollectionWindow, ClosingTimes) {
  // Kind 0 is SeaDex, and kinds 0 and 1 together are the id providers the names speak of. In the
  // second case good rows and the fourth answer come together at 2000 ms, and 450 ms of grace give
  // 2450. In the seventh, 3.5 s passes with id providers still out, so the window stays open until
  // the last one answers at 3800 and closes there, short of the 4.5 s limit.
  const struct {
    const char* name;
    std::vector<CollectionWindowScript> scripts;
    rt::Duration closes;
  } cases[] = {
      {"four answers with SeaDex and good rows: 1.2 s",
       {{100, 0, good()}, {200, 3, {}}, {250, 3, {}}, {300, 3, {}}, {N, 1, {}}, {N, 1, {}}, {N, 3, {}}},
       1200ms},
      {"good rows with the fourth answer at 2 s, SeaDex silent: 450 ms later",
       {{N, 0, {}}, {100, 3, {}}, {200, 3, {}}, {300, 3, {}}, {2000, 3, good()}, {N, 1, {}}},
       2450ms},
      {"every task answered: at once",
       {{10, 0, {}}, {20, 1, {}}, {30, 1, plain()}, {40, 3, {}}},
       40ms},
      {"good rows after two answers at 500 ms, SeaDex silent: 1.95 s",
       {{400, 3, {}}, {500, 3, good()}, {N, 0, {}}, {N, 1, {}}, {N, 3, {}}},
       1950ms},
      {"nothing good, id providers silent: 4.5 s",
       {{N, 0, {}}, {N, 1, {}}, {N, 1, {}}, {100, 3, plain()}, {N, 3, {}}},
       4500ms},
      {"nothing good, id providers in by 3 s: 3.5 s",
       {{1000, 0, {}}, {2000, 1, {}}, {3000, 1, {}}, {100, 3, plain()}, {N, 3, {}}},
       3500ms},
      {"nothing good, the last id provider at 3.8 s: at once then",
       {{3600, 0, {}}, {3700, 1, {}}, {3800, 1, {}}, {N, 3, {}}},
       3800ms},
      {"good rows early, SeaDex in, but fewer than four answers: 1.95 s does not apply, 3.5 s does",
       {{100, 0, good()}, {200, 3, {}}, {N, 1, {}}, {N, 1, {}}},
       3500ms},
  };
  for (const auto& c : cases) {
    Env env(true);
    auto stopped = std::make_shared<std::atomic<int>>(0);
    // Every finite time in the table falls no later than its case's closing time, so the tasks
    // that never answer are exactly those that should be stopped.
    int silent = 0;
    for (const auto& s : c.scripts) silent += s.at_ms == kNever;
    auto out = env.run(window(c.scripts, show(900, "Starlit Harbor"), 5, stopped));
    // The times can be compared exactly because the clock is virtual.
    EXPECT_EQ(out.closed_after, c.closes) << c.name;
    // Lets the cancelled tasks unwind, so that their counters have run before the total is read.
    env.runtime->run_until_idle();
    EXPECT_EQ(stopped->load(), silent) << c.name << ": tasks still running are stopped";
  }
}

TEST(CollectionWindow, StrictCheckSeesNumbersLearnedDuringTheWindow) {
  Env env(true);
  // Episode 3 of a second season is absolute episode 27; the add-on task's AniZip fetch (stood in
  // for here) fills the caches before its batch arrives.
  provider::AniZipEpisodes episodes;
  // Key 3 gets absolute number 24 + 3 = 27, the second number expected below.
  for (uint32_t k = 1; k <= 12; ++k) {
    provider::AniZipEpisode e;
    e.seasonNumber = 2;
    e.episodeNumber = k;
    e.absoluteEpisodeNumber = 24 + k;
    episodes.emplace_back(std::to_string(k), e);
  }
  // No state is passed here or to the collector, so both use the default one. Id 901 is used by
  // this test alone in this file, which keeps its entries apart from the other windows.
  env.run(provider::anizip_cache_access(episodes, 901));
  Anime finished = show(901, "Starlit Harbor");
  finished.status = "FINISHED";  // an airing show learns no seasons
  // The batch of kind 1 is empty; its arrival alone makes the collector look up the numbers.
  auto out = env.run(window({{100, 1, {}}, {N, 0, {}}}, finished, 3, std::make_shared<std::atomic<int>>(0)));
  EXPECT_EQ(out.wanted, (std::vector<uint32_t>{3, 27}));
  EXPECT_EQ(out.seasons, (std::vector<uint32_t>{2}));
  // Without an AniZip-fetching batch the filter keeps what it started with.
  auto other = env.run(window({{100, 3, {}}, {N, 0, {}}}, finished, 3, std::make_shared<std::atomic<int>>(0)));
  // The caches still hold the numbers for id 901, so what keeps 27 out is the kind of the batch.
  EXPECT_EQ(other.wanted, (std::vector<uint32_t>{3}));
}

TEST(CollectionWindow, ArrivalTrace) {
  // The second answer comes just short of two seconds, to show that the trace prints whole
  // milliseconds. The third task does not answer and so must leave no line.
  const std::vector<CollectionWindowScript> scripts{{120, 0, plain()}, {1999, 3, {}}, {N, 3, {}}};
  {
    Env env(true);
    // Set before the window runs and removed after it, so that the second block sees the variable
    // unset.
    setenv("VELMORA_DISC_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    auto out = env.run(window(scripts, show(902, "Starlit Harbor"), 5, std::make_shared<std::atomic<int>>(0)));
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("VELMORA_DISC_DEBUG");
    EXPECT_EQ(out.rows, 1u);
    // Each line gives the batch's kind, its number of rows and its arrival time since the start;
    // an empty batch is traced too.
    EXPECT_EQ(err, "ARRIVE 0 n=1 t=120ms\nARRIVE 3 n=0 t=1999ms\n");
  }
  {
    Env env(true);
    testing::internal::CaptureStderr();
    env.run(window(scripts, show(902, "Starlit Harbor"), 5, std::make_shared<std::atomic<int>>(0)));
    // The same script without the variable must write nothing to stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

}  // namespace
