// TorBox: a cache check, an upload, a poll of the account's torrent list, then a link request.

#include <fmt/format.h>

#include "rt/text.hpp"
#include "rt/time.hpp"
#include "torrent/debrid/debrid_files.hpp"
#include "torrent/debrid/debrid_flows.hpp"
#include "torrent/debrid/debrid_json.hpp"
#include "torrent/debrid/debrid_resolve.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::debrid {

namespace {

using Kind = json::Value::Kind;

// The free tier's limit on a torrent's size.
constexpr uint64_t kFreeTierBytes = 10 * engine::kGiB;

// An unknown size counts as within the limit, and so does one of exactly 10 GiB.
bool over_free_limit(const std::optional<uint64_t>& size) { return size && *size > kFreeTierBytes; }

// The size TorBox gives for a cached torrent: its own "size", else the sum of its files' sizes.
std::optional<uint64_t> cached_size(const json::Value* data) {
  // The data may be an array or an object; either way only its first entry is measured.
  const json::Value* first =
      json_is(data, Kind::array) ? (data->array.empty() ? nullptr : &data->array.front()) : json_first_member(data);
  if (!json_is(first, Kind::object)) return std::nullopt;
  // A stated size of 0 counts as missing and leads on to the sum. Files without a readable size
  // add 0, and a sum of 0 gives none, which over_free_limit lets through.
  if (auto size = json_u64(json_member(first, "size")); size && *size > 0) return size;
  uint64_t sum = 0;
  if (const json::Value* files = json_member(first, "files"); json_is(files, Kind::array)) {
    for (const auto& f : files->array) sum += json_u64(json_member(&f, "size")).value_or(0);
  }
  if (sum > 0) return sum;
  return std::nullopt;
}

// The mere presence of an entry means cached. An empty array, an empty object or data of another
// kind means not cached.
bool is_cached(const json::Value& reply) {
  const json::Value* data = json_member(&reply, "data");
  if (json_is(data, Kind::object)) return !data->object.empty();
  if (json_is(data, Kind::array)) return !data->array.empty();
  return false;
}

// Requests are built outside the coroutines: g++ 12 miscompiles brace-initialised lists of string
// pairs inside them.
std::string mylist_url(const Resolution& r) {
  return url_with_query(r.api.endpoints.torbox + "/torrents/mylist", {{"bypass_cache", "true"}});
}
std::string poll_url(const Resolution& r, uint64_t id) {
  return url_with_query(r.api.endpoints.torbox + "/torrents/mylist",
                        {{"id", std::to_string(id)}, {"bypass_cache", "true"}});
}
std::string checkcached_url(const Resolution& r) {
  // The files are requested along with the answer so that cached_size can add up their sizes when
  // the torrent's own size is missing.
  return url_with_query(r.api.endpoints.torbox + "/torrents/checkcached",
                        {{"hash", r.info_hash}, {"format", "list"}, {"list_files", "true"}});
}
std::string requestdl_url(const Resolution& r, uint64_t torrent_id, uint64_t file_id) {
  // The key travels in the query here instead of a bearer header, so the whole URL is secret and
  // must not be logged. With "redirect" false the link is expected in the reply's "data", where
  // torbox_flow reads it.
  return url_with_query(r.api.endpoints.torbox + "/torrents/requestdl", {{"token", r.api_key},
                                                                         {"torrent_id", std::to_string(torrent_id)},
                                                                         {"file_id", std::to_string(file_id)},
                                                                         {"redirect", "false"}});
}
rt::Result<rt::http::Request> upload_request(const DebridApi& api, std::string_view api_key, std::string magnet,
                                             bool add_only_if_cached) {
  auto form = multipart_body({{"magnet", std::move(magnet)},
                              {"seed", "3"},
                              {"allow_zip", "false"},
                              {"add_only_if_cached", add_only_if_cached ? "true" : "false"}});
  if (!form) return std::move(form).error();
  auto request = bearer_request("POST", api.endpoints.torbox + "/torrents/createtorrent", api_key);
  request.bytes(std::move(form->body), std::move(form->content_type));
  return request;
}

// The id of the torrent with our hash in the account's list.
rt::Task<rt::Result<uint64_t>> find_in_account(const Resolution& r) {
  auto list = co_await send_checked(r.api, bearer_request("GET", mylist_url(r), r.api_key), &torbox_reply);
  if (!list) co_return std::move(list).error();
  const json::Value* data = json_member(&*list, "data");
  if (json_is(data, Kind::array)) {
    for (const auto& t : data->array) {
      const std::string* hash = json_string(json_member(&t, "hash"));
      if (hash == nullptr || !rt::text::ascii_iequals(*hash, r.info_hash)) continue;
      if (auto id = json_u64(json_member(&t, "id"))) co_return *id;
      // The first entry with our hash settles the search: if its id cannot be read, later entries
      // are not tried and the torrent counts as not in the account.
      break;
    }
  }
  co_return rt::Error("TorBox: torrent not in account");
}

// The files of the torrent once TorBox holds it ready.
rt::Task<rt::Result<std::vector<TorrentFileEntry>>> poll_until_ready(const Resolution& r, uint64_t id) {
  // The limit is tested after the request and the wait, so at least one request is made and a wait
  // follows the last one too. With torbox_poll_attempts at 3, that is three requests and three
  // waits before "not ready". A failed request ends the polling at once.
  for (int attempt = 1;; ++attempt) {
    auto reply = co_await send_checked(r.api, bearer_request("GET", poll_url(r, id), r.api_key), &torbox_reply);
    if (!reply) co_return std::move(reply).error();
    const json::Value* data = json_member(&*reply, "data");
    // The record is accepted either directly as an object or as the first element of an array; an
    // empty array just means another round.
    const json::Value* record =
        json_is(data, Kind::array) ? (data->array.empty() ? nullptr : &data->array.front()) : data;
    if (json_is(record, Kind::object)) {
      // Either flag is enough, but a ready torrent whose file list is still empty is polled again,
      // because the caller has to choose among its files.
      const bool ready = json_is_true(json_member(record, "download_finished")) ||
                         json_is_true(json_member(record, "download_present"));
      auto files = torbox_file_entries(json_member(record, "files"));
      if (ready && !files.empty()) co_return files;
    }
    co_await rt::sleep(r.api.limits.torbox_poll_wait);
    if (attempt >= r.api.limits.torbox_poll_attempts) co_return rt::Error("TorBox: not ready");
  }
}

}  // namespace

