/*
 * Turns the text of a mappings reply into typed records in one walk over the parsed JSON tree.
 * Damage stays local: only a body that is not a JSON object fails the decode, while a bad value
 * further in costs its field or its record. The helpers signal this by returning none or false,
 * and the caller decides what is lost.
 */
#include "torrent/provider/anizip_records.hpp"

#include <limits>

#include "records/json_strict.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

using json::Value;

// The first member of that name wins. The pointer leads into `object`, so it is valid only while
// the parsed tree lives.
const Value* anizip_records_member(const Value& object, std::string_view key) {
  for (const auto& m : object.object)
    if (m.key == key) return &m.value;
  return nullptr;
}

// A number too large is left out, not wrapped: 4294967296 gives none, where a bare cast would give
// 0. The text "12" gives none too.
std::optional<uint32_t> lenient_u32(const Value* v) {
  if (v == nullptr || v->kind != Value::Kind::unsigned_int) return std::nullopt;
  if (v->unsigned_int > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(v->unsigned_int);
}

// Null or missing: absent; a string: the text; anything else: the record fails (false).
bool strict_text(const Value* v, std::optional<std::string>& out) {
  if (v == nullptr || v->kind == Value::Kind::null) return true;
  if (v->kind != Value::Kind::string) return false;
  out = v->string;
  return true;
}

// {"kitsu_id": "12", "mal_id": 5} loses the whole record, mal_id included; {"kitsu_id": 12,
// "mal_id": "5"} keeps 12 and leaves mal_id absent.
std::optional<AniZipMappings> read_mappings(const Value* v) {
  if (v == nullptr || v->kind != Value::Kind::object) return std::nullopt;
  AniZipMappings m;
  if (const Value* kitsu = anizip_records_member(*v, "kitsu_id"); kitsu && kitsu->kind != Value::Kind::null) {
    if (kitsu->kind != Value::Kind::unsigned_int) return std::nullopt;
    m.kitsu_id = kitsu->unsigned_int;
  }
  if (!strict_text(anizip_records_member(*v, "imdb_id"), m.imdb_id)) return std::nullopt;
  m.mal_id = lenient_u32(anizip_records_member(*v, "mal_id"));
  m.anidb_id = lenient_u32(anizip_records_member(*v, "anidb_id"));
  return m;
}

std::optional<AniZipEpisode> read_episode(const Value& v) {
  if (v.kind != Value::Kind::object) return std::nullopt;
  AniZipEpisode e;
  e.seasonNumber = lenient_u32(anizip_records_member(v, "seasonNumber"));
  e.episodeNumber = lenient_u32(anizip_records_member(v, "episodeNumber"));
  e.absoluteEpisodeNumber = lenient_u32(anizip_records_member(v, "absoluteEpisodeNumber"));
  if (const Value* title = anizip_records_member(v, "title"); title && title->kind == Value::Kind::object) {
    bool all_text = true;
    // Checked in full before anything is stored, so one non-text title leaves the map empty
    // instead of half filled; the episode itself stays.
    for (const auto& m : title->object) all_text = all_text && m.value.kind == Value::Kind::string;
    if (all_text) {
      for (const auto& m : title->object) e.title.insert_or_assign(m.key, m.value.string);
    }
  }
  if (!strict_text(anizip_records_member(v, "airdate"), e.airdate)) return std::nullopt;
  if (!strict_text(anizip_records_member(v, "airDate"), e.airDate)) return std::nullopt;
  return e;
}

}  // namespace

rt::Result<AniZipResponse> decode_anizip_response(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return rt::Error("AniZip reply is not JSON").caused_by(std::move(parsed).error());
  if (parsed->kind != Value::Kind::object) return rt::fail("AniZip reply is not a JSON object");
  AniZipResponse r;
  r.mappings = read_mappings(anizip_records_member(*parsed, "mappings"));
  r.episodeCount = lenient_u32(anizip_records_member(*parsed, "episodeCount"));
  // A missing or non-object list leaves `episodes` empty and the decode still succeeds.
  if (const Value* eps = anizip_records_member(*parsed, "episodes"); eps && eps->kind == Value::Kind::object) {
    for (const auto& m : eps->object) {
      if (auto e = read_episode(m.value)) r.episodes.emplace_back(m.key, std::move(*e));
    }
  }
  return r;
}

std::optional<uint32_t> anizip_episode_key(std::string_view key) {
  if (key.starts_with('+')) key.remove_prefix(1);
  uint32_t n = 0;
  // A lone "+" is empty once its sign is stripped, hence the check before parsing.
  if (key.empty() || !parse_u32(key, n)) return std::nullopt;
  return n;
}

}  // namespace velmora_anime::torrent::provider
