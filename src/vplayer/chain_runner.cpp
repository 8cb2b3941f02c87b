/*
 * Runs a chain of user shader passes over one frame's texture with OpenGL and returns the
 * resulting texture. `plan_chain` turns the passes into three ordered stage lists whose saved
 * images live in numbered slots; `chain_runner_install` stores that plan, and `run_chain_passes`
 * walks it each frame. Along the way one "hooked" image is handed from pass to pass, and a pass
 * replaces either that image or a slot. Compiled programs, failures and not yet synchronised image
 * writes stay in the `ChainRunner`, tied to its generation number. The dedup functions compare a
 * frame with a kept copy, to tell whether the last output still holds.
 */
#include "vplayer/chain_runner.hpp"

#include "vplayer/shader_parser.hpp"

#include "platform/siphash.hpp"

#include <rt/log.hpp>
#include <rt/text.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora_anime::vplayer {
namespace {

// Barrier bits written out: texture fetch | shader image access.
constexpr GLbitfield kFetchAndImageBarrier = 0x28;

// Names for which `plan_chain` makes no slot: the hook stages and the untouched input, NATIVE.
bool is_stage_name(std::string_view name) { return usershader_hook_stage(name).has_value() || name == "NATIVE"; }

// Without an expression, or when it cannot be evaluated, the extent is that of the hooked image.
// With a hooked height of 1080, a result of 540.5 gives 541, and a result of 0 or NaN gives 1.
int32_t output_extent(const std::optional<RpnExpr>& e, const RpnResolver& sizes, int32_t hooked) {
  double v = hooked;
  if (e) {
    if (auto r = usershader_eval_rpn(*e, sizes)) {
      // Halves away from zero; saturated; NaN gives 0.
      const double rounded = std::isnan(*r) ? 0.0 : std::round(*r);
      v = std::clamp(rounded, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max()));
    }
  }
  // Clamping happens on the double, before the cast, because converting a double outside the
  // int32_t range is undefined. The lower bound keeps textures from getting a zero or negative
  // extent.
  return static_cast<int32_t>(std::clamp(v, 1.0, 16384.0));
}

// State of a single `run_chain_passes` call. `slots` is indexed by the plan's slot numbers, and an
// entry with `tex` 0 is empty. `hooked` starts as a copy of `input`, so both may name the same
// texture.
struct Run {
  RendererGl& g;
  FramePaint& p;
  ChainRunner& cr;
  const ShaderChain& chain;
  const GlTexture& input;
  int32_t out_w, out_h;
  GlTexture hooked;
  std::vector<GlTexture> slots;

  // Gives a texture back to the pool unless it is the caller's input or still the hooked image.
  // Callers must therefore overwrite `hooked` before releasing its old value; otherwise the check
  // matches and the texture is not returned.
  void release(const GlTexture& t) {
    if (t.tex == 0 || t.tex == input.tex || t.tex == hooked.tex) return;
    texture_put(p, t);
  }

  // One barrier covers every earlier image write, not just the texture that asked for it, so the
  // whole list is cleared.
  void barrier_if_pending() {
    if (cr.pending_writes.empty()) return;
    glMemoryBarrier(kFetchAndImageBarrier);
    cr.pending_writes.clear();
    ++cr.stats.barriers;
  }

  // The hooked image is tested first because which name means it depends on the entry's target. A
  // slot that nothing has filled yet has no size.
  std::optional<std::pair<double, double>> size_of(std::string_view name, std::string_view target) const {
    if (names_hooked_image(name, target)) return std::pair{double(hooked.width), double(hooked.height)};
    if (name == "NATIVE") return std::pair{double(input.width), double(input.height)};
    if (name == "OUTPUT") return std::pair{double(out_w), double(out_h)};
    if (auto s = cr.plan.slot_of(name); s && slots[*s].tex != 0)
      return std::pair{double(slots[*s].width), double(slots[*s].height)};
    return std::nullopt;
  }

