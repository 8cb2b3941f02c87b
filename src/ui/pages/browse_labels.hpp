#pragma once
// The short texts the browse pages share: episode counts, ages, format and relation labels, the
// anime card's meta lines, and the count of new episodes of a show. Pure.

#include "records/types.hpp"
#include "ui/pages/page_kit.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_anime::ui {

// "{} eps", or "Ongoing" without a count.
std::string episode_count_label(std::optional<uint32_t> episodes);
// "just now" below a minute (negative ages too), then "{}m ago", "{}h ago", "{}d ago".
std::string relative_time(int64_t age_secs);
// (latest episode, new episodes) of a show from its early releases, its next airing and how far
// the history has watched it; none when no latest episode is known or nothing is new.
std::optional<std::pair<uint32_t, uint32_t>> latest_known_episode(const Anime& anime,
                                                                  std::span<const WatchProgress> history,
                                                                  std::span<const ReleaseRow> early);

// The anime card's two meta lines when no override is given.
std::string card_first_line(const Anime& anime, bool countdown, int64_t now);
std::string card_second_line(const Anime& anime, bool countdown);

std::string format_label(const Anime& anime);
// One label per entry of a franchise list: series entries (TV, TV short or ONA of unknown or at
// least 6 episodes) count up "Season {}" from `counter`; every other entry gets its format label.
std::vector<std::string> season_label(const std::vector<const Anime*>& franchise, uint32_t& counter);
std::string relation_label(std::string_view relation);
std::string al_status_label(std::string_view status);

}  // namespace velmora_anime::ui
