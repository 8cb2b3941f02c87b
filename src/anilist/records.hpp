#pragma once
// Records of the AniList GraphQL replies: the envelope, the media, page and airing payloads and the
// viewer and list payloads, read by the rules of anilist/reply_codec.hpp and never written.
// Member names are the service's own JSON keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anilist/reply_codec.hpp"
#include "records/json_strict.hpp"
#include "rt/result.hpp"

namespace velmora_anime::anilist {

// ---- page, media and airing payloads --------------------------------------------------------

struct MediaDto;

struct TitleDto {
  std::optional<std::string> romaji;
  std::optional<std::string> english;
  std::optional<std::string> native;
};

struct CoverImageDto {
  std::optional<std::string> extraLarge;
  std::optional<std::string> large;
};

struct NextAiringDto {
  uint32_t episode = 0;
  int64_t airingAt = 0;
  int64_t timeUntilAiring = 0;
};

struct FuzzyDateDto {
  std::optional<int32_t> year;
  std::optional<int32_t> month;
  std::optional<int32_t> day;
};

struct RelationEdgeDto {
  std::optional<std::string> relationType;
  Box<MediaDto> node;
};

struct RelationsDto {
  std::vector<RelationEdgeDto> edges;  // absent gives none; null fails
};

// One show. Only `id` is required; a reply fills what its query selects.
struct MediaDto {
  uint32_t id = 0;
  std::optional<uint32_t> idMal;
  std::optional<TitleDto> title;
  std::optional<CoverImageDto> coverImage;
  std::optional<std::string> bannerImage;
  std::optional<std::string> description;
  std::optional<uint32_t> episodes;
  std::optional<std::string> status;
  std::optional<uint32_t> averageScore;
  std::optional<std::string> season;
  std::optional<int32_t> seasonYear;
  std::optional<std::string> format;
  std::optional<std::vector<std::string>> synonyms;
  std::optional<std::vector<std::string>> genres;
  std::optional<NextAiringDto> nextAiringEpisode;
  std::optional<bool> isAdult;
  std::optional<std::string> type;
  std::optional<FuzzyDateDto> startDate;
  std::optional<RelationsDto> relations;
};

struct PageInfoDto {
  bool hasNextPage = false;  // absent gives false; null fails
};

struct PageMedia {
  std::optional<PageInfoDto> pageInfo;  // the franchise batch selects none
  std::vector<MediaDto> media;
};

// Every media page reply: trending, seasonal, browse, franchise batch.
struct PageData {
  PageMedia Page;
};

// The details reply of one show.
struct MediaData {
  MediaDto Media;
};

struct AiringScheduleEntryDto {
  uint32_t episode = 0;
  int64_t airingAt = 0;         // Unix seconds
  int64_t timeUntilAiring = 0;  // seconds, as of the reply
  std::optional<MediaDto> media;
};

struct AiringPage {
  std::optional<PageInfoDto> pageInfo;
  std::vector<AiringScheduleEntryDto> airingSchedules;
};

struct AiringPageData {
  AiringPage Page;
};

struct GraphQlError {
  std::string message;
};

// The envelope of every reply. Both members may be absent or null.
template <class Payload>
struct GraphQlResponse {
  std::optional<Payload> data;
  std::optional<std::vector<GraphQlError>> errors;
};

// ---- viewer and list payloads ---------------------------------------------------------------

struct ViewerDto {
  uint32_t id = 0;
  std::string name;
};

struct ViewerResp {
  ViewerDto Viewer;
};

// The user's lists of shows being watched and planned.
namespace list_collection {
struct EntryDto {
  std::optional<uint32_t> progress;
  std::optional<std::string> status;  // any list status word
  MediaDto media;
};
struct ListDto {
  std::vector<EntryDto> entries;
};
struct ColDto {
  std::vector<ListDto> lists;
};
struct Resp {
  std::optional<ColDto> MediaListCollection;
};
}  // namespace list_collection

// One show's entry on the user's list, as the list-entry query and the list-entry save return it.
namespace list_entry {
struct EntryDto {
  std::optional<std::string> status;
  std::optional<float> score;  // ten-point decimal scale
  std::optional<uint32_t> progress;
};
struct MediaWrap {
  std::optional<EntryDto> mediaListEntry;  // null: not on the user's list
};
struct Resp {
  std::optional<MediaWrap> Media;
};
}  // namespace list_entry

namespace list_entry_save {
struct EntryDto {
  std::optional<std::string> status;
  std::optional<float> score;
  std::optional<uint32_t> progress;
};
struct Resp {
  EntryDto SaveMediaListEntry;
};
}  // namespace list_entry_save

// ---- field lists ----------------------------------------------------------------------------

using json::Field;
using json::Missing;
using json::Tag;

constexpr auto reply_fields(Tag<TitleDto>) {
  return std::tuple{Field{"romaji", &TitleDto::romaji, Missing::absent},
                    Field{"english", &TitleDto::english, Missing::absent},
                    Field{"native", &TitleDto::native, Missing::absent}};
}
constexpr auto reply_fields(Tag<CoverImageDto>) {
  return std::tuple{Field{"extraLarge", &CoverImageDto::extraLarge, Missing::absent},
                    Field{"large", &CoverImageDto::large, Missing::absent}};
}
constexpr auto reply_fields(Tag<NextAiringDto>) {
  return std::tuple{Field{"episode", &NextAiringDto::episode},
                    Field{"airingAt", &NextAiringDto::airingAt},
                    Field{"timeUntilAiring", &NextAiringDto::timeUntilAiring}};
}
constexpr auto reply_fields(Tag<FuzzyDateDto>) {
  return std::tuple{Field{"year", &FuzzyDateDto::year, Missing::absent},
                    Field{"month", &FuzzyDateDto::month, Missing::absent},
                    Field{"day", &FuzzyDateDto::day, Missing::absent}};
}
constexpr auto reply_fields(Tag<RelationEdgeDto>) {
  return std::tuple{Field{"relationType", &RelationEdgeDto::relationType, Missing::absent},
                    Field{"node", &RelationEdgeDto::node, Missing::absent}};
}
constexpr auto reply_fields(Tag<RelationsDto>) {
  return std::tuple{Field{"edges", &RelationsDto::edges, Missing::default_value}};
}
constexpr auto reply_fields(Tag<MediaDto>) {
  return std::tuple{Field{"id", &MediaDto::id},
                    Field{"idMal", &MediaDto::idMal, Missing::absent},
                    Field{"title", &MediaDto::title, Missing::absent},
                    Field{"coverImage", &MediaDto::coverImage, Missing::absent},
                    Field{"bannerImage", &MediaDto::bannerImage, Missing::absent},
                    Field{"description", &MediaDto::description, Missing::absent},
                    Field{"episodes", &MediaDto::episodes, Missing::absent},
                    Field{"status", &MediaDto::status, Missing::absent},
                    Field{"averageScore", &MediaDto::averageScore, Missing::absent},
                    Field{"season", &MediaDto::season, Missing::absent},
                    Field{"seasonYear", &MediaDto::seasonYear, Missing::absent},
                    Field{"format", &MediaDto::format, Missing::absent},
                    Field{"synonyms", &MediaDto::synonyms, Missing::absent},
                    Field{"genres", &MediaDto::genres, Missing::absent},
                    Field{"nextAiringEpisode", &MediaDto::nextAiringEpisode, Missing::absent},
                    Field{"isAdult", &MediaDto::isAdult, Missing::absent},
                    Field{"type", &MediaDto::type, Missing::absent},
                    Field{"startDate", &MediaDto::startDate, Missing::absent},
                    Field{"relations", &MediaDto::relations, Missing::absent}};
}
constexpr auto reply_fields(Tag<PageInfoDto>) {
  return std::tuple{Field{"hasNextPage", &PageInfoDto::hasNextPage, Missing::default_value}};
}
constexpr auto reply_fields(Tag<PageMedia>) {
  return std::tuple{Field{"pageInfo", &PageMedia::pageInfo, Missing::absent},
                    Field{"media", &PageMedia::media}};
}
constexpr auto reply_fields(Tag<PageData>) { return std::tuple{Field{"Page", &PageData::Page}}; }
constexpr auto reply_fields(Tag<MediaData>) { return std::tuple{Field{"Media", &MediaData::Media}}; }
constexpr auto reply_fields(Tag<AiringScheduleEntryDto>) {
  return std::tuple{Field{"episode", &AiringScheduleEntryDto::episode},
                    Field{"airingAt", &AiringScheduleEntryDto::airingAt},
                    Field{"timeUntilAiring", &AiringScheduleEntryDto::timeUntilAiring},
                    Field{"media", &AiringScheduleEntryDto::media, Missing::absent}};
}
constexpr auto reply_fields(Tag<AiringPage>) {
  return std::tuple{Field{"pageInfo", &AiringPage::pageInfo, Missing::absent},
                    Field{"airingSchedules", &AiringPage::airingSchedules}};
}
constexpr auto reply_fields(Tag<AiringPageData>) {
  return std::tuple{Field{"Page", &AiringPageData::Page}};
}
constexpr auto reply_fields(Tag<GraphQlError>) {
  return std::tuple{Field{"message", &GraphQlError::message}};
}
template <class Payload>
constexpr auto reply_fields(Tag<GraphQlResponse<Payload>>) {
  return std::tuple{Field{"data", &GraphQlResponse<Payload>::data, Missing::absent},
                    Field{"errors", &GraphQlResponse<Payload>::errors, Missing::absent}};
}
constexpr auto reply_fields(Tag<ViewerDto>) {
  return std::tuple{Field{"id", &ViewerDto::id}, Field{"name", &ViewerDto::name}};
}
constexpr auto reply_fields(Tag<ViewerResp>) {
  return std::tuple{Field{"Viewer", &ViewerResp::Viewer}};
}

namespace list_collection {
constexpr auto reply_fields(Tag<EntryDto>) {
  return std::tuple{Field{"progress", &EntryDto::progress, Missing::absent},
                    Field{"status", &EntryDto::status, Missing::absent},
                    Field{"media", &EntryDto::media}};
}
constexpr auto reply_fields(Tag<ListDto>) { return std::tuple{Field{"entries", &ListDto::entries}}; }
constexpr auto reply_fields(Tag<ColDto>) { return std::tuple{Field{"lists", &ColDto::lists}}; }
constexpr auto reply_fields(Tag<Resp>) {
  return std::tuple{Field{"MediaListCollection", &Resp::MediaListCollection, Missing::absent}};
}
}  // namespace list_collection

namespace list_entry {
constexpr auto reply_fields(Tag<EntryDto>) {
  return std::tuple{Field{"status", &EntryDto::status, Missing::absent},
                    Field{"score", &EntryDto::score, Missing::absent},
                    Field{"progress", &EntryDto::progress, Missing::absent}};
}
constexpr auto reply_fields(Tag<MediaWrap>) {
  return std::tuple{Field{"mediaListEntry", &MediaWrap::mediaListEntry, Missing::absent}};
}
constexpr auto reply_fields(Tag<Resp>) {
  return std::tuple{Field{"Media", &Resp::Media, Missing::absent}};
}
}  // namespace list_entry

namespace list_entry_save {
constexpr auto reply_fields(Tag<EntryDto>) {
  return std::tuple{Field{"status", &EntryDto::status, Missing::absent},
                    Field{"score", &EntryDto::score, Missing::absent},
                    Field{"progress", &EntryDto::progress, Missing::absent}};
}
constexpr auto reply_fields(Tag<Resp>) {
  return std::tuple{Field{"SaveMediaListEntry", &Resp::SaveMediaListEntry}};
}
}  // namespace list_entry_save

// Reads one reply body (exactly one JSON value) as the envelope over `Payload`. The error is the
// reader's: "missing field `x`", "duplicate field `x`", a wrong kind or a malformed text, prefixed
// with the path of keys that leads to it.
template <class Payload>
rt::Result<GraphQlResponse<Payload>> decode_graphql_response(std::string_view body) {
  return json::parse_as<GraphQlResponse<Payload>>(body);
}

// The readers of the payloads the client asks for are compiled once, in records.cpp: each is a deep
// tree of record templates that would otherwise be rebuilt by every module that sends a query.
extern template rt::Result<GraphQlResponse<PageData>>
decode_graphql_response<PageData>(std::string_view);
extern template rt::Result<GraphQlResponse<MediaData>>
decode_graphql_response<MediaData>(std::string_view);
extern template rt::Result<GraphQlResponse<AiringPageData>>
decode_graphql_response<AiringPageData>(std::string_view);
extern template rt::Result<GraphQlResponse<ViewerResp>>
decode_graphql_response<ViewerResp>(std::string_view);
extern template rt::Result<GraphQlResponse<AnyJson>>
decode_graphql_response<AnyJson>(std::string_view);
extern template rt::Result<GraphQlResponse<list_collection::Resp>>
decode_graphql_response<list_collection::Resp>(std::string_view);
extern template rt::Result<GraphQlResponse<list_entry::Resp>>
decode_graphql_response<list_entry::Resp>(std::string_view);
extern template rt::Result<GraphQlResponse<list_entry_save::Resp>>
decode_graphql_response<list_entry_save::Resp>(std::string_view);

}  // namespace velmora_anime::anilist
