#pragma once
// The paint of the player surface: takes the due frame, converts and scales it, and presents it
// in the surface rectangle, leaving the GUI toolkit's GL state as it found it.

#include "vplayer/render_init.hpp"
#include "vplayer/video_frame.hpp"

#include <filesystem>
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

// Frame state of the paint: the due frame, the retained picture and its intermediate textures.
struct FramePaint {
  std::shared_ptr<VideoFrame> pending;  // handed over by the tick, taken by the paint
  uint64_t frame_id = 0;
  std::optional<GlTexture> retained;    // the presented RGB picture at the output size
  struct Key {
    uint64_t frame = 0;
    int32_t w = 0, h = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  std::optional<Key> retained_key;
  std::vector<PooledTexture> pool;
  uint64_t frame_counter = 0;
  bool dither = true;
  const char* scaler = "none";
  uint64_t uploads = 0;
  ChainRunner* chain = nullptr;  // the installed upscaling chain, when any
};

GlTexture texture_take(FramePaint& p, const GlCaps& caps, int32_t w, int32_t h, GLenum format);
void texture_put(FramePaint& p, const GlTexture& t);

// Brings `in` to tw x th with the output scaler; the result may be `in` itself.
GlTexture scale_pass(RendererGl& g, FramePaint& p, const GlTexture& in, int32_t tw, int32_t th, bool input_is_callers);

// One paint of the surface rectangle `view` clipped to `clip`.
void render_frame(RendererGl& g, FramePaint& p, const std::filesystem::path& runtime_root, GlRect view, GlRect clip);

}  // namespace velmora_anime::vplayer
