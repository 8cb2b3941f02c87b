/*
 * Turns the facts of the current GL context into capability flags and shader headers, then builds
 * the programs the renderer draws with. renderer_gl_init has to run first, because it fills
 * r.caps, r.store and r.software_gl, which the program lookups above it read. Those lookups build
 * a variant at its first request and keep the outcome in a map of r.programs, a failure included,
 * so a text that failed is not compiled again on each frame. The general programs built at init
 * are what some lookups fall back on.
 */
#include "vplayer/render/render_init.hpp"

#include "vplayer/decode/zero_copy.hpp"
#include "vplayer/render/render_cpu_scale.hpp"
#include "vplayer/render/render_program_cache.hpp"
#include "vplayer/render/render_programs.hpp"

#include <fmt/format.h>
#include <rt/log.hpp>

#include <algorithm>
#include <array>

namespace velmora_anime::vplayer {

namespace {

constexpr std::string_view kRenderInitLog = "velmora_anime::vplayer::render";

constexpr std::string_view kFp16Block = "#extension GL_NV_gpu_shader5 : enable\n#define VELMORA_FP16 1\n";
constexpr std::string_view kSubgroupBlock =
    "#extension GL_NV_gpu_shader5 : enable\n#extension GL_KHR_shader_subgroup_basic : enable\n"
    "#define VELMORA_FP16 1\n#define VELMORA_NV_SG32 1\n";
// Tried from the top. Compute shaders are core from GLSL 4.30, so the older versions have to
// switch them on through extensions.
constexpr std::array<std::string_view, 3> kComputeHeaders = {
    "#version 430\n",
    "#version 420\n#extension GL_ARB_compute_shader : enable\n#extension GL_ARB_shader_image_load_store : enable\n",
    "#version 330\n#extension GL_ARB_compute_shader : enable\n#extension GL_ARB_shader_image_load_store : enable\n"
    "#extension GL_ARB_shading_language_420pack : enable\n",
};

// The minor number counts only when the majors are equal: 4.0 passes a test for 3.3 although 0 is
// below 3.
bool at_least(const GlFacts& f, int major, int minor) {
  return f.major > major || (f.major == major && f.minor >= minor);
}

BuiltinPrograms::Blit overlay_locations(GLuint p, std::string_view prefix = "") {
  auto loc = [&](std::string_view name) { return gl_prefixed_uniform(p, prefix, name); };
  BuiltinPrograms::Blit b;
  b.has_subs = loc("has_subs");
  b.sub_rect = loc("sub_rect");
  b.sub_uv_scale = loc("sub_uv_scale");
  b.sub_uv_max = loc("sub_uv_max");
  b.dither = loc("dither");
  b.prog_bar = loc("prog_bar");
  b.prog_col = loc("prog_col");
  b.finish = loc("finish");
  b.src_pt = loc("src_pt");
  b.flip_y = loc("flip_y");
  return b;
}

std::string gl_string(GLenum name) {
  // glGetString gives null on an error, and a std::string must not be built from null, so that
  // case becomes an empty string.
  const auto* s = reinterpret_cast<const char*>(glGetString(name));
  return s != nullptr ? s : "";
}

}  // namespace

BuiltinPrograms::Present vp_finish_uniform_locations(GLuint program, std::string_view prefix) {
  BuiltinPrograms::Present pr;
  pr.yuv = yuv_uniform_locations(program, prefix);
  // glUniform1i writes to the program in use, so `program` has to be current when this line runs.
  // The unit is stored in the program and needs no resending per frame.
  if (GLint loc = glGetUniformLocation(program, (std::string(prefix) + "subs").c_str()); loc >= 0) glUniform1i(loc, 3);
  pr.loc = overlay_locations(program, prefix);
  return pr;
}

const std::string_view kComputeProbeText = R"(layout(local_size_x = 1, local_size_y = 1) in;
shared float vz_probe[1];
void main() { vz_probe[0] = float(gl_WorkGroupID.x); }
)";

