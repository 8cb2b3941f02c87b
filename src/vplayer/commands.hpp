#pragma once
// The command surface of the player: every user action ends in one of these on the GUI thread.
// Values out of range are clamped, never refused; most commands confirm themselves with an
// on-screen message shown for 1.4 s. Commands that need the decoders wake a hibernated session.

#include "vplayer/caller.hpp"
#include "vplayer/seek.hpp"
#include "vplayer/vplayer.hpp"

#include <rt/result.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora_anime::vplayer {

void vp_show_osd(VPlayer& p, std::string text);
std::optional<std::string> vp_current_osd(const VPlayer& p);
std::optional<std::chrono::duration<double>> vp_osd_remaining(const VPlayer& p);

void vp_seek_relative(VPlayer& p, double delta, Caller at = Caller::current());
void set_pause(VPlayer& p, bool paused, Caller at = Caller::current());
void vp_frame_step(VPlayer& p, Caller at = Caller::current());
void vp_frame_step_back(VPlayer& p);
void vp_set_speed(VPlayer& p, double speed);
void vp_set_speed_osd(VPlayer& p, double speed);
void vp_set_volume(VPlayer& p, double volume);
void vp_toggle_subtitles(VPlayer& p, Caller at = Caller::current());
void vp_select_audio_track(VPlayer& p, int32_t stream_index, Caller at = Caller::current());
void vp_select_subtitle_track(VPlayer& p, int32_t stream_index, Caller at = Caller::current());
// kind: audio or subtitle.
void vp_cycle_track(VPlayer& p, TrackKind kind, bool backwards, Caller at = Caller::current());
void vp_chapter_step(VPlayer& p, int direction);
void vp_ab_loop(VPlayer& p);
void vp_adjust_sub_delay(VPlayer& p, double delta, Caller at = Caller::current());
void vp_set_sub_delay(VPlayer& p, double delay, Caller at = Caller::current());
void vp_adjust_audio_delay(VPlayer& p, double delta);
void vp_adjust_sub_scale(VPlayer& p, double delta, Caller at = Caller::current());
void vp_set_audio_device(VPlayer& p, std::optional<std::string> name);
// The message says a screenshot was asked for; the writer reports the outcome when the file is
// written (or not).
void vp_request_screenshot(VPlayer& p, std::filesystem::path path);
// Loads a subtitle file as a new track (stream indexes from 10000 on) and selects it; the
// message on success, else the loader's error ("No active video" without a session).
rt::Result<std::string> vp_load_external_subtitles(VPlayer& p, const std::filesystem::path& path);
void vp_set_anime4k_mode(VPlayer& p, const std::string& mode);
void vp_set_anime4k_mode_osd(VPlayer& p, const std::string& mode, Caller at = Caller::current());
void vp_set_audio_langs(VPlayer& p, const std::string& langs);
void vp_set_sub_langs(VPlayer& p, const std::string& langs);
void vp_set_background_buffering(VPlayer& p, bool on);
void vp_renderer_request_once(VPlayer& p);

}  // namespace velmora_anime::vplayer
