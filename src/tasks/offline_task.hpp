#pragma once
// Keeping the playing episode offline: the stream (or local file) is written to a ".part" file in
// the offline folder and put in place of the final name only once it is complete, so an earlier
// copy of the same episode survives every failure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/types.hpp"
#include "rt/http_client.hpp"
#include "rt/task.hpp"
#include "tasks/ui_message.hpp"

namespace velmora_anime::tasks {

// The file stem of a title: its first 56 characters, each kept when an ASCII letter, digit, "-" or
// space and "_" otherwise, trimmed of spaces; "anime" when nothing remains.
std::string offline_file_stem(std::string_view title);
// A URL's path part, lower-cased: everything before the first "?" or "#".
std::string url_path_lower(std::string_view url);
// "{stem}_Ep{episode:02}.{ext}", the extension "mp4" or "webm" by the URL's path, else "mkv".
std::string offline_file_name(std::string_view title, uint32_t episode, std::string_view url);

struct OfflineSave {
  std::filesystem::path offline_dir;
  std::string source_url;  // the URL the player plays, or a local file
  std::filesystem::path part_path;
  std::filesystem::path final_path;
  uint32_t anime_id = 0;
  std::string title;
  uint32_t episode = 0;
  std::optional<Anime> anime;
};

// Downloads an http(s) URL (asking the stream server for the whole file) or copies a local file,
// then renames the ".part" file over the final one. The reply must not be an HLS playlist, and a
// body shorter than the length the server announced fails. Reports OfflineSaved with the entry or
// the error text; on failure the ".part" file is removed and an earlier final file stays.
rt::Task<void> keep_offline_task(rt::http::Client http, OfflineSave save, UiSender ui);

}  // namespace velmora_anime::tasks
