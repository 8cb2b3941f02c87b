/*
 * Compiles and caches GL programs, moves decoded planes into textures, and draws them as RGB or
 * through a separable scaling pass. Programs are looked up in the store's map, then in the disk
 * cache, and only then built from source in two steps, a start that does not ask for the result
 * and a finish that does. Plane uploads rotate through three sets of mapped buffers guarded by
 * fences, then record the frame description that the conversion draw requires. The draws share one
 * path that binds the target's framebuffer and issues a single triangle. State is handed from step
 * to step through the current GL bindings, so the order of calls matters.
 */
#include "vplayer/render/render_gl.hpp"

#include "vplayer/render/render_program_cache.hpp"
#include "vplayer/render/render_programs.hpp"

#include <rt/log.hpp>
#include <rt/text.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora_anime::vplayer {

namespace {

constexpr std::string_view kRenderGlLog = "velmora_anime::vplayer::render";

// The client-side format and type that accompany an internal format in glTexImage2D.
struct PixelFormat {
  GLenum format, type;
};

// GL checks the format and type against the internal format even when no pixels are passed, so the
// allocation without glTexStorage2D needs a matching pair. Internal formats not listed fall to
// 8-bit RGBA, so a new one with another layout needs its own case.
PixelFormat alloc_format(GLenum internal) {
  switch (internal) {
    case GL_R8: return {GL_RED, GL_UNSIGNED_BYTE};
    case GL_R16: return {GL_RED, GL_UNSIGNED_SHORT};
    case GL_RG8: return {GL_RG, GL_UNSIGNED_BYTE};
    case GL_RG16: return {GL_RG, GL_UNSIGNED_SHORT};
    case GL_R16F: return {GL_RED, GL_HALF_FLOAT};
    case GL_RG16F: return {GL_RG, GL_HALF_FLOAT};
    case GL_RGBA16F: return {GL_RGBA, GL_HALF_FLOAT};
    case GL_RGB10_A2: return {GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV};
    case GL_R11F_G11F_B10F: return {GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV};
    default: return {GL_RGBA, GL_UNSIGNED_BYTE};
  }
}


// The reported length counts the terminating NUL, so the buffer is cut at the first NUL: a log
// "abc" reports 4 and ends as 3 characters. At least one byte is allocated, which keeps an empty
// log a valid C string.
std::string shader_log(GLuint shader) {
  GLint n = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &n);
  std::string s(size_t(std::max(n, 1)), '\0');
  glGetShaderInfoLog(shader, n, nullptr, s.data());
  s.resize(std::strlen(s.c_str()));
  return s;
}

// Works like shader_log, but for messages of the link step, which no single shader's log holds.
std::string program_log(GLuint program) {
  GLint n = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &n);
  std::string s(size_t(std::max(n, 1)), '\0');
  glGetProgramInfoLog(program, n, nullptr, s.data());
  s.resize(std::strlen(s.c_str()));
  return s;
}

// Asking for the status can make the driver finish a compile it runs in the background, so this is
// called only from gl_link_program_finish, after a failed link.
bool compiled(GLuint shader) {
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  return ok == GL_TRUE;
}

// The header and body go in as two strings with explicit lengths, so neither view has to end in
// NUL and nothing is joined. The compile status is not checked here; a broken text shows up later
// as a failed link. Returns 0 only when no shader object could be made.
GLuint make_shader(GLenum stage, std::string_view header, std::string_view body) {
  GLuint s = glCreateShader(stage);
  if (s == 0) return 0;
  const GLchar* parts[2] = {header.data(), body.data()};
  const GLint lens[2] = {GLint(header.size()), GLint(body.size())};
  glShaderSource(s, 2, parts, lens);
  glCompileShader(s);
  return s;
}

// The first three lines of a log, for the error list.
std::string error_entry(const std::string& log) {
  const std::vector<std::string_view> lines = rt::text::split(log, '\n', 4);
  std::string out;
  for (size_t i = 0; i < 3 && i < lines.size(); ++i) {
    if (i > 0) out += " | ";
    out += lines[i];
  }
  return out;
}

}  // namespace

