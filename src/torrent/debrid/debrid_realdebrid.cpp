// Real-Debrid: reuse or add the torrent, poll its state (selecting its video files when asked),
// then unrestrict the chosen file's link. A torrent this resolution added for a source without
// seeders is removed again when a later step fails.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "rt/text.hpp"
#include "rt/time.hpp"
#include "torrent/debrid/debrid_files.hpp"
#include "torrent/debrid/debrid_flows.hpp"
#include "torrent/debrid/debrid_json.hpp"
#include "torrent/provider/tracker_urls.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::debrid {

namespace {

using Kind = json::Value::Kind;

// A torrent of the account that is on its way: reused when none of the hash is downloaded yet.
constexpr std::string_view kPendingStates[] = {"queued",      "uploading",         "downloading",
                                               "compressing", "magnet_conversion", "waiting_files_selection"};

// A missing or non-text status becomes the empty string, which matches no known state:
// existing_torrent then skips the entry, and download_link ends with its "torrent ..." error.
std::string status_of(const json::Value& state) {
  const std::string* s = json_string(json_member(&state, "status"));
  return s != nullptr ? *s : std::string();
}

// Entries match by info hash in any letter case. The first downloaded match wins even when a
// pending one stands before it: with a "queued" entry A followed by a "downloaded" entry B, B's id
// is returned. A match that is neither downloaded nor in kPendingStates is passed over, so
// realdebrid_flow adds the magnet anew.
std::optional<std::string> existing_torrent(const json::Value* list, const std::string& info_hash) {
  if (!json_is(list, Kind::array)) return std::nullopt;
  const json::Value* downloaded = nullptr;
  const json::Value* pending = nullptr;
  for (const auto& t : list->array) {
    const std::string* hash = json_string(json_member(&t, "hash"));
    if (hash == nullptr || !rt::text::ascii_iequals(*hash, info_hash)) continue;
    const std::string status = status_of(t);
    if (status == "downloaded" && downloaded == nullptr) downloaded = &t;
    if (pending == nullptr &&
        std::find(std::begin(kPendingStates), std::end(kPendingStates), status) != std::end(kPendingStates))
      pending = &t;
  }
  const json::Value* chosen = downloaded != nullptr ? downloaded : pending;
  if (const std::string* id = json_string(json_member(chosen, "id"))) return *id;
  return std::nullopt;
}

// Requests are built outside the coroutines: g++ 12 miscompiles brace-initialised lists of string
// pairs inside them.
rt::http::Request form_request(const Resolution& r, std::string target, std::string field, std::string value) {
  auto request = bearer_request("POST", std::move(target), r.api_key);
  set_form(request, {{std::move(field), std::move(value)}});
  return request;
}

rt::http::Request list_request(const Resolution& r) {
  return bearer_request("GET", url_with_query(r.api.endpoints.real_debrid + "/torrents", {{"limit", "100"}}),
                        r.api_key);
}

// Refers to the Resolution without owning it, and its coroutines run on `this`, so both must
// outlive each task made here; realdebrid_flow keeps the object in its frame until download_link
// is done.
struct RdTorrent {
  const Resolution& r;
  std::string id;

