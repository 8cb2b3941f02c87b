/*
 * Turns hook-block shader text into passes and writes the GLSL around a pass. A text goes through
 * usershader_split_blocks, which cuts it into blocks and hands each to usershader_parse; that
 * appends a pass, or a #define to the prelude. Size and condition values are kept as token lists,
 * to be evaluated later by usershader_eval_rpn once texture sizes are known. The preamble and
 * compute functions append to a caller's string and must use the same prelude, pass and hooked
 * name as the body they surround. The functions keep no state between calls.
 */
#include "vplayer/shaders/shader_parser.hpp"


#include <rt/log.hpp>
#include <rt/text.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora_anime::vplayer {
namespace {

constexpr std::string_view kShaderParserLog = "velmora_anime::vplayer::usershader";

// The whole text must be one number: "+8" gives 8, while "8x", "-1", an empty text and a value
// above 32 bits give none.
std::optional<uint32_t> shader_parser_parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// When a key is repeated the first directive wins. The pointer refers into the block's own list,
// so it is valid only while that list is unchanged.
const ShaderDirective* first_of(const ShaderBlock& b, std::string_view key) {
  for (const auto& d : b.directives)
    if (d.key == key) return &d;
  return nullptr;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again. `from` must not be empty, or the loop would not end.
void shader_parser_replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

RpnExpr usershader_parse_rpn(std::string_view value) { return expression_tokens(value); }

// Runs the tokens on a small stack and returns the value on top at the end. For a 1920 wide MAIN,
// "MAIN.w 2 /" pushes 1920 and 2 and leaves 960.
std::optional<double> usershader_eval_rpn(const RpnExpr& expr, const RpnResolver& resolve) {
  // Past this test the final st[n - 1] is valid: a token either fails the evaluation or leaves at
  // least one value on the stack.
  if (expr.empty()) return std::nullopt;
  constexpr size_t kDepth = 16;
  std::array<double, kDepth> st{};
  size_t n = 0;
  for (const ExprToken& t : expr) {
    if (const double* num = std::get_if<double>(&t)) {
      // A seventeenth pending value fails the evaluation instead of writing behind the array.
      if (n == kDepth) return std::nullopt;
      st[n++] = *num;
    } else if (const TextureDim* dim = std::get_if<TextureDim>(&t)) {
      auto size = resolve ? resolve(dim->texture) : std::nullopt;
      // A texture without a known size makes the whole expression none; it does not count as zero.
      if (!size || n == kDepth) return std::nullopt;
      st[n++] = dim->width ? size->first : size->second;
    } else {
      const char op = std::get<char>(t);
      if (op == '!') {
        if (n < 1) return std::nullopt;
        // Logical not works on one operand in place, so it has to be handled before the check for
        // two operands.
        st[n - 1] = st[n - 1] == 0 ? 1 : 0;
        continue;
      }
      if (n < 2) return std::nullopt;
      // The value pushed first is the left operand: "6 3 /" is 6 / 3 = 2, and "6 3 >" is true,
      // stored as 1.
      const double a = st[n - 2], b = st[n - 1];
      double r = 0;
      switch (op) {
        case '+': r = a + b; break;
        case '-': r = a - b; break;
        case '*': r = a * b; break;
        // Division and remainder by zero yield 0 instead of an infinity or NaN, so a condition
        // built on them still compares ordinary numbers.
        case '/': r = b == 0 ? 0 : a / b; break;
        case '%': r = b == 0 ? 0 : std::fmod(a, b); break;
        case '<': r = a < b; break;
        case '>': r = a > b; break;
        // Equality allows for rounding in computed values: 0.1 + 0.2 equals 0.3 here, though the
        // doubles differ in their last bits.
        case '=': r = std::fabs(a - b) < 1e-9; break;
        case 'N': r = std::fabs(a - b) >= 1e-9; break;
        case 'L': r = a <= b; break;
        case 'G': r = a >= b; break;
        default: return std::nullopt;
      }
      --n;
      st[n - 1] = r;
    }
  }
  return st[n - 1];
}

std::optional<int> usershader_hook_stage(std::string_view name) {
  if (name == "RGB" || name == "MAIN" || name == "NATIVE" || name == "HOOKED") return 0;
  if (name == "LINEAR" || name == "PREKERNEL" || name == "SIGMOIDAL") return 1;
  if (name == "SCALED" || name == "POSTKERNEL" || name == "OUTPUT") return 2;
  return std::nullopt;
}

// Asks for the one-key range n to n and takes the first value found; none means that the block has
// no such save.
std::optional<std::string> usershader_save_name(const ShaderBlock& block, int n) {
  auto v = numbered_save_values(block.directives, static_cast<uint32_t>(n), static_cast<uint32_t>(n));
  if (v.empty()) return std::nullopt;
  return std::move(v.front());
}

// The kind of block is decided in the order TEXTURE, PARAM, HOOK, so a block that carries PARAM as
// well as HOOK gives a #define and no pass.
void usershader_parse(std::string_view source_name, const ShaderBlock& block, std::vector<UserShaderPass>& passes,
                      std::string& prelude) {
  if (first_of(block, "TEXTURE")) {
    rt::log::warn(kShaderParserLog, "user shader {}: TEXTURE blocks unsupported, skipped", source_name);
    return;
  }
  if (const ShaderDirective* p = first_of(block, "PARAM")) {
    std::string_view body = block.body;
    // The first non-blank body line is the parameter's value. The parentheses keep it whole inside
    // a larger expression: a line "1.0 + 2.0" multiplied by 2 gives 6, not 5. An empty body
    // defines 0.
    const auto value = rt::text::first_nonblank_line(body);
    prelude += "#define " + std::string(rt::text::trim(p->value)) + " (" + std::string(value ? *value : "0") + ")\n";
    return;
  }
  if (!first_of(block, "HOOK")) return;

  UserShaderPass pass;
  pass.hooks = hook_names(block.directives);
  pass.binds = bind_names(block.directives);
  // Missing numbers leave no gap: with SAVE2 and SAVE4 only, SAVE4 is the second entry, and its
  // position here decides its image binding in usershader_compute_text.
  for (int n = 2; n <= 8; ++n)
    if (auto name = usershader_save_name(block, n)) pass.extra_saves.push_back(std::move(*name));
  if (auto* d = first_of(block, "DESC")) pass.description = rt::text::trim(d->value);
  if (auto* d = first_of(block, "SAVE")) pass.save = std::string(rt::text::trim(d->value));
  if (auto* d = first_of(block, "WIDTH")) pass.width = usershader_parse_rpn(d->value);
  if (auto* d = first_of(block, "HEIGHT")) pass.height = usershader_parse_rpn(d->value);
  if (auto* d = first_of(block, "WHEN")) pass.when = usershader_parse_rpn(d->value);
  if (auto* d = first_of(block, "FORMAT")) pass.format = rt::text::ascii_lower(rt::text::trim(d->value));
  if (auto* d = first_of(block, "COMPONENTS")) pass.components = shader_parser_parse_u32(rt::text::trim(d->value)).value_or(4);
  if (auto* d = first_of(block, "COMPUTE")) {
    const std::vector<uint32_t> nums = number_tokens(d->value);
    auto at_least_1 = [](uint32_t v) { return v == 0 ? 1u : v; };
    // Two numbers set the block size and use it as the thread count too; four set both, so "16 16
    // 8 8" means 16x16 blocks with 8x8 threads. With none, one or three the pass stays a
    // non-compute pass. Zeros are raised to 1.
    if (nums.size() == 2 || nums.size() >= 4) {
      pass.compute = true;
      pass.block_w = at_least_1(nums[0]);
      pass.block_h = at_least_1(nums[1]);
      pass.threads_w = nums.size() == 2 ? pass.block_w : at_least_1(nums[2]);
      pass.threads_h = nums.size() == 2 ? pass.block_h : at_least_1(nums[3]);
    }
  }
  pass.body = block.body;
  pass.source_name = std::string(source_name);
  passes.push_back(std::move(pass));
}

// A block is a run of directive lines and the other lines up to the next run. Lines before the
// first directive belong to no block and are dropped.
ParsedShader usershader_split_blocks(std::string_view text, std::string_view source_name) {
  ParsedShader out;
  ShaderBlock block;
  bool open = false, last_was_directive = false;
  // Hands over the block collected so far, if one was opened, and starts empty so that no
  // directive or code carries over into the next one.
  auto close = [&] {
    if (open) usershader_parse(source_name, block, out.passes, out.prelude);
    block = ShaderBlock{};
  };
  std::vector<std::string_view> lines = rt::text::split(text, '\n');
  if (lines.back().empty()) lines.pop_back();  // a text ending in "\n" has no further line after it
  for (const std::string_view line : lines) {
    std::string_view lead = rt::text::trim_start(line);
    if (lead.size() >= 3 && lead.substr(0, 3) == "//!") {
      // A directive right after another joins the same block. Any other line in between, even a
      // blank one, makes it start a new block.
      if (!open || !last_was_directive) {
        close();
        open = true;
      }
      std::string_view d = rt::text::trim(lead.substr(3));
      // A directive without a value has no whitespace; the limit to d.size() then gives an empty
      // value, where substr with npos would throw.
      const size_t ws = std::min(d.find_first_of(" \t\r\n\f\v"), d.size());
      block.directives.push_back({rt::text::ascii_upper(d.substr(0, ws)), std::string(rt::text::trim(d.substr(ws)))});
      last_was_directive = true;
    } else {
      if (open) {
        block.body += line;
        block.body += '\n';
      }
      last_was_directive = false;
    }
  }
  // No directive follows the last block, so it has to be handed over here.
  close();
  return out;
}

std::vector<std::string> usershader_custom_saves(std::string_view text) {
  static constexpr std::array<std::string_view, 14> kReserved = {
      "MAIN", "HOOKED", "NATIVE", "PREKERNEL", "POSTKERNEL", "OUTPUT", "LUMA",
      "CHROMA", "RGB", "LINEAR", "SIGMOID", "SCALED", "CHROMA_SCALED", "ALPHA"};
  std::vector<std::string> out;
  for (std::string_view line : rt::text::split(text, '\n')) {
    line = rt::text::trim(line);
    if (line.substr(0, 7) != "//!SAVE") continue;
    std::string_view rest = rt::text::trim(line.substr(7));
    // Reserved names refer to the pipeline's own textures, so renaming them per file would cut a
    // pass off from its input. Repeated custom names are kept as repeats.
    if (rest.empty() || std::find(kReserved.begin(), kReserved.end(), rest) != kReserved.end()) continue;
    out.emplace_back(rest);
  }
  return out;
}

void usershader_uniform_preamble(std::string& out, std::string_view prelude, const UserShaderPass& pass,
                                 std::string_view hooked, bool compute) {
  // The hooked texture comes first and is present even when it is not bound. Binding HOOKED means
  // the same texture, and repeats are dropped because a second declaration of a uniform does not
  // compile.
  std::vector<std::string> names{std::string(hooked)};
  for (const auto& b : pass.binds) {
    std::string n = b == "HOOKED" ? std::string(hooked) : b;
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  out += "uniform vec2 input_size;\nuniform vec2 target_size;\nuniform vec2 tex_offset;\nuniform int frame;\n"
         "uniform float random;\n";
  out += prelude;
  // A compute shader has no interpolated coordinate, so the position is the centre of the output
  // pixel: x = 0 at a width of 100 gives 0.5 / 100 = 0.005.
  const std::string_view pos = compute ? "((vec2(gl_GlobalInvocationID.xy) + 0.5) / target_size)" : "v_uv";
  for (const auto& n : names) {
    // Template for one texture: "$" stands for the position expression and "@" for the name, so
    // MAIN gets MAIN_raw, MAIN_pos, MAIN_tex and so on.
    std::string t =
        "uniform sampler2D @_raw;\nuniform vec2 @_size;\nuniform vec2 @_pt;\n#define @_pos $\n#define @_mul 1.0\n"
        "#define @_rot mat2(1.0, 0.0, 0.0, 1.0)\n#define @_off vec2(0.0)\n"
        "#define @_tex(pos) (@_mul * vec4(texture(@_raw, pos)))\n#define @_texOff(off) @_tex(@_pos + @_pt * vec2(off))\n";
    shader_parser_replace_all(t, "$", pos);
    shader_parser_replace_all(t, "@", n);
    out += t;
  }
  // HOOKED_tex and the like become aliases of the real names. If the texture is itself called
  // HOOKED, those names exist already and defining them again would clash.
  if (hooked != "HOOKED") {
    for (std::string_view suffix : {"raw", "size", "pt", "pos", "mul", "rot", "off", "tex", "texOff"}) {
      out += "#define HOOKED_";
      out += suffix;
      out += ' ';
      out += hooked;
      out += '_';
      out += suffix;
      out += '\n';
    }
  }
}

void usershader_compute_text(std::string& out, std::string_view prelude, const UserShaderPass& pass,
                             std::string_view hooked, std::string_view image_format, uint32_t threads_w,
                             uint32_t threads_h, bool direct) {
  const std::string fmt(image_format);
  out += "layout(local_size_x = " + std::to_string(threads_w) + ", local_size_y = " + std::to_string(threads_h) +
         ") in;\nlayout(" + fmt + ", binding = 0) writeonly uniform image2D out_image;\n";
  // Image i receives extra_saves[i - 1]; binding 0 stays with the main output. Whoever binds the
  // images must follow the same numbering.
  for (size_t i = 1; i <= pass.extra_saves.size(); ++i)
    out += "layout(" + fmt + ", binding = " + std::to_string(i) + ") writeonly uniform image2D out_image" +
           std::to_string(i) + ";\n";
  usershader_uniform_preamble(out, prelude, pass, hooked, true);
  if (direct) {
    out +=
        "uniform sampler2D vz_tex_y;\nuniform sampler2D vz_tex_u;\nuniform sampler2D vz_tex_v;\n"
        "uniform int vz_yuv_kind;\nuniform mat3 vz_yuv_mat;\nuniform vec3 vz_yuv_off;\n"
        "uniform vec2 vz_chroma_uv_off;\n"
        "vec4 vz_fetch_main(ivec2 p, int lod) {\n"
        "vec2 uv = (vec2(p) + 0.5) * MAIN_pt;\n"
        "float y = texelFetch(vz_tex_y, p, 0).r;\n"
        "vec2 cuv = uv + vz_chroma_uv_off;\n"
        "vec2 c = (vz_yuv_kind == 1) ? textureLod(vz_tex_u, cuv, 0.0).rg : "
        "vec2(textureLod(vz_tex_u, cuv, 0.0).r, textureLod(vz_tex_v, cuv, 0.0).r);\n"
        "return vec4(clamp(vz_yuv_mat * vec3(y, c) + vz_yuv_off, 0.0, 1.0), 1.0);\n"
        "}\n\n";
    std::string body = pass.body;
    // Only this exact spelling is redirected; other reads of MAIN still sample MAIN_raw. The
    // helper computes its position with MAIN_pt, so MAIN has to be hooked or bound by the pass.
    shader_parser_replace_all(body, "texelFetch(MAIN_raw,", "vz_fetch_main(");
    out += "#line 1\n";
    out += body;
  } else {
    // Restarts the line count so that compile messages refer to the pass body and not to the
    // generated text before it.
    out += "#line 1\n";
    out += pass.body;
  }
  // The body must define hook(), which writes the output images itself.
  out += "\nvoid main() { hook(); }\n";
}

bool read_shader_file(const std::filesystem::path& path, std::string& text, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = std::strerror(errno);
    return false;
  }
  text.clear();
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  // errno is saved before fclose, which may change it.
  const bool failed = std::ferror(f) != 0;
  const int e = errno;
  std::fclose(f);
  if (failed) {
    error = std::strerror(e);
    return false;
  }
  if (!rt::text::is_valid_utf8(text)) {
    error = "stream did not contain valid UTF-8";
    return false;
  }
  return true;
}

// Passes run in the order of the paths. A file that cannot be read adds neither passes nor a
// source name, so source_names can be shorter than paths.
ShaderChain usershader_load_chain(const std::vector<std::filesystem::path>& paths, std::string label) {
  ShaderChain chain;
  chain.label = std::move(label);
  for (const auto& path : paths) {
    const std::string name = rt::text::utf8_lossy(path.filename().string());
    std::string text, err;
    if (!read_shader_file(path, text, err)) {
      rt::log::warn(kShaderParserLog, "shader {}: {}", path.string(), err);
      continue;
    }
    ParsedShader parsed = usershader_split_blocks(text, name);
    for (auto& p : parsed.passes) chain.passes.push_back(std::move(p));
    chain.prelude += parsed.prelude;
    chain.source_names.push_back(name);
  }
  return chain;
}

}  // namespace velmora_anime::vplayer