void gl_texture_linear_clamp() {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// The length is passed with the text because a string_view need not end in NUL.
void gl_name_failed(std::string_view step, std::source_location at) {
  std::fprintf(stderr, "internal invariant failed: %.*s gave no GL name (%s:%u)\n", int(step.size()), step.data(),
               at.file_name(), unsigned(at.line()));
  std::abort();
}

// Leaves the new texture bound to GL_TEXTURE_2D on the active unit, with undefined contents and no
// framebuffer yet. The caller owns both names and releases them with gl_delete_texture_fbo.
GlTexture gl_texture_alloc(const GlCaps& caps, int32_t width, int32_t height, GLenum format) {
  GlTexture t{0, 0, width, height, format};
  glGenTextures(1, &t.tex);
  if (t.tex == 0) gl_name_failed("texture allocation: glGenTextures");
  glBindTexture(GL_TEXTURE_2D, t.tex);
  gl_texture_linear_clamp();
  // glTexStorage2D fixes size and format for good, so a change of geometry needs a new texture
  // rather than a second allocation on this one.
  if (caps.tex_storage) {
    glTexStorage2D(GL_TEXTURE_2D, 1, format, width, height);
  } else {
    const PixelFormat pf = alloc_format(format);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), width, height, 0, pf.format, pf.type, nullptr);
  }
  return t;
}

// Zeroes the names afterwards, so a second call on the same object does nothing. Copies of the
// struct keep the old names and must not be used any more.
void gl_delete_texture_fbo(GlTexture& t) {
  if (t.fbo != 0) glDeleteFramebuffers(1, &t.fbo);
  if (t.tex != 0) glDeleteTextures(1, &t.tex);
  t.fbo = 0;
  t.tex = 0;
}

// A texture that already has a framebuffer returns it without binding it, so callers must bind the
// result themselves. The scratch framebuffer is never stored in `t`: it is shared, and the texture
// has to be attached to it again on each call.
GLuint texture_bind_target(GlTexture& t, GLuint scratch) {
  if (t.fbo != 0) return t.fbo;
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  const bool own = fbo != 0;
  if (!own) fbo = scratch;
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.tex, 0);
  if (own) t.fbo = fbo;
  return fbo;
}

