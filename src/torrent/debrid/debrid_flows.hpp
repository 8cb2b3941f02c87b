#pragma once
// The three services' resolution flows, behind resolve_via_debrid.

#include <cstdint>
#include <optional>
#include <string>

#include "rt/result.hpp"
#include "rt/task.hpp"
#include "torrent/debrid/debrid_api.hpp"
#include "records/types.hpp"

namespace velmora_anime::torrent::debrid {

// What one resolution works with; lives in resolve_via_debrid's frame for the whole flow.
struct Resolution {
  const DebridApi& api;
  const TorrentSource& source;
  std::optional<uint32_t> episode;
  std::string api_key;
  std::string info_hash;  // 40 lower-case hexadecimal digits
  std::string magnet;
};

rt::Task<rt::Result<std::string>> torbox_flow(const Resolution& r);
rt::Task<rt::Result<std::string>> realdebrid_flow(const Resolution& r);
rt::Task<rt::Result<std::string>> alldebrid_flow(const Resolution& r);

// Sends through debrid_send_json and applies the service's reply check (torbox_reply,
// alldebrid_reply).
using ReplyCheck = std::optional<rt::Error> (*)(const json::Value&);
rt::Task<rt::Result<json::Value>> send_checked(const DebridApi& api, rt::http::Request request, ReplyCheck check);

}  // namespace velmora_anime::torrent::debrid
