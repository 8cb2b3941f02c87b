#include "torrent/provider/nyaa_rss.hpp"

#include <pugixml.hpp>

#include <array>
#include <cstring>
#include <set>
#include <utility>

#include "rt/text.hpp"
#include "torrent/provider/language_labels.hpp"
#include "torrent/provider/magnet_links.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

constexpr std::array<std::string_view, 8> kItemElements = {
    "title", "link", "pubDate", "nyaa:size", "nyaa:categoryId", "nyaa:infoHash", "nyaa:seeders", "nyaa:leechers"};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "+12" gives 12; blanks, signs alone, "-3", "1e3" and values beyond u32 give nothing.
std::optional<uint32_t> read_count(std::string_view piece) {
  piece = rt::text::trim(piece);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  uint32_t n = 0;
  if (piece.empty() || !parse_u32(piece, n)) return std::nullopt;
  return n;
}

// The five predefined entities and character references; none when any reference is unknown or
// malformed (the piece is then left out).
std::optional<std::string> resolve_references(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    const size_t semi = raw.find(';', amp);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "amp") out.push_back('&');
    else if (name == "apos") out.push_back('\'');
    else if (name == "quot") out.push_back('"');
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      uint32_t cp = 0;
      for (char c : digits) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') v = (c | 0x20) - 'a' + 10;
        if (v < 0) return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      rt::text::append_utf8(out, cp);
    } else {
      return std::nullopt;
    }
    i = semi + 1;
  }
  return out;
}

// Feeds the reader's events (start tag, text, character data, end tag) to the item being read.
class ItemReader {
 public:
  void start(std::string_view name) {
    if (name == "item") {
      item_ = NyaaRssItem{};
    } else if (item_) {
      element_.reset();
      for (auto e : kItemElements)
        if (e == name) element_ = e;
    }
  }
  void end(std::string_view name) {
    if (name == "item" && item_) {
      if (auto row = nyaa_item_row(*item_)) rows_.push_back(std::move(*row));
      item_.reset();
    }
    element_.reset();
  }
  void text(std::string_view raw) {
    if (!item_ || !element_) return;
    if (auto resolved = resolve_references(raw)) nyaa_rss_field_text(*item_, *element_, *resolved);
  }
  void cdata(std::string_view bytes) {
    if (!item_ || !element_) return;
    nyaa_rss_field_text(*item_, *element_, rt::text::utf8_lossy(bytes));
  }
  std::vector<TorrentSource> take_rows() { return std::move(rows_); }

 private:
  std::optional<NyaaRssItem> item_;
  std::optional<std::string_view> element_;
  std::vector<TorrentSource> rows_;
};

// Written as "<name ... />": such tags start and end nothing for the reader.
bool is_empty_element_tag(std::string_view doc, const pugi::xml_node& node) {
  if (node.first_child()) return false;
  const ptrdiff_t at = node.offset_debug();
  if (at < 0) return false;
  char quote = 0;
  for (size_t i = static_cast<size_t>(at); i < doc.size(); ++i) {
    const char c = doc[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i > 0 && doc[i - 1] == '/';
    }
  }
  return false;
}

// In a document cut off at its end, the elements still open: the chain of last child elements,
// less as many of its deepest as there are end tags at the very end of the text.
std::set<const void*> open_elements(std::string_view doc, const pugi::xml_document& tree) {
  std::vector<pugi::xml_node> chain;
  for (auto n = tree.last_child(); n && n.type() == pugi::node_element; n = n.last_child()) chain.push_back(n);
  size_t closed = 0;
  size_t end = doc.size();
  for (;;) {
    while (end > 0 && is_xml_space(doc[end - 1])) --end;
    if (end == 0 || doc[end - 1] != '>') break;
    const size_t lt = doc.rfind('<', end - 1);
    if (lt == std::string_view::npos || lt + 1 >= end || doc[lt + 1] != '/') break;
    ++closed;
    end = lt;
  }
  std::set<const void*> open;
  for (size_t i = 0; i + closed < chain.size(); ++i) open.insert(chain[i].internal_object());
  return open;
}