// Makes no GL call of its own: everything comes through `f` and `probe`. An empty `has_extension`
// counts as no extensions, and an empty `probe` leaves compute off. On GLSL ES the fp16, storage
// and compute flags keep their defaults.
GlCaps plan_gl_caps(const GlFacts& f, const std::function<bool(std::string_view)>& probe) {
  GlCaps c;
  c.gles = f.gles;
  auto ext = [&](std::string_view name) { return f.has_extension && f.has_extension(name); };
  if (f.gles) {
    c.vf_header = std::string(kPreambleGles);
  } else {
    c.vf_header = std::string(at_least(f, 3, 3) ? kPreambleGl33 : kPreambleGl32);
    c.fp16 = ext("GL_NV_gpu_shader5");
    if (c.fp16) c.vf_header += kFp16Block;
    c.tex_storage = at_least(f, 4, 2) || ext("GL_ARB_texture_storage");
    c.buf_storage = at_least(f, 4, 4) || ext("GL_ARB_buffer_storage");
    // Version or extensions only make compute worth trying; the probe decides. A 4.2 context needs
    // both extensions here, a 4.3 one neither.
    const bool candidate = c.tex_storage && (at_least(f, 4, 3) || (ext("GL_ARB_compute_shader") &&
                                                                   ext("GL_ARB_shader_image_load_store")));
    if (candidate) {
      // The richest block comes first and the second entry is its fallback: a failing subgroup
      // block falls back to fp16 alone, and where there is no subgroup support fp16 falls back to
      // no block.
      std::array<std::string_view, 2> blocks = {"", ""};
      if (c.fp16 && ext("GL_KHR_shader_subgroup")) blocks = {kSubgroupBlock, kFp16Block};
      else if (c.fp16) blocks = {kFp16Block, ""};
      // The blocks are the outer loop, so a richer block is tried with all three versions before
      // it is given up. The break below leaves only the inner loop; the test of c.compute ends
      // this one.
      for (size_t b = 0; b < blocks.size() && !c.compute; ++b) {
        for (std::string_view header : kComputeHeaders) {
          const std::string pre = std::string(header) + std::string(blocks[b]);
          if (probe && probe(pre)) {
            c.compute = true;
            // Keeps the exact text that passed the probe, so compute programs start from a
            // combination this driver has accepted.
            c.cs_header = pre;
            break;
          }
        }
      }
    }
  }
  c.parallel = ext("GL_KHR_parallel_shader_compile");
  c.timer = (!f.gles && at_least(f, 3, 3)) || ext("GL_ARB_timer_query");
  return c;
}

namespace {
// Each plane kind owns three consecutive keys, one per transfer: a kind of value 2 with HLG gives
// 2 * 3 + 2 = 8. The clamp stops a mode from spilling into the next kind's keys.
int variant_key(const FrameInfo& f) { return int(f.layout.kind) * 3 + std::clamp(int(hdr_mode(f)), 0, 2); }

// The builds for one kind of frame (or one direction and tap count) save a software rasteriser
// the general program's branches; a GPU runs the general programs.
bool specialised(const RendererGl& r) { return r.software_gl.value_or(false); }
}  // namespace

const ConvertProgram* convert_program_for(RendererGl& r, const FrameInfo& f) {
  if (!specialised(r)) return r.programs.convert.program != 0 ? &r.programs.convert : nullptr;
  // `made` is true only for the first request of a key. The entry exists before the build starts,
  // so a failed build leaves program 0 in it and later calls go straight to the general program.
  // std::map does not move its nodes, so returned pointers survive later insertions.
  auto [it, made] = r.programs.convert_for.try_emplace(variant_key(f));
  if (made) {
    const std::string text = convert_program_text(f.layout.kind, hdr_mode(f));
    if (GLuint p = gl_compile_program(r.store, r.caps, with_gather_extension(r.caps.vf_header, text), false); p != 0)
      it->second = yuv_uniform_locations(p);
  }
  if (it->second.program != 0) return &it->second;
  return r.programs.convert.program != 0 ? &r.programs.convert : nullptr;
}

