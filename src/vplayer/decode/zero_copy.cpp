/*
 * Withdraws the process-wide zero-copy permission on every probe, whatever the driver, and uses
 * the two driver strings only to decide whether that is worth a log line.
 */
#include "vplayer/decode/zero_copy.hpp"

#include "vplayer/decode/video_decoder.hpp"

#include <rt/log.hpp>
#include <rt/text.hpp>

#include <string>

namespace velmora_anime::vplayer {
namespace {

constexpr std::string_view kZeroCopyLog = "velmora_anime::vplayer::d3d11_interop::imp";

// Lower-cases the text first, so the spelling the driver reports does not matter.
bool mentions_nvidia(std::string_view text) { return rt::text::unicode_lower(text).find("nvidia") != std::string::npos; }

}  // namespace

void zero_copy_probe(std::string_view gl_vendor, std::string_view gl_renderer) {
  zero_copy_allowed.store(false);
  if (!mentions_nvidia(gl_vendor) && !mentions_nvidia(gl_renderer)) return;
  // The Direct3D 11 interop extension exists only on Windows drivers.
  rt::log::info(kZeroCopyLog, "d3d11_interop: WGL_NV_DX_interop2 unavailable; using copy-back");
}

}  // namespace velmora_anime::vplayer
