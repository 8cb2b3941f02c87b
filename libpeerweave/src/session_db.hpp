#pragma once
// The bytes of "session.json": a compact writer and a strict reader.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libpeerweave-core/ids.hpp"
#include "rt/result.hpp"

namespace libpeerweave {

struct SessionDbRecord {
  InfoHash info_hash;
  std::set<std::string> trackers;
  std::string output_folder;  // UTF-8
  std::optional<std::vector<std::uint64_t>> only_files;  // none: every file
  bool is_paused = false;
  friend bool operator==(const SessionDbRecord&, const SessionDbRecord&) = default;
};

using SessionDb = std::map<std::uint64_t, SessionDbRecord>;

// {"torrents":{"<id>":{"info_hash":…,"trackers":[…],"output_folder":…,"only_files":…,"is_paused":…}}}
// with no white space. Fails with "path contains invalid UTF-8 characters" for such a folder.
rt::Result<std::string> write_session_db(const SessionDb& db);

// The whole file as one database; the first problem fails it ("missing field `is_paused`",
// "duplicate field `trackers`", a JSON syntax error, ...).
rt::Result<SessionDb> read_session_db(std::string_view text);

}  // namespace libpeerweave
