#pragma once
// The "vp-subs" thread: decodes the subtitle packets the demuxer queues into the session's cue
// store. Text streams are decoded whichever stream is selected (a switch then shows what was
// already played); bitmap streams only while selected. Nothing is drawn here.

#include "vplayer/subtitles/sub_store.hpp"

#include <memory>
#include <string_view>

struct AVSubtitle;

namespace velmora_anime::vplayer {

class PlayerSession;

// FFmpeg codec names whose decoders produce pictures.
bool sub_codec_is_bitmap(std::string_view codec_name);

// Body of "vp-subs": returns once the session stops; the FFmpeg contexts stay on this thread.
void vp_subs_thread(std::shared_ptr<PlayerSession> session);

// One decoded bitmap subtitle as stored pictures: palette images become premultiplied RGBA;
// rectangles without pixels or palette are skipped. `content_key` gets the hash of their places.
std::vector<SubBitmapRect> sub_bitmap_rects(const AVSubtitle& sub, uint64_t* content_key);

}  // namespace velmora_anime::vplayer
