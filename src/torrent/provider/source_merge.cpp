/*
 * Folds rows that describe the same torrent, or the same file of it, into the first such row seen.
 * merge_duplicate_sources decides which rows belong together through two indexes of output
 * positions; merge_source_fields then combines the pair field by field, leaving language, magnet
 * and title to helpers with rules of their own. Magnets are joined by reading one link's trackers
 * through magnet_trackers, which escapes the text, parses it as a URL and decodes its query, and
 * by appending those the other link lacks.
 */
#include "torrent/provider/source_merge.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include <boost/url/parse.hpp>

#include "rt/text.hpp"
#include "torrent/provider/source_tags.hpp"
#include "torrent/provider/tracker_urls.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, so callers test for >= 0
// before calculating with it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = rt::text::ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// application/x-www-form-urlencoded reading as browsers do it: "+" is a space and a broken "%"
// escape stays as written, so a magnet with sloppy escapes still gives up its trackers.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // Both digits are known to be valid here: "%3A" gives 3 * 16 + 10 = 58, a colon.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Links as users and sites write them carry spaces, brackets and stray "%" unescaped; the URL
// parser accepts only escaped text, so those are escaped first. What is left to refuse is text
// that is no URL at all, such as one without a scheme.
std::string url_escaped(std::string_view text) {
  text = rt::text::trim(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  bool in_query = false, in_fragment = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    bool escape = c <= 0x20 || c >= 0x7f ||
                  std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
    // A "%" that begins a complete escape stays, so escaped text is not escaped twice; "100%"
    // becomes "100%25".
    if (c == '%') escape = !(i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0);
    // Before the query, brackets may enclose an IPv6 host and must stay; after it starts they are
    // plain data.
    if ((in_query || in_fragment) && (c == '[' || c == ']')) escape = true;
    // The first "#" opens the fragment and stays, a later one is escaped. From then on "?" no
    // longer opens a query.
    if (c == '#') {
      escape = in_fragment;
      in_fragment = true;
    }
    if (c == '?' && !in_fragment) in_query = true;
    if (escape) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void merge_magnet(TorrentSource& kept, std::string dup_magnet) {
  if (kept.magnet.starts_with("magnet:") && dup_magnet.starts_with("magnet:")) {
    bool dup_base = dup_magnet.size() > kept.magnet.size();
    std::string base = dup_base ? std::move(dup_magnet) : kept.magnet;
    // Refers to the link that was not taken as base, so it never reads the moved-from string.
    const std::string& other = dup_base ? kept.magnet : dup_magnet;
    for (const auto& tracker : magnet_trackers(other)) {
      std::string encoded = percent_encode(tracker);
      // A link may carry a tracker escaped or as plain text, so both spellings are looked for.
      // base grows inside the loop, so a tracker that the other link lists twice is added once.
      if (!contains(base, encoded) && !contains(base, tracker)) {
        base += "&tr=";
        base += encoded;
      }
    }
    kept.magnet = std::move(base);
  } else if (dup_magnet.starts_with("magnet:") && dup_magnet.size() > kept.magnet.size()) {
    // kept holds no magnet link here. The longer text wins, so an empty field is always filled.
    kept.magnet = std::move(dup_magnet);
  }
}

void merge_language(TorrentSource& kept, const std::optional<std::string>& dup) {
  // Only an absent label or "Japanese (Sub)" gives way; another label of kept stands.
  if (!dup || (kept.language && *kept.language != "Japanese (Sub)")) return;
  const std::string& l = *dup;
  if (l != "Dual Audio" && l != "Non-English (Sub)" && l != "Japanese (Raw)") return;
  std::string t = rt::text::ascii_lower(kept.title);
  // A title that announces several subtitle tracks contradicts a raw or non-English label, so only
  // "Dual Audio" is taken. Without such a marker, "eng" anywhere in the title also blocks those
  // two labels.
  if (contains_any(t, {"multi-sub", "multisub", "multi sub", "msub"})) {
    if (l == "Dual Audio") kept.language = l;
  } else if (l == "Dual Audio" || !contains(t, "eng")) {
    kept.language = l;
  }
}

void merge_title(TorrentSource& kept, const std::string& dup_title) {
  if (contains(dup_title, kSeaDexBestTag)) {
    // The plain tag ends in a bracket, so it is not found inside "[SeaDex Best]". Replacing it in
    // place upgrades the row without giving it a second tag.
    if (contains(kept.title, kSeaDexTag) && !contains(kept.title, kSeaDexBestTag)) {
      kept.title.replace(kept.title.find(kSeaDexTag), kSeaDexTag.size(), kSeaDexBestTag);
    } else if (!contains(kept.title, kSeaDexPrefix)) {
      kept.title = std::string(kSeaDexBestTag) + " " + kept.title;
    }
  } else if (contains(dup_title, kSeaDexTag) && !contains(kept.title, kSeaDexPrefix)) {
    kept.title = std::string(kSeaDexTag) + " " + kept.title;
  }
}

}  // namespace

std::vector<std::string> magnet_trackers(std::string_view magnet) {
  std::vector<std::string> out;
  const std::string text = url_escaped(magnet);  // the parsed view points into it
  auto parsed = boost::urls::parse_uri(text);
  // A link that cannot be parsed yields no trackers, so merge_magnet then adds nothing to its
  // base.
  if (!parsed) return out;
  for (const auto& p : parsed->encoded_params()) {
    if (!p.has_value || form_decode(p.key) != "tr") continue;
    std::string value = form_decode(p.value);
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

void merge_source_fields(TorrentSource& kept, TorrentSource dup) {
  kept.seeders = std::max(kept.seeders, dup.seeders);
  kept.leechers = std::max(kept.leechers, dup.leechers);
  if (kept.pub_date.empty() && !dup.pub_date.empty()) kept.pub_date = std::move(dup.pub_date);
  if (!kept.torrent_url && dup.torrent_url) kept.torrent_url = std::move(dup.torrent_url);
  if (!kept.file_idx && dup.file_idx) kept.file_idx = dup.file_idx;
  if (!kept.quality && dup.quality) kept.quality = std::move(dup.quality);
  merge_language(kept, dup.language);
  // Both words are placeholders. "SeaDex" may itself replace "Unknown" and still gives way to a
  // real size from a later row.
  if ((kept.size == "Unknown" || kept.size == "SeaDex") && !dup.size.empty() && dup.size != "Unknown") {
    kept.size = std::move(dup.size);
  }
  merge_magnet(kept, std::move(dup.magnet));
  merge_title(kept, dup.title);
}

std::vector<TorrentSource> merge_duplicate_sources(std::vector<TorrentSource> rows) {
  std::vector<TorrentSource> out;
  std::unordered_map<std::string, size_t> by_key;
  std::unordered_map<std::string, size_t> by_hash;
  auto hash_key = [](const std::string& hash, std::optional<uint64_t> file) {
    // Hash "ab" gives "h:ab:3" for file 3 and "h:ab:-" without a file, so file 0 and no file stay
    // apart.
    return "h:" + hash + (file ? ":" + std::to_string(*file) : std::string(":-"));
  };
  for (auto& row : rows) {
    const bool hashed = row.info_hash && !row.info_hash->empty();
    const std::string hash = hashed ? rt::text::ascii_lower(*row.info_hash) : std::string();
    const std::string key = hashed ? hash_key(hash, row.file_idx) : "m:" + row.magnet;
    if (auto it = by_key.find(key); it != by_key.end()) {
      merge_source_fields(out[it->second], std::move(row));
      continue;
    }
    if (!hashed) {
      by_key.emplace(key, out.size());
      out.push_back(std::move(row));
      continue;
    }
    if (row.file_idx) {
      // A whole-torrent row absorbs the first file row that follows and gains its file index, so
      // its key changes from "h:ab:-" to "h:ab:3". A later file 5 finds no whole row any more and
      // gets a row of its own.
      if (auto whole = by_key.find(hash_key(hash, std::nullopt)); whole != by_key.end()) {
        size_t pos = whole->second;
        by_key.erase(whole);
        merge_source_fields(out[pos], std::move(row));
        by_key.emplace(key, pos);
        by_hash.emplace(hash, pos);  // keeps an earlier position
        continue;
      }
    } else if (auto h = by_hash.find(hash); h != by_hash.end()) {
      // A whole-torrent row that comes after file rows joins the first of them instead of adding a
      // row.
      merge_source_fields(out[h->second], std::move(row));
      continue;
    }
    by_key.emplace(key, out.size());
    by_hash.emplace(hash, out.size());
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace velmora_anime::torrent::provider
