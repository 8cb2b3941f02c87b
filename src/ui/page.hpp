#pragma once
// The page shown in the central panel, the page history, and the action values the pages
// return. Pages never change application state themselves: a view returns at most one action per
// frame and the application carries it out.

#include "records/types.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora_anime::ui {

// A Home section, by the Home page's numbering.
using HomeSection = uint8_t;

struct Page {
  enum class Kind : uint8_t { Home, SectionAll, Discover, Calendar, MyList, Details, Player, Settings };
  Kind kind = Kind::Home;
  HomeSection section = 0;                    // SectionAll only
  std::shared_ptr<const Anime> anime;         // Details only

  static Page home() { return {}; }
  static Page of(Kind k) { return Page{k, 0, nullptr}; }
  static Page section_all(HomeSection s) { return Page{Kind::SectionAll, s, nullptr}; }
  static Page details(Anime a) { return Page{Kind::Details, 0, std::make_shared<const Anime>(std::move(a))}; }

  // The AniList id of a Details page; none for other pages.
  [[nodiscard]] std::optional<uint32_t> details_id() const {
    if (kind != Kind::Details || !anime) return std::nullopt;
    return anime->id;
  }
};

// Same page for navigation: equal kinds, and for Details the same AniList id; section pages
// with different sections count as the same page.
bool same_page(const Page& a, const Page& b);

// The current page with its back and forward history.
class Navigation {
 public:
  static constexpr size_t kBackLimit = 40;

  const Page& current() const { return current_; }
  const std::vector<Page>& back_stack() const { return back_; }
  const std::vector<Page>& forward_stack() const { return forward_; }
  const std::optional<Page>& return_page() const { return return_page_; }

  void navigate_to(Page page);
  bool navigate_back();
  void navigate_forward();
  // Opens the Details page of `anime` from `origin`, which also becomes the return page; with
  // that show's page already current nothing changes.
  void open_anime_details(Anime anime, Page origin);
  // navigate_back, else Home directly without touching either stack.
  void back_or_home();
  // Replaces the current page without a history entry.
  void replace_current(Page page) { current_ = std::move(page); }

 private:
  void push_back_trimmed(Page p);

  Page current_;
  std::vector<Page> back_;     // newest last, at most kBackLimit after navigate_to / open
  std::vector<Page> forward_;  // newest last
  std::optional<Page> return_page_;
};

// ---- the actions the pages return ----

struct HomeAction {
  struct OpenDetails { Anime anime; };
  struct PlayEpisode { Anime anime; uint32_t episode; };
  struct ResumeContinue { WatchProgress progress; };
  struct RemoveContinue { uint32_t anime_id; uint32_t episode; };
  struct ToggleMyList { Anime anime; };
  struct ViewAll { HomeSection section; };
  struct PlayOffline { OfflineEpisode episode; };
  struct DeleteOffline { std::string path; };
  std::variant<OpenDetails, PlayEpisode, ResumeContinue, RemoveContinue, ToggleMyList, ViewAll,
               PlayOffline, DeleteOffline> value;
};

struct SectionAction {
  struct Back {};
  struct SetPage { uint32_t page; };
  struct OpenDetails { Anime anime; };
  std::variant<Back, SetPage, OpenDetails> value;
};

struct DiscoverAction {
  struct Search {};
  struct BrowseSeason { std::string keyword; };
  struct ResetFilters {};
  struct SetPage { uint32_t page; };
  struct SurpriseMe {};
  struct OpenDetails { Anime anime; };
  struct ClearRecentSearches {};
  std::variant<Search, BrowseSeason, ResetFilters, SetPage, SurpriseMe, OpenDetails, ClearRecentSearches> value;
};

struct CalendarAction {
  struct Refresh {};
  struct OpenDetails { Anime anime; };
  std::variant<Refresh, OpenDetails> value;
};

struct DetailsAction {
  struct Back {};
  struct PlayEpisode { Anime anime; uint32_t episode; };
  struct FindSources { Anime anime; uint32_t episode; };
  struct ToggleMyList { Anime anime; };
  struct MarkWatched { Anime anime; uint32_t episode; bool watched; };
  struct MarkUpTo { Anime anime; uint32_t episode; };
  struct ClearWatched { Anime anime; };
  struct SaveAniListEntry { uint32_t anime_id; std::string status; float score; };
  struct OpenRelated { Anime anime; };
  std::variant<Back, PlayEpisode, FindSources, ToggleMyList, MarkWatched, MarkUpTo, ClearWatched,
               SaveAniListEntry, OpenRelated> value;
};

struct PlayerPageAction {
  struct TogglePlay {};
  struct ToggleMute {};
  struct ToggleOnTop {};
  struct SetSubDelay { double seconds; };
  struct SeekBy { double seconds; };
  struct SeekTo { double seconds; };
  struct SetVolume { double volume; };
  struct SetSpeed { double speed; };
  struct ToggleFullscreen {};
  struct SkipSegment {};
  struct NextEpisode {};
  struct CancelAutoNext {};
  struct ResetPrefs {};
  struct SwitchSource { size_t index; };
  struct CopyLink { std::string text; };
  struct SelectAudio { int64_t track_id; };
  struct SelectSub { std::optional<int64_t> track_id; };
  struct TrackLangChanged { std::string language; };
  struct SetAnime4k { std::string preset; };
  struct PrevEpisode {};
  struct Next {};
  struct OpenDetails {};
  struct ReloadPlayer {};
  struct RefreshSources {};
  struct KeepOffline {};
  struct SleepTimer { uint32_t kind; uint32_t minutes; };
  struct StartNextSeason { Anime anime; };
  struct SaveAniListEntry { uint32_t anime_id; float score; };
  struct DismissPending {};
  std::variant<TogglePlay, ToggleMute, ToggleOnTop, SetSubDelay, SeekBy, SeekTo, SetVolume, SetSpeed,
               ToggleFullscreen, SkipSegment, NextEpisode, CancelAutoNext, ResetPrefs, SwitchSource,
               CopyLink, SelectAudio, SelectSub, TrackLangChanged, SetAnime4k, PrevEpisode, Next,
               OpenDetails, ReloadPlayer, RefreshSources, KeepOffline, SleepTimer, StartNextSeason,
               SaveAniListEntry, DismissPending>
      value;
};

struct SettingsAction {
  enum Kind : uint8_t {
    SaveApply, TestLaunchMpv, ClearCache, OpenFolder, ClearWatchHistory, ExportBackup, ImportBackup,
    TestDebridKey, VerifyToken, SyncWatchlist
  };
  Kind value;
};

// What the router hands to the application in one frame: the page it came from and its action.
using PageAction = std::variant<HomeAction, SectionAction, DiscoverAction, CalendarAction,
                                DetailsAction, PlayerPageAction, SettingsAction>;

// The origin page of a related show: the remembered return page, or Home.
Page related_origin(const Navigation& nav);

}  // namespace velmora_anime::ui
