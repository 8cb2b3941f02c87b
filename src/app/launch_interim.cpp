// The state half of a source launch, for builds without the episode start: the full launch (stream
// start, player start, status line) is a strong definition of the same method and replaces this
// weak one at link time.

#include "app/app.hpp"

namespace velmora_anime {

__attribute__((weak)) void App::launch_playback(size_t index, bool start_paused) {
  (void)start_paused;
  if (index >= player.sources.size()) return;
  ++playback_generation;
  player_epoch->fetch_add(1);
  playback_active = playback_loaded = false;
  tracks_applied = media_title_sent = false;
  player.stream_url.reset();
  resume_retry_count = 0;
  pending_seek.reset();
  if (pending_resume && *pending_resume > 1.0) {
    pending_seek = *pending_resume;
    player.position = *pending_resume;
  }
  pending_seek_deadline = now();
  player.tracks.clear();
  player.source_index = index;
}

}  // namespace velmora_anime
