#pragma once
// GLSL texts of the renderer's fixed programs. Each text goes behind a version preamble (one of
// the three below, chosen at GL initialisation); fragment texts pair with `kVertexText`.

#include <string>
#include <string_view>

namespace velmora_anime::vplayer {

inline constexpr std::string_view kPreambleGl32 = "#version 150\n";
inline constexpr std::string_view kPreambleGl33 = "#version 330\n";
inline constexpr std::string_view kPreambleGles =
    "#version 300 es\nprecision highp float;\nprecision highp int;\nprecision highp sampler2D;\n";

// One triangle from gl_VertexID that covers the viewport; v_uv runs 0..1 across it.
extern const std::string_view kVertexText;

// Planes to RGB into a texture (no flip), with luma-guided chroma and the HDR tone map.
const std::string& convert_program_text();
// Planes to the surface in one pass (upright), with the overlays of the blit program.
const std::string& direct_program_text();
// The two above built for one plane kind and HDR mode, which then are no uniforms; the convert
// reads the luma cross with gathers where the text goes behind the gather extension.
std::string convert_program_text(int kind, int hdr);
// `plain`: for planes of the surface's size, without subtitles and dither; kPlainTexels reads every
// plane texel for texel, kPlainChromaBilinear the luma so and the (subsampled) chroma bilinearly at
// its siting; 0 is the general program.
inline constexpr int kPlainTexels = 1;
inline constexpr int kPlainChromaBilinear = 2;
std::string direct_program_text(int kind, int hdr, int plain = 0);
// Luma upscaled with an anti-ringing Catmull-Rom, chroma bilinear, to the surface.
const std::string& cr_program_text();
// A luma compute pass's picture presented with line finishing and luma-guided chroma; the lite
// text ends early on flat pixels.
const std::string& aa_program_text();
const std::string& aa_lite_program_text();
inline constexpr std::string_view kGatherExtension = "#extension GL_ARB_texture_gather : enable\n";
// `text` behind the gather extension line, except under GLSL ES (whose header has " es").
std::string with_gather_extension(std::string_view vf_header, std::string_view text);
// The parts around a single user pass that reads the planes itself: the template before the
// chain prelude and the pass, and the tail after them (overlays and main).
const std::string& direct_pass_template();
const std::string& direct_pass_tail();
// One direction of the separable Mitchell-Netravali output scaler.
const std::string& sep_program_text();
// The same for one direction and tap count, which then are no uniforms; `one_channel` sums the
// first channel only (a luma plane).
std::string sep_program_text(bool horizontal, int taps, bool one_channel = false);
// The second half of a downscale from the planes (plane kind 0 or 1, no HDR): luma scaled across
// already on unit 0, scaled down here with `taps`, to the surface upright with the overlays. The
// chroma is read from the planes, or with `chroma_taps` > 0 scaled down from the two-channel
// picture on unit 1 that the chroma-across program made.
std::string down_program_text(int kind, int taps, int chroma_taps = 0);
// Both chroma channels of the planes (kind 0 or 1) scaled across with `taps` into two channels.
std::string chroma_across_program_text(int kind, int taps);
// Texture to the bound target: optional flip, subtitles, progress bar, dither; with the uniform
// `finish` at 1, the edge finish of a chain's last picture first. `plain` builds it with `finish`
// fixed at 0: software rasterisers run both sides of a branch on a uniform, and a present through
// the general text pays for the edge finish at every pixel.
const std::string& blit_program_text(bool plain = false);

}  // namespace velmora_anime::vplayer