// Has no fallback to the general direct program: null covers both a GPU context and a failed
// build, and the caller has to choose another path. The pointer is mutable because the entry also
// holds the uniform values last sent.
BuiltinPrograms::Direct* direct_program_for(RendererGl& r, const FrameInfo& f, int plain) {
  if (!specialised(r)) return nullptr;
  // `plain` shifts the key by hundreds to keep its builds apart: kind 1 with PQ is 4 for plain 0
  // and 104 for plain 1.
  auto [it, made] = r.programs.direct_for.try_emplace(variant_key(f) + 100 * plain);
  if (made) {
    const std::string text = direct_program_text(f.layout.kind, hdr_mode(f), plain);
    if (GLuint p = gl_compile_program(r.store, r.caps, text, false); p != 0)
      static_cast<BuiltinPrograms::Present&>(it->second) = vp_finish_uniform_locations(p, "");
  }
  return it->second.yuv.program != 0 ? &it->second : nullptr;
}

const SepProgram* sep_program_for(RendererGl& r, bool horizontal, int taps) {
  if (!specialised(r)) return r.programs.sep.program != 0 ? &r.programs.sep : nullptr;
  // The low bit is the direction: 3 taps give 7 across and 6 down.
  auto [it, made] = r.programs.sep_for.try_emplace(taps * 2 + (horizontal ? 1 : 0));
  if (made) {
    if (GLuint p = gl_compile_program(r.store, r.caps, sep_program_text(horizontal, taps), false); p != 0)
      it->second = sep_program_locations(p);
  }
  if (it->second.program != 0) return &it->second;
  return r.programs.sep.program != 0 ? &r.programs.sep : nullptr;
}

// Does not ask for a software rasteriser and does not fall back on the general sep program, unlike
// sep_program_for; a failed build is reported as null on every call.
const SepProgram* sep_luma_program_for(RendererGl& r, int taps) {
  auto [it, made] = r.programs.sep_luma_for.try_emplace(taps);
  if (made) {
    if (GLuint p = gl_compile_program(r.store, r.caps, sep_program_text(true, taps, true), false); p != 0)
      it->second = sep_program_locations(p);
  }
  return it->second.program != 0 ? &it->second : nullptr;
}

// The low bit of the key tells two_planes from the other kinds, so 4 taps give 9 or 8. As only
// yuv.program is tested at the end, the other locations stay at -1 after a failed build.
const BuiltinPrograms::ChromaAcross* chroma_across_program_for(RendererGl& r, const FrameInfo& f, int taps) {
  auto [it, made] =
      r.programs.chroma_across_for.try_emplace(taps * 2 + (f.layout.kind == PlaneLayout::two_planes ? 1 : 0));
  if (made) {
    if (GLuint p = gl_compile_program(r.store, r.caps, chroma_across_program_text(f.layout.kind, taps), false);
        p != 0) {
      it->second.yuv = yuv_uniform_locations(p);
      it->second.src_size = glGetUniformLocation(p, "src_size");
      it->second.scale = glGetUniformLocation(p, "scale");
    }
  }
  return it->second.yuv.program != 0 ? &it->second : nullptr;
}

BuiltinPrograms::Down* down_program_for(RendererGl& r, const FrameInfo& f, int taps, int chroma_taps) {
  // Packs both tap counts and the plane kind: 3 luma and 2 chroma taps give (2 * 16 + 3) * 2 = 70,
  // or 71 for two_planes. Keys stay distinct while `taps` is below 16; sep_params yields at most
  // 8.
  auto [it, made] = r.programs.down_for.try_emplace((chroma_taps * 16 + taps) * 2 +
                                                    (f.layout.kind == PlaneLayout::two_planes ? 1 : 0));
  if (made) {
    if (GLuint p = gl_compile_program(r.store, r.caps, down_program_text(f.layout.kind, taps, chroma_taps), false);
        p != 0) {
      // Assigns only the Present part of the entry; the cast keeps the members that Down adds out
      // of the assignment, and they are filled below.
      static_cast<BuiltinPrograms::Present&>(it->second) = vp_finish_uniform_locations(p, "");
      it->second.src_size = glGetUniformLocation(p, "src_size");
      it->second.scale = glGetUniformLocation(p, "scale");
      it->second.c_size = glGetUniformLocation(p, "c_size");
      it->second.c_scale = glGetUniformLocation(p, "c_scale");
    }
  }
  return it->second.yuv.program != 0 ? &it->second : nullptr;
}

