#include "app/browse_pages.hpp"

#include "app/app.hpp"
#include "ui/pages/home.hpp"
#include "ui/pages/section_all.hpp"

#include <rt/text.hpp>

#include <vector>

namespace velmora_anime {

ui::CoverLookup BrowsePages::covers() {
  return [this](const std::optional<std::string>& url, bool large) -> const ui::Texture* {
    auto tex = app_.covers.cover_texture(url, large, now_);
    if (!tex) return nullptr;
    frame_textures_.push_back(ui::Texture{reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(tex->id)),
                                          static_cast<int>(tex->width), static_cast<int>(tex->height)});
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
      in.audio_label = a.config.preferred_language;
      in.covers = covers();
      in.now = now;
      if (auto r = ui::home_page(in, hero_index_)) action = std::move(*r);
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
      discover_.focus_search = discover_.focus_search || std::exchange(a.search_focus_request, false);
      if (auto r = ui::discover_page(in, a.search_page, discover_)) action = std::move(*r);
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
      if (auto r = ui::calendar_page(in, calendar_)) action = std::move(*r);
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
      if (auto r = ui::my_list_page(in, my_list_)) action = std::move(*r);
      return true;
    }
    case Kind::Details: {
      if (!page.anime) return false;
      const Anime& anime = *page.anime;
      if (details_for_ != anime.id) {
        details_ = ui::DetailsViewState{};
        details_.episode_page = static_cast<uint32_t>(a.details_episode_page);
        details_for_ = anime.id;
      }
      const auto dates = a.episode_dates.find(anime.id);
      const auto early_it = a.early_releases.find(anime.id);
      const auto franchise = a.franchises.find(anime.id);
      const auto entry = a.list_entries.find(anime.id);
      ui::DetailsInputs in;
      in.anime = &anime;
      in.history = a.history;
      if (dates != a.episode_dates.end()) in.catalogue = dates->second.catalogue;
      in.aired_count = aired_episode_count(anime, dates != a.episode_dates.end() ? &dates->second.rows : nullptr, now);
      in.early_episode = early_it != a.early_releases.end() ? early_it->second.max_episode : 0;
      in.syncing_details = a.details_refresh_in_flight.count(anime.id) != 0;
      in.in_my_list = a.my_list_ids.count(anime.id) != 0;
      in.title_language = language;
      in.audio_label = a.config.preferred_language;
      in.franchise = franchise != a.franchises.end() ? franchise->second.get() : nullptr;
      in.anilist_connected = a.config.anilist_token && !rt::text::trim(*a.config.anilist_token).empty();
      if (entry != a.list_entries.end()) in.anilist_entry = ui::AniListEntryView{entry->second.status, entry->second.score};
      in.covers = covers();
      in.now = now;
      if (auto r = ui::details_page(in, a.details_next_episode, details_)) action = std::move(*r);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace velmora_anime