// Leaves the framebuffer, viewport and vertex array set, so whoever draws elsewhere next must set
// its own. The texture must not also be an input of the current program, since reading and writing
// one image in a draw is undefined in GL.
void draw_to_texture(GlTexture& t, GLuint scratch, GLuint vao) {
  glBindFramebuffer(GL_FRAMEBUFFER, texture_bind_target(t, scratch));
  glViewport(0, 0, t.width, t.height);
  glBindVertexArray(vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

// On success the shaders stay attached and belong to the returned link until
// gl_link_program_finish releases them. For compute, `second` stays 0, and the finish step uses
// that to tell the two kinds apart.
ProgramLink gl_link_program_start(std::string_view header, std::string_view text, bool compute) {
  ProgramLink l;
  l.program = glCreateProgram();
  if (l.program == 0) return {};
  if (compute) {
    l.first = make_shader(GL_COMPUTE_SHADER, header, text);
  } else {
    l.first = make_shader(GL_VERTEX_SHADER, header, kVertexText);
    if (l.first != 0) l.second = make_shader(GL_FRAGMENT_SHADER, header, text);
  }
  // Releases whatever was created before the failure and returns an all-zero link, so the caller
  // has nothing to clean up.
  if (l.first == 0 || (!compute && l.second == 0)) {
    if (l.first != 0) glDeleteShader(l.first);
    glDeleteProgram(l.program);
    return {};
  }
  glAttachShader(l.program, l.first);
  if (l.second != 0) glAttachShader(l.program, l.second);
  glLinkProgram(l.program);
  return l;
}

// Needs a link whose program is not 0 and may be called once for it, as it deletes the shaders.
// Reading the link status waits for the driver, so this is where the time of a started link is
// paid.
std::variant<GLuint, std::string> gl_link_program_finish(const ProgramLink& l) {
  GLint linked = 0;
  glGetProgramiv(l.program, GL_LINK_STATUS, &linked);
  std::string error;
  if (linked != GL_TRUE) {
    // The fragment shader is looked at first because its text differs per program while the vertex
    // text is fixed. The program log is used only when the shaders themselves compiled. All logs
    // are read before the shaders are deleted below.
    if (l.second != 0) {
      if (!compiled(l.second)) error = shader_log(l.second);
      else if (!compiled(l.first)) error = "VS: " + shader_log(l.first);
      else error = program_log(l.program);
    } else {
      error = compiled(l.first) ? program_log(l.program) : "CS: " + shader_log(l.first);
    }
  }
  // A deleted shader lives on while it is attached, so it is detached first to free it now and not
  // with the program.
  for (GLuint s : {l.first, l.second}) {
    if (s == 0) continue;
    glDetachShader(l.program, s);
    glDeleteShader(s);
  }
  if (linked == GL_TRUE) return l.program;
  glDeleteProgram(l.program);
  return error;
}

// Returns 0 for a program that failed, now or earlier: the failure sits in the map as 0 and is
// found by the first lookup. A program loaded from disk enters the map without counting as a
// compile. The store keeps ownership of the name.
GLuint gl_compile_program(ProgramStore& store, const GlCaps& caps, std::string_view text, bool compute) {
  const uint64_t key = program_cache_key(compute, text);
  if (auto it = store.programs.find(key); it != store.programs.end()) return it->second;
  if (GLuint p = gl_program_binary_load(store, key); p != 0) {
    store.programs[key] = p;
    return p;
  }
  if (compute) return program_link_done(store, key, compile_compute_program(caps.cs_header, text));
  const ProgramLink link = gl_link_program_start(caps.vf_header, text, false);
  // This text stays as the result when no GL object could be created; otherwise the finish step
  // replaces it.
  std::variant<GLuint, std::string> r = std::string("GL create_shader/program failed");
  if (link.program != 0) r = gl_link_program_finish(link);
  return program_link_done(store, key, std::move(r));
}

std::variant<GLuint, std::string> compile_compute_program(std::string_view header, std::string_view text) {
  const ProgramLink link = gl_link_program_start(header, text, true);
  if (link.program == 0) return std::string("GL create_shader/program failed");
  return gl_link_program_finish(link);
}

// Failed links count in `compiles` too. Either way the key gets a map entry, which is what stops
// gl_compile_program from building the same text again.
GLuint program_link_done(ProgramStore& store, uint64_t key, std::variant<GLuint, std::string> result) {
  ++store.compiles;
  if (const GLuint* p = std::get_if<GLuint>(&result)) {
    program_binary_save(store, key, *p);
    store.programs[key] = *p;
    return *p;
  }
  const std::string& err = std::get<std::string>(result);
  rt::log::warn(kRenderGlLog, "shader compile failed: {}", err);
  // Taken before the push, so it is the index the new entry will get: with two errors listed, it
  // stores 2.
  store.error_at[key] = store.errors.size();
  store.errors.push_back(error_entry(err));
  store.programs[key] = 0;
  return 0;
}

void program_error_name(ProgramStore& store, uint64_t key, std::string_view prefix) {
  const auto it = store.error_at.find(key);
  if (it == store.error_at.end()) return;
  if (it->second < store.errors.size()) store.errors[it->second].insert(0, prefix);
  // Forgetting the key is what keeps a second pass with the same failed program from adding
  // another prefix.
  store.error_at.erase(it);
}

// Returns 0 for every kind of miss, and the caller then builds from source. The program is not
// entered in the map here; that is left to the caller.
GLuint gl_program_binary_load(ProgramStore& store, uint64_t key) {
  if (!store.cache_folder) return 0;
  const std::optional<CachedBinary> c = read_cached_binary(*store.cache_folder, key);
  if (!c) return 0;
  const GLuint p = glCreateProgram();
  if (p == 0) return 0;
  glProgramBinary(p, c->format, c->binary.data(), GLsizei(c->binary.size()));
  GLint linked = 0;
  glGetProgramiv(p, GL_LINK_STATUS, &linked);
  // The error queue is emptied because program_binary_save reads glGetError after the source
  // build, and a leftover error would keep the fresh binary from being written.
  if (linked != GL_TRUE) {
    // The driver no longer takes this binary: forget it and compile from source.
    while (glGetError() != GL_NO_ERROR) {
    }
    glDeleteProgram(p);
    drop_cached_binary(*store.cache_folder, key);
    return 0;
  }
  return p;
}

// Saving is optional: without a folder, with a driver that reports length 0, or after a GL error,
// it returns quietly and the program stays usable. An error left by earlier GL calls also skips
// the write.
void program_binary_save(ProgramStore& store, uint64_t key, GLuint program) {
  if (!store.cache_folder) return;
  GLint len = 0;
  glGetProgramiv(program, GL_PROGRAM_BINARY_LENGTH, &len);
  std::vector<uint8_t> bin(size_t(std::max(len, 0)));
  GLenum format = 0;
  GLsizei got = 0;
  if (!bin.empty()) glGetProgramBinary(program, len, &got, &format, bin.data());
  if (glGetError() != GL_NO_ERROR || got <= 0) return;
  bin.resize(size_t(got));
  write_cached_binary(*store.cache_folder, key, format, bin);
}

namespace {

// Waits until the GPU has copied what ring slot `i` last held, so that its mapped memory can be
// written: the copies are queued, and a driver that runs them late would read the next frame's
// bytes half written.
void wait_ring_slot(PlaneUpload& up, size_t i) {
  // Held by reference so that clearing it below empties the slot; a null fence means no mapped
  // copy is outstanding.
  GLsync& f = up.fences[i];
  if (f == nullptr) return;
  // The first call has a zero timeout and only polls, so `fence_waits` counts just the uploads
  // that found the GPU behind.
  if (glClientWaitSync(f, 0, 0) == GL_TIMEOUT_EXPIRED) {
    ++up.fence_waits;
    // Flushing once makes sure the copies are submitted; a second of waiting is far beyond any
    // real copy, and a lost context must not hang the GUI thread.
    glClientWaitSync(f, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000);
  }
  glDeleteSync(f);
  f = nullptr;
}

}  // namespace

// Runs in a fixed order: describe the textures, reallocate them if the geometry changed, claim the
// next ring slot, copy each plane, then fence the slot. It relies on the unpack state being at
// GL's defaults on entry and puts back the alignment and row length it changes.
void upload_planes(PlaneUpload& up, const GlCaps& caps, const FrameInfo& info, const PlaneData* slots, int nslots) {
  const PlaneLayout& l = info.layout;
  if (info.width <= 0 || info.height <= 0) return;
  const bool wide = l.bytes_per_sample == 2;
  const int32_t w = info.width, h = info.height;
  // Chroma sizes round up so that an odd edge keeps its sample: a width of 1921 with log2_chroma_w
  // 1 gives (1921 + 1) >> 1 = 961.
  const int32_t cw = (w + (1 << l.log2_chroma_w) - 1) >> l.log2_chroma_w;
  const int32_t ch = (h + (1 << l.log2_chroma_h) - 1) >> l.log2_chroma_h;
  struct Desc {
    int32_t w, h;
    GLenum internal, format;
    int comps;
  };
  std::vector<Desc> descs;
  const GLenum r = wide ? GL_R16 : GL_R8, rg = wide ? GL_RG16 : GL_RG8;
  switch (l.kind) {
    case PlaneLayout::three_planes:
      descs = {{w, h, r, GL_RED, 1}, {cw, ch, r, GL_RED, 1}, {cw, ch, r, GL_RED, 1}};
      break;
    case PlaneLayout::two_planes: descs = {{w, h, r, GL_RED, 1}, {cw, ch, rg, GL_RG, 2}}; break;
    case PlaneLayout::grey: descs = {{w, h, r, GL_RED, 1}}; break;
    default: descs = {{w, h, GL_RGBA8, GL_RGBA, 4}}; break;
  }
  // RGBA frames are sent as 8-bit components whatever bytes_per_sample says, and `bytes` below
  // follows the same rule.
  const GLenum type = wide && l.kind != PlaneLayout::rgba ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE;
  const int bytes = l.kind == PlaneLayout::rgba ? 1 : l.bytes_per_sample;

  // Textures survive only if count, sizes and internal formats all match. A change from 8 to 16
  // bits at the same size therefore still reallocates.
  bool keep = up.planes.size() == descs.size();
  for (size_t i = 0; keep && i < descs.size(); ++i)
    keep = up.planes[i].width == descs[i].w && up.planes[i].height == descs[i].h &&
           up.planes[i].format == descs[i].internal;
  if (!keep) {
    for (GlTexture& t : up.planes) gl_delete_texture_fbo(t);
    up.planes.clear();
    for (const Desc& d : descs) up.planes.push_back(gl_texture_alloc(caps, d.w, d.h, d.internal));
  }
  // A slot comes round again every third upload, which gives the GPU two uploads of time to finish
  // copying before the wait has to block.
  up.ring = (up.ring + 1) % 3;
  wait_ring_slot(up, size_t(up.ring));
  bool mapped_copy = false;

  // These mirror the GL unpack state, starting from its defaults, so that glPixelStorei is called
  // only on a change.
  GLint align = 4, row_length = 0;
  int slot = 0;
  // `slot` walks the data pointers and `j` the textures. Entries without data or with a line size
  // of zero or less are passed over, so `slot` can run ahead of `j`.
  for (size_t j = 0; j < descs.size(); ++j) {
    while (slot < nslots && slot < 8 && (slots[slot].linesize <= 0 || slots[slot].data == nullptr)) ++slot;
    if (slot >= nslots || slot >= 8) break;
    PlaneData pd = slots[slot];
    const Desc& d = descs[j];
    const int s = l.kind == PlaneLayout::rgba ? 4 : d.comps * bytes;
    // GL counts row length in pixels: a line size that is no whole number of pixels is repacked.
    std::vector<uint8_t> repacked;
    // With 4-byte pixels, a line size of 1922 leaves a remainder of 2 and cannot be given as a row
    // length. The rows are then packed tightly, and `repacked` must outlive the upload because
    // `pd` points into it.
    if (pd.linesize % s != 0) {
      const size_t row = size_t(s) * size_t(d.w);
      repacked.resize(row * size_t(d.h));
      for (int32_t y = 0; y < d.h; ++y)
        std::memcpy(&repacked[row * size_t(y)], pd.data + size_t(pd.linesize) * size_t(y), row);
      pd = {repacked.data(), int32_t(row)};
    }
    // Zero tells GL that rows are as long as the image is wide. A one-byte plane 1920 wide with
    // line size 2048 gets 2048; with two 16-bit components, a line size of 4096 gives 4096 / 4 =
    // 1024.
    const GLint want_row = pd.linesize == s * d.w ? 0 : pd.linesize / s;
    // GL rounds each row up to the alignment, so it must divide the line size or the rows would
    // drift: 1922 takes 2 and 1921 takes 1.
    const GLint want_align = pd.linesize % 4 == 0 ? 4 : pd.linesize % 2 == 0 ? 2 : 1;
    if (want_align != align) glPixelStorei(GL_UNPACK_ALIGNMENT, align = want_align);
    if (want_row != row_length) glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length = want_row);
    glBindTexture(GL_TEXTURE_2D, up.planes[j].tex);
    // The last row counts without its padding, which the source need not have. For 1920x1080 at
    // one byte and line size 2048 that is 2048 * 1079 + 1920 = 2211712 bytes.
    const size_t size = size_t(pd.linesize) * size_t(d.h - 1) + size_t(s) * size_t(d.w);
    const void* src = pd.data;
    // As `j` never passes `slot`, this bound also keeps `j` inside the three buffers of a ring
    // slot.
    if (caps.buf_storage && slot <= 2) {
      PlaneUpload::Buffer& b = up.buffers[size_t(up.ring)][j];
      if (b.size == size && b.map != nullptr) {
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, b.name);
      } else {
        // Buffer storage is immutable, so another size needs a new buffer. Unmapping acts on the
        // bound buffer, hence the bind before it.
        if (b.name != 0) {
          if (b.map != nullptr) {
            glBindBuffer(GL_PIXEL_UNPACK_BUFFER, b.name);
            glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
          }
          glDeleteBuffers(1, &b.name);
        }
        b = {};
        glGenBuffers(1, &b.name);
        if (b.name == 0) gl_name_failed("frame upload: glGenBuffers for a pixel-unpack buffer");
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, b.name);
        glBufferStorage(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr(size), nullptr,
                        GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_CLIENT_STORAGE_BIT);
        b.size = size;
        b.map = glMapBufferRange(GL_PIXEL_UNPACK_BUFFER, 0, GLsizeiptr(size),
                                 GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_FLUSH_EXPLICIT_BIT);
      }
      if (b.map != nullptr) {
        std::memcpy(b.map, pd.data, size);
        // The mapping is not coherent and was made with explicit flushing, so the written bytes
        // reach the GPU only through this call.
        glFlushMappedBufferRange(GL_PIXEL_UNPACK_BUFFER, 0, GLsizeiptr(size));
        src = nullptr;  // offset 0 in the bound buffer
        mapped_copy = true;
      } else {
        // With an unpack buffer bound, GL would read `src` as an offset into it; unbinding makes
        // it a plain memory pointer again.
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
      }
    } else {
      glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    }
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, d.w, d.h, d.format, type, src);
    ++slot;
  }
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  // Placed after the last copy so that it covers all planes of the slot. Uploads from plain memory
  // need none, because GL has read the source when glTexSubImage2D returns.
  if (mapped_copy) up.fences[size_t(up.ring)] = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  if (row_length != 0) glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  if (align != 4) glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  up.info = info;
}

