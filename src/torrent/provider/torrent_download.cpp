/*
 * Fetches the bytes of a .torrent file within a fixed time limit. The URL's host picks one of two
 * routes: the index host goes through provider_http_get with the torrent index client, other hosts
 * through a single index_get. Both yield an IndexReply, so status and body are checked in one
 * place, and failures come back as rt::Error values.
 */
#include "torrent/provider/torrent_download.hpp"

#include <boost/url/parse.hpp>

#include <chrono>
#include <utility>

#include "net/http_clients.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"
#include "torrent/provider/index_fetch.hpp"
#include "torrent/provider/provider_http.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

using namespace std::chrono_literals;

constexpr auto kDownloadLimit = 2600ms;  // leaves the stream service time for the magnet fallback
constexpr std::string_view kFetchFailed = "Failed to download .torrent metadata";

bool on_nyaa_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // A URL that does not parse or has no host part takes the direct route.
  if (!parsed || !parsed->has_authority()) return false;
  return rt::text::ascii_iequals(parsed->host(), kTorrentIndexHost);
}

// A failure before the headers is the download's; one after them is the body's.
rt::Task<rt::Result<IndexReply>> fetch_direct(std::string url) {
  auto sent = co_await index_get(provider_client(), std::move(url));
  if (!sent) co_return rt::Error(std::string(kFetchFailed)).caused_by(std::move(sent).error());
  co_return std::move(sent);
}

}  // namespace

rt::Task<rt::Result<std::string>> download_torrent_file(std::string url) {
  // Placeholder only; both branches below overwrite it.
  rt::Result<IndexReply> reply = rt::Error("unreachable");
  if (on_nyaa_host(url)) {
    std::string context(kFetchFailed);
    auto first_choice = torrent_index_client();
    reply = co_await provider_http_get(std::move(url), std::move(context), std::move(first_choice));
  } else {
    reply = co_await fetch_direct(std::move(url));
  }
  if (!reply) co_return std::move(reply).error();
  // Checked before the body, so an error page is not returned as torrent data.
  if (reply->status >= 400 && reply->status <= 599) {
    co_return rt::Error("Torrent download endpoint returned error status").caused_by(reply_status_error(reply->status));
  }
  if (!reply->body) co_return rt::Error("Failed to read .torrent bytes").caused_by(std::move(reply->body).error());
  co_return std::move(*reply->body);
}

rt::Task<rt::Result<std::vector<uint8_t>>> download_torrent_with_timeout(std::string url) {
  auto download = download_torrent_file(std::move(url));
  auto bounded = co_await rt::timeout(kDownloadLimit, std::move(download));
  // Two layers: the outer result is empty when time ran out, the inner one holds the download's
  // own error.
  if (!bounded) co_return rt::Error("Timed out downloading .torrent file");
  if (!*bounded) co_return std::move(*bounded).error();
  const std::string& bytes = **bounded;
  co_return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace velmora_anime::torrent::provider
