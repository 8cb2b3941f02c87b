#pragma once
// Every time limit and size the stream service works to, in one record. The defaults are the
// program's; tests build a copy with shorter limits and hand it to the service, so nothing has to
// wait for real.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmora_anime::torrent::engine {

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * kKiB;
inline constexpr uint64_t kGiB = 1024 * kMiB;

struct StreamLimits {
  using ms = std::chrono::milliseconds;
  using s = std::chrono::seconds;

  // Local stream server.
  std::size_t request_read = 2048;           // bytes per read of the player's request
  std::size_t request_head_max = 16 * 1024;  // a head is processed once this much is buffered
  std::size_t body_buffer = 512 * kKiB;      // per GET, reused for every read of the file
  std::size_t player_scratch = 256;          // what the player sends while the body goes out
  uint64_t seek_threshold = 8 * kMiB;        // a request starting here or later is a seek
  uint64_t tail_window = 4 * kMiB;           // the container index region at a file's end
  uint64_t tail_min_file = 8 * kMiB;         // only files larger than this have a tail region

  // Direct-URL and HLS proxy.
  ms proxy_headers = s(15);     // upstream reply head (main, range and chunk requests)
  ms proxy_playlist = s(15);    // a whole HLS playlist body
  ms proxy_stall = s(30);       // each next piece of an upstream body
  ms proxy_probe = s(3);        // the range-support probe
  ms proxy_probe_drain = s(1);  // the probe's one-byte body
  std::size_t proxy_in_flight = 12;
  uint64_t proxy_chunk = 1 * kMiB;
  uint64_t proxy_large_chunk = 2 * kMiB;
  uint64_t proxy_chunked_min = 8 * kMiB;   // smallest span fetched in parallel chunks
  ms proxy_fast_start = ms(350);           // head latency of a fast start from offset 0
  uint64_t proxy_accel_bytes = 32 * kMiB;  // delivered beyond this at the rate below: large chunks
  double proxy_accel_rate = 25'165'824.0;  // bytes per second
  std::array<ms, 3> proxy_chunk_retry = {ms(50), ms(100), ms(200)};  // before attempts 2, 3, 4
  std::size_t proxy_upstream_buffer = 1 * kMiB;                      // unread upstream bytes before it is paused
  std::size_t proxy_playlist_max = 16 * kMiB;                        // an HLS playlist is read whole, so bounded

  // Debrid services.
  ms debrid_attempt = s(5);  // the whole resolution while it races the torrent
  ms torbox_plan_lookup = s(3);
  ms torbox_plan_cache = s(600);  // an answer is reused while younger than this
  ms torbox_poll_wait = ms(600);
  int torbox_poll_attempts = 8;
  ms realdebrid_poll_wait = ms(500);
  int realdebrid_poll_attempts = 14;

  // Public tracker list.
  ms tracker_list_download = s(3);
  s tracker_list_max_age = s(86'400);

  // Torrent side (session start, additions, preparation, lingering).
  ms torrent_cached_add = s(15);
  ms torrent_url_add = s(15);
  ms torrent_magnet_add = s(35);  // the source names its file
  ms torrent_list_only = s(30);   // metainfo fetch before the add
  ms torrent_resolved_add = s(15);
  ms torrent_storage_init = s(180);
  ms prefetch_torrent_download = s(15);
  ms prefetch_readiness = s(30);
  ms warm_cache = s(15);
  ms warm_read_stall = s(45);
  ms prefetch_flag_check = ms(250);
  ms other_streams_poll = s(2);
  ms linger = s(60);
};

}  // namespace velmora_anime::torrent::engine