// Does not wait for the GPU: GL keeps deleted objects alive until commands already queued are done
// with them. Clearing the planes and `info` makes convert_draw return false until the next upload,
// which allocates everything anew.
void release_planes(PlaneUpload& up) {
  for (GlTexture& t : up.planes) gl_delete_texture_fbo(t);
  up.planes.clear();
  for (GLsync& f : up.fences) {
    if (f != nullptr) glDeleteSync(f);
    f = nullptr;
  }
  for (auto& set : up.buffers) {
    for (PlaneUpload::Buffer& b : set) {
      if (b.name == 0) continue;
      if (b.map != nullptr) {
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, b.name);
        glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
      }
      glDeleteBuffers(1, &b.name);
      b = {};
    }
  }
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  up.info.reset();
}

// GL wants a NUL-terminated name, so the two views are joined into a string first.
GLint gl_prefixed_uniform(GLuint program, std::string_view prefix, std::string_view name) {
  return glGetUniformLocation(program, (std::string(prefix) + std::string(name)).c_str());
}

// Leaves `program` current, since sampler units can be set only on the current program. Uniforms
// the program lacks stay at -1 and are skipped when values are sent.
ConvertProgram yuv_uniform_locations(GLuint program, std::string_view prefix) {
  ConvertProgram p;
  p.program = program;
  glUseProgram(program);
  auto loc = [&](std::string_view name) { return gl_prefixed_uniform(program, prefix, name); };
  const char* samplers[] = {"tex_y", "tex_u", "tex_v"};
  for (int i = 0; i < 3; ++i)
    if (GLint l = loc(samplers[i]); l >= 0) glUniform1i(l, i);
  p.kind = loc("kind");
  p.yuv_mat = loc("yuv_mat");
  p.yuv_off = loc("yuv_off");
  p.chroma_uv_off = loc("chroma_uv_off");
  p.hdr = loc("hdr");
  p.y_off = loc("y_off");
  return p;
}

