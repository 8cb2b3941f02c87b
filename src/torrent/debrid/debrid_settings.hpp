#pragma once
// The user's Debrid account as the whole process sees it: which service and which API key. One
// slot for the process, replaced from the settings and read by every Debrid request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_anime::torrent::debrid {

enum class DebridService : uint8_t { TorBox = 0, RealDebrid = 1, AllDebrid = 2 };

// "TorBox", "Real-Debrid", "AllDebrid": the service's name in messages.
std::string_view debrid_service_label(DebridService service);

struct DebridConfig {
  std::string api_key;  // trimmed, never empty
  DebridService service = DebridService::TorBox;
};

// The settings page's choice, by its ASCII letters and digits in lower case: "torbox", "rd" or
// "realdebrid", "ad" or "alldebrid"; anything else ("None" too) names no service.
std::optional<DebridService> parse_debrid_service(std::string_view text);

// Replaces the slot: a record when `service` names one and the trimmed key is not empty, else
// nothing. Any thread.
void set_debrid_config(std::string_view service, std::string_view api_key);
// A copy of the slot. Any thread.
[[nodiscard]] std::optional<DebridConfig> debrid_config();
[[nodiscard]] bool debrid_configured();

}  // namespace velmora_anime::torrent::debrid
