#include "torrent/provider/subsplease.hpp"

#include <map>

#include "net/http_clients.hpp"
#include "rt/text.hpp"
#include "torrent/provider/magnet_links.hpp"
#include "torrent/provider/provider_http.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/tracker_urls.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

// Every SubsPlease row claims the same swarm: the API reports none.
constexpr uint32_t kSubsPleaseSeeders = 140;
constexpr uint32_t kSubsPleaseLeechers = 2;

bool wanted_release(std::string_view e, const std::string& ep2, const std::string& ep1, bool few) {
  if (e == ep2 || e == ep1) return true;
  if (e.starts_with(ep2 + "-")) return true;
  // A batch that starts at the first episode covers every episode the show has so far.
  if (e.size() >= 3 && e.starts_with("01-")) return true;
  return few;
}

}  // namespace

SubsPleaseClient subsplease_api_base() { return SubsPleaseClient{std::string(kSubsPleaseApiBase), provider_client()}; }

std::vector<TorrentSource> map_subsplease_reply(const json::Value& reply, uint32_t episode) {
  std::vector<TorrentSource> rows;
  if (reply.kind != json::Value::Kind::object) return rows;
  // Byte order of the names; a name given twice keeps its last value, as a map reader would.
  std::map<std::string_view, const json::Value*> releases;
  for (const auto& m : reply.object) releases[m.key] = &m.value;
  const bool few = releases.size() < 5;
  const std::string ep1 = std::to_string(episode);
  const std::string ep2 = episode < 10 ? "0" + ep1 : ep1;

  for (const auto& [name, value] : releases) {
    auto entry = json::read<SubsPleaseEntry>(*value);
    if (!entry || !wanted_release(entry->episode, ep2, ep1, few)) continue;
    for (const auto& d : entry->downloads) {
      // A row must stay a torrent: any other link here would pass for a direct video file.
      if (!d.magnet.starts_with("magnet:")) continue;
      const std::string res = d.res.ends_with('p') ? d.res : d.res + "p";
      TorrentSource row;
      row.title = "[SubsPlease] " + std::string(name) + " (" + res + ")";
      row.magnet = d.magnet;
      row.size = "SubsPlease";
      row.seeders = kSubsPleaseSeeders;
      row.leechers = kSubsPleaseLeechers;
      row.pub_date = entry->release_date;
      // The link itself is SubsPlease's own; a hash that is not a real one names nothing.
      if (auto hash = magnet_info_hash(d.magnet); hash && is_valid_info_hash(*hash))
        row.info_hash = rt::text::ascii_lower(*hash);
      row.quality = res;
      row.language = "Japanese (Sub)";
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

rt::Task<rt::Result<std::vector<TorrentSource>>> search_subsplease(SubsPleaseClient client, std::string query,
                                                                   uint32_t episode) {
  const std::string q = sanitize_search_title(query);
  if (q.empty()) co_return std::vector<TorrentSource>{};
  auto request = rt::http::Request::get(client.base_url + "/?f=search&tz=UTC&s=" + percent_encode(q));
  auto reply = co_await send_provider_request(std::move(client.http), std::move(request), true);
  if (!reply) co_return std::move(reply).error();
  auto tree = json::parse(reply->body);
  if (!tree) co_return reply_decode_error(tree.error());
  co_return map_subsplease_reply(*tree, episode);
}

}  // namespace velmora_anime::torrent::provider