// Checks what bind_yuv_planes takes for granted, a first plane and a frame description, and leaves
// `target` untouched when either is missing.
bool convert_draw(const ConvertProgram& p, const PlaneUpload& up, GlTexture& target, GLuint scratch, GLuint vao) {
  if (up.planes.empty() || !up.info || p.program == 0) return false;
  bind_yuv_planes(p, up);
  draw_to_texture(target, scratch, vao);
  return true;
}

void set_yuv_uniforms(const ConvertProgram& p, const std::vector<GlTexture>& planes, const FrameInfo& f) {
  const int32_t cw = planes.size() >= 2 ? planes[1].width : 1;
  const int32_t chh = planes.size() >= 2 ? planes[1].height : 1;
  // Uniform values stay with the program object, so skipping is right only while nobody else
  // changes these uniforms. The chroma size is part of the comparison because the matrix and
  // offsets are computed from it too.
  if (p.sent == std::tuple(f, cw, chh)) return;
  p.sent = std::tuple(f, cw, chh);
  const YuvMatrix m = yuv_matrix(f, cw, chh);
  if (p.kind >= 0) glUniform1i(p.kind, f.layout.kind);
  if (p.yuv_mat >= 0) glUniformMatrix3fv(p.yuv_mat, 1, GL_FALSE, m.mat.data());
  if (p.yuv_off >= 0) glUniform3fv(p.yuv_off, 1, m.off.data());
  if (p.chroma_uv_off >= 0) glUniform2fv(p.chroma_uv_off, 1, m.chroma_off.data());
  if (p.hdr >= 0) glUniform1i(p.hdr, hdr_mode(f));
  if (p.y_off >= 0) glUniform1f(p.y_off, f.full_range ? 0.0f : -0.0625f);
}

