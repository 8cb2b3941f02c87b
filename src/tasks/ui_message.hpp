#pragma once
// The one result message of the program. Every background task and worker thread reports to the
// GUI thread by sending a `UiMessage` over the application's unbounded channel and then asking for
// a repaint; the frame loop drains the channel once per frame (App::pump_ui_messages). The
// variants' order is fixed: their index is the message's number in logs and tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "anilist/franchise.hpp"
#include "player/media_keys.hpp"
#include "player/mpv_track.hpp"
#include "player/skip_segments.hpp"
#include "records/types.hpp"
#include "rt/clock.hpp"
#include "rt/mpsc.hpp"
#include "torrent/provider/episode_catalog.hpp"
#include "ui/cover_decode.hpp"

namespace velmora_anime {

// One recently aired (or early released) episode of a show.
struct LatestRelease {
  Anime anime;
  int64_t dropped_at = 0;  // Unix seconds
  uint32_t episode = 0;
  bool operator==(const LatestRelease&) const = default;
};

// An episode seen at the sources before AniList counts it as aired.
struct EarlyRelease {
  Anime anime;
  rt::Instant checked_at{};  // monotonic time of the last probe
  int64_t dropped_at = 0;    // Unix seconds
  int64_t checked_unix = 0;  // Unix seconds
  uint32_t max_episode = 0;
};

// One episode with its air date, "YYYY-MM-DD".
struct DatedEpisode {
  std::string date;
  uint32_t episode = 0;
  bool operator==(const DatedEpisode&) const = default;
};

// The dated episode list of one show, with the count the schedule gives when it gives one, and
// the catalogue it came from (titles, dates, filler and recap marks) for the Details page.
struct EpisodeDates {
  std::vector<DatedEpisode> rows;
  std::optional<uint32_t> total;
  std::vector<torrent::provider::CatalogEpisode> catalogue;
  bool operator==(const EpisodeDates&) const = default;
};

// The user's AniList list entry of one show; score 0 means none.
struct ListEntry {
  std::string status;
  float score = 0;
  bool operator==(const ListEntry&) const = default;
};

// Statistics of the playing torrent stream, as the status poller reads them.
struct StreamStats {
  std::string status_text;
  std::optional<std::string> torrent_name;
  std::optional<std::string> error;
  double download_mbps = 0;
  double progress_percent = 0;
  uint32_t peers = 0;
  uint32_t seeds = 0;
  bool operator==(const StreamStats&) const = default;
};

// A result that is either a value or the error text to show.
template <class T>
using TextResult = std::variant<T, std::string>;

namespace msg {
struct LatestReleases { std::vector<LatestRelease> rows; };
struct LatestReleasesFailed {};
struct HomeFeeds { std::vector<Anime> trending, seasonal, airing; };
struct AnimeDetails { Anime anime; std::optional<EpisodeDates> dates; };
struct AnimeDetailsFailed { uint32_t anime_id = 0; };
struct EarlyReleaseCheck {
  Anime anime;
  uint32_t first_episode = 0;
  std::optional<std::pair<uint32_t, int64_t>> found;  // episode, released at (Unix seconds)
};
struct Franchise { anilist::FranchiseOrder order; };
struct SearchResults { std::vector<Anime> results; uint64_t generation = 0; bool has_next_page = false; };
struct SectionPage {
  std::vector<LatestRelease> latest;
  std::vector<Anime> anime;
  uint64_t generation = 0;
  uint32_t page = 1;
  bool has_next_page = false;
  uint8_t section = 0;  // the Home section; 0 is the latest releases
};
struct SubtitleSources { std::string language; std::vector<TorrentSource> sources; uint64_t generation = 0; };
struct SourcesFound { std::vector<TorrentSource> sources; uint64_t generation = 0; uint32_t episode = 0; bool auto_play = false; };
struct SkipSegments { std::vector<player::SkipSegment> segments; uint32_t anime_id = 0; uint32_t episode = 0; };
struct PlaybackStarted {
  std::string stream_url;
  std::string title;
  uint64_t generation = 0;
  size_t source_index = 0;
  bool player_connected = false;
  bool paused = false;
};
struct PlayerStatus {
  std::optional<double> position;
  std::optional<double> duration;
  std::optional<player::SkipSegment> skipped;
  std::optional<std::vector<player::MpvTrack>> tracks;
  std::optional<StreamStats> stats;
  uint64_t generation = 0;
  bool connected = false;
  bool loaded = false;
  bool eof = false;
  std::optional<bool> paused;
};
struct PlayerExited { uint64_t epoch = 0; };
struct NextStreamReady {
  Anime anime;
  std::vector<TorrentSource> sources;
  std::string stream_key;
  std::vector<player::SkipSegment> skip_segments;
  uint64_t generation = 0;
  size_t source_index = 0;
  uint32_t episode = 0;
  bool warmed = false;
};
struct NextStreamFailed { uint64_t generation = 0; uint32_t episode = 0; };
struct PlayerConnected { bool connected = false; };
struct CoverDecoded { std::string url; CoverImage image; };
struct CoverFailed { std::string url; };
struct StatusNotice {
  std::string text;
  bool is_error = false;  // shown in the error style, without the side effects of msg::Error
};
// The load a failure ends, for the loads that run under a generation: a failure of an older one
// leaves the newer load's flags alone, and a failure elsewhere leaves both alone.
struct FailedLoad {
  enum class Kind : uint8_t { Search, Section } kind = Kind::Search;
  uint64_t generation = 0;
};
struct Error {
  std::string text;
  std::optional<FailedLoad> load;
};
struct TokenChecked { TextResult<std::string> result; };  // the user name
struct SyncedList { std::string user_name; std::vector<std::pair<Anime, uint32_t>> entries; };
struct ListSynced { TextResult<SyncedList> result; };
struct ProgressSynced { uint32_t anime_id = 0; uint32_t episode = 0; std::optional<std::string> error; };
// The task's entry: status, score and the episodes watched; the App keeps a `ListEntry` of it.
struct ListEntryLoaded { uint32_t anime_id = 0; std::optional<anilist::FetchedListEntry> entry; };
// What AniList returned of a saved entry; the App keeps its `ListEntry` and drops the progress.
struct SavedListEntry {
  ListEntry entry;
  uint32_t progress = 0;
  bool operator==(const SavedListEntry&) const = default;
};
struct ListEntrySaved { uint32_t anime_id = 0; TextResult<SavedListEntry> result; };
struct CalendarLoaded { TextResult<std::vector<Anime>> result; };
struct OfflineSaved { TextResult<OfflineEpisode> result; };
struct OfflineUsage { uint64_t bytes = 0; };
struct MediaKey { player::MediaKey key = player::MediaKey::PlayPause; };
}  // namespace msg

using UiMessage = std::variant<
    msg::LatestReleases, msg::LatestReleasesFailed, msg::HomeFeeds, msg::AnimeDetails, msg::AnimeDetailsFailed,
    msg::EarlyReleaseCheck, msg::Franchise, msg::SearchResults, msg::SectionPage, msg::SubtitleSources,
    msg::SourcesFound, msg::SkipSegments, msg::PlaybackStarted, msg::PlayerStatus, msg::PlayerExited,
    msg::NextStreamReady, msg::NextStreamFailed, msg::PlayerConnected, msg::CoverDecoded, msg::CoverFailed,
    msg::StatusNotice, msg::Error, msg::TokenChecked, msg::ListSynced, msg::ProgressSynced, msg::ListEntryLoaded,
    msg::ListEntrySaved, msg::CalendarLoaded, msg::OfflineSaved, msg::OfflineUsage, msg::MediaKey>;
static_assert(std::variant_size_v<UiMessage> == 31);

// What a task reports through: the channel's sender and the GUI's repaint request. Copies are
// cheap; any thread. A send after the application is gone is dropped.
struct UiSender {
  rt::mpsc::UnboundedSender<UiMessage> tx;
  std::function<void()> repaint;

  void send(UiMessage m) const {
    tx.send(std::move(m));
    if (repaint) repaint();
  }
  // Without a repaint: the message waits for the next frame that runs for another reason.
  void post(UiMessage m) const { tx.send(std::move(m)); }
};

}  // namespace velmora_anime
