/*
 * Finds video files on the Internet Archive that can be downloaded directly and returns them as
 * source rows. search_internet_archive sends one title search, then runs a bounded number of item
 * lookups side by side; each fetches an item's metadata and lets archive_item_row pick one file.
 * The lookups report through a channel, so rows arrive in the order they finish, not in search
 * order. A failed search is returned as an error, while a failed lookup costs only its own row.
 */
#include "torrent/provider/internet_archive.hpp"

#include <rt/mpsc.hpp>
#include <rt/spawn.hpp>

#include <boost/asio/this_coro.hpp>

#include "rt/text.hpp"
#include "torrent/provider/episode_names.hpp"
#include "torrent/provider/language_labels.hpp"
#include "torrent/provider/provider_http.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/source_tags.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/tracker_urls.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

using Kind = json::Value::Kind;

rt::Error shape_error(std::string what) { return reply_decode_error(rt::Error(std::move(what))); }

// With duplicate keys the first one counts. A member holding JSON null is still found, so callers
// see a wrong type rather than a missing field.
const json::Value* internet_archive_member(const json::Value& obj, std::string_view key) {
  for (const auto& m : obj.object)
    if (m.key == key) return &m.value;
  return nullptr;
}

// Optional leading "+", then decimal digits only.
template <class T>
std::optional<T> parse_plus_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (!is_ascii_digit(static_cast<unsigned char>(c))) return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Checked before multiplying, so the value cannot wrap: for uint32_t, 429496729 may take a
    // final 5 but not a 6. T must be unsigned.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The limits lie below the nominal heights, so a picture 800 lines high is still "720p" and one of
// 1036 lines "1080p". Below 440, or when the text is not a plain number, there is no quality.
std::optional<std::string> height_quality(const std::optional<std::string>& height) {
  if (!height) return std::nullopt;
  auto h = parse_plus_decimal<uint32_t>(rt::text::trim(*height));
  if (!h) return std::nullopt;
  if (*h >= 2000) return "2160p";
  if (*h >= 1000) return "1080p";
  if (*h >= 680) return "720p";
  if (*h >= 440) return "480p";
  return std::nullopt;
}

// The title may be a text or a list of texts, of which the first is used; any other shape falls
// back to the identifier.
std::string display_title(const ArchiveDoc& doc) {
  if (doc.title.kind == Kind::string) return doc.title.string;
  if (doc.title.kind == Kind::array && !doc.title.array.empty() && doc.title.array[0].kind == Kind::string)
    return doc.title.array[0].string;
  return doc.identifier;
}

// Runs one lookup and reports its row (or none) on `out`; a lookup that fails reports nothing.
rt::Task<void> report_lookup(rt::mpsc::UnboundedSender<std::optional<TorrentSource>> out, rt::http::Client client,
                             ArchiveDoc doc, std::vector<uint32_t> candidates, uint32_t episode, bool single) {
  auto row = co_await internet_archive_direct_source(std::move(client), std::move(doc), std::move(candidates),
                                                     episode, single);
  out.send(std::move(row));
}

}  // namespace

// A missing `response` or `docs` means no results, but a present one of the wrong type is an
// error. One malformed doc fails the whole reply.
rt::Result<std::vector<ArchiveDoc>> decode_archive_search(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) return reply_decode_error(tree.error());
  if (tree->kind != Kind::object) return shape_error("expected a search reply object");
  std::vector<ArchiveDoc> docs;
  const json::Value* response = internet_archive_member(*tree, "response");
  if (!response) return docs;
  if (response->kind != Kind::object) return shape_error("invalid type in `response`");
  const json::Value* list = internet_archive_member(*response, "docs");
  if (!list) return docs;
  if (list->kind != Kind::array) return shape_error("invalid type in `docs`");
  for (const auto& d : list->array) {
    if (d.kind != Kind::object) return shape_error("invalid type of a doc");
    const json::Value* id = internet_archive_member(d, "identifier");
    if (!id || id->kind != Kind::string) return shape_error("a doc without a text `identifier`");
    ArchiveDoc doc;
    doc.identifier = id->string;
    // Kept as raw JSON, since its type varies; display_title sorts that out.
    if (const json::Value* title = internet_archive_member(d, "title")) doc.title = *title;
    docs.push_back(std::move(doc));
  }
  return docs;
}

rt::Result<ArchiveMetadataResponse> decode_archive_metadata(std::string_view body) {
  auto decoded = json::parse_as<ArchiveMetadataResponse>(body);
  if (!decoded) return reply_decode_error(decoded.error());
  return decoded;
}

