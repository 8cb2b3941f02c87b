#pragma once
// Whether a torrent known by its info hash is a batch holding a given episode: the stream
// service's running session's copy when it has the metadata, else the cached ".torrent" of that
// hash.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "torrent/engine/stream_registry.hpp"

namespace velmora_anime {

// `hash` is trimmed and lower-cased; anything but 40 hex digits is no batch, before the session
// or the disk is looked at. `meta_folder` defaults to the engine's metadata folder.
bool torrent_batch_has_episode(const torrent::engine::SessionCell& session_cell, std::string_view hash, uint32_t episode,
                               const std::optional<std::filesystem::path>& meta_folder = std::nullopt);

}  // namespace velmora_anime
