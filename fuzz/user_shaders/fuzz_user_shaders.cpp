// User shader files (files users drop in) on arbitrary bytes, taken as far as the renderer takes
// them without a GL context: the blocks and their directives, the chain's plan of stages and saved
// textures, the size and condition expressions, each pass's output format and its fragment and
// compute program texts. Nothing may crash, and what the parser hands on must hold together.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vplayer/render/chain_runner.hpp"
#include "vplayer/shaders/shader_parser.hpp"

namespace vp = velmora_anime::vplayer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vp::ShaderChain chain;
  vp::ParsedShader parsed = vp::usershader_split_blocks(text, "user.glsl");
  chain.passes = std::move(parsed.passes);
  chain.prelude = std::move(parsed.prelude);
  (void)vp::usershader_custom_saves(text);

  const auto sizes = [](std::string_view name) -> std::optional<std::pair<double, double>> {
    if (name == "OUTPUT") return std::pair{1920.0, 1080.0};
    if (name == "MAIN" || name == "HOOKED" || name == "NATIVE") return std::pair{1280.0, 720.0};
    return std::nullopt;
  };
  for (const vp::UserShaderPass& pass : chain.passes) {
    if (pass.hooks.empty()) std::abort();
    if (!pass.body.empty() && pass.body.back() != '\n') std::abort();
    for (const auto* expr : {&pass.width, &pass.height, &pass.when}) {
      if (*expr) (void)vp::usershader_eval_rpn(**expr, sizes);
    }
    if (pass.compute && (pass.block_w == 0 || pass.block_h == 0 || pass.threads_w == 0 || pass.threads_h == 0))
      std::abort();
    for (const std::string& hook : pass.hooks) (void)vp::usershader_hook_stage(hook);
  }

  // Every slot the plan hands out is a name it lists, and every entry names a pass; each entry's
  // program text is made as the runner makes it.
  const vp::ChainPlan plan = vp::plan_chain(chain);
  const bool luma = vp::chain_luma_pass(chain, plan, 1280, 720, 1920, 1080).has_value();
  for (const auto& stage : plan.stages) {
    for (const vp::ChainPlanEntry& entry : stage) {
      if (entry.pass >= chain.passes.size()) std::abort();
      if (entry.save_slot && *entry.save_slot >= plan.slot_names.size()) std::abort();
      for (const auto& slot : entry.extra_slots) {
        if (slot && *slot >= plan.slot_names.size()) std::abort();
      }
      for (size_t slot : entry.release_after) {
        if (slot >= plan.slot_names.size()) std::abort();
      }
      const vp::UserShaderPass& pass = chain.passes[entry.pass];
      if (pass.compute) {
        std::string program;
        vp::usershader_compute_text(program, chain.prelude, pass, entry.target,
                                    vp::gl_image_format_name(vp::user_pass_format(pass)), pass.threads_w,
                                    pass.threads_h, luma && entry.pass == 0);
      } else {
        (void)vp::user_pass_fragment_source(chain.prelude, pass, entry.target);
      }
    }
  }
  return 0;
}
