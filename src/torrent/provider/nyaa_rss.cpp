#include "torrent/provider/nyaa_rss.hpp"

#include <expat.h>

#include <algorithm>
#include <array>
#include <memory>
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

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// "+12" gives 12; blanks, signs alone, "-3", "1e3" and values beyond u32 give nothing.
std::optional<uint32_t> read_count(std::string_view piece) {
  piece = rt::text::trim(piece);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  uint32_t n = 0;
  if (piece.empty() || !parse_u32(piece, n)) return std::nullopt;
  return n;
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
  void text(std::string_view piece) {
    if (item_ && element_) nyaa_rss_field_text(*item_, *element_, piece);
  }
  void cdata(std::string_view bytes) {
    if (item_ && element_) nyaa_rss_field_text(*item_, *element_, rt::text::utf8_lossy(bytes));
  }
  std::vector<TorrentSource> take_rows() { return std::move(rows_); }

 private:
  std::optional<NyaaRssItem> item_;
  std::optional<std::string_view> element_;
  std::vector<TorrentSource> rows_;
};

// Turns expat's callbacks into the reader's events. expat hands over a run of text in several
// calls (at line ends and references), so a text piece is collected until the next markup; a
// start tag waits for the next event, because an empty-element tag ("<a/>") reaches us as a start
// and an end of no bytes, and such tags start and end nothing.
class ExpatEvents {
 public:
  explicit ExpatEvents(XML_Parser parser) : parser_(parser) {
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &ExpatEvents::on_start, &ExpatEvents::on_end);
    XML_SetCharacterDataHandler(parser, &ExpatEvents::on_chars);
    XML_SetCdataSectionHandler(parser, &ExpatEvents::on_cdata_start, &ExpatEvents::on_cdata_end);
    XML_SetCommentHandler(parser, &ExpatEvents::on_comment);
    XML_SetProcessingInstructionHandler(parser, &ExpatEvents::on_instruction);
    // Entities beyond the five predefined ones and character references cannot be resolved here:
    // with a default handler expat does not expand declared ones, and as if the document had an
    // outside DTD it reports undeclared ones instead of failing; either way only their piece goes.
    XML_SetDefaultHandler(parser, [](void*, const XML_Char*, int) {});
    XML_SetSkippedEntityHandler(parser, &ExpatEvents::on_skipped_entity);
    XML_UseForeignDTD(parser, XML_TRUE);
  }

  // End of document: a text or tag still waiting is delivered (an item still open stays unfinished).
  void finish() {
    flush_text();
    flush_start();
  }
  bool root_seen() const { return root_seen_; }
  std::vector<TorrentSource> take_rows() { return reader_.take_rows(); }

 private:
  static ExpatEvents& self(void* data) { return *static_cast<ExpatEvents*>(data); }

  static void on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto& e = self(data);
    e.markup();
    e.pending_start_ = name;
    e.root_seen_ = true;
  }
  static void on_end(void* data, const XML_Char* name) {
    auto& e = self(data);
    e.flush_text();
    if (e.pending_start_ && XML_GetCurrentByteCount(e.parser_) == 0) {
      e.pending_start_.reset();
      return;
    }
    e.flush_start();
    e.reader_.end(name);
  }
  static void on_chars(void* data, const XML_Char* s, int len) {
    auto& e = self(data);
    const std::string_view chars(s, static_cast<size_t>(len));
    if (e.in_cdata_) {
      e.cdata_.append(chars);
      return;
    }
    e.flush_start();
    e.text_.append(chars);
  }
  static void on_cdata_start(void* data) {
    auto& e = self(data);
    e.markup();
    e.in_cdata_ = true;
  }
  static void on_cdata_end(void* data) {
    auto& e = self(data);
    e.in_cdata_ = false;
    e.reader_.cdata(e.cdata_);
    e.cdata_.clear();
  }
  static void on_comment(void* data, const XML_Char*) { self(data).markup(); }
  static void on_instruction(void* data, const XML_Char*, const XML_Char*) { self(data).markup(); }
  static void on_skipped_entity(void* data, const XML_Char*, int) { self(data).text_unresolved_ = true; }

  // Markup ends the text piece before it and comes after the start tag waiting before that.
  void markup() {
    flush_text();
    flush_start();
  }
  void flush_start() {
    if (!pending_start_) return;
    reader_.start(*pending_start_);
    pending_start_.reset();
  }
  void flush_text() {
    // Text that is only white space is no piece; a piece with an unresolved reference is left out.
    const std::string_view piece = trim_xml_space(text_);
    if (!piece.empty() && !text_unresolved_) reader_.text(piece);
    text_.clear();
    text_unresolved_ = false;
  }

  XML_Parser parser_;
  ItemReader reader_;
  std::optional<std::string> pending_start_;
  std::string text_;
  bool text_unresolved_ = false;
  std::string cdata_;
  bool in_cdata_ = false;
  bool root_seen_ = false;
};

std::string parse_error(XML_Parser parser) {
  return std::string("XML parse error: ") + XML_ErrorString(XML_GetErrorCode(parser));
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
  // The text is UTF-8 whatever its declaration says: the fetch has already read it so.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) return rt::fail("XML parse error: out of memory");
  ExpatEvents events(parser.get());
  constexpr size_t kChunk = 1 << 20;
  do {
    const size_t n = std::min(text.size(), kChunk);
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(n), XML_FALSE) != XML_STATUS_OK)
      return rt::fail(parse_error(parser.get()));
    text.remove_prefix(n);
  } while (!text.empty());
  if (XML_Parse(parser.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK) {
    // The text ended outside any tag with elements still open: that is where the document ends.
    if (XML_GetErrorCode(parser.get()) != XML_ERROR_NO_ELEMENTS || !events.root_seen())
      return rt::fail(parse_error(parser.get()));
  }
  events.finish();
  return events.take_rows();
}

}  // namespace velmora_anime::torrent::provider
