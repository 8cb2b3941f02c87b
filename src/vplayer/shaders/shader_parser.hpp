#pragma once
// Hook-block user shaders (the "//!" format of mpv's user shaders): splitting a text into
// passes, the reverse-Polish size and condition expressions, hook stage classes, and the GLSL
// preambles that give a pass the names mpv's hook API gives it. Pure text work: no GL here.
//
// Malformed input never fails a parse: unknown keys are ignored, bad numbers fall back to their
// defaults and bad expression pieces are dropped; what cannot run is found by evaluation and
// compile later.

#include "vplayer/shaders/shader_rules.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_anime::vplayer {

using RpnExpr = std::vector<ExprToken>;

// One parsed block.
struct UserShaderPass {
  std::string description;
  std::vector<std::string> hooks;  // never empty
  std::vector<std::string> binds;
  std::vector<std::string> extra_saves;  // SAVE2 … SAVE8, present and non-empty, in key order
  std::string body;                      // every code line followed by "\n"
  std::string source_name;
  std::optional<std::string> save;
  std::optional<RpnExpr> width, height, when;
  std::optional<std::string> format;  // ASCII lower case
  bool compute = false;
  uint32_t block_w = 0, block_h = 0, threads_w = 0, threads_h = 0;
  uint32_t components = 4;
};

// A storage-buffer range a generated network pass binds while it runs.
struct ShaderBufferRange {
  uint64_t offset = 0;
  uint32_t binding = 0;
  uint64_t size = 0;
  friend bool operator==(const ShaderBufferRange&, const ShaderBufferRange&) = default;
};

struct ShaderBlock {
  std::vector<ShaderDirective> directives;
  std::string body;
};

struct ParsedShader {
  std::vector<UserShaderPass> passes;
  std::string prelude;  // "#define" lines of PARAM blocks
};

ParsedShader usershader_split_blocks(std::string_view text, std::string_view source_name);
// Interprets one block: appends at most one pass and at most one prelude line.
void usershader_parse(std::string_view source_name, const ShaderBlock& block, std::vector<UserShaderPass>& passes,
                      std::string& prelude);

// A texture name to (width, height); none when the name is unknown.
using RpnResolver = std::function<std::optional<std::pair<double, double>>(std::string_view)>;
std::optional<double> usershader_eval_rpn(const RpnExpr& expr, const RpnResolver& resolve);
// The tokens of a directive value; pieces that are no token are dropped.
RpnExpr usershader_parse_rpn(std::string_view value);

// 0 before scaling (RGB, MAIN, NATIVE, HOOKED), 1 (LINEAR, PREKERNEL, SIGMOIDAL), 2 after scaling
// (SCALED, POSTKERNEL, OUTPUT); none for any other name.
std::optional<int> usershader_hook_stage(std::string_view name);

std::optional<std::string> usershader_save_name(const ShaderBlock& block, int n);

// Every custom save name of a text: the trimmed rest of each "//!SAVE…" line that is not a
// reserved stage name. "//!SAVE2 x" yields "2 x", which matches no identifier on purpose: such
// outputs keep one name across the files of a chain.
std::vector<std::string> usershader_custom_saves(std::string_view text);

// Appends the uniforms, the chain prelude and the per-texture names of a pass.
void usershader_uniform_preamble(std::string& out, std::string_view prelude, const UserShaderPass& pass,
                                 std::string_view hooked, bool compute);
// Appends a whole compute program text. `image_format` is the GLSL image format qualifier of the
// output's internal format ("rgba16f" …); `direct` reads MAIN straight from the video planes.
void usershader_compute_text(std::string& out, std::string_view prelude, const UserShaderPass& pass,
                             std::string_view hooked, std::string_view image_format, uint32_t threads_w,
                             uint32_t threads_h, bool direct);

// The whole file; false with the system's error text when it cannot be read.
bool read_shader_file(const std::filesystem::path& path, std::string& text, std::string& error);

// An upscaling chain: its label (log lines, statistics), the shader files it was built from and
// their parsed passes. Never changed once built; shared by reference count.
struct ShaderChain {
  std::string label;
  std::vector<std::string> source_names;
  std::vector<UserShaderPass> passes;  // in running order
  std::string prelude;                 // placed before every pass
  // Per pass, the storage-buffer ranges of generated network passes (may be shorter than passes).
  std::vector<std::vector<ShaderBufferRange>> buffer_ranges;
  std::shared_ptr<const std::vector<uint8_t>> weights;  // what those ranges point into
};
using ShaderChainPtr = std::shared_ptr<const ShaderChain>;

// Reads and parses shader files; unreadable ones are skipped with a warning.
ShaderChain usershader_load_chain(const std::vector<std::filesystem::path>& paths, std::string label);

}  // namespace velmora_anime::vplayer
