// The stream service's readers of outside input on arbitrary bytes: none may crash, and what they
// accept must hold together (a range lies inside the file, a rewritten playlist has no relative
// URI line, a chosen Debrid file is one of the listed ones).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/json_strict.hpp"
#include "rt/text.hpp"
#include "torrent/debrid/debrid_api.hpp"
#include "torrent/debrid/debrid_files.hpp"
#include "torrent/debrid/debrid_json.hpp"
#include "torrent/engine/direct_proxy.hpp"
#include "torrent/engine/hls_playlist.hpp"
#include "torrent/engine/local_request.hpp"
#include "torrent/engine/tracker_list.hpp"
#include "torrent/provider/unicode_text.hpp"

using namespace velmora_anime;
using namespace velmora_anime::torrent;

// Gives the same bytes to each reader in turn: request checks, range headers, a playlist rewrite,
// a tracker list and Debrid JSON. The readers share no state here, except that the Debrid ones run
// only when the bytes parse as JSON and all work on that one parsed reply. A broken promise
// aborts, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)engine::check_local_request(text);
  (void)engine::request_wants_full_download(text);
  for (uint64_t total : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, ~uint64_t{0}}) {
    if (auto r = engine::parse_range_header(text, total)) {
      // The end is inclusive: with a total of 1000 the highest accepted end is 999. With a total
      // of 0 any accepted range aborts, so an empty file must yield none.
      if (r->start > r->end || r->end >= total) std::abort();
    }
  }
  if (auto r = engine::parse_content_range(text); r && r->second < r->first) std::abort();

  const std::string playlist = engine::rewrite_hls_playlist(text, "https://cdn.example/live/index.m3u8?t=1");
  for (auto line : engine::request_lines(playlist)) {
    // Trimming first makes a line of only whitespace count as blank and an indented tag still
    // start with '#'.
    line = rt::text::trim(line);
    if (!line.empty() && !line.starts_with('#') && !line.starts_with("https://") && !line.starts_with("http://"))
      std::abort();
  }
  if (engine::parse_tracker_list(text).size() > engine::kTrackerListLimit) std::abort();

  if (auto reply = json::parse(text)) {
    (void)debrid::torbox_reply(*reply);
    (void)debrid::alldebrid_reply(*reply);
    const auto files = debrid::torbox_file_entries(debrid::json_member(&*reply, "files"));
    (void)debrid::realdebrid_selected_files(debrid::json_member(&*reply, "files"));
    (void)debrid::realdebrid_video_file_ids(debrid::json_member(&*reply, "files"));
    (void)debrid::alldebrid_leaves(debrid::json_pointer(&*reply, "/data/magnets/0/files"));
    if (auto chosen = debrid::choose_debrid_file(files, "Show \xE2\x80\x94 a.mkv", 0, 3)) {
      bool listed = false;
      // An empty list leaves this false, so choosing anything from no files aborts.
      for (const auto& f : files) listed = listed || f.id == *chosen;
      if (!listed) std::abort();
    }
  }
  return 0;
}
