#include "vplayer/render/chain_runner.hpp"

#include "vplayer/cuda/cuda_mode.hpp"
#include "vplayer/shaders/shader_parser.hpp"

#include "platform/siphash.hpp"

#include <rt/log.hpp>
#include <rt/text.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

namespace velmora_anime::vplayer {
namespace {

// Barrier bits written out: texture fetch | shader image access.
constexpr GLbitfield kFetchAndImageBarrier = 0x28;
constexpr std::string_view kChainRunnerLogRender = "velmora_anime::vplayer::render";

// The luma helpers of the direct template over the hooked picture: BT.709 luma of HOOKED_raw.
constexpr std::string_view kChainLumaHelpers = R"(const vec3 VZ_LW = vec3(0.2126, 0.7152, 0.0722);
float vz_luma(ivec2 p) {
  return dot(texelFetch(HOOKED_raw, clamp(p, ivec2(0), ivec2(HOOKED_size) - 1), 0).rgb, VZ_LW);
}
vec4 vz_luma4(ivec2 p) {
  return vec4(vz_luma(p), vz_luma(p + ivec2(1, 0)), vz_luma(p + ivec2(0, 1)), vz_luma(p + ivec2(1, 1)));
}
vec3 vz_chroma(vec2 uv) {
  vec3 c = texture(HOOKED_raw, uv).rgb;
  return c - vec3(dot(c, VZ_LW));
}
)";

bool is_stage_name(std::string_view name) { return usershader_hook_stage(name).has_value() || name == "NATIVE"; }

int32_t output_extent(const std::optional<RpnExpr>& e, const RpnResolver& sizes, int32_t hooked) {
  double v = hooked;
  if (e) {
    if (auto r = usershader_eval_rpn(*e, sizes)) {
      // Halves away from zero; saturated; NaN gives 0.
      const double rounded = std::isnan(*r) ? 0.0 : std::round(*r);
      v = std::clamp(rounded, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max()));
    }
  }
  return static_cast<int32_t>(std::clamp(v, 1.0, 16384.0));
}

// The pass that may read the luma plane itself: a compute pass on MAIN binding only MAIN (or
// HOOKED) and fetching texels of MAIN_raw.
bool reads_luma(const UserShaderPass& pass, std::string_view target) {
  return pass.compute && target == "MAIN" && pass.binds.size() == 1 &&
         (pass.binds[0] == "MAIN" || pass.binds[0] == "HOOKED") &&
         pass.body.find("texelFetch(MAIN_raw,") != std::string::npos;
}

struct Run {
  RendererGl& g;
  FramePaint& p;
  ChainRunner& cr;
  const ShaderChain& chain;
  GlTexture input;  // the native picture: the caller's, or converted here (then ours); none while on the luma plane
  int32_t out_w, out_h;
  GlTexture hooked;
  std::vector<GlTexture> slots;
  // The luma-direct start: the luma plane stands for the picture until a pass has read it.
  GlTexture luma;
  size_t luma_pass = 0;  // the stage-0 entry that reads it
  std::function<GlTexture()> convert;
  bool failed = false;  // a conversion drew nothing: the call has no output

  void release(const GlTexture& t) {
    if (t.tex == 0 || t.tex == input.tex || t.tex == hooked.tex || t.tex == luma.tex) return;
    renderer_texture_put(p, t);
  }

  // Ends the luma-direct start: the frame is converted and becomes the native picture and the
  // hooked image.
  bool leave_luma() {
    if (luma.tex == 0) return true;
    const GlTexture c = convert ? convert() : GlTexture{};
    if (hooked.tex == luma.tex) hooked = c;
    luma = GlTexture{};
    input = c;
    failed = c.tex == 0;
    return !failed;
  }

  void barrier_if_pending() {
    if (cr.pending_writes.empty()) return;
    glMemoryBarrier(kFetchAndImageBarrier);
    cr.pending_writes.clear();
    ++cr.stats.barriers;
  }

  const GlTexture& native() const { return input.tex != 0 ? input : hooked; }

  std::optional<std::pair<double, double>> size_of(std::string_view name, std::string_view target) const {
    if (names_hooked_image(name, target)) return std::pair{double(hooked.width), double(hooked.height)};
    if (name == "NATIVE") return std::pair{double(native().width), double(native().height)};
    if (name == "OUTPUT") return std::pair{double(out_w), double(out_h)};
    if (auto s = cr.plan.slot_of(name); s && slots[*s].tex != 0)
      return std::pair{double(slots[*s].width), double(slots[*s].height)};
    return std::nullopt;
  }

