#pragma once
// The Player page: what plays and how (now-playing card with the episode deck, playback card with
// the skip status, prompts, seek bar, control deck and tracks) and the list of discovered sources
// with its filters. It reads a plain view of the application's playback state and returns at most
// one action; the application carries it out after drawing.

#include "records/mpv_track.hpp"
#include "records/types.hpp"
#include "torrent/provider/title_match.hpp"
#include "ui/page.hpp"
#include "ui/pages/page_kit.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_anime::ui {

// Statistics of a torrent stream.
struct StreamStatsView {
  std::optional<std::string> name;
  std::optional<std::string> error;
  double download_mib = 0;  // MiB per second
  double buffer_percent = 0;
  uint32_t peers = 0;
  uint32_t seeds = 0;
};

// A skip segment; kind 0 opening, 1 ending, 2 recap, 3 mixed opening, 4 mixed ending.
struct SegmentView {
  double start = 0;
  double end = 0;
  uint8_t kind = 0;
};

struct PlayerPageInputs {
  const Anime* anime = nullptr;
  std::string title;  // the display title, or the now-playing heading without an anime
  uint32_t episode = 1;
  std::string status;
  std::optional<std::string> stream_url;
  bool connected = false, builtin = false, playing = false, muted = false, on_top = false, fullscreen = false;
  bool saving_offline = false;
  bool has_series_prefs = false;
  std::optional<StreamStatsView> stats;
  std::optional<std::pair<uint32_t, bool>> prebuffer;  // episode, ready
  std::optional<std::pair<uint32_t, float>> up_next;   // episode, seconds left
  const Anime* next_season = nullptr;
  bool rating_prompt = false;
  double position = 0, duration = 0, sub_delay = 0, speed = 1, volume = 100;
  std::span<const SegmentView> segments;
  std::span<const MpvTrack> tracks;
  std::span<const TorrentSource> sources;
  std::span<const torrent::provider::SourceRow> rows;  // one per source
  std::optional<size_t> current_source;
  bool discovering = false;
  std::optional<std::string> sleep_label;
  std::optional<uint32_t> sleep_timer;  // minutes; 0 = at the end of the episode
  bool transport_enabled = false;  // a player has something open that play and seek act on
  std::string language_preset;  // the series' preset, else the configured one
  std::string anime4k_preset;
  CoverLookup covers;
};

// The source filter; it lives with the application for the run.
struct SourceFilter {
  std::string text;
  std::string chip = "All";
};

// ---- the rules ----
// The first segment holding `position`.
std::optional<size_t> current_segment(std::span<const SegmentView> segments, double position);
std::string_view segment_kind_name(uint8_t kind);
std::string track_label(const MpvTrack& t);
std::string sub_delay_label(double delay);
uint32_t up_next_seconds(float seconds_left);
// "Next Ep": an unknown episode count, or count − 1 ≥ episode in unsigned arithmetic (so 0 counts).
bool next_episode_enabled(const Anime* anime, uint32_t episode);
std::string download_rate_text(double mib_per_second);

std::optional<PlayerPageAction> player_page(const PlayerPageInputs& in, SourceFilter& filter);

}  // namespace velmora_anime::ui
