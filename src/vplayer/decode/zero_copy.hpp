#pragma once
// Sharing hardware-decoded frames with OpenGL without a copy needs NVIDIA's Direct3D 11 / OpenGL
// interop. On Linux no Direct3D 11 frame ever arrives and the interop entry points do not exist:
// the renderer's probe, once per GL context at its first paint, turns zero-copy off for the
// process, so the decoder's choice never asks for it and frames come to the renderer through
// system memory.

#include <string_view>

namespace velmora_anime::vplayer {

// Zero-copy stays possible only on an NVIDIA driver with the interop entry points; otherwise it is
// turned off for the process (silently for other vendors). GUI thread, from the renderer's GL
// initialisation.
void zero_copy_probe(std::string_view gl_vendor, std::string_view gl_renderer);

}  // namespace velmora_anime::vplayer
