#include "vplayer/decode/zero_copy.hpp"

#include "vplayer/decode/video_decoder.hpp"

#include <rt/log.hpp>

#include <algorithm>
#include <cctype>
#include <string>

namespace velmora_anime::vplayer {
namespace {

constexpr std::string_view kZeroCopyLog = "velmora_anime::vplayer::d3d11_interop::imp";

bool mentions_nvidia(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("nvidia") != std::string::npos;
}

}  // namespace

void ZeroCopyInterop::probe(std::string_view gl_vendor, std::string_view gl_renderer) {
  if (!mentions_nvidia(gl_vendor) && !mentions_nvidia(gl_renderer)) {
    zero_copy_allowed.store(false);
    return;
  }
  // The Direct3D 11 interop extension exists only on Windows drivers.
  entry_points_ = false;
  zero_copy_allowed.store(false);
  rt::log::info(kZeroCopyLog, "d3d11_interop: WGL_NV_DX_interop2 unavailable; using copy-back");
}

std::optional<InteropPlanes> ZeroCopyInterop::map_frame(const AVFrame&) {
  if (entry_points_) unlock();
  return std::nullopt;
}

bool ZeroCopyInterop::lock() { return locked_; }

void ZeroCopyInterop::unlock() { locked_ = false; }

void ZeroCopyInterop::release() {
  unlock();
  entry_points_ = false;
}

}  // namespace velmora_anime::vplayer
