#include "torrent/debrid/debrid_resolve.hpp"

#include <fmt/format.h>

#include "torrent/debrid/debrid_flows.hpp"
#include "torrent/debrid/debrid_settings.hpp"
#include "torrent/debrid/info_hash.hpp"
#include "text/display_text.hpp"

namespace velmora_anime::torrent::debrid {

namespace {

rt::Task<rt::Result<std::string>> run_flow(const Resolution& r, DebridService service) {
  switch (service) {
    case DebridService::TorBox:
      co_return co_await torbox_flow(r);
    case DebridService::RealDebrid:
      co_return co_await realdebrid_flow(r);
    case DebridService::AllDebrid:
      co_return co_await alldebrid_flow(r);
  }
  // Reached only when `service` holds a value outside the enumerators.
  co_return rt::Error("debrid not configured");
}

}  // namespace

rt::Task<rt::Result<std::string>> resolve_via_debrid(const DebridApi& api, TorrentSource source,
                                                     std::optional<uint32_t> episode) {
  const auto config = debrid_config();
  if (!config) co_return rt::Error("debrid not configured");
  if (is_web_link(source.magnet)) co_return rt::Error("already a direct stream");
  auto hash = info_hash_hex(source);
  if (!hash) co_return rt::Error("no info-hash");
  // Stays in this frame until the flow ends, so the flows can use it by reference across their
  // suspensions.
  const Resolution r{api, source, episode, config->api_key, *hash, magnet_from_hash(source, *hash)};
  auto link = co_await run_flow(r, config->service);
  // Replies and transport errors may echo the request, and TorBox's link request carries the key
  // in its query: the callers log these texts.
  if (!link) co_return redact(link.error(), config->api_key);
  if (!link->starts_with("http://") && !link->starts_with("https://"))
    co_return rt::Error(fmt::format("{}: bad link", debrid_service_label(config->service)));
  co_return std::move(*link);
}

rt::Task<rt::Result<std::string>> resolve_via_debrid(TorrentSource source, std::optional<uint32_t> episode) {
  co_return co_await resolve_via_debrid(default_debrid_api(), std::move(source), episode);
}

}  // namespace velmora_anime::torrent::debrid
