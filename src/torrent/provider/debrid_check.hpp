#pragma once
// For TorBox users: releases TorBox already holds move to the front of a ranked list. The Debrid
// settings, the plan lookup and the canonical info hash belong to the stream service, which
// installs them here as a hook; without a hook nothing is checked.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/json_strict.hpp"
#include "records/types.hpp"
#include "rt/task.hpp"

namespace velmora_anime::torrent::provider {

struct DebridSettings {
  std::string api_key;
  std::string service;  // "TorBox", "Real-Debrid", "AllDebrid"
};

struct DebridHook {
  std::function<std::optional<DebridSettings>()> config;               // none: no API key set
  std::function<rt::Task<bool>(std::string api_key)> torbox_free_plan;  // false on any failure
  std::function<std::optional<std::string>(const TorrentSource&)> info_hash_hex;
  std::function<std::string()> torbox_api_base;                         // "https://.../v1/api"
};

// Replaces the process-wide hook. Any thread.
void set_debrid_hook(DebridHook hook);
[[nodiscard]] DebridHook debrid_hook();
// A Debrid API key is set (through the hook).
[[nodiscard]] bool debrid_configured();

// Member names of an object "data", or the "hash" texts of an array "data", ASCII-lower-cased;
// empty for any other shape.
std::set<std::string> checkcached_hashes(const json::Value& reply);

// The ranked list with the TorBox-held releases of the first row's language and at least its
// height first (on the free plan none over 10 GiB). Asks about the first 40 rows' hashes, bounded
// to 2.5 s; any failure leaves the order. Nothing is asked unless TorBox is configured.
rt::Task<std::vector<TorrentSource>> promote_debrid_cached(std::vector<TorrentSource> ranked);

}  // namespace velmora_anime::torrent::provider
