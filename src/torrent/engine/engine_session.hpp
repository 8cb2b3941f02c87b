#pragma once
// The one engine session of the stream service: started by the first caller that needs it, with
// the options the service runs the engine with, and two fallbacks when the engine cannot start
// with them (without the DHT's saved state when that was the cause, then TCP only without UPnP).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "libpeerweave/session_options.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"
#include "torrent/engine/stream_registry.hpp"

namespace libpeerweave {
class ErrorValue;
}

namespace velmora_anime::torrent::engine {

// Requests a peer may have outstanding (the first field of the peer-connection settings).
inline constexpr std::size_t kPeerRequestLimit = 2048;

// The engine's defaults with the stream service's values; no fast-resume folder.
libpeerweave::SessionOptions default_session_options(const std::set<std::string>& trackers,
                                                     std::size_t peer_request_limit);
// default_session_options(trackers, 2048) with the fast-resume folder.
libpeerweave::SessionOptions build_engine_session_options(const std::set<std::string>& trackers,
                                                          std::filesystem::path bitv_folder);
// Some link of the error's chain reads exactly "error initializing persistent DHT".
bool is_persistent_dht_init_error(const libpeerweave::ErrorValue& error);

// The session in the cell, or a new one: the cache folder made (and pruned to 10 GiB when it is
// the default one), the trackers gathered, the engine started with up to three attempts. Callers
// racing here share one start; a failed start leaves the cell empty for the next caller.
rt::Task<rt::Result<std::shared_ptr<libpeerweave::Session>>> init_torrent_session(StreamServer handles);

// For the exit, after the streams stopped: ends the session, if one started, so that what its
// torrents verified since their last flush reaches the fast-resume folder before the run time
// shuts down. The session is unusable afterwards.
rt::Task<void> stop_torrent_session(StreamServer handles);

}  // namespace velmora_anime::torrent::engine