  // Finds or builds the program of an entry; null means it cannot run. A failed compile is
  // remembered in `cr.failed`, so it is not repeated each frame but only after the next install.
  ChainProgram* program_for(const ChainPlanEntry& e, const UserShaderPass& pass) {
    // The target is part of the key because it goes into the generated source: a pass hooked at
    // two stages needs two programs.
    const uint64_t key = chain_program_key(cr.generation, e.pass, e.target, false);
    if (cr.failed.count(key)) return nullptr;
    if (auto it = cr.programs.find(key); it != cr.programs.end()) return &it->second;
    // Without compute support a compute pass is built as a fragment program, and `run_entry`
    // follows `cp->compute` rather than `pass.compute`.
    const bool compute = pass.compute && g.caps.compute;
    std::string text;
    if (compute)
      usershader_compute_text(text, chain.prelude, pass, e.target, gl_image_format_name(user_pass_format(pass)),
                              pass.threads_w, pass.threads_h, false);
    else
      text = user_pass_fragment_source(chain.prelude, pass, e.target);
    // Comparing the error count before and after shows whether this compile added a message, so
    // the pass name is not put in front of an older one.
    const size_t errors_before = g.store.errors.size();
    const GLuint prog = gl_compile_program(g.store, g.caps, text, compute);
    if (prog == 0) {
      cr.failed.insert(key);
      if (!g.store.errors.empty() && g.store.errors.size() > errors_before) {
        std::string& last = g.store.errors.back();
        last = pass.source_name + " [" + std::string(rt::text::trim(pass.description)) + "]: " + last;
      }
      return nullptr;
    }
    ChainProgram cp;
    cp.program = prog;
    cp.compute = compute;
    // The position in `names` becomes the texture unit. The target comes first and duplicates are
    // dropped: target MAIN with binds HOOKED and LUT gives MAIN on unit 0 and LUT on unit 1.
    std::vector<std::string> names{e.target};
    for (const auto& b : pass.binds) {
      std::string n = b == "HOOKED" ? e.target : b;
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    }
    // `glUniform*` writes to the program in use, so it must be current before the samplers are
    // set. Their units do not change afterwards, so once is enough.
    glUseProgram(prog);
    for (size_t i = 0; i < names.size(); ++i) {
      ChainBindInfo b;
      if (names_hooked_image(names[i], e.target)) b.kind = ChainBindInfo::Kind::hooked;
      else if (names[i] == "NATIVE") b.kind = ChainBindInfo::Kind::native;
      else if (auto s = cr.plan.slot_of(names[i])) {
        b.kind = ChainBindInfo::Kind::slot;
        b.slot = *s;
      }
      if (GLint raw = glGetUniformLocation(prog, (names[i] + "_raw").c_str()); raw >= 0)
        glUniform1i(raw, static_cast<GLint>(i));
      b.size = glGetUniformLocation(prog, (names[i] + "_size").c_str());
      b.pt = glGetUniformLocation(prog, (names[i] + "_pt").c_str());
      cp.binds.push_back(b);
    }
    if (GLint off = glGetUniformLocation(prog, "tex_offset"); off >= 0) glUniform2f(off, 0, 0);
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

  // A slot can be filled twice in a frame when two entries save under the same name; the earlier
  // texture then goes back to the pool.
  void put_in_slot(size_t s, const GlTexture& t) {
    GlTexture old = slots.at(s);
    slots.at(s) = t;
    release(old);
  }

  // Runs one entry, or returns false and leaves `hooked` and the slots as they were. Each check
  // that can refuse comes before the first `texture_take`, so a refused entry has no textures to
  // give back. Keep that order when adding checks.
  bool run_entry(const ChainPlanEntry& e) {
    const UserShaderPass& pass = chain.passes.at(e.pass);
    const RpnResolver sizes = [this, &e](std::string_view n) { return size_of(n, e.target); };
    // A condition that cannot be evaluated skips the pass just as 0 does.
    if (pass.when) {
      auto v = usershader_eval_rpn(*pass.when, sizes);
      if (!v || *v == 0) return false;  // NaN runs
    }
    const int32_t w = output_extent(pass.width, sizes, hooked.width);
    const int32_t h = output_extent(pass.height, sizes, hooked.height);
    ChainProgram* cp = program_for(e, pass);
    // Each bind takes a texture unit of its own, which is why their number is limited here.
    if (cp == nullptr || cp->binds.size() > 32) return false;
    // Filled in the order of `cp->binds`, so index i is also the texture unit its sampler was
    // given.
    std::vector<GlTexture> bound;
    for (const ChainBindInfo& b : cp->binds) {
      switch (b.kind) {
        case ChainBindInfo::Kind::hooked: bound.push_back(hooked); break;
        case ChainBindInfo::Kind::native: bound.push_back(input); break;
        case ChainBindInfo::Kind::slot:
          if (b.slot >= slots.size() || slots[b.slot].tex == 0) return false;
          bound.push_back(slots[b.slot]);
          break;
        case ChainBindInfo::Kind::unresolved: return false;
      }
    }
    const GLenum format = user_pass_format(pass);
    GlTexture out = texture_take(p, g.caps, w, h, format);
    // A fragment draw here writes a single colour output, so extra saves get textures only in a
    // compute program.
    std::vector<GlTexture> extras;
    if (cp->compute)
      for (size_t i = 0; i < pass.extra_saves.size(); ++i) extras.push_back(texture_take(p, g.caps, w, h, format));
    // Image writes from a compute pass are not ordered with later reads by GL itself. The outputs
    // are checked too, because the pool may hand back a texture that an earlier pass wrote and
    // released. An entry touching none of the pending textures needs no barrier.
    auto pending = [this](const GlTexture& t) {
      return std::find(cr.pending_writes.begin(), cr.pending_writes.end(), t.tex) != cr.pending_writes.end();
    };
    if (std::any_of(bound.begin(), bound.end(), pending) || pending(out) ||
        std::any_of(extras.begin(), extras.end(), pending))
      barrier_if_pending();

    glUseProgram(cp->program);
    // No texture has a size of -1, so the first run writes all size uniforms. Programs keep
    // uniform values between frames, so later runs write them only when a size changes.
    cp->bind_sizes.resize(cp->binds.size(), {-1, -1});
    for (size_t i = 0; i < bound.size(); ++i) {
      glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
      glBindTexture(GL_TEXTURE_2D, bound[i].tex);
      const ChainBindInfo& b = cp->binds[i];
      const std::pair size{bound[i].width, bound[i].height};
      // Skips only the uniforms; the texture has been bound above, since bindings are not kept
      // with the program.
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
    // These two follow the upload counter and are written on each run, unlike the sizes above. The
    // counter wraps at 32 bits.
    if (cp->frame >= 0) glUniform1i(cp->frame, static_cast<GLint>(static_cast<uint32_t>(p.uploads)));
    if (cp->random >= 0) glUniform1f(cp->random, chain_random(p.uploads));

    if (cp->compute) {
      // The weights of all passes share one buffer, and each pass sees only its own ranges of it.
      if (cr.weights_buffer != 0 && e.pass < chain.buffer_ranges.size())
        for (const ShaderBufferRange& b : chain.buffer_ranges[e.pass])
          glBindBufferRange(GL_SHADER_STORAGE_BUFFER, b.binding, cr.weights_buffer, static_cast<GLintptr>(b.offset),
                            static_cast<GLsizeiptr>(b.size));
      // Image unit 0 is the main output, and extra save i goes to unit i + 1.
      glBindImageTexture(0, out.tex, 0, GL_FALSE, 0, GL_WRITE_ONLY, format);
      for (size_t i = 0; i < extras.size(); ++i)
        glBindImageTexture(static_cast<GLuint>(i + 1), extras[i].tex, 0, GL_FALSE, 0, GL_WRITE_ONLY, format);
      // Rounded up so that the last, partly covered block is processed too: a width of 1921 with
      // blocks of 32 gives (1921 + 31) / 32 = 61 groups.
      glDispatchCompute((static_cast<GLuint>(w) + pass.block_w - 1) / pass.block_w,
                        (static_cast<GLuint>(h) + pass.block_h - 1) / pass.block_h, 1);
      // Only noted here; the barrier waits until something uses one of these textures, so
      // independent passes run without one.
      cr.pending_writes.push_back(out.tex);
      for (const auto& x : extras) cr.pending_writes.push_back(x.tex);
    } else {
      glBindFramebuffer(GL_FRAMEBUFFER, texture_bind_target(out, g.scratch_fbo));
      glViewport(0, 0, w, h);
      glBindVertexArray(g.vao);
      glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    // An extra save whose name has no slot goes straight back to the pool. It stays in
    // `pending_writes`, so a later pass that is handed the same texture still gets its barrier.
    for (size_t k = 0; k < extras.size(); ++k) {
      if (extras[k].tex == 0) break;
      if (k < e.extra_slots.size() && e.extra_slots[k]) put_in_slot(*e.extra_slots[k], extras[k]);
      else texture_put(p, extras[k]);
    }
    // An entry that saves to a slot leaves the hooked image alone for the next entry; without a
    // slot its output becomes the hooked image.
    if (e.save_slot) {
      put_in_slot(*e.save_slot, out);
    } else {
      GlTexture old = hooked;
      hooked = out;
      release(old);
    }
    return true;
  }
};

}  // namespace

// Builds a compute shader that compares the frame with the kept copy and updates the copy where
// pixels differ. Comparing bit patterns makes equal NaNs count as equal. Each group collects its
// result in `s_diff`, so the shared buffer gets at most one atomic per group. With `u_force_copy`
// it only copies and leaves `diff_flag` alone. The `u_size` test skips the part of edge groups
// outside the image.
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

// The last output can stand in for a new run if it was kept and was made for the same size and
// installed chain. A program that uses `frame` or `random` rules this out, since its output
// changes even when the input does not.
bool chain_output_reusable(const ChainRunner& cr, bool retained, int32_t out_w, int32_t out_h) {
  if (!retained || cr.output_key != std::tuple(out_w, out_h, cr.generation)) return false;
  return std::none_of(cr.programs.begin(), cr.programs.end(),
                      [](const auto& kv) { return kv.second.frame >= 0 || kv.second.random >= 0; });
}

// True only when a comparison ran and found the input bit for bit equal to the copy. Failures and
// forced copies return false. Except where it fails early, the call also leaves the copy equal to
// `input`, ready for the next frame.
bool chain_frame_unchanged(RendererGl& g, ChainRunner& cr, const GlTexture& input, bool reusable) {
  ChainDedup& d = cr.dedup;
  // The image format is written into the shader's layout, so each input format has its own
  // program. One that failed to compile stays in the map with program 0 and is not tried again.
  auto [it, fresh] = d.programs.try_emplace(input.format);
  if (fresh) {
    it->second.program =
        gl_compile_program(g.store, g.caps, chain_dedup_source(gl_image_format_name(input.format)), true);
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
  // A new texture has undefined contents, and without a reusable output the comparison would be of
  // no use. In both cases copying is enough, which also avoids waiting for a readback.
  const bool force = new_copy || !(d.copy_valid && reusable);
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  glUseProgram(prog.program);
  if (prog.size >= 0) glUniform2i(prog.size, input.width, input.height);
  if (prog.force_copy >= 0) glUniform1i(prog.force_copy, force ? 1 : 0);
  glBindImageTexture(0, input.tex, 0, GL_FALSE, 0, GL_READ_ONLY, input.format);
  glBindImageTexture(1, d.copy.tex, 0, GL_FALSE, 0, GL_READ_WRITE, input.format);
  // Groups are 16 x 16 pixels, rounded up: 1920 x 1080 gives 120 x 68 groups, whose last 8 rows
  // lie outside the image.
  const GLuint gx = std::max<GLuint>(1, (static_cast<GLuint>(input.width) + 15) / 16);
  const GLuint gy = std::max<GLuint>(1, (static_cast<GLuint>(input.height) + 15) / 16);
  if (force) {
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, d.flag_buffer);
    glDispatchCompute(gx, gy, 1);
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    d.copy_valid = true;
    return false;
  }
  // The shader only ORs into the flag, so a 1 from an earlier frame would stay if it were not
  // cleared first.
  const uint32_t zero = 0;
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, d.flag_buffer);
  glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 4, &zero);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, d.flag_buffer);
  glDispatchCompute(gx, gy, 1);
  // The buffer bit makes the shader's write visible to `glGetBufferSubData`; the image bit does
  // the same for later loads of the copy.
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  // Starts at 1 so that a readback that writes nothing counts as a change.
  uint32_t flag = 1;
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 4, &flag);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  d.copy_valid = true;
  return flag == 0;
}

