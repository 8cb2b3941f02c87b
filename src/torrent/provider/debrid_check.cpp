/*
 * Asks TorBox which releases of a ranked list it holds and has those moved to the front. The only
 * shared state is the hook, kept under a mutex and handed out as a copy, so one promotion works
 * with the same hook throughout even if it is replaced meanwhile. The cache query and the plan
 * lookup run side by side, and their answers go to debrid_cached_first. Without a usable reply the
 * list goes back as it came.
 */
#include "torrent/provider/debrid_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "net/http_clients.hpp"
#include "rt/select.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"
#include "torrent/provider/debrid_promotion.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/tracker_urls.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

using namespace std::chrono_literals;

constexpr size_t kAskedRows = 40;
constexpr auto kCheckLimit = 2500ms;

std::mutex g_hook_mutex;
DebridHook g_hook;  // guarded by g_hook_mutex

// The reply as JSON, or none for any failure (its error text is not needed).
rt::Task<std::optional<json::Value>> checkcached_request(std::string url, std::string api_key) {
  auto request = rt::http::Request::get(std::move(url));
  request.header("Authorization", "Bearer " + api_key);
  auto client = debrid_client();
  auto sending = client.send(std::move(request));
  auto sent = co_await rt::timeout(kCheckLimit, std::move(sending));
  // Three failures in turn: the time limit passed, the request itself failed, or the status was
  // not a success.
  if (!sent || !*sent || !(*sent)->is_success()) co_return std::nullopt;
  auto parsed = json::parse((*sent)->body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

rt::Task<bool> plan_or_false(std::function<rt::Task<bool>(std::string)> lookup, std::string api_key) {
  // Calling an empty std::function would throw. False means that no size limit is applied to the
  // promoted rows.
  if (!lookup) co_return false;
  auto task = lookup(std::move(api_key));
  auto free = co_await std::move(task);
  co_return free;
}

}  // namespace

void set_debrid_hook(DebridHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

// Copied out so that the mutex is not held while the hook's functions run.
DebridHook debrid_hook() {
  std::lock_guard lock(g_hook_mutex);
  return g_hook;
}

bool debrid_configured() {
  auto hook = debrid_hook();
  return hook.config && hook.config().has_value();
}

std::set<std::string> checkcached_hashes(const json::Value& reply) {
  std::set<std::string> out;
  if (reply.kind != json::Value::Kind::object) return out;
  const json::Value* data = nullptr;
  // No early exit: if "data" occurs more than once, the last one counts.
  for (const auto& m : reply.object)
    if (m.key == "data") data = &m.value;
  if (data == nullptr) return out;
  if (data->kind == json::Value::Kind::object) {
    // Only the names matter here; {"data": {"AB12": null}} gives "ab12". Lower case is needed
    // because the hashes are later compared exactly.
    for (const auto& m : data->object) out.insert(rt::text::ascii_lower(m.key));
  } else if (data->kind == json::Value::Kind::array) {
    for (const auto& item : data->array) {
      if (item.kind != json::Value::Kind::object) continue;
      for (const auto& m : item.object)
        if (m.key == "hash" && m.value.kind == json::Value::Kind::string)
          out.insert(rt::text::ascii_lower(m.value.string));
    }
  }
  return out;
}

rt::Task<std::vector<TorrentSource>> promote_debrid_cached(std::vector<TorrentSource> ranked) {
  const DebridHook hook = debrid_hook();
  // A list of fewer than two rows has no order to change.
  if (!hook.config || !hook.info_hash_hex || !hook.torbox_api_base || ranked.size() < 2) co_return ranked;
  const auto settings = hook.config();
  if (!settings || settings->service != "TorBox") co_return ranked;

  std::vector<std::string> hashes = source_info_hashes(ranked, kAskedRows, hook.info_hash_hex);
  // Sorted first because std::unique drops only adjacent duplicates. The order sent does not
  // matter, as the reply is read into a set.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  if (hashes.empty()) co_return ranked;

  std::string url = fmt::format("{}/torrents/checkcached?hash={}&format=list", hook.torbox_api_base(),
                                percent_encode(fmt::format("{}", fmt::join(hashes, ","))));
  auto asking = checkcached_request(std::move(url), settings->api_key);
  auto planning = plan_or_false(hook.torbox_free_plan, settings->api_key);
  auto [reply, free_plan] = co_await rt::join_all(std::move(asking), std::move(planning));
  if (!reply) co_return ranked;
  const std::set<std::string> cached = checkcached_hashes(*reply);
  if (cached.empty()) co_return ranked;

  // Copied before `ranked` is moved from; a reference into its first row would not survive the
  // call below.
  const auto top_language = ranked.front().language;
  const uint16_t top_height = quality_height(ranked.front().quality, ranked.front().title);
  auto [promoted, rest] = debrid_cached_first(std::move(ranked), top_language, top_height, free_plan, cached,
                                              hook.info_hash_hex);
  // Appended in ranked order, so the result holds the same rows as the input.
  for (auto& row : rest) promoted.push_back(std::move(row));
  co_return promoted;
}

}  // namespace velmora_anime::torrent::provider
