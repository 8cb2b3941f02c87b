#pragma once
// From a torrent's info dictionary to file names and folders: decoding the raw names to text, each
// file's relative path, the names that are refused, the sub-folder of a multi-file torrent and the
// choice of files to download.
//
// Names from a torrent are outside input: a decoded relative path never leaves the output folder
// (no root, no "." or "..", no separator or NUL inside a component).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libpeerweave-core/metainfo.hpp"
#include "libpeerweave/ev_result.hpp"

namespace libpeerweave {

// The character set of a torrent's names, picked once per info dictionary ("UTF-8" for names that
// are valid UTF-8, including plain ASCII; otherwise the detector's guess).
std::string detect_torrent_encoding(const InfoDict& info);

// One raw name or path component as text: a UTF-8 or UTF-16 byte-order mark decides, else
// `encoding`. None when the bytes are malformed in that encoding (never replacement characters).
std::optional<std::string> decode_torrent_text(std::string_view raw, const std::string& encoding);

// The decoded name of the info dictionary; none when absent, malformed or empty.
std::optional<std::string> torrent_name(const InfoDict& info, const std::string& encoding);

// A file's components decoded and joined with "/"; stops at the first undecodable component.
std::string torrent_file_relative_path(const FileEntry& file, const std::string& encoding);
// The same path as display text, components separated by a backslash.
std::string torrent_file_path_string(const FileEntry& file, const std::string& encoding);

// The checks on decoded names that the raw checks of the metainfo reader cannot make: a component
// that decodes to "..", ".", or holds a separator or a control character, an empty path and two
// files whose decoded paths are equal. The messages are the reader's.
EvStatus check_decoded_file_names(const InfoDict& info, const std::string& encoding);

// Fails with "path traversal in torrent name detected" unless every component of `name` (split at
// "/" and "\") is a plain name. Returns the name with "/" between its components.
EvResult<std::string> check_name_is_relative(std::string_view name);

// The sub-folder for a torrent without an output folder: none for a single file, else the
// torrent's name, the name hint, or the stem of its largest file.
EvResult<std::optional<std::string>> torrent_output_folder_name(const InfoDict& info,
                                                                          const std::string& encoding,
                                                                          const std::optional<std::string>& name_hint);

// The files to download: none means all. `only_files` and `only_files_regex` exclude each other.
EvResult<std::optional<std::vector<std::size_t>>> select_files(
    const InfoDict& info, const std::string& encoding, const std::optional<std::vector<std::size_t>>& only_files,
    const std::optional<std::string>& only_files_regex, bool list_only);

}  // namespace libpeerweave