void walk(const pugi::xml_node& parent, std::string_view doc, const std::set<const void*>& open,
          ItemReader& reader) {
  for (auto node = parent.first_child(); node; node = node.next_sibling()) {
    switch (node.type()) {
      case pugi::node_element: {
        const bool empty_tag = is_empty_element_tag(doc, node);
        if (!empty_tag) reader.start(node.name());
        walk(node, doc, open, reader);
        if (!empty_tag && !open.count(node.internal_object())) reader.end(node.name());
        break;
      }
      case pugi::node_pcdata:
        reader.text(node.value());
        break;
      case pugi::node_cdata:
        reader.cdata(node.value());
        break;
      default:
        break;
    }
  }
}

// A document that ends while elements are open, outside any tag, reads like one that ends there.
bool cut_off_at_end(std::string_view doc, const pugi::xml_parse_result& r) {
  if (r.status != pugi::status_end_element_mismatch) return false;
  if (static_cast<size_t>(r.offset) + 1 < doc.size()) return false;
  const size_t lt = doc.rfind('<');
  return lt == std::string_view::npos || doc.find('>', lt) != std::string_view::npos;
}

}  // namespace

void nyaa_rss_field_text(NyaaRssItem& item, std::string_view element, std::string_view piece) {
  if (element == "title") {
    item.title.append(piece);
  } else if (element == "link") {
    item.link.append(piece);
  } else if (element == "pubDate") {
    item.pub_date.append(piece);
  } else if (element == "nyaa:size") {
    item.size.append(piece);
  } else if (element == "nyaa:categoryId") {
    item.category_id.append(rt::text::trim(piece));
  } else if (element == "nyaa:infoHash") {
    auto t = rt::text::trim(piece);
    if (!t.empty()) item.info_hash = std::string(t);
  } else if (element == "nyaa:seeders") {
    if (auto n = read_count(piece)) item.seeders = *n;
  } else if (element == "nyaa:leechers") {
    if (auto n = read_count(piece)) item.leechers = *n;
  }
}

std::optional<TorrentSource> nyaa_item_row(const NyaaRssItem& item) {
  if (item.title.empty()) return std::nullopt;
  TorrentSource row;
  row.title = item.title;
  const bool valid_hash = item.info_hash && is_valid_info_hash(*item.info_hash);
  if (item.link.starts_with("magnet:")) {
    row.magnet = item.link;
  } else if (valid_hash) {
    row.magnet = build_magnet(*item.info_hash, item.title);
  } else {
    return std::nullopt;
  }
  if (valid_hash) row.info_hash = rt::text::ascii_lower(*item.info_hash);
  if (item.link.size() >= 8 && item.link.starts_with("http") && item.link.ends_with(".torrent"))
    row.torrent_url = item.link;
  row.size = item.size;
  row.pub_date = item.pub_date;
  if (auto q = title_resolution(item.title)) row.quality = std::string(*q);
  std::string label(audio_language_label(item.title));
  if (label == "Japanese (Sub)" && item.category_id.size() == 3) {
    const std::string lower = rt::text::ascii_lower(item.title);
    const bool multi = contains_any(lower, {"multi-sub", "multisub", "multi sub", "msub", "eng"});
    if (item.category_id == "1_4" && !multi && !contains(lower, "sub")) {
      label = "Japanese (Raw)";
    } else if (item.category_id == "1_3" && !multi) {
      label = "Non-English (Sub)";
    }
  }
  row.language = std::move(label);
  row.seeders = item.seeders;
  row.leechers = item.leechers;
  return row;
}

rt::Result<std::vector<TorrentSource>> parse_nyaa_rss(std::string_view text) {
  pugi::xml_document tree;
  // References are resolved per piece below, so that an unknown entity drops only its piece.
  const unsigned options = pugi::parse_cdata | pugi::parse_eol | pugi::parse_trim_pcdata;
  const auto result = tree.load_buffer(text.data(), text.size(), options);
  std::set<const void*> open;
  if (!result) {
    if (!cut_off_at_end(text, result)) return rt::fail(std::string("XML parse error: ") + result.description());
    open = open_elements(text, tree);
  }
  ItemReader reader;
  walk(tree, text, open, reader);
  return reader.take_rows();
}

}  // namespace velmora_anime::torrent::provider
