// Classify, fold and rank a provider answer: the work between the end of the collection window and
// the list the interface shows. Reports sources per second; a full answer must take well under one
// frame (16 ms).

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "torrent/provider/release_classify.hpp"
#include "torrent/provider/release_filter.hpp"
#include "torrent/provider/source_merge.hpp"
#include "torrent/provider/title_match.hpp"

using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;

namespace {

using velmora_bench::smoke;

Anime bench_show() {
  Anime a;
  a.title.english = "Sky Harbor Chronicles";
  a.title.romaji = "Sora no Minato Monogatari";
  a.synonyms = {"SHC", "Sky Harbour"};
  a.episodes = 24;
  a.status = "RELEASING";
  a.format = "TV";
  a.season_year = 2024;
  return a;
}

const std::vector<std::string>& search_titles_of_show() {
  static const std::vector<std::string> titles = {"Sky Harbor Chronicles", "Sora no Minato Monogatari",
                                                  "Sky Harbour"};
  return titles;
}

// Sources in the shapes the indexes return: several groups, resolutions, episodes around the wanted
// one, batches, other shows and file rows, with repeated hashes so that merging has work to do.
std::vector<TorrentSource> make_sources(size_t n) {
  static const char* kShapes[] = {
      "[SubsPlease] {} - {:02} ({}) [A1B2C3D4].mkv",
      "[Erai-raws] {} - {:02} [{}][Multiple Subtitle][ENG][POR-BR]",
      "{} S01E{:02} {} WEB H264-VARYG",
      "[ASW] {} - {:02} [{} HEVC x265 10Bit][AAC]",
      "[DKB] {} - S01E{:02} [{}][HEVC x265 10bit][Dual-Audio][Multi-Subs]",
      "[Yameii] {} - {:02} [English Dub] [CR WEB-DL {}]",
      "[Ohys-Raws] {} - {:02} (AT-X {} x264 AAC).mp4",
      "[Judas] {} (Season 1) [{:02}] [{}][Batch]",
      "{} - {:02} VOSTFR {} WEB x264",
  };
  static const char* kShows[] = {"Sky Harbor Chronicles", "Sora no Minato Monogatari", "Moonlit Garden Tales",
                                 "Sky Harbor Chronicles S2"};
  static const char* kRes[] = {"1080p", "720p", "480p", "2160p"};
  std::mt19937 rng(42);
  std::vector<TorrentSource> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    TorrentSource s;
    const char* shape = kShapes[rng() % std::size(kShapes)];
    unsigned ep = 3 + rng() % 5;
    s.title = fmt::format(fmt::runtime(shape), kShows[rng() % std::size(kShows)], ep, kRes[rng() % std::size(kRes)]);
    if (rng() % 10 == 0) {
      s.title += fmt::format(" — Sky Harbor Chronicles - {:02}.mkv", ep);
      s.file_idx = ep - 1;
    }
    s.info_hash = fmt::format("{:040x}", rng() % (n / 2 + 1));
    s.magnet = "magnet:?xt=urn:btih:" + *s.info_hash + "&tr=udp%3A%2F%2Ft" + std::to_string(rng() % 4);
    s.size = fmt::format("{:.2f} GiB", (rng() % 400) / 100.0);
    s.seeders = rng() % 300;
    s.leechers = rng() % 20;
    out.push_back(std::move(s));
  }
  return out;
}

void classify_merge_rank(benchmark::State& state) {
  const size_t n = smoke() ? 200 : static_cast<size_t>(state.range(0));
  const std::vector<TorrentSource> sources = make_sources(n);
  const Anime show = bench_show();
  auto pass = [&] {
    ReleaseFilter filter = build_release_filter(show, {5});
    std::vector<TorrentSource> kept;
    kept.reserve(sources.size());
    for (const auto& s : sources) {
      if (classify_release(filter, s, true)) kept.push_back(s);
    }
    kept = merge_duplicate_sources(std::move(kept));
    ScoreContext ctx = make_score_context(show, filter.episodes, search_titles_of_show());
    rank_sources(kept, &ctx, "Best (Highest)", "SubsPlease", "Japanese (Sub)", false);
    return kept;
  };
  // An answer of which nothing is kept would time the rejection alone.
  if (pass().empty()) {
    state.SkipWithError("no source of the answer was kept");
    return;
  }
  for (auto _ : state) {
    std::vector<TorrentSource> kept = pass();
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["sources"] = static_cast<double>(n);
}

// Scoring alone over every row, as a cached result is re-ranked on a cache hit.
void rank_only(benchmark::State& state) {
  const size_t n = smoke() ? 200 : static_cast<size_t>(state.range(0));
  const std::vector<TorrentSource> sources = make_sources(n);
  const ScoreContext ctx = make_score_context(bench_show(), {5}, search_titles_of_show());
  for (auto _ : state) {
    std::vector<TorrentSource> rows = sources;
    rank_sources(rows, &ctx, "1080p", "any", "english (dub)", false);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(classify_merge_rank)->Arg(300)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(rank_only)->Arg(10000)->Unit(benchmark::kMillisecond);