void renderer_gl_init(RendererGl& r, const std::filesystem::path& runtime_root) {
  if (r.initialised) return;
  r.initialised = true;

  GlFacts f;
  // A context older than 3.0 rejects these two queries and leaves the zeros from GlFacts in place.
  glGetIntegerv(GL_MAJOR_VERSION, &f.major);
  glGetIntegerv(GL_MINOR_VERSION, &f.minor);
  f.gles = !epoxy_is_desktop_gl();
  // The copy supplies the terminating null that a string_view does not promise.
  f.has_extension = [](std::string_view name) { return epoxy_has_gl_extension(std::string(name).c_str()); };
  const std::string renderer = gl_string(GL_RENDERER), vendor = gl_string(GL_VENDOR);
  rt::log::info(kRenderInitLog, "GL renderer: {} ({}) {}.{}", renderer, vendor, f.major, f.minor);
  zero_copy_probe(vendor, renderer);
  r.description = fmt::format("GL {}.{}{} · {}", f.major, f.minor, f.gles ? " ES" : "", renderer);
  // A value set before init wins over the guess from the renderer's name. cpu_downscale reads the
  // result, so it has to come second.
  if (!r.software_gl) r.software_gl = software_rasterizer(renderer);
  if (!r.cpu_downscale) r.cpu_downscale = *r.software_gl;

  // Only the yes or no matters, so a probe program that linked is deleted at once.
  r.caps = plan_gl_caps(f, [](std::string_view header) {
    auto res = compile_compute_program(header, kComputeProbeText);
    if (const GLuint* p = std::get_if<GLuint>(&res)) {
      glDeleteProgram(*p);
      return true;
    }
    return false;
  });
  // Comes ahead of the builds below so that they can profit from it.
  if (r.caps.parallel) glMaxShaderCompilerThreadsKHR(0xFFFFFFFFu);

  if (r.caps.timer) {
    glGenQueries(3, r.timers);
    // A query name of 0 means none was created; timing is switched off unless all three exist.
    r.caps.timer = r.timers[0] != 0 && r.timers[1] != 0 && r.timers[2] != 0;
  }

  GLint formats = 0;
  // Program binaries are core from desktop 4.1. The query is skipped elsewhere unless the
  // extension is there, and `formats` then stays 0.
  if (f.has_extension("GL_ARB_get_program_binary") || (!f.gles && (f.major > 4 || (f.major == 4 && f.minor >= 1))))
    glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
  // A driver may offer the functions and still list no format, in which case nothing could be
  // stored.
  if (formats >= 1) {
    // Both headers are part of the folder's identity, so this must follow plan_gl_caps. It must
    // also precede the builds, which are handed r.store.
    const std::filesystem::path folder = program_cache_folder(
        runtime_root, {vendor, renderer, f.major, f.minor, r.caps.vf_header, r.caps.cs_header});
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // If the folder can't be created, cache_folder stays unset and init carries on without an
    // error.
    if (!ec) r.store.cache_folder = folder;
  }
  rt::log::info(kRenderInitLog,
                "parallel: {}, bin_cache: {}, fp16: {}, compute: {}, tex_storage: {}, buf_storage: {}, timer: {}",
                r.caps.parallel, r.store.cache_folder.has_value(), r.caps.fp16, r.caps.compute, r.caps.tex_storage,
                r.caps.buf_storage, r.caps.timer);
  rt::log::debug(kRenderInitLog, "software GL: {}, downscale on the processor: {}", *r.software_gl,
                 *r.software_gl && *r.cpu_downscale);

  glGenVertexArrays(1, &r.vao);
  glGenFramebuffers(1, &r.scratch_fbo);
  // Returning here leaves the general programs at 0.
  if (r.vao == 0 || r.scratch_fbo == 0) {
    r.init_error = "GL objects unavailable";
    return;
  }

  // convert, sep and blit are the required programs. A failure is noted but the builds go on, so
  // init_error names the last one that failed: with convert and blit both broken it says 'blit'.
  if (GLuint p = gl_compile_program(r.store, r.caps, convert_program_text(), false); p != 0)
    r.programs.convert = yuv_uniform_locations(p);
  else
    r.init_error = "builtin shader 'convert' failed";
  if (GLuint p = gl_compile_program(r.store, r.caps, sep_program_text(), false); p != 0)
    r.programs.sep = sep_program_locations(p);
  else
    r.init_error = "builtin shader 'sep' failed";
  auto blit = [&](bool plain) -> GLuint {
    const GLuint p = gl_compile_program(r.store, r.caps, blit_program_text(plain), false);
    if (p == 0) return 0;
    // The sampler units below are written to the program in use. The blit takes its subtitles from
    // unit 1, not from unit 3 as the programs that read the planes do.
    glUseProgram(p);
    if (GLint loc = glGetUniformLocation(p, "src"); loc >= 0) glUniform1i(loc, 0);
    if (GLint loc = glGetUniformLocation(p, "subs"); loc >= 0) glUniform1i(loc, 1);
    (plain ? r.programs.blit_plain_loc : r.programs.blit_loc) = overlay_locations(p);
    return p;
  };
  r.programs.blit = blit(false);
  if (r.programs.blit == 0) r.init_error = "builtin shader 'blit' failed";
  // Built for software rendering only, and its failure is no init error, since the blit can take
  // its place.
  if (specialised(r)) r.programs.blit_plain = blit(true);
  // From here on the programs are optional: a failed build leaves program 0 or an empty optional
  // and does not touch init_error.
  if (GLuint p = gl_compile_program(r.store, r.caps, direct_program_text(), false); p != 0) {
    BuiltinPrograms::Present pr = vp_finish_uniform_locations(p, "");
    r.programs.direct = pr.yuv;
    r.programs.direct_loc = pr.loc;
  }
  const std::string& vf = r.caps.vf_header;
  if (GLuint p = gl_compile_program(r.store, r.caps, with_gather_extension(vf, cr_program_text()), false); p != 0) {
    // Filled as a local first, so r.programs.cr holds a value only once its locations are
    // complete.
    BuiltinPrograms::Cr cr;
    static_cast<BuiltinPrograms::Present&>(cr) = vp_finish_uniform_locations(p, "");
    cr.src_size = glGetUniformLocation(p, "src_size");
    cr.l_raw = glGetUniformLocation(p, "l_raw");
    r.programs.cr = cr;
  }
  auto aa = [&](const std::string& text) -> std::optional<BuiltinPrograms::Aa> {
    const GLuint p = gl_compile_program(r.store, r.caps, with_gather_extension(vf, text), false);
    if (p == 0) return std::nullopt;
    BuiltinPrograms::Aa a;
    static_cast<BuiltinPrograms::Present&>(a) = vp_finish_uniform_locations(p, "");
    // Unit 4 keeps this sampler clear of the subtitles on unit 3.
    if (GLint loc = glGetUniformLocation(p, "tex_y_raw"); loc >= 0) glUniform1i(loc, 4);
    a.luma_size = glGetUniformLocation(p, "luma_size");
    a.out_size = glGetUniformLocation(p, "out_size");
    a.chroma_size = glGetUniformLocation(p, "chroma_size");
    a.is_sr = glGetUniformLocation(p, "is_sr");
    return a;
  };
  r.programs.aa = aa(aa_program_text());
  r.programs.aa_lite = aa(aa_lite_program_text());
  // Leaves no program current, so later GL code does not inherit the last one built.
  glUseProgram(0);
}

}  // namespace velmora_anime::vplayer