  ChainProgram* program_for(const ChainPlanEntry& e, const UserShaderPass& pass, bool direct) {
    const uint64_t key = chain_program_key(cr.generation, e.pass, e.target, direct);
    if (cr.failed.count(key)) return nullptr;
    if (auto it = cr.programs.find(key); it != cr.programs.end()) return &it->second;
    const bool compute = pass.compute && g.caps.compute;
    std::string text;
    if (compute)
      usershader_compute_text(text, chain.prelude, pass, e.target, gl_image_format_name(user_pass_format(pass)),
                              pass.threads_w, pass.threads_h, direct);
    else
      text = user_pass_fragment_source(chain.prelude, pass, e.target);
    const GLuint prog = gl_compile_program(g.store, g.caps, text, compute);
    if (prog == 0) {
      cr.failed.insert(key);
      program_error_name(g.store, program_cache_key(compute, text),
                         pass.source_name + " [" + std::string(rt::text::trim(pass.description)) + "]: ");
      return nullptr;
    }
    ChainProgram cp;
    cp.program = prog;
    cp.compute = compute;
    cp.direct = direct;
    std::vector<std::string> names{e.target};
    for (const auto& b : pass.binds) {
      std::string n = b == "HOOKED" ? e.target : b;
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    }
    glUseProgram(prog);
    // The direct variant reads the planes on units 0 to 2; the binds follow them.
    const GLint first_unit = direct ? 3 : 0;
    // The textures change every frame while the program is kept, so each name resolves to a
    // stand-in for what it samples: the hooked image, the native image or a slot's number.
    constexpr PassTexture kHooked{0, -1, -1}, kNative{0, -2, -2};
    std::vector<std::pair<std::string, PassTexture>> saved;
    for (size_t s = 0; s < cr.plan.slot_names.size(); ++s)
      saved.emplace_back(cr.plan.slot_names[s], PassTexture{static_cast<uint32_t>(s), 0, 0});
    const auto location = [prog](const std::string& n) { return glGetUniformLocation(prog, n.c_str()); };
    const auto bindings = pass_uniform_bindings(names, location, e.target, kHooked, kNative, saved);
    for (size_t i = 0; i < bindings.size(); ++i) {
      const UniformBinding& u = bindings[i];
      ChainBindInfo b;
      if (u.resolved && u.texture == kHooked) {
        b.kind = ChainBindInfo::Kind::hooked;
      } else if (u.resolved && u.texture == kNative) {
        b.kind = ChainBindInfo::Kind::native;
      } else if (u.resolved) {
        b.kind = ChainBindInfo::Kind::slot;
        b.slot = u.texture.id;
      }
      if (u.raw >= 0) glUniform1i(u.raw, first_unit + static_cast<GLint>(i));
      b.size = u.size;
      b.pt = u.pt;
      cp.binds.push_back(b);
    }
    if (GLint off = glGetUniformLocation(prog, "tex_offset"); off >= 0) glUniform2f(off, 0, 0);
    if (direct) {
      const char* samplers[] = {"vz_tex_y", "vz_tex_u", "vz_tex_v"};
      for (GLint unit = 0; unit < 3; ++unit)
        if (GLint loc = glGetUniformLocation(prog, samplers[unit]); loc >= 0) glUniform1i(loc, unit);
      cp.yuv_kind = glGetUniformLocation(prog, "vz_yuv_kind");
      cp.yuv_mat = glGetUniformLocation(prog, "vz_yuv_mat");
      cp.yuv_off = glGetUniformLocation(prog, "vz_yuv_off");
      cp.chroma_off = glGetUniformLocation(prog, "vz_chroma_uv_off");
    }
    cp.input_size = glGetUniformLocation(prog, "input_size");
    cp.target_size = glGetUniformLocation(prog, "target_size");
    cp.frame = glGetUniformLocation(prog, "frame");
    cp.random = glGetUniformLocation(prog, "random");
    return &cr.programs.emplace(key, std::move(cp)).first->second;
  }

  void empty_slot(size_t s) {
    GlTexture t = slots.at(s);
    slots.at(s) = GlTexture{};
    release(t);
  }

  void put_in_slot(size_t s, const GlTexture& t) {
    GlTexture old = slots.at(s);
    slots.at(s) = t;
    release(old);
  }

  // The planes on units 0 to 2 (the luma plane standing in for missing ones) and their colour
  // uniforms when the frame or the chroma size changed.
  void bind_planes(ChainProgram& cp) {
    const std::vector<GlTexture>& planes = g.upload.planes;
    for (size_t i = 0; i < 3; ++i) {
      glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
      glBindTexture(GL_TEXTURE_2D, i < planes.size() ? planes[i].tex : luma.tex);
    }
    if (!g.upload.info || cp.yuv_mat < 0) return;
    const int32_t cw = planes.size() >= 2 ? planes[1].width : 1, ch = planes.size() >= 2 ? planes[1].height : 1;
    auto described = std::tuple(*g.upload.info, cw, ch);
    if (cp.yuv_written == described) return;
    cp.yuv_written = described;
    const YuvMatrix m = yuv_matrix(*g.upload.info, cw, ch);
    if (cp.yuv_kind >= 0) glUniform1i(cp.yuv_kind, g.upload.info->layout.kind);
    glUniformMatrix3fv(cp.yuv_mat, 1, GL_FALSE, m.mat.data());
    if (cp.yuv_off >= 0) glUniform3fv(cp.yuv_off, 1, m.off.data());
    if (cp.chroma_off >= 0) glUniform2fv(cp.chroma_off, 1, m.chroma_off.data());
  }

  // `at` is the entry's place in the plan: (stage, index in the stage).
  bool run_entry(const ChainPlanEntry& e, std::pair<int, size_t> at) {
    const UserShaderPass& pass = chain.passes.at(e.pass);
    // Only the pass that reads the luma plane runs on it. One before it whose condition is false
    // is passed over on the plane; one that runs needs the picture.
    if (luma.tex != 0 && at != std::pair{0, luma_pass}) {
      if (!condition_holds(pass, e)) return false;
      if (!leave_luma()) return false;
    }
    const bool direct = luma.tex != 0;
    const bool ran = run_pass(e, at, pass, direct);
    if (!ran && direct) leave_luma();
    return ran;
  }