// Draws `input` through the blit program at the same size, with `finish` on and the other options
// off. Without that program it returns `input` itself, not released even if `release_input` is
// set, so the caller still has a valid texture.
GlTexture edge_aa_post_pass(RendererGl& g, FramePaint& p, const GlTexture& input, bool release_input) {
  if (g.programs.blit == 0) return input;
  // The 16-bit float format is kept only if the frame is HDR and the input already has it;
  // otherwise 10 bits per colour are used.
  const bool hdr = g.upload.info && frame_is_hdr(*g.upload.info) && input.format == GL_RGBA16F;
  GlTexture out = texture_take(p, g.caps, input.width, input.height, hdr ? GL_RGBA16F : GL_RGB10_A2);
  const BuiltinPrograms::Blit& b = g.programs.blit_loc;
  glBindFramebuffer(GL_FRAMEBUFFER, texture_bind_target(out, g.scratch_fbo));
  glViewport(0, 0, out.width, out.height);
  glUseProgram(g.programs.blit);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, input.tex);
  if (b.has_subs >= 0) glUniform1i(b.has_subs, 0);
  if (b.dither >= 0) glUniform1i(b.dither, 0);
  if (b.prog_bar >= 0) glUniform2f(b.prog_bar, 0, 0);
  if (b.finish >= 0) glUniform1i(b.finish, 1);
  if (b.src_pt >= 0)
    glUniform2f(b.src_pt, 1.0f / float(std::max(input.width, 1)), 1.0f / float(std::max(input.height, 1)));
  if (b.flip_y >= 0) glUniform1i(b.flip_y, 0);
  glBindVertexArray(g.vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  if (release_input) texture_put(p, input);
  return out;
}

