// Keeping the playing episode as a file in the offline folder. The App only checks and names; the
// keep-offline task downloads into a ".part" file and renames it over the final name when whole,
// and the pump adds the entry to the offline library.

#include <fmt/format.h>

#include "app/app.hpp"
#include "records/paths.hpp"
#include "rt/text.hpp"

namespace velmora_anime {

void App::save_episode_offline() {
  if (!player.stream_url) return error("No active stream to save offline");
  if (player.offline_saving) return;
  const std::string& url = *player.stream_url;
  const std::string path = tasks::url_path_lower(url);
  if (path.size() > 4 && path.ends_with(".m3u8")) {
    return error(
        "Offline saving is not supported for HLS (.m3u8) streams \u2014 switch to a torrent or direct MP4/MKV source");
  }
  player.offline_saving = true;

  const std::string title = player.title.empty() ? std::string("Velmora Anime") : player.title;
  const uint32_t anime_id = player.anime ? player.anime->id : 0;
  const std::filesystem::path dir = offline_dir();
  std::string name = tasks::offline_file_name(title, player.episode, url);
  // Two shows whose titles share the first 56 characters would write the same file, and the pump
  // would then drop the other show's library entry: the show's id tells them apart.
  const bool taken_by_other = std::any_of(offline_library.begin(), offline_library.end(), [&](const OfflineEpisode& e) {
    return e.anime_id != anime_id && std::filesystem::path(e.file_path) == dir / name;
  });
  if (taken_by_other) name.insert(name.rfind("_Ep"), fmt::format("_{}", anime_id));
  const std::filesystem::path final_path = dir / name;
  std::filesystem::path part_path = final_path;
  part_path += ".part";

  notice(fmt::format("Saving {} Ep {} offline\u2026", title, player.episode));
  tasks::OfflineSave save{dir, url, part_path, final_path, anime_id, title, player.episode, player.anime};
  spawn(deps_.tasks->keep_offline(std::move(save), ui_sender()));
}

}  // namespace velmora_anime
