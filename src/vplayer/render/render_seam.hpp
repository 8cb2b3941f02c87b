#pragma once
// What the player core hands to the GL renderer and the subtitle raster worker, and the
// GUI wake-up it may ask for. The renderer, the raster worker and the overlay own the drawing;
// these records are the hand-off points the tick, the commands and the status queries use, and
// the renderer reads them under `RendererHandle::mu` in its paint callback.

#include "vplayer/core/repaint.hpp"
#include "vplayer/core/subtitle_image.hpp"
#include "vplayer/core/video_frame.hpp"
#include "vplayer/shaders/shader_parser.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora_anime::vplayer {

// A progress bar along the bottom edge of the picture: fraction 0..1 filled from the left.
struct ProgressBarRequest {
  float fraction = 0;
  float height_px = 0;
  std::array<float, 4> rgba{};
};

// A read-back screenshot: RGBA rows bottom-up, as the GL context reads them.
struct ScreenshotPixels {
  std::vector<uint8_t> rgba;
  int32_t width = 0, height = 0;
  std::string path;
};
// Receives a screenshot on the GUI thread; it starts the writer thread that flips, saves and
// copies the picture and reports the outcome.
using ScreenshotSink = std::function<void(ScreenshotPixels)>;

struct RendererGlState;  // render_frame.hpp: the GL objects, made at the first paint
struct RendererGlStateDeleter {
  // Frees the record only: its GL objects go with the context.
  void operator()(RendererGlState* s) const;
};

struct RendererFrameStats {
  int32_t source_width = 0, source_height = 0, output_width = 0, output_height = 0;
  std::string scaler = "bilinear";
  uint32_t chain_passes = 0;  // passes the last present took (a direct path's own, or the chain's run)
  double draw_ms = 0, gpu_ms = 0, upload_ms = 0;
  uint64_t lookahead[4] = {0, 0, 0, 0};
};

struct VideoRenderer {
  std::shared_ptr<VideoFrame> pending_frame;
  std::shared_ptr<VideoFrame> next_frame;
  std::optional<SubtitleImage> pending_subtitle;
  ShaderChainPtr chain;
  std::vector<ShaderChainPtr> prewarm_queue;
  bool wants_next_frame = false;  // set by the paint callback when it uploads a frame ahead
  bool compiling = false;         // set by the paint callback while programs still compile
  // Set by the tick while the clock runs and frames are due: a driver that links inside the call
  // then gets no warm-up links, however far apart slow frames come.
  bool playing = false;
  std::optional<std::string> screenshot_path;
  bool screenshot_requested = false;
  ScreenshotSink screenshot_sink;  // none: screenshots are dropped
  std::optional<ProgressBarRequest> progress_bar;
  bool dither = true;
  bool one_shot_request = false;  // asks for one paint; that paint clears it
  // Served by the next paint on the GL thread: the frame's textures go (release), and with a full
  // reset also the retained picture and the subtitle texture.
  bool release_pending = false;
  bool full_reset_pending = false;
  uint64_t resets = 0;
  uint64_t releases = 0;
  bool released_fully = false;
  RendererFrameStats stats;
  std::string active_chain_label;
  std::string gl_description;
  std::vector<std::string> shader_errors;
  float gpu_ms_smoothed = 0;
  // Where "shader_cache" goes; empty: the video runtime folder.
  std::filesystem::path cache_root;
  std::unique_ptr<RendererGlState, RendererGlStateDeleter> gl;
};

struct RendererHandle {
  std::mutex mu;
  VideoRenderer r;  // guarded by mu
};

// These three act at the call, under the renderer's lock, with no GL call (the CUDA frame state is
// released at once); the GL objects they let go are deleted by the next paint.
// Drops the frames and the overlay of the previous medium.
void renderer_reset_for_open(VideoRenderer& r);
// Gives the GPU side back; `full` also forgets the frame information and the overlay.
void renderer_release(VideoRenderer& r, bool full);
// Puts the chain's compile job in place (and `compiling` with it); it runs once its programs are
// ready.
void renderer_set_chain(VideoRenderer& r, ShaderChainPtr chain);
void renderer_queue_prewarm(VideoRenderer& r, ShaderChainPtr chain);

class SubRenderRequester;
// The player's subtitle raster slot: the requester of the "vp-subs-render" worker, started with
// the slot and stopped with it.
struct SubRenderSlot {
  SubRenderSlot();
  ~SubRenderSlot();
  std::mutex mu;
  std::unique_ptr<SubRenderRequester> requester;  // guarded by mu
};
// Forces the next request to send a job (or to clear when nothing is active).
void sub_slot_mark_stale(SubRenderSlot& slot);
// Milliseconds the worker took for its last picture.
double sub_slot_render_ms(SubRenderSlot& slot);
class PlayerSession;
// The overlay for `time` at that size: a job for the raster worker when the active events changed;
// an empty image when something is shown and nothing should be any more; otherwise nothing.
std::optional<SubtitleImage> subs_request_render(SubRenderSlot& slot, PlayerSession& s, double time, int32_t width,
                                                 int32_t height);
// A finished raster newer than the one shown, recorded as shown.
std::optional<SubtitleImage> subs_take_rendered(SubRenderSlot& slot);
void subs_reset_render_slot(SubRenderSlot& slot);

}  // namespace velmora_anime::vplayer