  bool condition_holds(const UserShaderPass& pass, const ChainPlanEntry& e) const {
    if (!pass.when) return true;
    const RpnResolver sizes = [this, &e](std::string_view n) { return size_of(n, e.target); };
    auto v = usershader_eval_rpn(*pass.when, sizes);
    return v && *v != 0;  // NaN runs
  }

  bool run_pass(const ChainPlanEntry& e, std::pair<int, size_t> at, const UserShaderPass& pass, bool direct) {
    const RpnResolver sizes = [this, &e](std::string_view n) { return size_of(n, e.target); };
    if (!condition_holds(pass, e)) return false;
    const int32_t w = output_extent(pass.width, sizes, hooked.width);
    const int32_t h = output_extent(pass.height, sizes, hooked.height);
    ChainProgram* cp = program_for(e, pass, direct);
    if (cp == nullptr || cp->binds.size() > 32) return false;
    std::vector<GlTexture> bound;
    for (const ChainBindInfo& b : cp->binds) {
      if (direct) {
        bound.push_back(luma);
        continue;
      }
      switch (b.kind) {
        case ChainBindInfo::Kind::hooked: bound.push_back(hooked); break;
        case ChainBindInfo::Kind::native: bound.push_back(native()); break;
        case ChainBindInfo::Kind::slot:
          if (b.slot >= slots.size() || slots[b.slot].tex == 0) return false;
          bound.push_back(slots[b.slot]);
          break;
        case ChainBindInfo::Kind::unresolved: return false;
      }
    }
    const GLenum format = user_pass_format(pass);
    GlTexture out = renderer_texture_take(p, g.caps, w, h, format);
    std::vector<GlTexture> extras;
    if (cp->compute)
      for (size_t i = 0; i < pass.extra_saves.size(); ++i)
        extras.push_back(renderer_texture_take(p, g.caps, w, h, format));
    auto pending = [this](const GlTexture& t) {
      return std::find(cr.pending_writes.begin(), cr.pending_writes.end(), t.tex) != cr.pending_writes.end();
    };
    if (std::any_of(bound.begin(), bound.end(), pending) || pending(out) ||
        std::any_of(extras.begin(), extras.end(), pending))
      barrier_if_pending();

    glUseProgram(cp->program);
    if (direct) bind_planes(*cp);
    const GLenum first_unit = direct ? 3 : 0;
    cp->bind_sizes.resize(cp->binds.size(), {-1, -1});
    for (size_t i = 0; i < bound.size(); ++i) {
      glActiveTexture(GL_TEXTURE0 + first_unit + static_cast<GLenum>(i));
      glBindTexture(GL_TEXTURE_2D, bound[i].tex);
      const ChainBindInfo& b = cp->binds[i];
      const std::pair size{bound[i].width, bound[i].height};
      if (cp->bind_sizes[i] == size) continue;
      cp->bind_sizes[i] = size;
      ++cp->uniform_writes;
      if (b.size >= 0) glUniform2f(b.size, float(size.first), float(size.second));
      if (b.pt >= 0) glUniform2f(b.pt, 1.0f / float(size.first), 1.0f / float(size.second));
    }
    glActiveTexture(GL_TEXTURE0);
    if (const std::pair in{hooked.width, hooked.height}; cp->input_written != in) {
      cp->input_written = in;
      ++cp->uniform_writes;
      if (cp->input_size >= 0) glUniform2f(cp->input_size, float(in.first), float(in.second));
    }
    if (const std::pair target{w, h}; cp->target_written != target) {
      cp->target_written = target;
      ++cp->uniform_writes;
      if (cp->target_size >= 0) glUniform2f(cp->target_size, float(w), float(h));
    }
    if (cp->frame >= 0) glUniform1i(cp->frame, static_cast<GLint>(static_cast<uint32_t>(p.uploads)));
    if (cp->random >= 0) glUniform1f(cp->random, chain_random(p.uploads));

    if (cp->compute) {
      if (cr.weights_buffer != 0 && e.pass < chain.buffer_ranges.size())
        for (const ShaderBufferRange& b : chain.buffer_ranges[e.pass])
          glBindBufferRange(GL_SHADER_STORAGE_BUFFER, b.binding, cr.weights_buffer, static_cast<GLintptr>(b.offset),
                            static_cast<GLsizeiptr>(b.size));
      glBindImageTexture(0, out.tex, 0, GL_FALSE, 0, GL_WRITE_ONLY, format);
      for (size_t i = 0; i < extras.size(); ++i)
        glBindImageTexture(static_cast<GLuint>(i + 1), extras[i].tex, 0, GL_FALSE, 0, GL_WRITE_ONLY, format);
      glDispatchCompute((static_cast<GLuint>(w) + pass.block_w - 1) / pass.block_w,
                        (static_cast<GLuint>(h) + pass.block_h - 1) / pass.block_h, 1);
      cr.pending_writes.push_back(out.tex);
      for (const auto& x : extras) cr.pending_writes.push_back(x.tex);
    } else {
      draw_to_texture(out, g.scratch_fbo, g.vao);
    }
    for (size_t k = 0; k < extras.size(); ++k) {
      // An output that does not exist ends the hand-out: no slot gets it, the rest go back.
      if (extras[k].tex == 0) {
        for (size_t j = k + 1; j < extras.size(); ++j) renderer_texture_put(p, extras[j]);
        break;
      }
      if (k < e.extra_slots.size() && e.extra_slots[k]) put_in_slot(*e.extra_slots[k], extras[k]);
      else renderer_texture_put(p, extras[k]);
    }
    if (e.save_slot) {
      put_in_slot(*e.save_slot, out);
    } else {
      GlTexture old = hooked;
      hooked = out;
      // The luma plane belongs to the upload: once read, the start on it is over.
      if (old.tex == luma.tex) {
        luma = GlTexture{};
      } else if (old.tex == input.tex) {
        // The converted frame is kept only for a later pass that binds NATIVE; without one its
        // texture can serve the next pass's output.
        if (!cr.plan.native_last_use || *cr.plan.native_last_use <= at) {
          input = GlTexture{};
          renderer_texture_put(p, old);
        }
      } else {
        release(old);
      }
    }
    return true;
  }

