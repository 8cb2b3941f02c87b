#pragma once
// The renderer's arithmetic that needs no GL: the YUV-to-RGB matrix of a frame, the output
// scaler's choice and its resampling kernel, and the key of a GL program text.

#include "vplayer/core/video_frame.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace velmora_anime::vplayer {

// What the renderer keeps of the last uploaded frame; the colour maths reads it.
struct FrameInfo {
  int32_t width = 0, height = 0;
  int32_t colorspace = 0, transfer = 0, chroma_location = 0;
  PlaneLayout layout;
  bool full_range = false;

  friend bool operator==(const FrameInfo&, const FrameInfo&) = default;
};

inline constexpr int32_t kTransferPq = 16;
inline constexpr int32_t kTransferHlg = 18;

inline bool frame_is_hdr(const FrameInfo& f) { return f.transfer == kTransferPq || f.transfer == kTransferHlg; }

// RGB = mat * (Y, U, V) + off from raw normalised samples; `mat` is column-major (column i is the
// contribution of sample i). `chroma_off` is added to the texture coordinate of the chroma reads.
struct YuvMatrix {
  std::array<float, 9> mat{};
  std::array<float, 3> off{};
  std::array<float, 2> chroma_off{};
};

YuvMatrix yuv_matrix(const FrameInfo& f, int32_t chroma_width, int32_t chroma_height);

// The colour matrix a frame uses: its tag, or for untagged video BT.709 at HD sizes (1) and BT.601
// below (5).
int32_t matrix_colorspace(const FrameInfo& f);

// 0 for SDR, 1 for PQ, 2 for HLG: the `hdr` uniform.
int32_t hdr_mode(const FrameInfo& f);

// How the output scaler brings a w x h picture to tw x th.
enum class ScalerKind : uint8_t { none, bilinear, mitchell };
const char* scaler_name(ScalerKind k);
ScalerKind scaler_choice(int32_t w, int32_t h, int32_t tw, int32_t th);

// `scale` and `taps` of one separable pass from `in` texels to `out` texels along its axis.
struct SepParams {
  float scale = 1;
  int32_t taps = 1;
};
SepParams sep_params(int32_t in, int32_t out);

// Mitchell-Netravali kernel with B = C = 1/3.
double mitchell_weight(double x);

// Key of a program text: SipHash-1-3 over a kind byte (1 compute), the text and a 0xFF byte.
uint64_t program_cache_key(bool compute, std::string_view text);

}  // namespace velmora_anime::vplayer
