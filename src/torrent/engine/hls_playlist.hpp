#pragma once
// HLS playlists served through the local stream server: every URI made absolute against the
// playlist's own address, so the player fetches segments, keys and init sections from the upstream
// and never asks the local server (which only serves the playlist) for them. Pure.

#include <string>
#include <string_view>

namespace velmora_anime::torrent::engine {

// `playlist` with each URI line, and each URI="..." attribute of an "#EXT" tag, resolved against
// `final_url` (its query and fragment are not carried over): absolute http(s) URIs stay, "/path"
// takes the URL's origin, anything else its folder. Attribute values that are data: URIs stay too.
// Every line ends with a line feed.
std::string rewrite_hls_playlist(std::string_view playlist, std::string_view final_url);

}  // namespace velmora_anime::torrent::engine
