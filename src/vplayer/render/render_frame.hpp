#pragma once
// The paint of the player surface: serves release requests, takes the due frame and the subtitle
// overlay, converts and scales the frame, presents it in the surface rectangle with the overlay,
// the progress bar and dither, times the GPU work, reads screenshots back, and leaves the GUI
// toolkit's GL state as it found it. GUI thread only, inside the GL context.

#include "vplayer/render/render_cpu_scale.hpp"
#include "vplayer/render/render_init.hpp"
#include "vplayer/render/render_seam.hpp"
#include "vplayer/core/video_frame.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velmora_anime::vplayer {

// Left, bottom (window pixels, bottom-based), width, height.
struct GlRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
};

struct ChainRunner;

struct PooledTexture {
  GlTexture tex;
  uint64_t stamp = 0;
};

// Values last sent to the blit program, so a steady picture sends none.
struct BlitCache {
  BuiltinPrograms::OverlayCache overlay;
  std::optional<int> dither, finish, flip_y;
  std::optional<std::array<float, 2>> src_size;
};

// The three GPU timer queries in rotation.
struct GpuTimer {
  int next = 0;
  bool pending[3] = {false, false, false};
  uint64_t generation[3] = {0, 0, 0};
  uint64_t presented = 0;
  double gpu_ms = 0;  // smoothed
};

// The compile progress of one chain's programs, a few per frame; `warming` fills the disk cache
// for a queued chain instead of preparing the one to show.
struct ChainCompileState {
  struct Source {
    std::string text;
    bool compute = false;
  };
  struct Pending {
    uint64_t key = 0;
    ProgramLink link;
  };
  std::vector<Source> sources;
  std::vector<Pending> pending;
  std::chrono::steady_clock::time_point start;
  ShaderChainPtr chain;
  size_t next = 0;
  bool collected = false;
  bool warming = false;
};

// Frame state of the paint: the due frame, the retained picture and its intermediate textures,
// the overlays and the requests the paint serves.
struct FramePaint {
  std::shared_ptr<VideoFrame> pending;  // handed over by the tick, taken by the paint
  uint64_t frame_id = 0;
  // The frame after the due one, uploaded into the spare planes while the due one is shown, when
  // the path wants it (its luma is then computed a frame early too).
  std::shared_ptr<VideoFrame> next;
  bool wants_next = false;
  struct FrameIdentity {
    uint64_t sequence = 0;
    double pts = 0;
    uint64_t serial = 0;
    friend bool operator==(const FrameIdentity&, const FrameIdentity&) = default;
  };
  std::vector<GlTexture> spare_planes;
  std::optional<FrameInfo> ahead_info;
  std::optional<FrameIdentity> ahead;  // the frame the spare planes hold, while valid
  std::optional<uint64_t> last_serial;
  // Slot 0 belongs to the current frame, slot 1 to the frame ahead; they swap with the planes.
  struct ConvertKey {
    uint64_t frame = 0;
    uint64_t program = 0;
    friend bool operator==(const ConvertKey&, const ConvertKey&) = default;
  };
  std::array<std::optional<GlTexture>, 2> luma;
  std::array<std::optional<ConvertKey>, 2> convert_key;
  // The current frame's chroma scaled across by a downscale that shrinks it, beside luma slot 0.
  std::optional<GlTexture> chroma_across;
  std::optional<GlTexture> retained;    // the presented RGB picture at the output size
  // The frame shown when it was scaled on the processor (the planes then hold it at the output
  // size): what another output size is scaled from again, and what the statistics describe.
  std::shared_ptr<VideoFrame> cpu_source;
  CpuScaler cpu_scaler;
  struct Key {
    uint64_t frame = 0;
    int32_t w = 0, h = 0;
    uint64_t generation = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  std::optional<Key> retained_key;
  std::optional<Key> last_presented;
  uint64_t chain_generation = 1;
  std::vector<PooledTexture> pool;
  uint64_t frame_counter = 0;
  bool dither = true;
  const char* scaler = "none";
  uint32_t passes = 0;  // passes the last present took: the direct path's own, or those the chain ran

  // Subtitle overlay: the image waiting for upload, its texture and where it lies in the picture.
  std::optional<SubtitleImage> pending_subtitle;
  std::optional<GlTexture> subtitle_tex;
  std::array<float, 4> sub_rect{};
  std::array<float, 2> sub_uv_scale{}, sub_uv_max{};
  bool has_subs = false;

  std::optional<ProgressBarRequest> progress_bar;
  std::optional<std::string> screenshot;  // target path, taken once something was drawn
  ScreenshotSink screenshot_sink;
  bool release_pending = false;
  bool full_reset_pending = false;

