#pragma once
// Magnet links (BEP 9, BEP 53 select-only) and bare 40-digit info hashes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libpeerweave-core/ids.hpp"
#include "rt/result.hpp"

namespace libpeerweave {

struct Magnet {
  std::optional<InfoHash> info_hash;     // v1: "urn:btih:" with 40 hex or 32 base32 digits
  std::optional<Id32> info_hash_v2;      // v2: "urn:btmh:1220" with 64 hex digits
  std::vector<std::string> trackers;     // "tr", decoded, in link order, duplicates dropped
  std::optional<std::string> name;       // "dn", decoded
  std::optional<std::vector<std::size_t>> select_only;  // "so": file indices, ranges expanded

  // "magnet:?xt=urn:btih:<hex>&dn=...&tr=..." with every value percent-encoded.
  [[nodiscard]] std::string to_string() const;
};

// Accepts "magnet:?..." (keys xt, tr, dn and so; others ignored) or exactly 40 hex digits. A link
// with neither kind of info hash fails. Select-only lists hold at most 65,536 indices: the list is
// expanded from ranges that the link's author controls.
rt::Result<Magnet> parse_magnet(std::string_view link);

// A v1 info hash written as 32 base-32 digits (RFC 4648 alphabet, either case, no padding).
std::optional<InfoHash> info_hash_from_base32(std::string_view digits);

}  // namespace libpeerweave