  // `path` must end in a slash because the id is appended directly: "/torrents/info/" with id
  // "AB1" gives ".../torrents/info/AB1".
  std::string url(std::string_view path) const {
    return fmt::format("{}{}{}", r.api.endpoints.real_debrid, path, provider::percent_encode(id));
  }
  rt::Task<rt::Result<json::Value>> info() const {
    co_return co_await debrid_send_json(r.api, bearer_request("GET", url("/torrents/info/"), r.api_key));
  }
  rt::Task<rt::Result<json::Value>> post_form(std::string target, std::string field, std::string value) const {
    co_return co_await debrid_send_json(r.api, form_request(r, std::move(target), std::move(field), std::move(value)));
  }
};

// Steps from the first state fetch on: the torrent's state until it is downloaded, then its link.
rt::Task<rt::Result<std::string>> download_link(const RdTorrent& t) {
  const auto& limits = t.r.api.limits;
  auto state = co_await t.info();
  if (!state) co_return std::move(state).error();
  // The selection is sent at most once. A torrent that still waits for a selection afterwards is
  // counted with the queued states, so it cannot keep the loop selecting.
  bool selected = false;
  // Both counters add up over all rounds and are not reset when the state changes. The fifth
  // queued sighting or the third downloading one ends the wait, even if realdebrid_poll_attempts
  // would allow more rounds.
  int queued = 0;
  int downloading = 0;
  bool done = false;
  for (int attempt = 0; attempt < limits.realdebrid_poll_attempts && !done; ++attempt) {
    const std::string status = status_of(*state);
    if (status == "downloaded") {
      done = true;
      break;
    }
    if (status == "waiting_files_selection" && !selected) {
      auto ids = realdebrid_video_file_ids(json_member(&*state, "files"));
      // Video ids 2 and 5 become "2,5"; with no video file recognised, the whole torrent is
      // selected.
      std::string files = ids.empty() ? "all" : fmt::format("{}", fmt::join(ids, ","));
      auto chosen = co_await t.post_form(t.url("/torrents/selectFiles/"), "files", std::move(files));
      if (!chosen) co_return std::move(chosen).error();
      selected = true;
    } else if (status == "queued" || status == "magnet_conversion" || status == "waiting_files_selection") {
      if (++queued > 4) co_return rt::Error("Real-Debrid: not cached");
    } else if (status == "uploading" || status == "downloading" || status == "compressing") {
      if (++downloading > 2) co_return rt::Error("Real-Debrid: not cached (downloading on RD)");
    } else {
      co_return rt::Error(fmt::format("Real-Debrid: torrent {}", status));
    }
    co_await rt::sleep(limits.realdebrid_poll_wait);
    state = co_await t.info();
    if (!state) co_return std::move(state).error();
  }
  // The last round fetches a state that the loop no longer examines, so a torrent that became
  // ready just then is accepted here.
  if (!done && status_of(*state) != "downloaded") co_return rt::Error("Real-Debrid: not ready");

  const auto files = realdebrid_selected_files(json_member(&*state, "files"));
  const auto links = json_string_items(json_member(&*state, "links"));
  // Links are plain strings paired with the selected files by position, so the counts must agree.
  // With selected files 2, 5 and 7 and file 5 chosen, `at` is index 1 and links[1] is
  // unrestricted; a differing count would hand out another file's link.
  if (files.empty() || files.size() != links.size()) co_return rt::Error("Real-Debrid: file/link mismatch (archived?)");
  auto chosen = choose_debrid_file(files, t.r.source.title, t.r.source.file_idx, t.r.episode);
  if (!chosen) co_return std::move(chosen).error();
  const auto at = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.id == *chosen; });
  if (at == files.end()) co_return rt::Error("Real-Debrid: file missing");
  const std::string& link = links[static_cast<size_t>(at - files.begin())];

  auto unrestricted = co_await t.post_form(t.r.api.endpoints.real_debrid + "/unrestrict/link", "link", link);
  if (!unrestricted) co_return std::move(unrestricted).error();
  if (const std::string* url = json_string(json_member(&*unrestricted, "download"))) co_return *url;
  co_return rt::Error("Real-Debrid: no download link");
}

}  // namespace

rt::Task<rt::Result<std::string>> realdebrid_flow(const Resolution& r) {
  const auto& base = r.api.endpoints.real_debrid;
  auto list = co_await debrid_send_json(r.api, list_request(r));
  // A failed listing does not end the flow: it counts as "not in the account", and the magnet is
  // added.
  std::optional<std::string> id = list ? existing_torrent(&*list, r.info_hash) : std::nullopt;
  // Remembers whether this call created the torrent. Only then may the cleanup below delete it; a
  // reused torrent belongs to the user's account and stays.
  const bool added = !id;
  if (added) {
    auto reply = co_await debrid_send_json(r.api, form_request(r, base + "/torrents/addMagnet", "magnet", r.magnet));
    if (!reply) co_return std::move(reply).error();
    const std::string* new_id = json_string(json_member(&*reply, "id"));
    if (new_id == nullptr) co_return rt::Error("Real-Debrid: no torrent id");
    id = *new_id;
  }
  const RdTorrent torrent{r, *id};
  auto link = co_await download_link(torrent);
  // The result of the removal is ignored, so the caller still gets the error that made the link
  // fail.
  if (!link && added && r.source.seeders == 0) {
    // Nobody seeds it: left in the account it would sit there forever.
    (void)co_await r.api.client.send(bearer_request("DELETE", torrent.url("/torrents/delete/"), r.api_key));
  }
  co_return link;
}

}  // namespace velmora_anime::torrent::debrid