  BlitCache blit_cache, blit_plain_cache;
  GpuTimer timer;
  // Statistics of the last present and upload.
  int32_t source_w = 0, source_h = 0, output_w = 0, output_h = 0;
  double draw_ms = 0, upload_ms = 0;
  uint64_t uploads = 0;
  std::chrono::steady_clock::time_point last_upload;
  bool playing = false;  // the player's clock runs with video (the tick's word)
  // The look-ahead counters: next frames received, ahead-of-time hits, luma computes for the
  // current frame and for the frame ahead.
  uint64_t next_received = 0, ahead_hits = 0, computes = 0, computes_ahead = 0;
  ChainRunner* chain = nullptr;  // the installed upscaling chain, when any
  ChainRunner* runner = nullptr;  // where a chain is installed once its programs are ready
  // The chain the player asked for, compiled before it replaces the running one, and the chains
  // of the other modes whose programs are compiled into the disk cache meanwhile.
  std::optional<ChainCompileState> compile;
  std::vector<ShaderChainPtr> prewarm;
  bool compiling = false;
  std::string active_label;
  // The chain's single pass rebuilt to read the planes, by key; emptied with every new chain.
  std::map<uint64_t, DirectUserProgram> direct_user;
  std::map<uint64_t, DirectComputeProgram> direct_compute;
  bool output_dirty = false;
  bool retained_finished = false;
};

// Everything the renderer keeps in the GL context.
struct RendererGlState {
  RendererGl gl;
  FramePaint paint;
  std::unique_ptr<ChainRunner> chain;
};

GlTexture renderer_texture_take(FramePaint& p, const GlCaps& caps, int32_t w, int32_t h, GLenum format);
void renderer_texture_put(FramePaint& p, const GlTexture& t);
// Deletes the pooled textures that two runs of the frame counter have not used.
void renderer_collect_garbage(FramePaint& p);

// The uploaded frame as RGB in a pooled texture of its size; none when nothing was drawn.
GlTexture convert_to_texture(RendererGl& g, FramePaint& p);

// Brings `in` to tw x th with the output scaler; the result may be `in` itself.
GlTexture scale_pass(RendererGl& g, FramePaint& p, const GlTexture& in, int32_t tw, int32_t th, bool input_is_callers);

struct BarValues {
  float fraction = 0, thickness = 0;
  std::array<float, 4> colour{};
};
// The bar as the programs take it for an output `h` pixels high: at most a tenth of the height.
BarValues progress_bar_values(const std::optional<ProgressBarRequest>& bar, int32_t h);

// Sends a present program's subtitle and bar uniforms where they differ from `c`.
void set_overlay_uniforms(const BuiltinPrograms::Blit& loc, BuiltinPrograms::OverlayCache& c, const FramePaint& p,
                          bool subs, const BarValues& bar);

// Makes the blit program (with `finish`, its edge finish on) current for `src` on unit 0 and the
// subtitle texture (or `src`) on unit 1 and sets its uniforms; the caller draws the triangle.
// False without that program.
bool blit_present(RendererGl& g, FramePaint& p, const GlTexture& src, bool has_subs, const BarValues& bar,
                  bool dither, bool finish, bool flip_y);
// A pooled copy of `src` through the blit program (no overlays); `src` itself without a program.
GlTexture blit_copy(RendererGl& g, FramePaint& p, const GlTexture& src);

// Texture size for a subtitle image of w x h laid out for a ref_w x ref_h picture, when the
// texture `have` (if any) cannot be reused.
std::optional<std::array<int32_t, 2>> subtitle_texture_size(std::optional<std::array<int32_t, 2>> have, int32_t w,
                                                            int32_t h, int32_t ref_w, int32_t ref_h);

// The GL side of installing a chain: its programs are compiled over the next frames (links still
// pending from the previous chain carry over) and it runs once they are ready.
void renderer_request_chain(FramePaint& p, RendererGl& g, ShaderChainPtr chain);
// Every program text a chain needs, each once: its passes as the chain runner builds them and the
// direct variants of passes that read the planes.
std::vector<ChainCompileState::Source> chain_program_sources(const ShaderChain& chain, const GlCaps& caps,
                                                             const std::optional<FrameInfo>& frame);
// One frame's share of the compile job (taking a queued chain to warm when idle); activates the
// chain when its programs are done.
void chain_compile_step(RendererGl& g, FramePaint& p);

// One paint of the surface rectangle `view` clipped to `clip`.
void render_frame(RendererGl& g, FramePaint& p, const std::filesystem::path& runtime_root, GlRect view, GlRect clip);

// Whether the next paint shows a picture: a frame waits for it, an uploaded frame can be drawn
// again from its planes (the direct paths keep nothing else), or the retained picture stands in
// for released planes. Renderer lock held.
bool renderer_has_picture(const VideoRenderer& r);

// The GL paint callback of the player surface: locks the renderer for the whole call, hands the
// tick's frame, overlay and requests to the paint, and publishes its statistics.
void vp_paint_callback(RendererHandle& h, GlRect view, GlRect clip);

}  // namespace velmora_anime::vplayer
