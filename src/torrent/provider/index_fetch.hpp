#pragma once
// GET through the torrent index's pinned-address client first, the provider client second. The
// pinned address gets 0.9 s to answer with response headers; after it failed, every caller in the
// process skips it for 60 s. Used by the Nyaa search and the .torrent download.

#include <cstdint>
#include <string>

#include "rt/http_client.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"

namespace velmora_anime::torrent::provider {

// A response: its status, and its body or why the body could not be read after the headers came.
struct IndexReply {
  int status = 0;
  rt::Result<std::string> body = std::string();
};

// One GET of `url` through `client`. Fails only when no response came; a failure after the
// headers is the reply's body error.
rt::Task<rt::Result<IndexReply>> index_get(rt::http::Client client, std::string url);

// Wall-clock milliseconds since the Unix epoch on the calling task's clock; 0 before the epoch.
rt::Task<uint64_t> unix_time_millis();

// Sends GET `url` through `first_choice` (unless the skip time is running), then through
// `provider_client()`. Any status is a reply. Fails only when no response came: the error is
// `context` with the provider client's error as its cause. Bounded by the caller; cancelling
// drops the requests in flight.
rt::Task<rt::Result<IndexReply>> provider_http_get(std::string url, std::string context,
                                                   rt::http::Client first_choice);

// The process-wide skip time (Unix milliseconds; 0 = none). Relaxed atomic; any thread.
uint64_t pinned_skip_until();
void set_pinned_skip_until(uint64_t unix_millis);

}  // namespace velmora_anime::torrent::provider
