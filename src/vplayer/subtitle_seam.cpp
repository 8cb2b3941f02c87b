/*
 * Collects container fonts under a lock, passes subtitle files to whatever loader is plugged in,
 * and drains the subtitle packet queue on its own thread until the session stops. The loader is
 * process-wide, while the fonts belong to one store.
 */
#include "vplayer/subtitle_seam.hpp"

#include "vplayer/session.hpp"

namespace velmora_anime::vplayer {

void subs_add_attached_fonts(SubCueStore& store, std::vector<FontAttachment> fonts) {
  if (fonts.empty()) return;
  {
    std::lock_guard lock(store.attachments_mu);
    for (auto& f : fonts) store.attachments.push_back(std::move(f));
  }
  // Advanced after the fonts are stored, so whoever sees the new number finds them in the list.
  store.font_generation.fetch_add(1);
}

void subs_clear_attached_fonts(SubCueStore& store) {
  std::lock_guard lock(store.attachments_mu);
  store.attachments.clear();
}

namespace {
std::mutex g_loader_mu;
SubtitleFileLoader g_loader;  // guarded by g_loader_mu
}  // namespace

rt::Result<uint64_t> load_subtitle_file(SubCueStore& store, int32_t stream_index, const std::filesystem::path& path) {
  SubtitleFileLoader loader;
  {
    std::lock_guard lock(g_loader_mu);
    // Copied so that the loader runs unlocked and a long parse does not block
    // set_subtitle_file_loader.
    loader = g_loader;
  }
  if (loader) return loader(store, stream_index, path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return rt::fail("Failed to read subtitle file: " + (ec ? ec.message() : std::string("not a file")));
  }
  return rt::fail("Failed to read subtitle file: no subtitle parser");
}

void set_subtitle_file_loader(SubtitleFileLoader loader) {
  std::lock_guard lock(g_loader_mu);
  g_loader = std::move(loader);
}

uint64_t subs_event_count(const SubCueStore&, int32_t) { return 0; }

void vp_subs_thread(std::shared_ptr<PlayerSession> session) {
  PlayerSession& s = *session;
  uint64_t generation = 0;
  while (!s.stopped.load()) {
    auto item = s.subtitle_packets.pop(s.hibernated, s.open_generation, generation);
    if (item) continue;  // no subtitle decoder yet: the packet is dropped
    if (s.stopped.load()) break;
    if (!s.hibernated.load() && s.open_generation.load() == generation) continue;
    // Hibernating or reopened: the generation returned here is what the next pops must match.
    auto [alive, g] = session_wait_while_hibernated(s);
    if (!alive) break;
    generation = g;
  }
}

}  // namespace velmora_anime::vplayer
