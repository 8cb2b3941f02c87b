#pragma once
// The cover images and the caches that can be refilled from the network.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "anilist/client_fwd.hpp"
#include "rt/http_client.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"
#include "tasks/ui_message.hpp"
#include "ui/cover_decode.hpp"

namespace velmora_anime::tasks {

// Covers fit 240 x 340 pixels, banners 960 x 340.
inline constexpr uint32_t kCoverBoxHeight = 340;

// The blocking job that turns a cover's bytes into its picture (decode_cover_image); tests give
// one that fails in its own ways.
using CoverDecoder = rt::Result<CoverImage> (*)(std::string bytes, std::optional<std::filesystem::path> cache_path,
                                                uint32_t max_width, uint32_t max_height, bool keep_source);

// One cover under one of `permits` for the whole load: the cache file when it holds bytes, else a
// download, decoded and scaled into a box `width` by kCoverBoxHeight. Reports CoverDecoded or
// CoverFailed (also when `permits` is closed, and when a blocking job throws), so the App's mark
// of the load always ends.
rt::Task<void> cover_images_task(rt::http::Client http, std::shared_ptr<rt::Semaphore> permits, std::string url,
                                 std::optional<std::filesystem::path> file, uint32_t width, UiSender ui,
                                 CoverDecoder decoder = &decode_cover_image);

// Deletes and recreates the covers folder, deletes the cached feeds and early releases in
// `cache_dir`, empties the AniList reply cache, then reports a cache size of 0 and "Feed & cover
// caches cleared (Offline Library kept safe)". Nothing that fails is reported.
rt::Task<void> clear_caches_task(anilist::AniListClient client, std::optional<std::filesystem::path> covers_dir,
                                 std::optional<std::filesystem::path> cache_dir, UiSender ui);

}  // namespace velmora_anime::tasks
