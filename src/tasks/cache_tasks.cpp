#include "tasks/cache_tasks.hpp"

#include <utility>

#include "anilist/client.hpp"
#include "anilist/home_cache.hpp"
#include "records/atomic_file.hpp"
#include "records/blocking_jobs.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"
#include "ui/cover_decode.hpp"

namespace velmora_anime::tasks {

rt::Task<void> cover_images_task(rt::http::Client http, std::shared_ptr<rt::Semaphore> permits, std::string url,
                                 std::optional<std::filesystem::path> file, uint32_t width, UiSender ui,
                                 CoverDecoder decoder) {
  // Held to the end: at most six covers are read, fetched and decoded at once.
  auto permit = co_await permits->acquire();
  if (!permit) {
    ui.send(msg::CoverFailed{url});
    co_return;
  }
  std::optional<std::string> bytes;
  bool from_cache = false;
  if (file) {
    auto read_job = [f = *file] { return read_whole_file(f); };
    FileRead read;
    try {
      read = co_await rt::spawn_blocking(std::move(read_job));
    } catch (const std::exception&) {
      // A read that threw failed like one that could not open the file: the network is asked.
    }
    // An empty file is a write that never finished: fetch the cover again.
    if (read.bytes && !read.bytes->empty()) {
      bytes = std::move(read.bytes);
      from_cache = true;
    }
  }
  if (!bytes) {
    auto request = rt::http::Request::get(url);
    // The App's client ends a request after 10 s, so a stalled image host gives its permit back.
    auto reply = co_await http.send(std::move(request));
    if (reply && reply->is_success() && !reply->body.empty()) bytes = std::move(reply->body);
  }
  if (!bytes) {
    ui.send(msg::CoverFailed{url});
    co_return;
  }
  // An oversized file read back from the cache is scaled and stored again, so the cache shrinks to
  // what is shown; one that is no image is deleted. Only a download that fits is stored as it came.
  auto decode = [decoder, b = std::move(*bytes), f = std::move(file), width, from_cache]() mutable {
    return decoder(std::move(b), std::move(f), width, kCoverBoxHeight, !from_cache);
  };
  rt::Result<CoverImage> image = rt::Error("Failed to decode image");
  try {
    image = co_await rt::spawn_blocking(std::move(decode));
  } catch (const std::exception&) {
    // A job that threw (out of memory, say) fails the load: without a message the URL would stay
    // marked as loading, and the cover would never be asked for again.
  }
  if (!image) {
    ui.send(msg::CoverFailed{url});
    co_return;
  }
  ui.send(msg::CoverDecoded{url, std::move(*image)});
}

rt::Task<void> clear_caches_task(anilist::AniListClient client, std::optional<std::filesystem::path> covers,
                                 std::optional<std::filesystem::path> cache, UiSender ui) {
  auto job = [covers = std::move(covers), cache = std::move(cache)] { anilist::clear_cache_files(covers, cache); };
  co_await rt::spawn_blocking(std::move(job));
  co_await anilist::anilist_cache_clear(std::move(client));
  // The button's size label reads 0 until the usage is counted again.
  ui.send(msg::OfflineUsage{0});
  ui.send(msg::StatusNotice{"Feed & cover caches cleared (Offline Library kept safe)"});
}

}  // namespace velmora_anime::tasks
