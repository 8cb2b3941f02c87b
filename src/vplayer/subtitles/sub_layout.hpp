#pragma once
// The ASS renderer: lays each active event out into lines of glyphs and drawings, places the
// block (alignment, margins, position, movement, collisions, rotation), turns it into vector
// shapes and paints them (shadow, border or box, fill, blur, clip) onto the target picture.
// Owned by the raster worker; its caches live as long as its font table.

#include "vplayer/subtitles/sub_ass.hpp"
#include "vplayer/subtitles/sub_font.hpp"
#include "vplayer/subtitles/sub_raster.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velmora_anime::vplayer {

class SubShaper;

// Right and bottom exclusive.
struct PixelRect {
  uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

class AssRenderer {
 public:
  explicit AssRenderer(FontTable fonts);
  ~AssRenderer();
  AssRenderer(const AssRenderer&) = delete;
  AssRenderer& operator=(const AssRenderer&) = delete;

  struct Glyph {
    bool mapped = false;
    uint32_t id = 0;
    int32_t advance = 0;  // font units
  };
  struct Metrics {
    double ascender = 800, descender = 200;  // font units, descender positive
  };

  FontTable fonts;
  // Face key and character to the glyph.
  std::unordered_map<uint64_t, std::unordered_map<char32_t, Glyph>> glyphs;
  std::unordered_map<uint64_t, Metrics> metrics;
  std::unordered_map<uint64_t, FontFace> faces;  // every face measured so far
  // Face key and glyph to its outline in font units, y up; null for a glyph without outline.
  std::unordered_map<uint64_t, std::unordered_map<uint32_t, std::shared_ptr<const VecPath>>> outlines;
  size_t outline_count = 0;
  // Glyph strokes in font units by face key, glyph, width in font units and cap; cleared with the
  // outline cache.
  struct StrokeKey {
    uint64_t face = 0;
    uint32_t glyph = 0;
    uint64_t width = 0;  // the double's bits
    bool round = true;
    bool operator==(const StrokeKey&) const = default;
  };
  struct StrokeKeyHash {
    size_t operator()(const StrokeKey& k) const {
      return static_cast<size_t>(k.face ^ (k.width * 0x9E3779B97F4A7C15ull) ^ (uint64_t{k.glyph} << 1) ^ (k.round ? 1 : 0));
    }
  };
  std::unordered_map<StrokeKey, std::shared_ptr<const VecPath>, StrokeKeyHash> strokes;
  // Opened faces, so that a face is parsed once, not per glyph; none for data that does not parse.
  std::unordered_map<uint64_t, std::shared_ptr<ParsedFace>> parsed;
  // The shaper of complex text, made with the first line that needs it.
  std::unique_ptr<SubShaper> shaper;

  RgbaCanvas canvas;
  std::vector<uint8_t> blur_rows;
  std::vector<uint32_t> blur_columns;
  CoverageMask clip_mask;

  // Finished event pictures (clip applied) by everything their painting reads, so that an event
  // that does not change between frames is only composited. An entry is kept while its event
  // is drawn in consecutive calls; its pixels are stored the second time it is seen, so that
  // animated events cost no copy.
  struct PaintedEvent {
    std::vector<uint64_t> signature;
    bool painted = false;
    RgbaCanvas pixels;
    std::vector<InkSpan> spans;  // of `pixels`
    std::optional<PixelRect> rect;
    uint64_t used = 0;  // the call that last drew it
  };
  std::unordered_map<uint64_t, PaintedEvent> painted;
  size_t painted_bytes = 0;
  uint64_t calls = 0;
  std::vector<uint64_t> signature;  // scratch
};

std::unique_ptr<AssRenderer> sub_raster_caches_new(FontTable fonts);

struct TimedAssEvent {
  std::shared_ptr<const AssEventLine> line;
  double start = 0;  // seconds
  double end = 0;
};

// Draws the events active at `time` onto `target` (premultiplied RGBA); the union of the
// rectangles drawn into, or none.
std::optional<PixelRect> ass_render_frame(AssRenderer& renderer, const AssHeader& header,
                                          const std::vector<TimedAssEvent>& events, double time, RgbaCanvas& target,
                                          float scale);

// --- pieces, exposed for their tables ---------------------------------------------------------

// 0..1 from the event's fades; elapsed and duration in milliseconds.
double ass_event_opacity(const AssEventSettings& settings, double elapsed_ms, double duration_ms);

// The indices of the break items of one line (advances and breakable flags per item) for wrap
// width `width` and the event's wrap style.
std::vector<size_t> ass_wrap_breaks(const std::vector<double>& advances, const std::vector<bool>& breakable,
                                    double width, int32_t wrap_style);

// A block placed in script units; row 0 bottom, 1 middle, 2 top.
struct PlacedBlock {
  int32_t row = 0;
  double left = 0, top = 0, right = 0, bottom = 0;
  int32_t layer = 0;
};

struct Placement {
  double left = 0, top = 0;      // the block's top-left corner, script units
  double anchor_x = 0, anchor_y = 0;
};

struct PlacementInput {
  int32_t alignment = 2;
  double block_width = 0, block_height = 0;
  double margin_l = 0, margin_r = 0, margin_v = 0;
  double play_res_x = 384, play_res_y = 288;
  std::optional<AssPoint> position;
  std::optional<AssMove> movement;
  double angle = 0;
  int32_t layer = 0;
  double elapsed_ms = 0, duration_ms = 0;
};

// Places one block, moving it clear of the earlier blocks of its row and layer and recording it.
Placement ass_place_block(const PlacementInput& in, std::vector<PlacedBlock>& placed);

}  // namespace velmora_anime::vplayer