// Decides from the first entry of stage 0 whose condition holds; later ones are not looked at.
// Nothing has run at that point, so MAIN, HOOKED and NATIVE all have the source size and saved
// images have none.
bool chain_first_pass_reads_luma(const ShaderChain& chain, const ChainPlan& plan, int32_t src_w, int32_t src_h,
                                 int32_t out_w, int32_t out_h) {
  const RpnResolver sizes = [&](std::string_view n) -> std::optional<std::pair<double, double>> {
    if (n == "MAIN" || n == "HOOKED" || n == "NATIVE") return std::pair{double(src_w), double(src_h)};
    if (n == "OUTPUT") return std::pair{double(out_w), double(out_h)};
    return std::nullopt;
  };
  for (const ChainPlanEntry& e : plan.stages[0]) {
    const UserShaderPass& pass = chain.passes.at(e.pass);
    if (pass.when) {
      auto v = usershader_eval_rpn(*pass.when, sizes);
      if (!v || *v == 0) continue;
    }
    // The test of the body is plain text search: a pass that writes `texelFetch( MAIN_raw,` with a
    // space does not match and gives false.
    return pass.compute && e.target == "MAIN" && pass.binds.size() == 1 &&
           (pass.binds[0] == "MAIN" || pass.binds[0] == "HOOKED") &&
           pass.body.find("texelFetch(MAIN_raw,") != std::string::npos;
  }
  return false;
}

