#pragma once
// The .torrent file of a source, for the stream service.

#include <cstdint>
#include <string>
#include <vector>

#include "rt/result.hpp"
#include "rt/task.hpp"

namespace velmora_anime::torrent::provider {

// The body bytes at `url`, unchecked. URLs on the Nyaa host go through the pinned torrent-index
// client first (provider_http_get), others through the provider client. Errors: "Failed to
// download .torrent metadata", "Torrent download endpoint returned error status", "Failed to read
// .torrent bytes", each with the client's error as cause.
rt::Task<rt::Result<std::string>> download_torrent_file(std::string url);

// download_torrent_file bounded to 2.6 s in all; "Timed out downloading .torrent file" after that.
rt::Task<rt::Result<std::vector<uint8_t>>> download_torrent_with_timeout(std::string url);

}  // namespace velmora_anime::torrent::provider
