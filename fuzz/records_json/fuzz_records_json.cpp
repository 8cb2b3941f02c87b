// The strict JSON reader on arbitrary bytes: whatever it accepts must write back to a text that
// reads to the same record, and the synopsis clean-up must take any description.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/config.hpp"
#include "records/types.hpp"
#include "text/display_text.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto first = velmora_anime::json::parse_as<T>(text);
  if (!first) return;
  auto again = velmora_anime::json::parse_as<T>(velmora_anime::json::to_pretty(*first));
  if (!again || !(*again == *first)) std::abort();
  auto compact = velmora_anime::json::parse_as<T>(velmora_anime::json::to_compact(*first));
  if (!compact || !(*compact == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = velmora_anime::parse_config(text)) {
    auto back = velmora_anime::parse_config(velmora_anime::config_to_json(*c));
    if (!back || !(*back == *c)) std::abort();
  }
  round_trip<velmora_anime::AppBackup>(text);
  round_trip<std::vector<velmora_anime::WatchProgress>>(text);
  round_trip<velmora_anime::CachedHomeFeeds>(text);
  round_trip<std::vector<velmora_anime::OfflineEpisode>>(text);

  velmora_anime::Anime a;
  a.description = std::string(text);
  (void)velmora_anime::clean_synopsis(a);
  return 0;
}