// Hashes two 8-byte integers in little-endian order, the target, a 0xFF separator and the flag
// byte: 18 bytes plus the name, so 22 for "MAIN". 0xFF does not occur in UTF-8 text, so it marks
// the end of the name.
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

// A repeatable value from 0 to 0.999, the same for all passes of a frame. The multiplier is
// 2654435761, so upload 1 gives 761 / 1000 = 0.761 and upload 2 gives 0.522.
float chain_random(uint64_t uploads) {
  return static_cast<float>((uploads * 0x9E3779B1ull) % 1000) / 1000.0f;
}

std::optional<size_t> ChainPlan::slot_of(std::string_view name) const {
  for (size_t i = 0; i < slot_names.size(); ++i)
    if (slot_names[i] == name) return i;
  return std::nullopt;
}

// Works in three steps: give slots to names, make one entry per pass and hook, then find where
// each slot is last read. Slots come first so that entries can refer to any of them. Hooks that
// name no known stage are dropped.
ChainPlan plan_chain(const ShaderChain& chain) {
  ChainPlan plan;
  auto add_slot = [&plan](const std::string& n) {
    if (n.empty() || is_stage_name(n) || plan.slot_of(n)) return;
    plan.slot_names.push_back(n);
  };
  for (const auto& pass : chain.passes) {
    if (pass.save) add_slot(*pass.save);
    for (const auto& s : pass.extra_saves) add_slot(s);
    // A name that is bound but saved by no pass gets a slot too. It stays empty, and `run_entry`
    // skips the entries that read it.
    for (const auto& b : pass.binds) add_slot(b);
  }
  for (size_t i = 0; i < chain.passes.size(); ++i) {
    const UserShaderPass& pass = chain.passes[i];
    for (const auto& hook : pass.hooks) {
      auto stage = usershader_hook_stage(hook);
      if (!stage) continue;
      ChainPlanEntry e;
      e.pass = i;
      e.target = hook;
      // `save_slot` stays empty if the saved name is the hooked image or has no slot; the output
      // then replaces the hooked image.
      if (pass.save && !pass.save->empty() && !names_hooked_image(*pass.save, hook)) e.save_slot = plan.slot_of(*pass.save);
      // Names without a slot are kept as empty values, so that position k still matches the k-th
      // extra texture in `run_entry`.
      for (const auto& s : pass.extra_saves) e.extra_slots.push_back(plan.slot_of(s));
      plan.stages[static_cast<size_t>(*stage)].push_back(std::move(e));
    }
  }
  // A slot goes back to the pool after the last entry that reads it.
  std::vector<std::optional<std::pair<int, size_t>>> last_read(plan.slot_names.size());
  // Walks the entries in the order they run, so a later read overwrites an earlier one. A slot
  // read by entry 2 of stage 0 and entry 0 of stage 1 ends with {1, 0}.
  for (int s = 0; s < 3; ++s)
    for (size_t k = 0; k < plan.stages[static_cast<size_t>(s)].size(); ++k) {
      const ChainPlanEntry& e = plan.stages[static_cast<size_t>(s)][k];
      for (const auto& b : chain.passes[e.pass].binds) {
        if (b == "NATIVE") plan.native_last_use = std::pair{s, k};
        if (auto slot = plan.slot_of(b)) last_read[*slot] = std::pair{s, k};
      }
    }
  for (size_t slot = 0; slot < last_read.size(); ++slot)
    if (last_read[slot])
      plan.stages[static_cast<size_t>(last_read[slot]->first)][last_read[slot]->second].release_after.push_back(slot);
  return plan;
}

