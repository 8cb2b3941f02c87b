// The page router's half in the application: the action a page returned, carried out through
// the App's operations in the frame it was returned; and the Details view state per show.

#include <algorithm>
#include <chrono>
#include <system_error>

#include "app/app.hpp"
#include "app/overloaded.hpp"
#include "ui/pages/details.hpp"

namespace velmora_anime {
namespace {

// Turns what a page asked for into calls on the App with a nested visit: the outer one picks the
// page's action type, the inner one the request it holds. It also keeps one live Details state,
// views.details with details_next_episode, and sets the states of other shows aside in
// views.details_kept. sync_details_view swaps them when another show comes up, and falls back on
// reset_details_view when nothing was kept. Deleting an offline episode changes the list in memory
// at once and leaves the file and the stored library to a save job.
constexpr uint32_t kDetailsEpisodesPerPage = 50;

// A folder path without a trailing separator, so that its parts compare one by one.
std::filesystem::path without_trailing_slash(std::filesystem::path p) {
  // Iterating "/a/off/" ends with an empty part, which would never match the file name standing
  // there in a path below the folder. A bare "/" stays as it is, since it is its own parent.
  if (!p.empty() && p.filename().empty()) p = p.parent_path();
  return p;
}

}  // namespace

// Takes the nanoseconds within the current second modulo n: a time ending in 123456789 with n = 20
// gives 9. The result is below n except for n = 0, which also gives 0, so the caller has to rule
// out an empty list first.
size_t random_index(size_t n, int64_t unix_nanos) {
  if (n < 2 || unix_nanos < 0) return 0;
  return static_cast<size_t>(unix_nanos % 1'000'000'000) % n;
}

// Deletes one regular file below the folder and returns true only if it was removed. Errors come
// back as false through the error_code overloads instead of as exceptions.
bool remove_offline_file(const std::filesystem::path& file, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Both paths are resolved the same way, so "..", relative parts and symbolic links are gone
  // before they are compared.
  const fs::path root = without_trailing_slash(fs::weakly_canonical(folder, ec));
  if (ec || root.empty() || !fs::is_directory(root, ec)) return false;
  const fs::path target = fs::weakly_canonical(file, ec);
  if (ec) return false;
  // The entry's path comes from a file the user can edit: only what lies below the folder goes.
  auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  // The whole root must be matched and at least one part must follow it. With root /a/off, the
  // path /a/off/x.mkv passes, /a/off itself fails for having nothing left, and /a/offline/x.mkv
  // fails because whole parts are compared, not characters.
  if (r != root.end() || t == target.end()) return false;
  // A directory or a path that does not exist ends here, so a subfolder is never removed, not even
  // an empty one.
  if (!fs::is_regular_file(fs::symlink_status(target, ec))) return false;
  return fs::remove(target, ec);
}

// Both arguments are the router's own copies: handlers may move out of the action, and `from`
// still names the page it came from after an operation has navigated away. An action type or
// request without a handler here does not compile.
void App::route_page_action(ui::PageAction action, Page from) {
  std::visit(
      Overloaded{
          [&](ui::HomeAction& a) {
            using H = ui::HomeAction;
            std::visit(Overloaded{
                           [&](H::OpenDetails& x) { open_anime_details(x.anime, from); },
                           [&](H::PlayEpisode& x) { start_episode(x.anime, x.episode); },
                           [&](H::ResumeContinue& x) { resume_continue_watching(x.progress); },
                           [&](H::RemoveContinue& x) { remove_from_continue_watching(x.anime_id, x.episode); },
                           [&](H::ToggleMyList& x) { toggle_my_list(x.anime); },
                           [&](H::ViewAll& x) { open_section_page(x.section); },
                           [&](H::PlayOffline& x) {
                             open_local_video(x.episode.file_path, x.episode.anime_title, x.episode.anime,
                                              x.episode.episode);
                           },
                           [&](H::DeleteOffline& x) { delete_offline_episode(x.path); },
                       },
                       a.value);
          },
          [&](ui::SectionAction& a) {
            using S = ui::SectionAction;
            // The request carries only a page number; which section it belongs to is read from the
            // page it came from.
            std::visit(Overloaded{
                           [&](S::Back&) { nav.back_or_home(); },
                           [&](S::SetPage& x) { load_section_page(from.section, x.page); },
                           [&](S::OpenDetails& x) { open_anime_details(x.anime, from); },
                       },
                       a.value);
          },
          [&](ui::DiscoverAction& a) {
            using D = ui::DiscoverAction;
            std::visit(Overloaded{
                           [&](D::Search&) { start_search(true); },
                           [&](D::BrowseSeason& x) { browse_season(x.keyword); },
                           [&](D::ResetFilters&) {
                             // The state is replaced as a whole before the search starts, so the
                             // search runs on the fresh state and not on the old filters.
                             search_page = search_page_state_new();
                             start_search(true);
                           },
                           [&](D::SetPage& x) {
                             // Pages count from 1, so a request for page 0 becomes page 1.
                             search_page.page = std::max<uint32_t>(x.page, 1);
                             start_search(true);
                           },
                           [&](D::SurpriseMe&) {
                             // random_index would return 0 for an empty list, and there is no
                             // element 0 to read.
                             if (search_results.empty()) return;
                             const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    deps_.runtime->clock().system_now().time_since_epoch())
                                                    .count();
                             // A copy, so the pick stays valid even if search_results is replaced
                             // while the details open.
                             const Anime pick = search_results[random_index(search_results.size(), nanos)];
                             open_anime_details(pick, from);
                           },
                           [&](D::OpenDetails& x) { open_anime_details(x.anime, from); },
                           [&](D::ClearRecentSearches&) {
                             config.recent_searches.clear();
                             save_config_now();
                           },
                       },
                       a.value);
          },
          [&](ui::CalendarAction& a) {
            using C = ui::CalendarAction;
            std::visit(Overloaded{
                           [&](C::Refresh&) { load_calendar(); },
                           [&](C::OpenDetails& x) { open_anime_details(x.anime, from); },
                       },
                       a.value);
          },
          [&](ui::DetailsAction& a) {
            using D = ui::DetailsAction;
            std::visit(Overloaded{
                           [&](D::Back&) { nav.back_or_home(); },
                           // The play button plays; the sources button lists the sources to choose from.
                           [&](D::PlayEpisode& x) { start_episode(x.anime, x.episode); },
                           [&](D::FindSources& x) { play_episode(x.anime, x.episode); },
                           [&](D::ToggleMyList& x) { toggle_my_list(x.anime); },
                           [&](D::MarkWatched& x) { toggle_episode_watched(x.anime, x.episode, x.watched); },
                           [&](D::MarkUpTo& x) { mark_watched_through(x.anime, x.episode); },
                           [&](D::ClearWatched& x) { clear_watched_status(x.anime); },
                           [&](D::SaveAniListEntry& x) { sync_anilist_entry(x.anime_id, std::move(x.status), x.score); },
                           // A chain of related shows keeps the page the first one was opened from.
                           [&](D::OpenRelated& x) { open_anime_details(x.anime, ui::related_origin(nav)); },
                       },
                       a.value);
          },
          // The Player and Settings pages carry out their own actions.
          [&](ui::PlayerPageAction& a) { run_player_page_action(std::move(a)); },
          [&](ui::SettingsAction& a) { run_settings_action(a); },
      },
      action);
}

void App::play_episode(const Anime& anime, uint32_t episode) {
  find_episode_sources(anime, episode, false, false, has_resume_point(anime.id, episode));
}

// `path` must not refer into offline_library: erase_if shifts and destroys entries while comparing
// with it, and it is read again for the save job below.
void App::delete_offline_episode(const std::string& path) {
  std::erase_if(offline_library, [&](const OfflineEpisode& e) { return e.file_path == path; });
  notice("Deleted offline episode");
  // The job gets its own copies of the list, path and folder, so later changes to the App's
  // library do not reach it. The ticket is taken now, when the list is copied, not when the job
  // runs.
  spawn_save([storage = deps_.storage, remaining = offline_library, file = path, folder = deps_.offline_dir,
              ticket = take_save_ticket()] {
    // Without an offline folder there is nothing to check the path against, so the file is left
    // alone and only the library is stored.
    if (folder) remove_offline_file(file, *folder);
    storage->save_offline_library(remaining, ticket);
  });
}

// Gives a show a fresh Details state, opened at the episode to resume, and prunes the kept states.
void App::reset_details_view(const Anime& anime) {
  const uint32_t next = ui::resume_episode(anime, history);
  details_next_episode = next;
  views.details = ui::DetailsViewState{};
  // Episodes count from 1 and pages from 0: episode 50 gives 49 / 50 = page 0, episode 51 gives
  // page 1. Zero is handled apart because next - 1 would wrap around in unsigned arithmetic.
  views.details.episode_page = next == 0 ? 0 : (next - 1) / kDetailsEpisodesPerPage;
  views.details_for = anime.id;
  // The fresh state replaces an earlier one of this show, which sync_details_view could otherwise
  // bring back later.
  views.details_kept.erase(anime.id);
  // Only shows the history can lead back to keep their state.
  std::unordered_set<uint32_t> reachable;
  for (const auto* stack : {&nav.back_stack(), &nav.forward_stack()}) {
    for (const Page& p : *stack) {
      if (auto id = p.details_id()) reachable.insert(*id);
    }
  }
  if (const auto& r = nav.return_page(); r && r->details_id()) reachable.insert(*r->details_id());
  std::erase_if(views.details_kept, [&](const auto& kept) { return !reachable.count(kept.first); });
}

// Makes the live Details state belong to the show on the current page. Going from show A to B
// keeps A's state and starts B's; going back to A keeps B's and restores A's.
void App::sync_details_view() {
  const Page& page = nav.current();
  const auto id = page.details_id();
  // On a page without a show the live state stays in place, so returning to the same show finds it
  // unchanged.
  if (!id || views.details_for == id) return;
  // Has to come before the live state is overwritten below. If the history no longer leads to this
  // show, reset_details_view drops the entry again.
  if (views.details_for) views.details_kept[*views.details_for] = DetailsPageState{views.details, details_next_episode};
  if (auto it = views.details_kept.find(*id); it != views.details_kept.end()) {
    views.details = it->second.view;
    details_next_episode = it->second.selected;
    views.details_for = id;
    // The state is live again, so its kept copy goes; the iterator is not used after this.
    views.details_kept.erase(it);
    return;
  }
  reset_details_view(*page.anime);
}

}  // namespace velmora_anime
