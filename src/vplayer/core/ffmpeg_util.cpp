/*
 * Turns FFmpeg's C results into owned C++ values: error codes and metadata become UTF-8 strings,
 * stream parameters become copies, and raw objects get deleters for unique_ptr. Text going into a
 * dictionary passes through ff_cstring, and text coming back passes through utf8_lossy. Only the
 * frame deleter asks whether the library table is loaded before it uses it.
 */
#include "vplayer/core/ffmpeg_util.hpp"

#include "vplayer/core/player_rules.hpp"

#include <rt/text.hpp>

#include <cstring>

namespace velmora_anime::vplayer {

std::string ffmpeg_error_text(int code) {
  char buf[256] = {};
  // av_strerror writes a generic text even for a code it does not know, so its result is not
  // needed.
  ff().av_strerror(code, buf, sizeof buf);
  return rt::text::utf8_lossy(std::string_view(buf, ::strnlen(buf, sizeof buf)));
}

std::optional<std::string> ffi_opt_string(const char* s) {
  if (s == nullptr) return std::nullopt;
  return rt::text::utf8_lossy(s);
}

std::string ff_cstring(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  return std::string(text);
}

void ff_dict_set(AVDictionary** dict, std::string_view key, std::string_view value) {
  // av_dict_set copies both strings, so the temporaries may end with this statement. Flags of 0
  // replace an existing entry.
  ff().av_dict_set(dict, ff_cstring(key).c_str(), ff_cstring(value).c_str(), 0);
}

std::optional<std::string> ff_dict_get(const AVDictionary* dict, std::string_view key) {
  if (dict == nullptr) return std::nullopt;
  const AVDictionaryEntry* e = ff().av_dict_get(dict, ff_cstring(key).c_str(), nullptr, 0);
  if (e == nullptr) return std::nullopt;
  return ffi_opt_string(e->value);
}

std::optional<std::string> ff_dict_get_tag(const AVDictionary* dict, std::string_view key) {
  if (auto exact = ff_dict_get(dict, key)) return exact;
  if (dict == nullptr) return std::nullopt;
  std::string k = ff_cstring(key);
  const AVDictionaryEntry* e = nullptr;
  while ((e = ff().av_dict_get(dict, k.c_str(), e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    // The flag matches each key that starts with `k`, so the next character decides: for
    // "DURATION" (8 characters), "DURATION-eng" has '-' at index 8 and matches, while "DURATIONS"
    // is passed over.
    if (std::strlen(e->key) > k.size() && e->key[k.size()] == '-') return ffi_opt_string(e->value);
  }
  return std::nullopt;
}

void FormatContextDrop::operator()(AVFormatContext* p) const {
  if (p != nullptr) ff().avformat_close_input(&p);
}
void CodecContextDrop::operator()(AVCodecContext* p) const {
  if (p != nullptr) ff().avcodec_free_context(&p);
}
void SwrDrop::operator()(SwrContext* p) const {
  if (p != nullptr) ff().swr_free(&p);
}
void SwsDrop::operator()(SwsContext* p) const {
  if (p != nullptr) ff().sws_freeContext(p);
}
void PacketDrop::operator()(AVPacket* p) const {
  if (p != nullptr) ff().av_packet_free(&p);
}
// A null function pointer makes ffi_frame_free end the process, so live frames must be released
// while the table is still loaded.
void FrameDrop::operator()(AVFrame* p) const { ffi_frame_free(p, ffmpeg_loaded() ? ff().av_frame_free : nullptr); }
void CodecParamsDrop::operator()(AVCodecParameters* p) const {
  if (p != nullptr) ff().avcodec_parameters_free(&p);
}

double stream_frame_rate(const AVStream* st) {
  // Both terms must be positive, which rules out a division by zero and FFmpeg's 0/1 for unknown.
  // 24000/1001 gives about 23.976.
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) return av_q2d(st->avg_frame_rate);
  if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) return av_q2d(st->r_frame_rate);
  return 0;
}

std::optional<StreamParams> ff_copy_stream_params(const AVStream* st) {
  CodecParamsPtr params(ff().avcodec_parameters_alloc());
  if (!params) return std::nullopt;
  // The deep copy stays valid after the stream's format context is closed. On failure the guard
  // frees the half-filled parameters.
  if (ff().avcodec_parameters_copy(params.get(), st->codecpar) < 0) return std::nullopt;
  StreamParams out;
  out.params = std::move(params);
  out.time_base = st->time_base;
  out.frame_rate = stream_frame_rate(st);
  out.stream_index = st->index;
  return out;
}

}  // namespace velmora_anime::vplayer