// A format name missing from the table is ignored, and the component count decides: 1, 2 or
// otherwise 4 channels of 16-bit float.
GLenum user_pass_format(const UserShaderPass& pass) {
  static const std::pair<std::string_view, GLenum> kFormats[] = {
      {"r8", GL_R8},         {"rg8", GL_RG8},     {"rgba8", GL_RGBA8},         {"r16f", GL_R16F},
      {"rg16f", GL_RG16F},   {"rgba16f", GL_RGBA16F}, {"rgb10_a2", GL_RGB10_A2}, {"r11f_g11f_b10f", GL_R11F_G11F_B10F}};
  if (pass.format)
    for (auto [name, f] : kFormats)
      if (*pass.format == name) return f;
  return pass.components == 1 ? GL_R16F : pass.components == 2 ? GL_RG16F : GL_RGBA16F;
}

// The name goes into a shader's image layout and has to agree with the format passed to
// `glBindImageTexture`. Each format from `user_pass_format` has its own case or is GL_RGBA16F, the
// default.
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
  // Resets the line count so that compiler messages refer to lines of the pass body, not of the
  // preamble. The body has to define `hook()`.
  t += "#line 1\n";
  t += pass.body;
  t += "\nvoid main() { out_color = hook(); }\n";
  return t;
}

