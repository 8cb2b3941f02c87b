#pragma once
// Small FFmpeg helpers shared by the player's threads: error texts, C strings, metadata reads,
// copied stream parameters and owning guards. Every call goes through the loaded table (`ff()`).

#include "vplayer/core/ffmpeg_api.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_anime::vplayer {

// av_strerror's text for `code` (invalid UTF-8 replaced).
std::string ffmpeg_error_text(int code);
// The NUL-terminated text, invalid UTF-8 replaced; none for null.
std::optional<std::string> ffi_opt_string(const char* s);
// A copy for FFmpeg; a text holding a NUL byte becomes empty.
std::string ff_cstring(std::string_view text);

void ff_dict_set(AVDictionary** dict, std::string_view key, std::string_view value);
std::optional<std::string> ff_dict_get(const AVDictionary* dict, std::string_view key);
// The exact key, else the first key that is `key` followed by '-' (Matroska's "DURATION-eng").
std::optional<std::string> ff_dict_get_tag(const AVDictionary* dict, std::string_view key);

// Owning guards; each frees through the table and ignores null.
struct FormatContextDrop { void operator()(AVFormatContext* p) const; };
struct CodecContextDrop { void operator()(AVCodecContext* p) const; };
struct SwrDrop { void operator()(SwrContext* p) const; };
struct SwsDrop { void operator()(SwsContext* p) const; };
struct PacketDrop { void operator()(AVPacket* p) const; };
struct FrameDrop { void operator()(AVFrame* p) const; };
struct CodecParamsDrop { void operator()(AVCodecParameters* p) const; };
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDrop>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDrop>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDrop>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDrop>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDrop>;
using FramePtr = std::unique_ptr<AVFrame, FrameDrop>;
using CodecParamsPtr = std::unique_ptr<AVCodecParameters, CodecParamsDrop>;

// An owned copy of one stream's codec parameters with what a decoder needs beside them.
struct StreamParams {
  CodecParamsPtr params;
  AVRational time_base{0, 1};
  double frame_rate = 0;  // average rate, else the real base rate, else 0
  int32_t stream_index = -1;
};
std::optional<StreamParams> ff_copy_stream_params(const AVStream* stream);

// The frame rate rule of `StreamParams`: average when both terms are positive, else r_frame_rate.
double stream_frame_rate(const AVStream* stream);

}  // namespace velmora_anime::vplayer