// Units the frame's kind does not use keep their old bindings. Unit 0 is made active again at the
// end, so later binds on the active unit do not land on a chroma unit.
void bind_yuv_planes(const ConvertProgram& p, const std::vector<GlTexture>& planes, const FrameInfo& f) {
  glUseProgram(p.program);
  const uint8_t kind = f.layout.kind;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, planes[0].tex);
  if ((kind == PlaneLayout::three_planes || kind == PlaneLayout::two_planes) && planes.size() > 1) {
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, planes[1].tex);
  }
  if (kind == PlaneLayout::three_planes && planes.size() > 2) {
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, planes[2].tex);
  }
  glActiveTexture(GL_TEXTURE0);
  set_yuv_uniforms(p, planes, f);
}

// `up.info` must hold a value, which is so after an upload and no longer after release_planes.
void bind_yuv_planes(const ConvertProgram& p, const PlaneUpload& up) { bind_yuv_planes(p, up.planes, *up.info); }

// Ties `src` to unit 0, where sep_pass binds its input, and leaves the program current.
SepProgram sep_program_locations(GLuint program) {
  SepProgram p;
  p.program = program;
  glUseProgram(program);
  if (GLint loc = glGetUniformLocation(program, "src"); loc >= 0) glUniform1i(loc, 0);
  p.src_size = glGetUniformLocation(program, "src_size");
  p.dir = glGetUniformLocation(program, "dir");
  p.scale = glGetUniformLocation(program, "scale");
  p.taps = glGetUniformLocation(program, "taps");
  return p;
}

// The filter parameters come only from the sizes along the pass's own axis: a horizontal pass from
// 1920x1080 into 1280x1080 calls sep_params(1920, 1280). `src` and `dst` must be different
// textures.
void sep_pass(const SepProgram& p, const GlTexture& src, GlTexture& dst, bool horizontal, GLuint scratch, GLuint vao) {
  glUseProgram(p.program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, src.tex);
  const SepParams sp = horizontal ? sep_params(src.width, dst.width) : sep_params(src.height, dst.height);
  if (p.src_size >= 0) glUniform2f(p.src_size, float(src.width), float(src.height));
  if (p.dir >= 0) glUniform2f(p.dir, horizontal ? 1.0f : 0.0f, horizontal ? 0.0f : 1.0f);
  if (p.scale >= 0) glUniform1f(p.scale, sp.scale);
  if (p.taps >= 0) glUniform1i(p.taps, sp.taps);
  draw_to_texture(dst, scratch, vao);
}

}  // namespace velmora_anime::vplayer
