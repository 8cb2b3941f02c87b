#pragma once
// The updater's requests with redirects walked by hand: each hop's target must pass the trust test
// (`updater_redirect_policy`), which the transfer library's own redirect handling cannot ask.

#include <rt/http_client.hpp>
#include <rt/result.hpp>
#include <rt/task.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace velmora_anime {

struct HopState {
  // The final reply's head arrived with a 2xx status: a later failure happened in its body.
  std::atomic<bool> success_head{false};
};

// GETs `url` through `client` (which must not follow redirects itself), following redirects the
// policy allows. Only a 2xx reply's head and body reach `sink`. Returns the status of the last reply
// (a 3xx one when a redirect was not followed), or the transfer's error, which may also be one that
// `sink` returned.
rt::Task<rt::Result<int>> walk_trusted_redirects(rt::http::Client client, std::string url,
                                                 std::shared_ptr<rt::http::BodySink> sink, HopState& hop);

}  // namespace velmora_anime