  // The three hook stages, scaling to the output size before the last; false when a conversion
  // failed on the way.
  bool stages() {
    for (int s = 0; s < 3; ++s) {
      if (s == 2) {
        if (!leave_luma()) return false;
        barrier_if_pending();
        // The converted frame outlives the scaling only for a stage-2 pass that binds NATIVE.
        const bool on_input = input.tex != 0 && hooked.tex == input.tex;
        const bool keep_input = cr.plan.native_last_use && cr.plan.native_last_use->first == 2;
        const GlTexture scaled = scale_pass(g, p, hooked, out_w, out_h, !on_input || keep_input);
        if (scaled.tex != hooked.tex) {
          GlTexture old = hooked;
          hooked = scaled;
          if (on_input && !keep_input) input = GlTexture{};  // the scaler gave it back to the pool
          else release(old);
        }
      }
      const std::vector<ChainPlanEntry>& entries = cr.plan.stages[static_cast<size_t>(s)];
      for (size_t k = 0; k < entries.size(); ++k) {
        const ChainPlanEntry& e = entries[k];
        if (run_entry(e, {s, k})) ++cr.stats.passes_run;
        else ++cr.stats.passes_skipped;
        if (failed) return false;
        for (size_t slot : e.release_after) empty_slot(slot);
      }
    }
    barrier_if_pending();
    return leave_luma();
  }

  // The hooked image after the stages, or none; the slots are empty either way.
  GlTexture run_stages() {
    const bool ok = stages();
    for (size_t i = 0; i < slots.size(); ++i) empty_slot(i);
    return ok ? hooked : GlTexture{};
  }
};

void upload_weights(const RendererGl& g, ChainRunner& cr) {
  const auto& weights = cr.chain->weights;
  if (cr.weights_buffer != 0 && (!g.caps.compute || cr.weights_source != weights)) {
    // Other weights or none: the old buffer would only hold memory.
    glDeleteBuffers(1, &cr.weights_buffer);
    cr.weights_buffer = 0;
    cr.weights_source.reset();
  }
  if (g.caps.compute && weights && cr.weights_buffer == 0) {
    glGenBuffers(1, &cr.weights_buffer);
    if (cr.weights_buffer != 0) {
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, cr.weights_buffer);
      glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(weights->size()), weights->data(),
                   GL_STATIC_DRAW);
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
      cr.weights_source = weights;
    }
  }
}

}  // namespace

std::string chain_dedup_source(std::string_view image_format) {
  std::string f(image_format);
  return "#if __VERSION__ < 430\n#extension GL_ARB_shader_storage_buffer_object : enable\n#endif\n"
         "layout(local_size_x = 16, local_size_y = 16) in;\n"
         "layout(" + f + ", binding = 0) readonly uniform image2D u_curr;\n"
         "layout(" + f + ", binding = 1) uniform image2D u_prev;\n"
         "layout(std430, binding = 0) buffer VzDedup { uint diff_flag; };\n"
         "uniform ivec2 u_size;\n"
         "uniform int u_force_copy;\n"
         "shared uint s_diff;\n"
         "void main() {\n"
         "  if (gl_LocalInvocationIndex == 0u) s_diff = 0u;\n"
         "  barrier();\n"
         "  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n"
         "  if (all(lessThan(p, u_size))) {\n"
         "    vec4 c = imageLoad(u_curr, p);\n"
         "    if (u_force_copy != 0) {\n"
         "      imageStore(u_prev, p, c);\n"
         "    } else if (any(notEqual(floatBitsToUint(c), floatBitsToUint(imageLoad(u_prev, p))))) {\n"
         "      imageStore(u_prev, p, c);\n"
         "      atomicOr(s_diff, 1u);\n"
         "    }\n"
         "  }\n"
         "  barrier();\n"
         "  if (gl_LocalInvocationIndex == 0u && s_diff != 0u) atomicOr(diff_flag, 1u);\n"
         "}\n";
}

