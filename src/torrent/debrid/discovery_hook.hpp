#pragma once
// Source discovery moves releases TorBox already holds to the front; it reaches the Debrid settings,
// the plan lookup and the info hash through a hook that the stream service fills here.

#include "torrent/debrid/debrid_api.hpp"

namespace velmora_anime::torrent::debrid {

// Points discovery's hook at the process-wide Debrid settings, `api`'s TorBox address and plan
// lookup, and `info_hash_hex`. `api` must live as long as the process (default_debrid_api does).
void install_discovery_debrid_hook(const DebridApi& api = default_debrid_api());

}  // namespace velmora_anime::torrent::debrid
