#pragma once
// What the provider clients share: sending one request through the provider HTTP client, the
// errors of a refused or unreadable reply, and the small reply-field rules several services have
// in common.
//
// Provider failures never reach the user: the provider tasks turn every error into "no rows". The
// messages only serve logs and tests.

#include <rt/http_client.hpp>
#include <rt/result.hpp>
#include <rt/task.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_anime::torrent::provider {

// Provider replies are small JSON documents; a larger body is refused rather than held.
inline constexpr std::uint64_t kProviderReplyCap = std::uint64_t{8} << 20;

// Sends `request` (its body cap lowered to `kProviderReplyCap`) and reads the whole reply. A
// transport failure is an error; so is a status from 400 to 599 when `check_status` is set.
// Cancelling the awaiting task abandons the request.
rt::Task<rt::Result<rt::http::Response>> send_provider_request(rt::http::Client client,
                                                              rt::http::Request request,
                                                              bool check_status);

// "HTTP status {status}" for a refused reply.
[[nodiscard]] rt::Error reply_status_error(int status);
// "error decoding response body" with the reader's own text as cause.
[[nodiscard]] rt::Error reply_decode_error(const rt::Error& inner);

// Unix seconds as RFC 3339 in UTC with the numeric offset: "2024-05-01T12:00:00+00:00". None when
// the instant lies beyond years -262143..262143.
std::optional<std::string> rfc3339_utc(int64_t unix_secs);

// The reply's hash text trimmed and ASCII lower-cased, when that is exactly 40 hexadecimal digits.
std::optional<std::string> hex40_info_hash(std::string_view raw);

}  // namespace velmora_anime::torrent::provider