bool chain_output_reusable(const ChainRunner& cr, bool retained, int32_t out_w, int32_t out_h) {
  if (!retained || cr.output_key != std::tuple(out_w, out_h, cr.generation)) return false;
  return std::none_of(cr.programs.begin(), cr.programs.end(),
                      [](const auto& kv) { return kv.second.frame >= 0 || kv.second.random >= 0; });
}

bool chain_frame_unchanged(RendererGl& g, ChainRunner& cr, const GlTexture& input, bool reusable) {
  ChainDedup& d = cr.dedup;
  auto [it, fresh] = d.programs.try_emplace(input.format);
  if (fresh) {
    // Built here, not through the program store: the runner deletes it with its other GL objects.
    auto built = compile_compute_program(g.caps.cs_header, chain_dedup_source(gl_image_format_name(input.format)));
    if (const GLuint* prog = std::get_if<GLuint>(&built)) it->second.program = *prog;
    if (it->second.program != 0) {
      it->second.size = glGetUniformLocation(it->second.program, "u_size");
      it->second.force_copy = glGetUniformLocation(it->second.program, "u_force_copy");
    }
  }
  const ChainDedup::Program& prog = it->second;
  if (prog.program == 0) return false;
  if (d.flag_buffer == 0) {
    glGenBuffers(1, &d.flag_buffer);
    if (d.flag_buffer == 0) return false;
    const uint32_t zero = 0;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, d.flag_buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, 4, &zero, GL_DYNAMIC_READ);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  }
  bool new_copy = false;
  if (d.copy.tex == 0 || d.copy.width != input.width || d.copy.height != input.height ||
      d.copy.format != input.format) {
    gl_delete_texture_fbo(d.copy);
    d.copy = gl_texture_alloc(g.caps, input.width, input.height, input.format);
    d.copy_valid = false;
    new_copy = true;
  }
  const bool force = new_copy || !(d.copy_valid && reusable);
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  glUseProgram(prog.program);
  if (prog.size >= 0) glUniform2i(prog.size, input.width, input.height);
  if (prog.force_copy >= 0) glUniform1i(prog.force_copy, force ? 1 : 0);
  glBindImageTexture(0, input.tex, 0, GL_FALSE, 0, GL_READ_ONLY, input.format);
  glBindImageTexture(1, d.copy.tex, 0, GL_FALSE, 0, GL_READ_WRITE, input.format);
  const GLuint gx = std::max<GLuint>(1, (static_cast<GLuint>(input.width) + 15) / 16);
  const GLuint gy = std::max<GLuint>(1, (static_cast<GLuint>(input.height) + 15) / 16);
  if (force) {
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, d.flag_buffer);
    glDispatchCompute(gx, gy, 1);
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    d.copy_valid = true;
    return false;
  }
  const uint32_t zero = 0;
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, d.flag_buffer);
  glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 4, &zero);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, d.flag_buffer);
  glDispatchCompute(gx, gy, 1);
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  uint32_t flag = 1;
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 4, &flag);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  d.copy_valid = true;
  return flag == 0;
}

GlTexture edge_aa_post_pass(RendererGl& g, FramePaint& p, const GlTexture& input, bool release_input) {
  if (g.programs.blit == 0) return input;
  const bool hdr = g.upload.info && frame_is_hdr(*g.upload.info) && input.format == GL_RGBA16F;
  GlTexture out = renderer_texture_take(p, g.caps, input.width, input.height, hdr ? GL_RGBA16F : GL_RGB10_A2);
  // Through the blit's own uniform cache: a value set behind its back would stay for the next
  // present (the flip and the finish among them).
  blit_present(g, p, input, false, {}, false, true, false);
  draw_to_texture(out, g.scratch_fbo, g.vao);
  if (release_input) renderer_texture_put(p, input);
  return out;
}

std::optional<size_t> chain_luma_pass(const ShaderChain& chain, const ChainPlan& plan, int32_t src_w, int32_t src_h,
                                      int32_t out_w, int32_t out_h) {
  const RpnResolver sizes = [&](std::string_view n) -> std::optional<std::pair<double, double>> {
    if (n == "MAIN" || n == "HOOKED" || n == "NATIVE") return std::pair{double(src_w), double(src_h)};
    if (n == "OUTPUT") return std::pair{double(out_w), double(out_h)};
    return std::nullopt;
  };
  for (size_t k = 0; k < plan.stages[0].size(); ++k) {
    const ChainPlanEntry& e = plan.stages[0][k];
    const UserShaderPass& pass = chain.passes.at(e.pass);
    if (pass.when) {
      auto v = usershader_eval_rpn(*pass.when, sizes);
      if (!v || *v == 0) continue;
    }
    if (reads_luma(pass, e.target)) return k;
    return std::nullopt;
  }
  return std::nullopt;
}

uint64_t chain_program_key(uint64_t generation, uint64_t pass, std::string_view target, bool luma_direct) {
  std::vector<uint8_t> bytes;
  bytes.reserve(18 + target.size());
  for (uint64_t v : {generation, pass})
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  bytes.insert(bytes.end(), target.begin(), target.end());
  bytes.push_back(0xFF);
  bytes.push_back(luma_direct ? 1 : 0);
  return siphash13(bytes);
}

float chain_random(uint64_t uploads) {
  return static_cast<float>((uploads * 0x9E3779B1ull) % 1000) / 1000.0f;
}

