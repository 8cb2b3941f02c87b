/*
 * Chooses one video file from a torrent's listing by narrowing it in steps: a preferred id, then a
 * lone video, then a check that the episode is there at all, then a score. The batch test reuses
 * the same choice and only asks whether it succeeded.
 */
#include "torrent/provider/playable_file.hpp"

#include "rt/text.hpp"
#include "torrent/provider/episode_names.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

rt::Result<PlayableFile> pick_playable_file(const std::vector<TorrentFileEntry>& files,
                                            std::optional<uint64_t> preferred_id, std::optional<uint32_t> episode) {
  if (preferred_id) {
    for (const auto& f : files)
      if (f.id == *preferred_id && is_video_name(f.name)) return PlayableFile{f.id, f.name};
  }
  std::vector<const TorrentFileEntry*> candidates;
  for (const auto& f : files)
    if (is_video_name(f.name)) candidates.push_back(&f);
  if (candidates.empty()) return rt::fail("No playable video files found inside torrent");
  // A lone video is taken without looking at its name, even when an episode is wanted.
  if (candidates.size() == 1) return PlayableFile{candidates[0]->id, candidates[0]->name};

  std::vector<std::string> lower;
  lower.reserve(candidates.size());
  for (const auto* f : candidates) lower.push_back(rt::text::ascii_lower(f->name));

  if (episode) {
    bool named = false;
    size_t numbered = 0;
    for (const auto& name : lower) {
      if (is_extra_file(name)) continue;
      named = named || name_matches_episode(name, *episode);
      if (episode_number_in_name(name)) ++numbered;
    }
    // One numbered name is too little to rule the episode out; with fewer than two the score
    // decides.
    if (!named && numbered >= 2) return rt::fail("Episode " + std::to_string(*episode) + " is not in this torrent");
  }

  constexpr uint64_t kMiB = 1048576;
  size_t best = 0;
  int64_t best_score = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // A 700 MiB file naming the episode gets 2000 + 20000 + 500 = 22500, an unnamed one 2500, and
    // an extra naming it -27500.
    int64_t score = 0;
    if (is_extra_file(lower[i])) score -= 50000;
    if (candidates[i]->size >= 15 * kMiB) score += 2000;
    if (episode && name_matches_episode(lower[i], *episode)) score += 20000;
    score += static_cast<int64_t>(std::min<uint64_t>(candidates[i]->size / kMiB, 500));
    // The first file must set the score itself: if all are extras, no score would reach the
    // initial 0.
    if (i == 0 || score >= best_score) {
      best = i;
      best_score = score;
    }
  }
  return PlayableFile{candidates[best]->id, candidates[best]->name};
}

bool batch_has_episode(uint32_t episode, const std::vector<TorrentFileEntry>& files) {
  size_t videos = 0;
  for (const auto& f : files)
    if (is_video_name(f.name)) ++videos;
  return videos > 1 && pick_playable_file(files, std::nullopt, episode).ok();
}

}  // namespace velmora_anime::torrent::provider
