#pragma once
// The FFmpeg entry table. The player never links FFmpeg: it loads the five shared libraries at run
// time, once per process, and calls every FFmpeg function through this table. Struct layouts come
// from the FFmpeg 5.1 headers this file includes, which match the sonames below.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "vplayer/core/ffmpeg_libraries.hpp"

#include <rt/result.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_anime::vplayer {

// X(library index, function) for every entry, in table order.
#define VP_FFMPEG_FUNCTIONS(X)                                                                  \
  X(0, av_frame_alloc) X(0, av_frame_free) X(0, av_frame_unref) X(0, av_frame_move_ref)        \
  X(0, av_frame_clone) X(0, av_dict_set) X(0, av_dict_get) X(0, av_dict_free)                  \
  X(0, av_strerror) X(0, av_hwdevice_ctx_create) X(0, av_hwframe_ctx_init)                     \
  X(0, av_hwframe_transfer_data) X(0, av_buffer_ref) X(0, av_buffer_unref)                     \
  X(0, av_log_set_level) X(0, av_channel_layout_default) X(0, av_channel_layout_uninit)        \
  X(0, av_get_pix_fmt_name) X(0, av_pix_fmt_desc_get) X(0, av_frame_get_buffer)                \
  X(1, swr_alloc_set_opts2) X(1, swr_init) X(1, swr_free) X(1, swr_convert)                    \
  X(1, swr_get_delay)                                                                          \
  X(2, sws_getContext) X(2, sws_scale) X(2, sws_freeContext)                                   \
  X(3, avcodec_find_decoder) X(3, avcodec_find_decoder_by_name) X(3, avcodec_alloc_context3)   \
  X(3, avcodec_free_context) X(3, avcodec_parameters_to_context) X(3, avcodec_open2)           \
  X(3, avcodec_send_packet) X(3, avcodec_receive_frame) X(3, avcodec_flush_buffers)            \
  X(3, avcodec_decode_subtitle2) X(3, avsubtitle_free) X(3, avcodec_get_name)                  \
  X(3, av_packet_alloc) X(3, av_packet_free) X(3, av_packet_unref) X(3, av_packet_move_ref)    \
  X(3, avcodec_get_hw_config) X(3, avcodec_get_hw_frames_parameters)                           \
  X(3, avcodec_parameters_alloc) X(3, avcodec_parameters_free) X(3, avcodec_parameters_copy)   \
  X(4, avformat_network_init) X(4, avformat_alloc_context) X(4, avformat_open_input)           \
  X(4, avformat_find_stream_info) X(4, avformat_close_input) X(4, av_read_frame)               \
  X(4, avformat_seek_file) X(4, av_find_best_stream)

// The scaler set up by options, for the CPU downscale only: looked up apart, and a folder without
// them still loads; the picture then takes the other roads.
#define VP_FFMPEG_SCALE_OPTION_FUNCTIONS(X) \
  X(0, av_opt_set_int) X(0, av_opt_set_double) X(2, sws_alloc_context) X(2, sws_init_context)

#define VP_FFMPEG_MEMBER(lib, name) decltype(&::name) name = nullptr;
struct FfmpegApi {
  VP_FFMPEG_FUNCTIONS(VP_FFMPEG_MEMBER)
};
struct FfmpegScaleOptionApi {
  VP_FFMPEG_SCALE_OPTION_FUNCTIONS(VP_FFMPEG_MEMBER)
};
#undef VP_FFMPEG_MEMBER
static_assert(sizeof(FfmpegApi) == 57 * sizeof(void*));

// Loads the libraries and publishes the table unless that happened already; safe from any thread
// (loads are serialised and the table is published once). Searches `ffmpeg_candidate_folders`.
// A failure is not remembered: the next call searches again. The error texts are the ones
// `ffmpeg_search` gives.
rt::Status ffmpeg_load();

// The published table; ends the process with "FFmpeg not initialised" before a successful load.
const FfmpegApi& ff();
bool ffmpeg_loaded();
// The published scale-option entries; null before a load or when the loaded folder lacks one.
const FfmpegScaleOptionApi* ff_scale_options();

// One search over `folders`, without publishing anything. A folder without the first library is
// skipped silently; a folder that fails later records "{name} not found in {folder}",
// "LoadLibrary failed for {path}" or "missing symbol {name}" and has everything it loaded closed
// again, so no later folder's libraries bind to a failed folder's copies. When no folder works:
// "FFmpeg DLLs not found" (no folder had the first library) or the records joined with "; ".
struct FfmpegLibraries {
  FfmpegApi api;
  std::optional<FfmpegScaleOptionApi> scale_options;  // absent when one of them is missing
  std::filesystem::path folder;
  std::array<void*, 5> handles{};  // dlopen handles, in load order
};
rt::Result<FfmpegLibraries> ffmpeg_search(const std::vector<std::filesystem::path>& folders);
// Closes what a successful search loaded (tests only: the published table is never closed).
void ffmpeg_unload(FfmpegLibraries& libs);

}  // namespace velmora_anime::vplayer