std::optional<size_t> ChainPlan::slot_of(std::string_view name) const {
  for (size_t i = 0; i < slot_names.size(); ++i)
    if (slot_names[i] == name) return i;
  return std::nullopt;
}

ChainPlan plan_chain(const ShaderChain& chain) {
  ChainPlan plan;
  // What a pass writes into its own slot: a saved name that is no stage of the picture.
  auto add_save = [&plan](const std::string& n) {
    if (n.empty() || is_stage_name(n) || plan.slot_of(n)) return;
    plan.slot_names.push_back(n);
  };
  // A pass hooked on "HOOKED" works on the picture as one hooked on "MAIN": the same program.
  auto target_of = [](const std::string& hook) { return hook == "HOOKED" ? std::string("MAIN") : hook; };
  for (const auto& pass : chain.passes) {
    if (pass.save) add_save(*pass.save);
    for (const auto& s : pass.extra_saves) add_save(s);
    // What it binds: the table of saved textures, as the binding rule appends to it.
    for (const auto& hook : pass.hooks) (void)bound_texture_slot(pass.binds, target_of(hook), plan.slot_names);
  }
  // A save into a stage's name replaces that stage's picture, whatever the table holds of the name.
  auto save_slot_of = [&plan](const std::string& n) -> std::optional<size_t> {
    if (is_stage_name(n)) return std::nullopt;
    return plan.slot_of(n);
  };
  for (size_t i = 0; i < chain.passes.size(); ++i) {
    const UserShaderPass& pass = chain.passes[i];
    for (const auto& hook : pass.hooks) {
      auto stage = usershader_hook_stage(hook);
      if (!stage) continue;
      ChainPlanEntry e;
      e.pass = i;
      e.target = target_of(hook);
      if (pass.save && !pass.save->empty() && !names_hooked_image(*pass.save, e.target))
        e.save_slot = save_slot_of(*pass.save);
      for (const auto& s : pass.extra_saves) e.extra_slots.push_back(save_slot_of(s));
      plan.stages[static_cast<size_t>(*stage)].push_back(std::move(e));
    }
  }
  std::vector<std::optional<std::pair<int, size_t>>> last_read(plan.slot_names.size());
  for (int s = 0; s < 3; ++s)
    for (size_t k = 0; k < plan.stages[static_cast<size_t>(s)].size(); ++k) {
      const ChainPlanEntry& e = plan.stages[static_cast<size_t>(s)][k];
      for (const auto& b : chain.passes[e.pass].binds) {
        if (b == "NATIVE") plan.native_last_use = std::pair{s, k};
        if (auto slot = plan.slot_of(b)) last_read[*slot] = std::pair{s, k};
      }
    }
  // A saved texture goes back to the pool after its last reader, or right after the entry that
  // saved it when no later entry reads it: an unread save must not hold its memory to the end.
  std::vector<bool> live(plan.slot_names.size(), false);
  for (int s = 0; s < 3; ++s)
    for (size_t k = 0; k < plan.stages[static_cast<size_t>(s)].size(); ++k) {
      ChainPlanEntry& e = plan.stages[static_cast<size_t>(s)][k];
      if (e.save_slot) live[*e.save_slot] = true;
      for (const auto& x : e.extra_slots)
        if (x) live[*x] = true;
      for (size_t slot = 0; slot < live.size(); ++slot)
        if (live[slot] && (!last_read[slot] || *last_read[slot] <= std::pair{s, k})) {
          e.release_after.push_back(slot);
          live[slot] = false;
        }
    }
  return plan;
}

GLenum user_pass_format(const UserShaderPass& pass) {
  static const std::pair<std::string_view, GLenum> kFormats[] = {
      {"r8", GL_R8},         {"rg8", GL_RG8},     {"rgba8", GL_RGBA8},         {"r16f", GL_R16F},
      {"rg16f", GL_RG16F},   {"rgba16f", GL_RGBA16F}, {"rgb10_a2", GL_RGB10_A2}, {"r11f_g11f_b10f", GL_R11F_G11F_B10F}};
  if (pass.format)
    for (auto [name, f] : kFormats)
      if (*pass.format == name) return f;
  return pass.components == 1 ? GL_R16F : pass.components == 2 ? GL_RG16F : GL_RGBA16F;
}

std::string_view gl_image_format_name(GLenum format) {
  switch (format) {
    case GL_R8: return "r8";
    case GL_R16: return "r16";
    case GL_RG8: return "rg8";
    case GL_RGBA8: return "rgba8";
    case GL_R16F: return "r16f";
    case GL_RG16F: return "rg16f";
    case GL_RGB10_A2: return "rgb10_a2";
    case GL_R11F_G11F_B10F: return "r11f_g11f_b10f";
    default: return "rgba16f";
  }
}

std::string user_pass_fragment_source(std::string_view prelude, const UserShaderPass& pass, std::string_view hooked) {
  std::string t = "in vec2 v_uv;\nout vec4 out_color;\n";
  usershader_uniform_preamble(t, prelude, pass, hooked, false);
  // Passes written for the direct template read luma through its helpers; here they read it from
  // the hooked RGB picture instead.
  if (pass.body.find("vz_luma") != std::string::npos && pass.body.find("float vz_luma(") == std::string::npos)
    t += kChainLumaHelpers;
  t += "#line 1\n";
  t += pass.body;
  t += "\nvoid main() { out_color = hook(); }\n";
  return t;
}