// Null is allowed and removes the chain; `run_chain_passes` then returns its input. The new
// generation also makes `output_key` stale, so an output of the previous chain is not reused.
void chain_runner_install(ChainRunner& cr, ShaderChainPtr chain) {
  cr.chain = std::move(chain);
  cr.plan = cr.chain ? plan_chain(*cr.chain) : ChainPlan{};
  ++cr.generation;
  cr.programs.clear();
  cr.failed.clear();
  cr.pending_writes.clear();
  cr.dedup.copy_valid = false;
}

// The result may be `input` itself, when there is no chain or nothing replaced it; otherwise it is
// a texture the caller has to give back. Compare `tex` to tell them apart.
GlTexture run_chain_passes(RendererGl& g, FramePaint& p, ChainRunner& cr, const GlTexture& input, int32_t out_w,
                           int32_t out_h) {
  cr.stats = {};
  if (!cr.chain) return input;
  if (g.caps.compute && cr.chain->weights) {
    const std::vector<uint8_t>& w = *cr.chain->weights;
    if (cr.weights_data != w.data() || cr.weights_len != w.size()) {
      if (cr.weights_buffer != 0) glDeleteBuffers(1, &cr.weights_buffer);
      cr.weights_buffer = 0;
      glGenBuffers(1, &cr.weights_buffer);
      if (cr.weights_buffer != 0) {
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, cr.weights_buffer);
        glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(w.size()), w.data(), GL_STATIC_DRAW);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
        cr.weights_data = w.data();
        cr.weights_len = w.size();
      }
    }
  }
  Run run{g, p, cr, *cr.chain, input, out_w, out_h, input, std::vector<GlTexture>(cr.plan.slot_names.size())};
  for (int s = 0; s < 3; ++s) {
    // The last stage works on the image scaled for the output, even when it has no entries.
    // `scale_pass` reads the hooked image outside `run_entry`'s pending check, so the barrier must
    // come first.
    if (s == 2) {
      run.barrier_if_pending();
      const GlTexture scaled = scale_pass(g, p, run.hooked, out_w, out_h, true);
      if (scaled.tex != run.hooked.tex) {
        GlTexture old = run.hooked;
        run.hooked = scaled;
        run.release(old);
      }
    }
    for (const ChainPlanEntry& e : cr.plan.stages[static_cast<size_t>(s)]) {
      if (run.run_entry(e)) ++cr.stats.passes_run;
      else ++cr.stats.passes_skipped;
      // Done even if the entry was skipped; otherwise the slot would hold its texture until the
      // end of the run.
      for (size_t slot : e.release_after) run.empty_slot(slot);
    }
  }
  // The caller reads the result without knowing of pending writes, so they are settled here. Slots
  // without a later reader still hold textures and are emptied next.
  run.barrier_if_pending();
  for (size_t i = 0; i < run.slots.size(); ++i) run.empty_slot(i);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  cr.output_key = std::tuple(out_w, out_h, cr.generation);
  return run.hooked;
}

}  // namespace velmora_anime::vplayer
