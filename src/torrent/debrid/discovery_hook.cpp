/*
 * Connects source discovery to the Debrid settings, plan lookup and hash code by filling one hook
 * with callbacks and handing it over. The config callback reads the slot at each call, so a
 * changed account is seen without installing the hook again.
 */
#include "torrent/debrid/discovery_hook.hpp"

#include "torrent/debrid/debrid_settings.hpp"
#include "torrent/debrid/info_hash.hpp"
#include "torrent/provider/debrid_check.hpp"

namespace velmora_anime::torrent::debrid {

void install_discovery_debrid_hook(const DebridApi& api) {
  provider::DebridHook hook;
  hook.config = []() -> std::optional<provider::DebridSettings> {
    auto config = debrid_config();
    if (!config) return std::nullopt;
    return provider::DebridSettings{config->api_key, std::string(debrid_service_label(config->service))};
  };
  hook.torbox_free_plan = [&api](std::string key) { return torbox_plan(api, std::move(key)); };
  hook.info_hash_hex = [](const TorrentSource& source) { return info_hash_hex(source); };
  hook.torbox_api_base = [&api] { return api.endpoints.torbox; };
  provider::set_debrid_hook(std::move(hook));
}

}  // namespace velmora_anime::torrent::debrid