rt::Task<rt::Result<std::optional<uint64_t>>> torbox_create_torrent(const DebridApi& api, std::string api_key,
                                                                    std::string magnet, bool add_only_if_cached) {
  auto request = upload_request(api, api_key, std::move(magnet), add_only_if_cached);
  if (!request) co_return std::move(request).error();
  auto reply = co_await send_checked(api, std::move(*request), &torbox_reply);
  if (!reply) co_return std::move(reply).error();
  // When "torrent_id" is present its reading is the answer, even if it is not a usable number;
  // "id" is consulted only when "torrent_id" is absent. An upload may therefore succeed and still
  // give no id.
  if (const json::Value* id = json_pointer(&*reply, "/data/torrent_id")) co_return json_u64(id);
  co_return json_u64(json_pointer(&*reply, "/data/id"));
}

rt::Task<rt::Result<std::string>> torbox_flow(const Resolution& r) {
  const auto plan = co_await torbox_plan_lookup(r.api, r.api_key);
  // A plan that could not be determined counts as not free, so the free-tier refusals below apply
  // only to accounts known to be free.
  const bool free = plan.value_or(false);
  const auto source_size = provider::parse_size_bytes(r.source.size);
  // The size stated by the source can rule the torrent out before the cache check is sent; the
  // size TorBox reports is tested later.
  if (free && over_free_limit(source_size))
    co_return rt::Error("TorBox Free: torrent exceeds 10 GiB free-tier limit (using P2P)");

  auto check = co_await send_checked(r.api, bearer_request("GET", checkcached_url(r), r.api_key), &torbox_reply);
  if (!check) co_return std::move(check).error();

  std::optional<uint64_t> torrent_id;
  if (is_cached(*check)) {
    if (free && (over_free_limit(cached_size(json_member(&*check, "data"))) || over_free_limit(source_size)))
      co_return rt::Error("TorBox Free: cached batch exceeds 10 GiB free-tier limit (using P2P)");
    // With add_only_if_cached set, this upload does not start a download should the torrent have
    // left the cache since the check.
    auto uploaded = co_await torbox_create_torrent(r.api, r.api_key, r.magnet, true);
    if (uploaded) torrent_id = *uploaded;  // a failed upload: the account's list may still hold it
  } else {
    // This branch never yields a link. Free accounts and torrents without seeders stop before the
    // upload; for the others the torrent is queued for a later try, and the caller gets an error
    // now whether or not that upload succeeded.
    if (free) co_return rt::Error("TorBox Free: not cached (skipping queue to preserve 1/day free slot)");
    if (r.source.seeders == 0) co_return rt::Error("TorBox: not cached");
    (void)co_await torbox_create_torrent(r.api, r.api_key, r.magnet, false);
    co_return rt::Error("TorBox: not cached yet (queued on TorBox)");
  }
  // Covers both a failed upload and a reply that named no id: the torrent is then looked up by its
  // hash.
  if (!torrent_id) {
    auto found = co_await find_in_account(r);
    if (!found) co_return std::move(found).error();
    torrent_id = *found;
  }

  auto files = co_await poll_until_ready(r, *torrent_id);
  if (!files) co_return std::move(files).error();
  auto file = choose_debrid_file(*files, r.source.title, r.source.file_idx, r.episode);
  if (!file) co_return std::move(file).error();

  auto link = co_await send_checked(r.api, rt::http::Request::get(requestdl_url(r, *torrent_id, *file)), &torbox_reply);
  if (!link) co_return std::move(link).error();
  if (const std::string* url = json_string(json_member(&*link, "data"))) co_return *url;
  co_return rt::Error("TorBox: no download link");
}

}  // namespace velmora_anime::torrent::debrid
