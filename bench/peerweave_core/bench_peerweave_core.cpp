// Bencode parsing and piece hashing throughput. The piece hash is compared with OpenSSL's raw
// one-shot SHA-1 over the same buffer, the physical limit of this machine.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <random>
#include <string>

#include "libpeerweave-core/bencode.hpp"
#include "libpeerweave-core/digest.hpp"
#include "libpeerweave-core/metainfo.hpp"

#include "bench_main.hpp"

using namespace libpeerweave;

namespace {

using velmora_bench::smoke;

// A multi-file torrent with `files` files and a realistic hash list.
std::string make_torrent(int files) {
  bencode::List list;
  std::int64_t total = 0;
  for (int i = 0; i < files; ++i) {
    bencode::Dict f;
    f["length"] = std::int64_t{1000003} + i;
    f["path"] = bencode::List{"Season 1", "Episode " + std::to_string(i) + " [1080p].mkv"};
    // The length is read before the move on the next line empties f.
    total += f["length"].integer();
    list.push_back(std::move(f));
  }
  const std::int64_t piece = 262144;
  bencode::Dict info;
  info["name"] = "Show";
  info["piece length"] = piece;
  // One 20-byte SHA-1 per piece, with the piece count rounded up so that a short last piece counts
  // too. Four files give total = 4000018, hence 16 pieces and 320 bytes. The division must come
  // before the multiplication by 20. The bytes are filler, not hashes of any data.
  info["pieces"] = std::string(static_cast<std::size_t>((total + piece - 1) / piece * 20), 'h');
  info["files"] = std::move(list);
  bencode::Dict t;
  t["announce"] = "udp://tracker.example:1337/announce";
  t["info"] = std::move(info);
  return bencode::encode(bencode::Value(std::move(t)));
}

void BM_BencodeDecode(benchmark::State& state) {
  std::string t = make_torrent(static_cast<int>(state.range(0)));
  // One untimed decode first: a rejected input would otherwise be timed as a very fast success.
  // The error makes the program exit with 1.
  if (!bencode::decode(as_bytes(t))) {
    state.SkipWithError("the torrent did not decode");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(bencode::decode(as_bytes(t)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void BM_TorrentParse(benchmark::State& state) {
  std::string t = make_torrent(static_cast<int>(state.range(0)));
  // Checked for the same reason as in BM_BencodeDecode, and on the same input, so the two rates
  // can be compared.
  if (!parse_torrent_file(as_bytes(t))) {
    state.SkipWithError("the torrent did not parse");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(parse_torrent_file(as_bytes(t)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

std::vector<std::uint8_t> piece_buffer(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  // The fixed seed gives both hash benchmarks the same bytes in every run.
  std::mt19937 rng(1);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// How the engine hashes a piece: chunk by chunk through the incremental digest.
void BM_PieceHashByChunks(benchmark::State& state) {
  auto buf = piece_buffer(static_cast<std::size_t>(state.range(0)));
  // Made once outside the loop, so its construction is not timed.
  Sha1 h;
  for (auto _ : state) {
    for (std::size_t off = 0; off < buf.size(); off += 16384)
      h.update(ByteSpan(buf).subspan(off, std::min<std::size_t>(16384, buf.size() - off)));
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_OpenSslRawSha1(benchmark::State& state) {
  auto buf = piece_buffer(static_cast<std::size_t>(state.range(0)));
  unsigned char out[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA1(buf.data(), buf.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
#pragma GCC diagnostic pop

}  // namespace

// The size is chosen while static objects are initialized, before main runs, so the smoke variable
// must already be in the environment when the program starts.
BENCHMARK(BM_BencodeDecode)->Arg(smoke() ? 4 : 2000);
BENCHMARK(BM_TorrentParse)->Arg(smoke() ? 4 : 2000);
// The shift binds tighter than the conditional: the full run hashes 4194304 bytes.
BENCHMARK(BM_PieceHashByChunks)->Arg(smoke() ? 16384 : 4 << 20);
BENCHMARK(BM_OpenSslRawSha1)->Arg(smoke() ? 16384 : 4 << 20);
