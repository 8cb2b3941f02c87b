/*
 * Keeps one Debrid configuration for the process behind a reader-writer lock. Text from the
 * settings is parsed and trimmed into a record, or into nothing, and replaces the slot as a whole.
 * Readers get a copy or a yes/no, so no reference to the slot leaves the lock.
 */
#include "torrent/debrid/debrid_settings.hpp"

#include <mutex>
#include <shared_mutex>

#include "rt/text.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::debrid {

namespace {

std::shared_mutex g_slot_mutex;
std::optional<DebridConfig> g_slot;  // guarded by g_slot_mutex

}  // namespace

std::string_view debrid_service_label(DebridService service) {
  switch (service) {
    case DebridService::TorBox:
      return "TorBox";
    case DebridService::RealDebrid:
      return "Real-Debrid";
    case DebridService::AllDebrid:
      return "AllDebrid";
  }
  return "Debrid";
}

std::optional<DebridService> parse_debrid_service(std::string_view text) {
  std::string key;
  // Spaces and punctuation drop out: "Real-Debrid" and "real debrid" both become "realdebrid".
  for (char c : text)
    if (provider::is_ascii_alnum(static_cast<unsigned char>(c))) key.push_back(rt::text::ascii_lower(c));
  if (key == "torbox") return DebridService::TorBox;
  if (key == "rd" || key == "realdebrid") return DebridService::RealDebrid;
  if (key == "ad" || key == "alldebrid") return DebridService::AllDebrid;
  return std::nullopt;
}

void set_debrid_config(std::string_view service, std::string_view api_key) {
  std::optional<DebridConfig> next;
  const auto parsed = parse_debrid_service(service);
  const auto key = rt::text::trim(api_key);
  // An unknown service or a blank key leaves `next` empty, and storing that clears an earlier
  // account. Parsing happens before the lock, so readers wait only for the move.
  if (parsed && !key.empty()) next = DebridConfig{std::string(key), *parsed};
  std::unique_lock lock(g_slot_mutex);
  g_slot = std::move(next);
}

std::optional<DebridConfig> debrid_config() {
  std::shared_lock lock(g_slot_mutex);
  return g_slot;
}

bool debrid_configured() {
  std::shared_lock lock(g_slot_mutex);
  return g_slot.has_value();
}

}  // namespace velmora_anime::torrent::debrid
