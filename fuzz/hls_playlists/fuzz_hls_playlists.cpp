// Upstream HLS playlists as the stream server rewrites them before the player sees them, against a
// fuzzed playlist address: the first line of the input is the rest of an https URL (cut to the
// characters a URL may hold, as the HTTP client reports a final URL), the rest is the playlist.
// Every line must come out, ended by a line feed, with each URI line absolute; comments unchanged;
// and a rewritten playlist must come through a second rewrite unchanged, stray carriage returns aside.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rt/text.hpp"
#include "torrent/engine/hls_playlist.hpp"

using velmora_anime::torrent::engine::rewrite_hls_playlist;

namespace {

bool url_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

size_t line_count(std::string_view text) {
  const size_t feeds = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// The text with every line's carriage returns at its end dropped and every blank line emptied:
// a line keeps all of them but the one before its line feed, so a second rewrite shortens it again.
std::string without_carriage_returns(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (!rt::text::trim(line).empty()) out.append(line);
    out.push_back('\n');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = std::min(input.find('\n'), input.size());
  std::string url = "https://";
  for (char c : input.substr(0, cut)) {
    if (url_char(c)) url.push_back(c);
  }
  const std::string_view playlist = cut < input.size() ? input.substr(cut + 1) : std::string_view{};

  const std::string out = rewrite_hls_playlist(playlist, url);
  if (!out.empty() && out.back() != '\n') std::abort();
  if (line_count(out) != line_count(playlist)) std::abort();
  std::string_view rest = out;
  std::string_view source = playlist;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(line.size() + 1);
    std::string_view original = source.substr(0, source.find('\n'));
    source.remove_prefix(std::min(source.size(), original.size() + 1));
    if (original.ends_with('\r')) original.remove_suffix(1);
    const std::string_view t = rt::text::trim(line);
    if (t.empty() || (t.starts_with('#') && !t.starts_with("#EXT"))) {
      if (line != original) std::abort();
    } else if (!t.starts_with('#') && !t.starts_with("http://") && !t.starts_with("https://")) {
      std::abort();
    }
  }
  if (without_carriage_returns(rewrite_hls_playlist(out, url)) != without_carriage_returns(out)) std::abort();
  return 0;
}
