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

namespace velmora_anime::tasks {

// The longest a cover download may take; it then counts as failed.
inline constexpr std::chrono::seconds kCoverFetchLimit{20};

// One cover: the cache file when it holds bytes, else a download under one of `permits`, decoded
// and scaled into a box of `width` x `height`. Reports CoverDecoded or CoverFailed.
rt::Task<void> cover_images_task(rt::http::Client http, std::shared_ptr<rt::Semaphore> permits, std::string url,
                                 std::optional<std::filesystem::path> file, uint32_t width, uint32_t height,
                                 UiSender ui);

// Deletes and recreates the covers folder, deletes the cached feeds and early releases in
// `cache_dir`, empties the AniList reply cache, then reports a cache size of 0 and "Feed & cover
// caches cleared (Offline Library kept safe)". Nothing that fails is reported.
rt::Task<void> clear_caches_task(anilist::AniListClient client, std::optional<std::filesystem::path> covers_dir,
                                 std::optional<std::filesystem::path> cache_dir, UiSender ui);

}  // namespace velmora_anime::tasks
