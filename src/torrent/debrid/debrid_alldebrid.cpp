// AllDebrid: an upload that must already be ready, the magnet's file tree, then an unlock.

#include <fmt/format.h>

#include "torrent/debrid/debrid_files.hpp"
#include "torrent/debrid/debrid_flows.hpp"
#include "torrent/debrid/debrid_json.hpp"

namespace velmora_anime::torrent::debrid {

namespace {

using Kind = json::Value::Kind;

// Every request carries the agent; the form holds one field. (Built outside the coroutines:
// g++ 12 miscompiles brace-initialised lists of string pairs inside them.)
rt::http::Request alldebrid_post(const Resolution& r, std::string_view path, std::string field, std::string value) {
  // The agent goes into the query string while the one field goes into the form body, so
  // url_with_query and set_form each encode their own part.
  auto request = bearer_request(
      "POST", url_with_query(r.api.endpoints.alldebrid + std::string(path), {{"agent", "VelmoraAnime"}}), r.api_key);
  set_form(request, {{std::move(field), std::move(value)}});
  return request;
}

}  // namespace

// An error from send_checked ends the flow at once. The file listing is the one request sent
// without that check, because the status request can stand in for it.
rt::Task<rt::Result<std::string>> alldebrid_flow(const Resolution& r) {
  auto upload =
      co_await send_checked(r.api, alldebrid_post(r, "/v4/magnet/upload", "magnets[]", r.magnet), &alldebrid_reply);
  if (!upload) co_return std::move(upload).error();
  const json::Value* magnet = json_pointer(&*upload, "/data/magnets/0");
  if (magnet == nullptr) co_return rt::Error("AllDebrid: no magnet in reply");
  // The reply as a whole can pass alldebrid_reply and still carry an error for this one magnet, so
  // that is tested before the id is read.
  if (const std::string* why = json_string(json_pointer(magnet, "/error/message")))
    co_return rt::Error(fmt::format("AllDebrid: {}", *why));
  const auto id = json_u64(json_member(magnet, "id"));
  if (!id) co_return rt::Error("AllDebrid: no id");
  const std::string id_text = std::to_string(*id);

  // Only a JSON true counts as ready; a missing "ready" also ends in "not cached".
  if (!json_is_true(json_member(magnet, "ready"))) {
    // With any other seeder count the magnet stays in the account. The result of the delete is
    // dropped, so the caller gets "not cached" whether or not it worked.
    if (r.source.seeders == 0) {
      // Nobody seeds it: left in the account it would never finish.
      (void)co_await r.api.client.send(alldebrid_post(r, "/v4/magnet/delete", "id", id_text));
    }
    co_return rt::Error("AllDebrid: not cached");
  }

  std::vector<AllDebridLeaf> leaves;
  // A failed request or a reply without files leaves the list empty, which leads to the status
  // request below rather than to an error.
  if (auto files = co_await debrid_send_json(r.api, alldebrid_post(r, "/v4/magnet/files", "id[]", id_text)); files)
    leaves = alldebrid_leaves(json_pointer(&*files, "/data/magnets/0/files"));
  if (leaves.empty()) {
    auto status =
        co_await send_checked(r.api, alldebrid_post(r, "/v4.1/magnet/status", "id", id_text), &alldebrid_reply);
    if (!status) co_return std::move(status).error();
    const json::Value* record = json_pointer(&*status, "/data/magnets/0");
    // "magnets" may be an array or a single object. On an object the pointer above looks for a
    // member named "0" and finds none, so the object itself is taken; an empty array also lands
    // here and is turned away by the kind test.
    if (record == nullptr) record = json_pointer(&*status, "/data/magnets");
    if (json_is(record, Kind::object)) leaves = alldebrid_leaves(json_member(record, "files"));
  }
  if (leaves.empty()) co_return rt::Error("AllDebrid: no files");

  // Numbering starts at 0 and the chosen id later indexes leaves, so leaves must not be reordered
  // or filtered between here and the unlock.
  const auto entries =
      provider::numbered_files(leaves, 0, [](const AllDebridLeaf& l) { return std::pair{l.path, uint64_t{l.size}}; });
  auto chosen = choose_debrid_file(entries, r.source.title, std::nullopt, r.episode);
  if (!chosen) co_return std::move(chosen).error();

  auto unlocked = co_await send_checked(
      r.api, alldebrid_post(r, "/v4/link/unlock", "link", leaves[static_cast<size_t>(*chosen)].link), &alldebrid_reply);
  if (!unlocked) co_return std::move(unlocked).error();
  if (const std::string* link = json_string(json_pointer(&*unlocked, "/data/link"))) co_return *link;
  co_return rt::Error("AllDebrid: no download link");
}

}  // namespace velmora_anime::torrent::debrid