// Picks the largest video file that passes the filters, or gives none when no file does. `chosen`
// points into `metadata`, which must stay unchanged until the row is built.
std::optional<TorrentSource> archive_item_row(const ArchiveDoc& doc, const ArchiveMetadataResponse& metadata,
                                              const std::vector<uint32_t>& candidate_episodes, uint32_t episode,
                                              bool single_episode) {
  const ArchiveFile* chosen = nullptr;
  uint64_t chosen_size = 0;
  for (const auto& file : metadata.files) {
    const std::string lower = unicode_lower(file.name);
    if (!lower.ends_with(".mp4") && !lower.ends_with(".mkv") && !lower.ends_with(".webm")) continue;
    // Files are ranked by size, so one with a missing or unreadable size cannot be chosen.
    if (!file.size) continue;
    auto size = parse_plus_decimal<uint64_t>(*file.size);
    if (!size || *size < kArchiveMinFileBytes) continue;
    // An item for a single-episode show may carry no number in its file names, so the name test is
    // skipped. Otherwise one of the candidate numbers must match the last path component.
    if (!single_episode) {
      bool names_episode = false;
      for (uint32_t n : candidate_episodes) names_episode = names_episode || name_matches_episode(lower, n);
      if (!names_episode) continue;
    }
    // The strict comparison keeps the first of two files of equal size.
    if (!chosen || *size > chosen_size) {
      chosen = &file;
      chosen_size = *size;
    }
  }
  if (!chosen) return std::nullopt;

  const std::string& name = chosen->name;
  const size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  // Quality and language are read from this label below, so words in either the item title or the
  // file name can decide them.
  const std::string label = std::string(kArchiveDirectTag) + " " + display_title(doc) + " \u2014 " + base;

  TorrentSource row;
  row.title = label;
  // This is a plain download link, not a magnet URI, so code that uses the field must accept both.
  // `name` may include folders and therefore has its own encoder.
  row.magnet = std::string(kInternetArchiveEndpoint) + "/download/" + percent_encode(doc.identifier) + "/" +
               archive_path_encode(name);
  row.size = format_size_bytes(chosen_size);
  row.seeders = 500;  // a direct file has no swarm; it always counts as well served
  row.leechers = 0;
  if (metadata.metadata) {
    const auto& info = *metadata.metadata;
    const auto& date = info.publicdate ? info.publicdate : info.addeddate;
    if (date) row.pub_date = std::string(rt::text::trim(*date));
  }
  // A made-up key, not a BitTorrent hash: item "foo" for episode 5 gives "archive:foo:ep5". It
  // carries the requested episode even when another candidate number matched the file.
  row.info_hash = "archive:" + doc.identifier + ":ep" + std::to_string(episode);
  // A resolution written in the label wins over the file's reported height.
  if (auto q = title_resolution(label)) {
    row.quality = std::string(*q);
  } else {
    row.quality = height_quality(chosen->height);
  }
  row.language = std::string(audio_language_label(label));
  return row;
}

rt::Task<std::optional<TorrentSource>> internet_archive_direct_source(rt::http::Client client, ArchiveDoc doc,
                                                                      std::vector<uint32_t> candidate_episodes,
                                                                      uint32_t episode, bool single_episode) {
  auto request = rt::http::Request::get(std::string(kInternetArchiveEndpoint) + "/metadata/" +
                                        percent_encode(doc.identifier));
  // The status is not looked at: an error page that decodes is read like any reply.
  auto reply = co_await send_provider_request(std::move(client), std::move(request), false);
  if (!reply) co_return std::nullopt;
  auto metadata = decode_archive_metadata(reply->body);
  if (!metadata) co_return std::nullopt;
  co_return archive_item_row(doc, *metadata, candidate_episodes, episode, single_episode);
}

rt::Task<rt::Result<std::vector<TorrentSource>>> search_internet_archive(rt::http::Client client, std::string title,
                                                                         std::vector<uint32_t> candidate_episodes,
                                                                         uint32_t episode, bool single_episode) {
  const std::string cleaned = sanitize_search_title(title);
  // Too short a title sends no request and counts as an empty success, not an error.
  if (cleaned.size() < 3) co_return std::vector<TorrentSource>{};
  const std::string query = "title:(\"" + cleaned + "\") AND mediatype:(movies)";
  auto request = rt::http::Request::get(std::string(kInternetArchiveEndpoint) + "/advancedsearch.php?q=" +
                                        percent_encode(query) +
                                        "&fl[]=identifier,title&sort[]=downloads+desc&rows=5&output=json");
  auto reply = co_await send_provider_request(client, std::move(request), true);
  if (!reply) co_return std::move(reply).error();
  auto docs = decode_archive_search(reply->body);
  if (!docs) co_return std::move(docs).error();

  // Results are sorted by downloads, highest first, so the cap keeps the most downloaded items.
  const size_t n = std::min(docs->size(), kArchiveLookups);
  std::vector<TorrentSource> rows;
  if (n == 0) co_return rows;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [sender, receiver] = rt::mpsc::unbounded_channel<std::optional<TorrentSource>>();
  // The handles own the lookups: dropping this call drops them, which cancels the lookups.
  std::vector<rt::JoinHandle<void>> lookups;
  for (size_t i = 0; i < n; ++i) {
    // Each lookup gets its own sender, client and candidate list, because the tasks run
    // independently. The docs are moved out, as each is used once.
    auto lookup = report_lookup(sender, client, std::move((*docs)[i]), candidate_episodes, episode, single_episode);
    lookups.push_back(rt::spawn(ex, std::move(lookup)));
  }
  // This function's own sender would otherwise keep the channel open, and the loop below would
  // wait forever after the last lookup.
  sender = {};  // the channel closes once every lookup has ended
  for (;;) {
    auto row = co_await receiver.recv();
    // The outer optional is empty when the channel has closed; the inner one is empty when a
    // lookup found no usable file, which is skipped.
    if (!row) break;
    if (*row) rows.push_back(std::move(**row));
  }
  co_return rows;
}

}  // namespace velmora_anime::torrent::provider
