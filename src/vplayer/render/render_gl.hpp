#pragma once
// The renderer's GL building blocks: textures, program links with the program map and the
// on-disk binaries, the plane upload through persistently mapped unpack buffers, and the two
// draws that turn planes into RGB and scale it. GUI thread only, inside the GL context.

#include "vplayer/render/render_maths.hpp"

#include <epoxy/gl.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velmora_anime::vplayer {

struct GlTexture {
  GLuint tex = 0;
  GLuint fbo = 0;  // made on first use as a render target
  int32_t width = 0, height = 0;
  GLenum format = 0;
};

struct GlCaps {
  bool gles = false;
  bool fp16 = false;
  bool tex_storage = false;
  bool buf_storage = false;
  bool compute = false;
  bool parallel = false;
  bool timer = false;
  std::string vf_header;  // before every vertex and fragment text
  std::string cs_header;  // before every compute text; empty without compute
};

// Linear filtering and clamping to the edge for the bound GL_TEXTURE_2D.
void gl_texture_linear_clamp();
// A GL name the driver did not give (0): nothing drawn after it could be trusted, so the process
// ends with the step and the place in the message.
[[noreturn]] void gl_name_failed(std::string_view step, std::source_location at = std::source_location::current());
GlTexture gl_texture_alloc(const GlCaps& caps, int32_t width, int32_t height, GLenum format);
void gl_delete_texture_fbo(GlTexture& t);
// The framebuffer that draws into `t`; `scratch` stands in when none can be made.
GLuint texture_bind_target(GlTexture& t, GLuint scratch);
// One full-screen triangle into `t` with whatever program and inputs the caller set: binds the
// texture's framebuffer, sets the viewport to the texture and draws with `vao` bound.
void draw_to_texture(GlTexture& t, GLuint scratch, GLuint vao);

struct ProgramLink {
  GLuint program = 0, first = 0, second = 0;
};
// Compiles the shaders and starts the link without waiting; program 0 when an object could not
// be created.
ProgramLink gl_link_program_start(std::string_view header, std::string_view text, bool compute);
// The linked program, or the log that explains the failure. Shaders are always released.
std::variant<GLuint, std::string> gl_link_program_finish(const ProgramLink& link);
// A compute program compiled and linked at once, outside the program store.
std::variant<GLuint, std::string> compile_compute_program(std::string_view header, std::string_view text);

// Every program compiled once per run, and once per GL implementation across runs.
struct ProgramStore {
  std::optional<std::filesystem::path> cache_folder;
  std::unordered_map<uint64_t, GLuint> programs;  // 0: failed, never retried
  std::vector<std::string> errors;                // first three log lines joined with " | "
  std::unordered_map<uint64_t, size_t> error_at;  // a failed key's entry in errors, until it is named
  uint64_t compiles = 0;                          // links from source, for the statistics
  bool links_block = false;                       // a link start was seen to link on the calling thread
};

GLuint gl_compile_program(ProgramStore& store, const GlCaps& caps, std::string_view text, bool compute);
// Records a finished link under `key`: a program is saved to disk, a failure is logged and listed.
GLuint program_link_done(ProgramStore& store, uint64_t key, std::variant<GLuint, std::string> result);
// Puts `prefix` (the pass that needs the program) before the error entry of the failed `key`, once:
// a chain's compile job lists its failures before any pass runs.
void program_error_name(ProgramStore& store, uint64_t key, std::string_view prefix);
GLuint gl_program_binary_load(ProgramStore& store, uint64_t key);
void program_binary_save(ProgramStore& store, uint64_t key, GLuint program);

// The planes of the current frame and the unpack buffers that feed them.
struct PlaneUpload {
  std::vector<GlTexture> planes;
  int ring = 0;
  struct Buffer {
    GLuint name = 0;
    size_t size = 0;
    void* map = nullptr;
  };
  std::array<std::array<Buffer, 3>, 3> buffers{};
  // Per ring slot, the point after its last copies into the textures: the slot's mapped memory
  // is written again only once the GPU has passed it.
  std::array<GLsync, 3> fences{};
  uint64_t fence_waits = 0;  // rewrites that found their slot's copies still pending
  std::optional<FrameInfo> info;
};

// One plane of a software frame as FFmpeg lays it out.
struct PlaneData {
  const uint8_t* data = nullptr;
  int32_t linesize = 0;
};

// Uploads up to 8 FFmpeg data slots described by `info.layout`; textures are kept while the
// geometry is unchanged.
void upload_planes(PlaneUpload& up, const GlCaps& caps, const FrameInfo& info, const PlaneData* slots, int nslots);
void release_planes(PlaneUpload& up);

// A program that reads the frame's planes, with its colour uniform locations. The frame and chroma
// size they were last set from are kept, so an unchanged frame sends nothing.
struct ConvertProgram {
  GLuint program = 0;
  GLint kind = -1, yuv_mat = -1, yuv_off = -1, chroma_uv_off = -1, hdr = -1, y_off = -1;
  mutable std::optional<std::tuple<FrameInfo, int32_t, int32_t>> sent;
};
// Looks the locations up under `prefix` and ties the plane samplers to units 0, 1 and 2.
ConvertProgram yuv_uniform_locations(GLuint program, std::string_view prefix = "");
// The location of the uniform `prefix` + `name` (-1 when the program has none).
GLint gl_prefixed_uniform(GLuint program, std::string_view prefix, std::string_view name);

// Sets the colour uniforms of the current program `p` for a frame with these planes.
void set_yuv_uniforms(const ConvertProgram& p, const std::vector<GlTexture>& planes, const FrameInfo& f);
// Makes `p` current with the planes its kind reads on units 0, 1, 2 and sets the colour uniforms;
// needs at least one plane.
void bind_yuv_planes(const ConvertProgram& p, const std::vector<GlTexture>& planes, const FrameInfo& f);
void bind_yuv_planes(const ConvertProgram& p, const PlaneUpload& up);
// Draws the planes as RGB into `target` (bound through `scratch`); false when nothing was drawn.
bool convert_draw(const ConvertProgram& p, const PlaneUpload& up, GlTexture& target, GLuint scratch, GLuint vao);

struct SepProgram {
  GLuint program = 0;
  GLint src_size = -1, dir = -1, scale = -1, taps = -1;
};
SepProgram sep_program_locations(GLuint program);

// One separable Mitchell pass from `src` into `dst` along x (horizontal) or y.
void sep_pass(const SepProgram& p, const GlTexture& src, GlTexture& dst, bool horizontal, GLuint scratch, GLuint vao);

}  // namespace velmora_anime::vplayer
