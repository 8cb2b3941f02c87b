#include "app/browse_pages.hpp"

#include "app/app.hpp"
#include "app/track_languages.hpp"
#include "ui/pages/home.hpp"
#include "ui/pages/section_all.hpp"

#include <rt/text.hpp>

#include "torrent/provider/quality.hpp"

#include <vector>

namespace velmora_anime {

ui::Texture toolkit_texture(const CoverTexture& t) {
  return ui::Texture{reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(t.id)), static_cast<int>(t.width),
                     static_cast<int>(t.height)};
}

std::optional<ui::DeckState> now_playing_deck(App& app, rt::Instant now) {
  const PlayerState& p = app.player;
  if (!p.anime) return std::nullopt;
  ui::DeckState d;
  d.title = p.title;
  d.episode = p.episode;
  d.position = p.position;
  // As on the Player page: a length nothing reported yet is not shown.
  d.duration = app.duration_known ? p.duration : 0;
  d.playing = p.playing;
  d.muted = p.muted;
  d.status = p.subtitle;
  if (p.stream_stats && p.source_index && *p.source_index < p.sources.size()) {
    const TorrentSource& s = p.sources[*p.source_index];
    // A release that names no resolution leaves the height unknown, and with it the statistics.
    if (const uint32_t height = torrent::provider::quality_height(s.quality, s.title); height > 0)
      d.stats = std::make_pair(p.stream_stats->download_mbps, height);
  }
  if (auto tex = app.covers.cover_texture(p.anime->cover_image, false, now)) d.cover = toolkit_texture(*tex);
  d.next_available = app.episode_is_available(*p.anime, p.episode);
  return d;
}

ui::CoverLookup BrowsePages::covers() {
  return [this](const std::optional<std::string>& url, bool large) -> const ui::Texture* {
    auto tex = app_.covers.cover_texture(url, large, now_);
    if (!tex) return nullptr;
    frame_textures_.push_back(toolkit_texture(*tex));
    return &frame_textures_.back();
  };
}

bool BrowsePages::draw(const ui::Page& page, int64_t now, rt::Instant instant, std::optional<ui::PageAction>& action) {
  using Kind = ui::Page::Kind;
  now_ = instant;
  frame_textures_.clear();
  App& a = app_;
  const std::string& language = a.config.preferred_title_language;
  std::vector<ui::ReleaseRow> latest;
  for (const LatestRelease& r : a.latest_releases) latest.push_back({&r.anime, r.episode, r.dropped_at});
  std::vector<ui::ReleaseRow> early;
  for (const auto& [id, e] : a.early_releases) early.push_back({&e.anime, e.max_episode, e.dropped_at});
  switch (page.kind) {
    case Kind::Home: {
      ui::HomeInputs in;
      in.latest = latest;
      in.latest_loading = a.latest_releases_loading;
      in.trending = &a.trending;
      in.seasonal = &a.seasonal;
      in.airing = &a.airing;
      in.history = a.history;
      in.my_list_ids = &a.my_list_ids;
      in.feeds_loading = a.home_loading;
      in.title_language = language;
      in.audio_label = a.shell.preferred_language;  // the frame's effective preferred language
      in.covers = covers();
      in.now = now;
      if (auto r = ui::home_page(in, a.views.hero_index)) action = std::move(*r);
      return true;
    }
    case Kind::SectionAll: {
      std::vector<ui::ReleaseRow> rows;
      for (const LatestRelease& r : a.section_latest) rows.push_back({&r.anime, r.episode, r.dropped_at});
      ui::SectionInputs in;
      in.section = page.section;
      in.page = a.section_page;
      in.has_next = a.section_has_next;
      in.loading = a.section_loading;
      in.failed = a.section_failed;
      in.latest = rows;
      in.anime = a.section_anime;
      in.my_list_ids = &a.my_list_ids;
      in.title_language = language;
      in.covers = covers();
      in.now = now;
      if (auto r = ui::section_all_page(in)) action = std::move(*r);
      return true;
    }
    case Kind::Discover: {
      ui::DiscoverInputs in;
      in.results = a.search_results;
      in.has_next_page = a.search_has_next;
      in.searching = a.search_loading;
      in.recent_searches = a.config.recent_searches;
      in.my_list_ids = &a.my_list_ids;
      in.title_language = language;
      in.covers = covers();
      in.now = now;
      in.enter_pressed = a.shell.enter_pressed;
      a.views.discover.focus_search = a.views.discover.focus_search || std::exchange(a.search_focus_request, false);
      if (auto r = ui::discover_page(in, a.search_page, a.views.discover)) action = std::move(*r);
      return true;
    }
    case Kind::Calendar: {
      ui::CalendarInputs in;
      in.entries = a.calendar;
      in.loading = a.calendar_loading;
      in.my_list_ids = &a.my_list_ids;
      in.title_language = language;
      in.covers = covers();
      in.now = now;
      if (auto r = ui::calendar_page(in, a.views.calendar)) action = std::move(*r);
      return true;
    }
    case Kind::MyList: {
      ui::MyListInputs in;
      in.my_list = a.my_list;
      in.history = a.history;
      in.early = early;
      in.offline = a.offline_library;
      in.title_language = language;
      in.covers = covers();
      in.now = now;
      if (auto r = ui::my_list_page(in, a.views.my_list)) action = std::move(*r);
      return true;
    }
    case Kind::Details: {
      if (!page.anime) return false;
      const Anime& anime = *page.anime;
      a.sync_details_view();
      const auto dates = a.episode_dates.find(anime.id);
      const auto franchise = a.franchises.find(anime.id);
      const auto entry = a.list_entries.find(anime.id);
      ui::DetailsInputs in;
      in.anime = &anime;
      in.history = a.history;
      if (dates != a.episode_dates.end()) in.catalogue = dates->second.catalogue;
      in.aired_count = aired_episode_count(anime, dates != a.episode_dates.end() ? &dates->second.rows : nullptr, now);
      in.early_episode = a.last_seen_episode_count(anime.id);
      in.syncing_details = a.details_refresh_in_flight.count(anime.id) != 0;
      in.syncing_sources = a.early_probe_in_flight.count(anime.id) != 0;
      in.in_my_list = a.my_list_ids.count(anime.id) != 0;
      in.title_language = language;
      const std::string audio = track_language_prefs(a.config, anime.id);
      in.audio_label = audio;
      in.franchise = franchise != a.franchises.end() ? franchise->second.get() : nullptr;
      in.anilist_connected = a.config.anilist_token && !rt::text::trim(*a.config.anilist_token).empty();
      if (entry != a.list_entries.end()) in.anilist_entry = ui::AniListEntryView{entry->second.status, entry->second.score};
      in.covers = covers();
      in.now = now;
      if (auto r = ui::details_page(in, a.details_next_episode, a.views.details)) action = std::move(*r);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace velmora_anime