void chain_runner_release_gl(ChainRunner& cr) {
  for (const auto& [format, prog] : cr.dedup.programs)
    if (prog.program != 0) glDeleteProgram(prog.program);
  cr.dedup.programs.clear();
  if (cr.weights_buffer != 0) glDeleteBuffers(1, &cr.weights_buffer);
  cr.weights_buffer = 0;
  cr.weights_source.reset();
  chain_runner_release_frame(cr);
}

void chain_runner_release_frame(ChainRunner& cr) {
  if (cr.cuda.state) cuda_release_frame_state(*cr.cuda.state);
  gl_delete_texture_fbo(cr.cuda_src);
  gl_delete_texture_fbo(cr.cuda_dst);
  cr.cuda_src = cr.cuda_dst = GlTexture{};
  cr.cuda_reregister = true;
  ChainDedup& d = cr.dedup;
  gl_delete_texture_fbo(d.copy);
  d.copy = GlTexture{};
  d.copy_valid = false;
  if (d.flag_buffer != 0) glDeleteBuffers(1, &d.flag_buffer);
  d.flag_buffer = 0;
}

void chain_runner_reevaluate(ChainRunner& cr) {
  cr.cuda_reregister = true;
  cr.dedup.copy_valid = false;
}

void chain_runner_install(ChainRunner& cr, ShaderChainPtr chain) {
  cr.chain = std::move(chain);
  cr.cuda_reregister = true;
  cr.output_key.reset();
  cr.plan = cr.chain ? plan_chain(*cr.chain) : ChainPlan{};
  ++cr.generation;
  cr.programs.clear();
  cr.failed.clear();
  cr.pending_writes.clear();
  cr.dedup.copy_valid = false;
  cr.cuda_ran = false;
  cr.cuda_ms = 0;
}

std::optional<GlTexture> run_cuda_road(RendererGl& g, FramePaint& p, ChainRunner& cr, int32_t out_w, int32_t out_h) {
  const ShaderChain& chain = *cr.chain;
  const std::optional<bool> hq = cuda_max_applies(chain.source_names);
  if (!hq || !cuda_max_ready(cr.cuda, chain.source_names, cr.cuda_env) || !cr.cuda.state) return std::nullopt;
  CudaMax& m = *cr.cuda.state;
  const FrameInfo& info = *g.upload.info;
  const int32_t w = info.width, h = info.height;
  auto fits = [w, h](const GlTexture& t) { return t.tex != 0 && t.width == w && t.height == h && t.format == GL_RGBA16F; };
  if (!fits(cr.cuda_src) || !fits(cr.cuda_dst)) {
    cuda_release_frame_state(m);
    gl_delete_texture_fbo(cr.cuda_src);
    gl_delete_texture_fbo(cr.cuda_dst);
    cr.cuda_src = gl_texture_alloc(g.caps, w, h, GL_RGBA16F);
    cr.cuda_dst = gl_texture_alloc(g.caps, w, h, GL_RGBA16F);
    cr.cuda_reregister = true;
    cr.dedup.copy_valid = false;
  }
  const bool reregister = cr.cuda_reregister || cr.cuda_key != std::tuple(w, h, cr.generation);
  if (!convert_draw(g.programs.convert, g.upload, cr.cuda_src, g.scratch_fbo, g.vao)) return GlTexture{};
  cr.dedup.copy_valid = false;
  // The GL work on the textures goes to the GPU before the kernels touch them.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glFlush();
  auto frame = cuda_register_textures(m, cr.cuda_src.tex, cr.cuda_dst.tex, w, h, *hq, reregister);
  if (auto* err = std::get_if<std::string>(&frame)) {
    rt::log::warn(kChainRunnerLogRender, "cuda_max failed ({}), falling back to GL shaders", *err);
    cr.cuda.disabled = true;
    cr.dedup.copy_valid = false;
    cuda_release_frame_state(m);
    gl_delete_texture_fbo(cr.cuda_src);
    gl_delete_texture_fbo(cr.cuda_dst);
    cr.cuda_src = cr.cuda_dst = GlTexture{};
    return std::nullopt;
  }
  const CudaFrameTime t = std::get<CudaFrameTime>(frame);
  cr.cuda_reregister = false;
  cr.cuda_key = std::tuple(w, h, cr.generation);
  if (t.measured) cr.cuda_ms = cr.cuda_ms == 0 ? t.ms : 0.2f * t.ms + 0.8f * cr.cuda_ms;
  cr.cuda_ran = true;
  if (!g.caps.timer || p.timer.gpu_ms == 0) p.timer.gpu_ms = cr.cuda_ms;

  const GlTexture scaled = scale_pass(g, p, cr.cuda_dst, out_w, out_h, true);
  // The output is never the texture the kernels write into.
  auto own = [&](const GlTexture& t) { return t.tex == cr.cuda_dst.tex ? blit_copy(g, p, t) : t; };
  GlTexture out;
  if ((*hq && out_w <= w * 5 / 4 && out_h <= h * 5 / 4) || chain.passes.empty()) out = own(scaled);
  else out = edge_aa_post_pass(g, p, scaled, scaled.tex != cr.cuda_dst.tex);
  cr.output_key = std::tuple(out_w, out_h, cr.generation);
  // Pooled textures of sizes this road no longer asks for (a resize, the GL road before it).
  renderer_collect_garbage(p);
  cr.stats.passes_run = *hq ? 14 : 5;
  cr.stats.cuda = true;
  return out;
}

