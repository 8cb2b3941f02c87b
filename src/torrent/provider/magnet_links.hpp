#pragma once
// Magnet links with the program's public tracker set, info hashes read out of magnet links and
// checked before they name anything, and Nyaa page links turned into .torrent download links.
// All functions are pure.

#include <optional>
#include <string>
#include <string_view>

namespace velmora_anime::torrent::provider {

// "magnet:?xt=urn:btih:{hash}&dn={name}" and seven public trackers. The hash is written as given;
// callers check it first with `is_valid_info_hash`. The name is percent-encoded.
std::string build_magnet(std::string_view info_hash, std::string_view name);

// The text after the first "xt=urn:btih:" (ASCII case ignored) up to "&" or the end, as written;
// none when the marker is missing or nothing follows it. Length and alphabet are not checked.
std::optional<std::string> magnet_info_hash(std::string_view magnet);

// The .torrent download link of a Nyaa release: `tracker` must be "nyaa" (ASCII case ignored) and
// `link` a view link ("/view/{digits}") or a download link on the Nyaa host or its www form.
std::optional<std::string> nyaa_torrent_url(std::string_view tracker, std::string_view link);

// 40 hexadecimal digits or 32 base-32 characters (RFC 4648 alphabet), either case, nothing around
// them: the forms an info hash takes. A provider hash that fails this never reaches a magnet link,
// a row key or a file name, since a "&" or "#" in it would add parameters to the link.
bool is_valid_info_hash(std::string_view text);

}  // namespace velmora_anime::torrent::provider
