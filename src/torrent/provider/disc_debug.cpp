/*
 * Looks the environment variable up anew at each call; being set is enough, even to an empty
 * value, and an unset one silences the output.
 */
#include "torrent/provider/disc_debug.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmora_anime::torrent::provider {

bool disc_debug_enabled() { return std::getenv("VELMORA_DISC_DEBUG") != nullptr; }

void disc_debug_line(std::string_view line) {
  if (!disc_debug_enabled()) return;
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace velmora_anime::torrent::provider