namespace {

// The frame converted and brought to the output size: what a chain without passes shows.
GlTexture plain_picture(RendererGl& g, FramePaint& p, int32_t out_w, int32_t out_h) {
  const GlTexture rgb = convert_to_texture(g, p);
  return rgb.tex == 0 ? rgb : scale_pass(g, p, rgb, out_w, out_h, false);
}

// The chain's roads for an output above 640x400 and an uploaded frame.
GlTexture run_chain_roads(RendererGl& g, FramePaint& p, ChainRunner& cr, int32_t out_w, int32_t out_h) {
  if (std::optional<GlTexture> cuda = run_cuda_road(g, p, cr, out_w, out_h)) return *cuda;
  cr.cuda_ran = false;
  const ShaderChain& chain = *cr.chain;
  const FrameInfo& info = *g.upload.info;
  Run run{g, p, cr, chain, {}, out_w, out_h, {}, std::move(cr.slots)};
  run.slots.assign(cr.plan.slot_names.size(), GlTexture{});
  // Writes a failed call left behind were never read; they must not cost this run a barrier.
  cr.pending_writes.clear();
  // The table goes back to the runner on every way out.
  struct GiveBack {
    Run& run;
    ~GiveBack() { run.cr.slots = std::move(run.slots); }
  } give_back{run};
  run.convert = [&g, &p] { return convert_to_texture(g, p); };
  const std::vector<GlTexture>& planes = g.upload.planes;
  std::optional<size_t> luma_pass;
  if (g.caps.compute && info.layout.kind <= 1 && !planes.empty() && !frame_is_hdr(info) &&
      !cr.plan.native_last_use &&
      (luma_pass = chain_luma_pass(chain, cr.plan, info.width, info.height, out_w, out_h))) {
    // The first pass reads the luma plane itself: no conversion, and nothing to compare.
    cr.dedup.copy_valid = false;
    run.luma_pass = *luma_pass;
    run.luma = planes[0];
    run.luma.width = info.width;
    run.luma.height = info.height;
    run.luma.format = GL_RGBA8;
    run.hooked = run.luma;
    cr.stats.luma_direct = true;
  } else {
    run.input = run.hooked = convert_to_texture(g, p);
    if (run.input.tex == 0) return {};
    if (!chain.passes.empty() && g.caps.compute) {
      const bool reusable = chain_output_reusable(cr, p.retained.has_value(), out_w, out_h);
      if (chain_frame_unchanged(g, cr, run.input, reusable)) {
        renderer_texture_put(p, run.input);
        renderer_collect_garbage(p);
        cr.stats.passes_skipped = static_cast<uint32_t>(chain.passes.size());
        cr.stats.unchanged = true;
        return *p.retained;
      }
    } else {
      cr.dedup.copy_valid = false;
    }
  }
  upload_weights(g, cr);
  GlTexture out = run.run_stages();
  if (run.input.tex != 0 && run.input.tex != out.tex) renderer_texture_put(p, run.input);
  if (out.tex == 0) {
    // A failed conversion: what the passes made goes back, and there is no picture.
    if (run.hooked.tex != 0 && run.hooked.tex != run.luma.tex && run.hooked.tex != run.input.tex)
      renderer_texture_put(p, run.hooked);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return {};
  }
  if (!chain.passes.empty()) out = edge_aa_post_pass(g, p, out, true);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  cr.output_key = std::tuple(out_w, out_h, cr.generation);
  renderer_collect_garbage(p);
  return out;
}

}  // namespace

GlTexture run_shader_chain(RendererGl& g, FramePaint& p, ChainRunner* cr, int32_t out_w, int32_t out_h) {
  ++p.frame_counter;
  const auto t0 = std::chrono::steady_clock::now();
  if (cr != nullptr) cr->stats = {};
  GlTexture out;
  if (out_w <= 640 && out_h <= 400) {
    // Small surfaces show the plain picture: the upscalers cost more than they show there. The
    // next run cannot know what this frame was, nor reuse the CUDA road's registration.
    if (cr != nullptr) {
      chain_runner_reevaluate(*cr);
      cr->cuda_ran = false;
    }
    out = plain_picture(g, p, out_w, out_h);
  } else if (!g.upload.info) {
    return {};
  } else if (cr == nullptr || !cr->chain) {
    out = plain_picture(g, p, out_w, out_h);
    if (cr != nullptr) cr->output_key = std::tuple(out_w, out_h, cr->generation);
    renderer_collect_garbage(p);
  } else {
    out = run_chain_roads(g, p, *cr, out_w, out_h);
  }
  if (out.tex == 0) return out;
  p.draw_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  p.passes = cr != nullptr ? cr->stats.passes_run : 0;
  if (g.upload.info) {
    p.source_w = g.upload.info->width;
    p.source_h = g.upload.info->height;
  }
  p.output_w = out_w;
  p.output_h = out_h;
  return out;
}

}  // namespace velmora_anime::vplayer
