#pragma once
// Opening a session's URL or file through FFmpeg, and the callback that lets other threads cut a
// blocking open or read short.

#include "vplayer/core/session.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_anime::vplayer {

struct OpenError {
  std::string message;
  int code = 0;  // FFmpeg's, 0 when the failure is not FFmpeg's
};

// "http://" or "https://".
bool is_network_url(std::string_view url);
// The local stream server: "http://127.0.0.1:", "http://localhost:" or "http://[::1]:".
bool is_loopback_url(std::string_view url);

// The demuxer and network options for `url`, in the order they are set.
std::vector<std::pair<std::string, std::string>> demux_input_options(
    std::string_view url, const std::optional<std::string>& extra_headers);

// Holds `opening` for its duration; interrupted opens fail with AVERROR_EXIT as their code.
rt::Result<FormatContextPtr> demux_open_input(PlayerSession& s, OpenError* error);

// 1 when the session stopped or hibernated; otherwise 0 while opening; otherwise 1 while a seek
// is pending. `opaque` is the session.
int demux_interrupt_cb(void* opaque);

}  // namespace velmora_anime::vplayer
