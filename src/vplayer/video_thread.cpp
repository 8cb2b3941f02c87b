/*
 * Empties the session's video packet queue until the session stops, decoding nothing. Stream
 * parameters clear has_video and a current end marker sets video_ended, each followed by the
 * buffering check.
 */
#include "vplayer/video_thread.hpp"

#include <rt/log.hpp>

namespace velmora_anime::vplayer {
namespace {
constexpr std::string_view kLog = "velmora_anime::vplayer::video";
}  // namespace

void vp_video_thread_main(std::shared_ptr<PlayerSession> session) {
  PlayerSession& s = *session;
  s.running_threads.fetch_add(1);
  uint64_t generation = 0;
  while (!s.stopped.load()) {
    auto item = s.video_packets.pop(s.hibernated, s.open_generation, generation);
    if (!item) {
      if (s.stopped.load()) break;
      // An empty pop with the generation unchanged and no hibernation is simply tried again.
      // Otherwise the wait returns the generation that the next pop must use.
      if (!s.hibernated.load() && s.open_generation.load() == generation) continue;
      auto [alive, g] = session_wait_while_hibernated(s);
      if (!alive) break;
      generation = g;
      continue;
    }
    if (std::holds_alternative<PacketItem::Params>(item->v)) {
      rt::log::info(kLog, "vdec: no video decoder in this build; playing without video");
      s.has_video.store(false);
      // An end marker whose serial is not the session's current one is dropped.
      session_check_buffering_done(s);
    } else if (auto* end = std::get_if<PacketItem::End>(&item->v); end != nullptr && end->serial == s.serial.load()) {
      s.video_ended.store(true);
      session_check_buffering_done(s);
    }
  }
  s.running_threads.fetch_sub(1);
}

}  // namespace velmora_anime::vplayer
