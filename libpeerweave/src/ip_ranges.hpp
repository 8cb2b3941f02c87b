#pragma once
// Block and allow lists: address ranges in the P2P format ("description:first-last", one per line,
// plain or gzip-compressed) from an http(s):// or file:// URL, and the lookup the listeners and
// peer adders make for every connection. Log target "libpeerweave::ip_ranges".

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libpeerweave/ip_filter.hpp"
#include "libpeerweave/session_services.hpp"

namespace libpeerweave {

struct IpRange {
  IpAddr first, last;  // one family, both inclusive
};

// One line of a list; none for blank lines, comments and anything malformed.
std::optional<IpRange> parse_ip_range_line(std::string_view line);

// Immutable once built; lookups take no lock. Ranges may overlap and are kept as given.
class IpRangeSet final : public IpFilter {
 public:
  explicit IpRangeSet(const std::vector<IpRange>& ranges);
  // An IPv4-mapped IPv6 address is looked up as the IPv4 address it carries, so a peer learnt in
  // IPv6 form cannot slip past an IPv4 entry.
  [[nodiscard]] bool contains(const IpAddr& ip) const override;
  [[nodiscard]] std::size_t len() const override { return v4_.size() + v6_.size(); }

 private:
  // Sorted by first address; `reach[i]` is the largest last address of entries 0..i, so a point
  // query is one binary search.
  template <class Key>
  struct Sorted {
    std::vector<std::pair<Key, Key>> ranges;
    std::vector<Key> reach;
    void build();
    [[nodiscard]] bool contains(const Key& k) const;
    [[nodiscard]] std::size_t size() const { return ranges.size(); }
  };
  Sorted<std::uint32_t> v4_;
  Sorted<std::array<std::uint8_t, 16>> v6_;
};

// Longest line kept: a range line is far shorter; a longer line is skipped without being held.
inline constexpr std::size_t kMaxIpListLine = 4096;

// Reads a list as it streams in. Errors: "content too short: not enough data to determine
// compression", "stream did not contain valid UTF-8", a gzip error.
class IpListReader {
 public:
  IpListReader();
  ~IpListReader();
  IpListReader(const IpListReader&) = delete;
  IpListReader& operator=(const IpListReader&) = delete;

  EvStatus feed(std::string_view bytes);
  EvResult<std::shared_ptr<IpRangeSet>> finish();

 private:
  EvStatus text(std::string_view t);
  EvStatus line(std::string_view l);

  std::string head_;  // the first bytes, until the compression is known
  bool decided_ = false;
  struct Inflater;
  std::unique_ptr<Inflater> gzip_;
  std::string partial_;  // a line not yet ended
  bool overlong_ = false;  // the line being read passed kMaxIpListLine: it is skipped to its end
  std::vector<IpRange> ranges_;
};

// `load_ip_list`: fetches and reads the list at `url` ("failed to parse URL", "failed to convert
// file URL to path", "error fetching list", "error fetching list: HTTP 404 Not Found", the file's
// or the reader's error).
rt::Task<EvResult<std::shared_ptr<IpRangeSet>>> load_ip_list(std::string url, rt::http::Client http);

std::shared_ptr<IpListLoader> ip_list_loader();

}  // namespace libpeerweave
