/*
 * Rewrites a playlist line by line so that its addresses no longer depend on where it was served
 * from. The playlist's own address is split once into folder and origin, and each URI line or tag
 * attribute is then resolved against these two.
 */
#include "torrent/engine/hls_playlist.hpp"

#include "rt/text.hpp"

namespace velmora_anime::torrent::engine {

namespace {

// Both views point into the URL given to base_of, which must outlive them.
struct Base {
  std::string_view dir;     // the URL without query, up to its last "/"
  std::string_view origin;  // scheme and authority; empty when the URL has no "://"
};

Base base_of(std::string_view url) {
  const std::string_view base = url.substr(0, url.find_first_of("?#"));
  Base b;
  const size_t slash = base.rfind('/');
  b.dir = slash == std::string_view::npos ? base : base.substr(0, slash);
  if (const size_t scheme = base.find("://"); scheme != std::string_view::npos)
    b.origin = base.substr(0, base.find('/', scheme + 3));
  return b;
}

std::string hls_playlist_resolve(std::string_view uri, const Base& base) {
  if (uri.starts_with("http://") || uri.starts_with("https://")) return std::string(uri);
  if (uri.starts_with('/') && !base.origin.empty()) return std::string(base.origin) + std::string(uri);
  return std::string(base.dir) + "/" + std::string(uri);
}

// A tag's URI="..." attributes resolved; everything else of the line as it was.
std::string rewrite_tag(std::string_view line, const Base& base) {
  std::string out;
  size_t from = 0;
  while (true) {
    const size_t at = line.find("URI=\"", from);
    if (at == std::string_view::npos) break;
    const size_t value_start = at + 5;
    const size_t value_end = line.find('"', value_start);
    // Without a closing quote the rest of the line is copied unchanged below.
    if (value_end == std::string_view::npos) break;
    // Only the attribute itself, not a name that ends in "URI".
    const bool attribute = at > 0 && (line[at - 1] == ':' || line[at - 1] == ',');
    out.append(line.substr(from, value_start - from));
    const std::string_view value = line.substr(value_start, value_end - value_start);
    if (attribute && !value.empty() && !value.starts_with("data:")) {
      out += hls_playlist_resolve(value, base);
    } else {
      out.append(value);
    }
    // Continues at the closing quote, which the next copy therefore writes out.
    from = value_end;
  }
  out.append(line.substr(from));
  return out;
}

}  // namespace

std::string rewrite_hls_playlist(std::string_view playlist, std::string_view final_url) {
  const Base base = base_of(final_url);
  std::string out;
  while (!playlist.empty()) {
    const size_t nl = playlist.find('\n');
    std::string_view line = playlist.substr(0, nl);
    playlist = nl == std::string_view::npos ? std::string_view{} : playlist.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The trimmed text decides the kind of line; tags, comments and blank lines keep their own
    // spacing, while a URI is resolved without it.
    const std::string_view t = rt::text::trim(line);
    if (t.empty()) {
      out.append(line);
    } else if (t.starts_with("#EXT")) {
      out += rewrite_tag(line, base);
    } else if (t.starts_with('#')) {
      out.append(line);
    } else {
      out += hls_playlist_resolve(t, base);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace velmora_anime::torrent::engine
