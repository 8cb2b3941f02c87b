#pragma once
// Magnet links with the program's public tracker set, info hashes read out of magnet links and
// checked before they name anything, and Nyaa page links turned into .torrent download links.
// All functions are pure.

#include <optional>
#include <string>
#include <string_view>

namespace velmora_anime::torrent::provider {

// "magnet:?xt=urn:btih:{hash}&dn={name}" and seven public trackers. The hash is written as given;
// callers check it first with `info_hash_text_hex`. The name is percent-encoded.
std::string build_magnet(std::string_view info_hash, std::string_view name);

// The text after the first "xt=urn:btih:" (ASCII case ignored) up to "&" or the end, as written;
// none when the marker is missing or nothing follows it. Length and alphabet are not checked.
std::optional<std::string> magnet_info_hash(std::string_view magnet);

// The .torrent download link of a Nyaa release: `tracker` must be "nyaa" (ASCII case ignored) and
// `link` a view link ("/view/{digits}") or a download link on the Nyaa host or its www form.
std::optional<std::string> nyaa_torrent_url(std::string_view tracker, std::string_view link);

// An info-hash text as 40 lower-case hexadecimal digits: 40 hexadecimal digits (either case) or
// 32 base-32 characters (RFC 4648), white space around them ignored; none for anything else. A
// hash from a provider reply that fails this never reaches a magnet link, row key or file name.
std::optional<std::string> info_hash_text_hex(std::string_view candidate);

// 40 hexadecimal digits of either case or 32 base-32 characters, with nothing around them.
bool is_valid_info_hash_text(std::string_view text);

}  // namespace velmora_anime::torrent::provider
