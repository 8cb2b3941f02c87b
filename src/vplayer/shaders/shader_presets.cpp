/*
 * Turns a mode key and a video height into a ready shader chain. The key and height select a list
 * of file names and a label; anime4k_build_chain looks that list up in a process-wide cache and
 * otherwise builds the chain from override files, carried texts, generated networks and texts
 * derived from a carried base file. If a name in the list is none of these, the whole list is read
 * from the shader folder instead. Each text is adapted before it is parsed, and its passes are
 * appended in list order. Finished chains are shared and constant, so a changed label needs a
 * copy.
 */
#include "vplayer/shaders/shader_presets.hpp"

#include "vplayer/shaders/shader_network.hpp"
#include "vplayer/shaders/shader_parser.hpp"
#include "platform/folders.hpp"
#include "records/shared_map.hpp"

#include <rt/log.hpp>
#include <rt/text.hpp>

#include <cstdlib>

namespace velmora_anime::vplayer {
namespace {

constexpr std::string_view kShaderPresetsLog = "velmora_anime::vplayer::anime4k";

std::vector<std::string> with_glsl(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(std::string(n) + ".glsl");
  return out;
}

// The list from the environment when the variable holds valid text, else none: its ";"-separated
// names, empty ones skipped, not trimmed.
std::optional<std::vector<std::string>> env_list(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr || !rt::text::is_valid_utf8(v)) return std::nullopt;
  std::vector<std::string> out;
  // A variable that holds only ";" gives an empty list, not none, and so still replaces the
  // preset's files.
  for (std::string_view piece : rt::text::split(v, ';'))
    if (!piece.empty()) out.push_back(std::string(piece) + ".glsl");
  return out;
}

// The whole trimmed text must be a number: " -0.5 " passes, "1.0f" does not because the "f" is
// left over. The copy gives strtof the terminating zero that a view lacks. `out` is written only
// on success.
bool is_float(std::string_view s, float* out) {
  s = rt::text::trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::string tmp(s);
  char* end = nullptr;
  const float v = std::strtof(tmp.c_str(), &end);
  if (end != tmp.c_str() + tmp.size()) return false;
  if (out) *out = v;
  return true;
}

// A missing folder and an unreadable file both give none, without a log line, because callers then
// fall back to the carried or generated text.
std::optional<std::string> read_text(const std::optional<std::filesystem::path>& dir, std::string_view name) {
  if (!dir) return std::nullopt;
  std::string text, err;
  if (!read_shader_file(*dir / std::string(name), text, err)) return std::nullopt;
  return text;
}

// The chains built so far; key: the file list joined with ";". Never destroyed: the player's
// build thread may still use it while the process exits.
SharedMap<std::string, ShaderChainPtr>& chain_cache() {
  static auto* cache = new SharedMap<std::string, ShaderChainPtr>();
  return *cache;
}

}  // namespace

// The environment list wins at any height. Otherwise 720 gives the six-file list, 2160 the one for
// 1441 and above, and 1080 the last one. Heights of 0 or less fail both tests and also get the
// last list.
std::vector<std::string> preset_max_files(int32_t h) {
  if (auto env = env_list("VLM_MAX")) return *env;
  if (h >= 1 && h <= 899)
    return with_glsl({"Anime4K_Clamp_Highlights", "Velmora_UL_Restore_FP16_CS", "Velmora_UL_Upscale_SS_FP16_CS",
                      "Velmora_UL_Restore_FP16_CS", "Anime4K_Clamp_Highlights", "Velmora_UL_Upscale_SS_FP16_CS"});
  if (h >= 1441) return with_glsl({"Anime4K_Clamp_Highlights", "Velmora_UL_Restore_FP16_CS", "Anime4K_Clamp_Highlights"});
  return with_glsl({"Velmora_Max_Lite", "Velmora_UL_Restore_FP16_CS", "Anime4K_Clamp_Highlights"});
}

// Uses the same height bands as preset_max_files. At 1080 the chain is a single file, so its save
// names are not prefixed when it is built.
std::vector<std::string> preset_max_lite_files(int32_t h) {
  if (auto env = env_list("VLM_MAX_LITE")) return *env;
  if (h >= 1 && h <= 899)
    return with_glsl({"Anime4K_Clamp_Highlights", "Velmora_UL_Restore_FP16_CS", "Velmora_UL_Upscale_SS_FP16_CS",
                      "Velmora_UL_Restore_FP16_CS", "Velmora_UL_Upscale_SS_FP16_CS"});
  if (h >= 1441) return with_glsl({"Anime4K_Clamp_Highlights", "Velmora_VL_Restore_FP16_CS"});
  return with_glsl({"Velmora_Max_Lite"});
}

// Built once, with the files of modes 2 and 3 chosen for 1080 lines; anime4k_mode_label picks
// those two again for the real height. The mode number is also the key digit, so it has to stay
// between 1 and 9.
const std::vector<Anime4kPreset>& anime4k_preset_list() {
  // Never destroyed: a chain build still running on its thread at exit may read it.
  static const auto& list = *new std::vector<Anime4kPreset>{
      {"Mode A+A (Ultra HQ)", {"Velmora_A4K_Mode4_AA.glsl"}, 1},
      {"Mode Max (GPU heavy, best quality)", preset_max_files(1080), 2},
      {"Mode Max Lite (same quality, fast GPU)", preset_max_lite_files(1080), 3},
      {"Mode A+A Lite (same quality, <0.5% GPU)", {"Velmora_A4K_Mode4_AA_Lite.glsl"}, 4},
  };
  return list;
}

std::pair<std::vector<std::string>, std::string> anime4k_mode_label(std::string_view key, int32_t height) {
  for (const Anime4kPreset& p : anime4k_preset_list()) {
    // Only a key of exactly one character can match: "2" selects mode 2, while "02" and an empty
    // key end up as "Off" with no files.
    if (key.size() != 1 || key[0] != char('0' + p.mode)) continue;
    switch (p.mode) {
      case 1: return {p.files, "Anime4K 1 · " + p.label};
      case 2: return {preset_max_files(height), "Anime4K 2 · Mode Max"};
      case 3: return {preset_max_lite_files(height), "Anime4K 3 · Mode Max Lite"};
      // Mode 4 is handled as the remaining case, so a further preset needs its own case above or
      // it would carry this label.
      default: return {p.files, "Anime4K 4 · Mode A+A Lite"};
    }
  }
  return {{}, "Off"};
}

// Recognises a file that is not carried itself but can be derived from one that is.
// "Velmora_UL_Upscale_SS_FP16_CS.glsl" gives the base "Velmora_UL_Upscale_CS.glsl" with
// supersampling and half precision set.
std::optional<ShaderVariant> shader_file_variant(std::string_view name) {
  struct Rule {
    std::string_view end, base_end;
    bool lite, ss, fp16;
  };
  // The first matching ending decides, so "_SS_FP16_CS" must stand before "_FP16_CS"; the shorter
  // one would match too and leave "_SS" in the base name.
  static constexpr Rule kRules[] = {
      {"_SS_FP16_CS.glsl", "_CS.glsl", false, true, true}, {"_FP16_CS.glsl", "_CS.glsl", false, false, true},
      {"_Lite_CS.glsl", "_CS.glsl", true, false, false},   {"_SS_CS.glsl", "_CS.glsl", false, true, false},
      {"_SS.glsl", ".glsl", false, true, false}};
  for (const Rule& r : kRules) {
    if (!name.ends_with(r.end)) continue;
    ShaderVariant v{std::string(name.substr(0, name.size() - r.end.size())) + std::string(r.base_end), r.lite, r.ss,
                    r.fp16};
    if (!embedded_shader_file(v.base)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Rewrites compute passes line by line to the F4 and H4 macros, which are 16-bit vectors when
// VELMORA_FP16 is defined and plain vec4 otherwise, so one text serves both cases. Lines outside
// compute passes are copied unchanged.
std::string shader_fp16_rewrite(std::string_view text) {
  static constexpr std::string_view kPrelude =
      "#ifdef VELMORA_FP16\n#define F4 f16vec4\n#define H4(a,b) f16vec4(unpackHalf2x16(a),unpackHalf2x16(b))\n#else\n"
      "#define F4 vec4\n#define H4(a,b) vec4(unpackHalf2x16(a),unpackHalf2x16(b))\n#endif\n";
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  bool in_compute = false;
  auto replace_all = [](std::string& s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  };
  std::vector<std::string_view> lines = rt::text::split(text, '\n');
  if (lines.back().empty()) lines.pop_back();  // the end of the last line, not a line
  for (const std::string_view line : lines) {
    const std::string_view lead = rt::text::trim_start(line);
    if (lead.substr(0, 10) == "//!COMPUTE") {
      // The macros are code lines, and those end a run of directives in usershader_split_blocks.
      // COMPUTE must therefore be the last directive of its block.
      out.append(line).append("\n").append(kPrelude);
      in_compute = true;
      continue;
    }
    if (lead.substr(0, 7) == "//!DESC") {
      out.append(line).append("\n");
      // A DESC line marks the start of the next pass, which counts as non-compute until its own
      // COMPUTE line appears.
      in_compute = false;
      continue;
    }
    if (!in_compute || lead.substr(0, 3) == "//!") {
      out.append(line).append("\n");
      continue;
    }
    // A weight matrix times a vector: one packed column per non-zero input component.
    if (size_t m = line.find("+= mat4("); m != std::string_view::npos) {
      size_t t = line.find(") * ", m);
      if (t != std::string_view::npos) {
        // The offset 8 is the length of "+= mat4(" and the 4 further down that of ") * ". Without
        // exactly 16 values the line goes on to the rewrites below.
        auto vals = rt::text::split(line.substr(m + 8, t - m - 8), ',');
        if (vals.size() == 16) {
          const std::string_view before = rt::text::trim_end(line.substr(0, m));
          std::string_view after = rt::text::trim(line.substr(t + 4));
          if (!after.empty() && after.back() == ';') after.remove_suffix(1);
          // GLSL matrices are stored by column, so values 4 to 7 form column 1 and are multiplied
          // by the vector's y. The component is appended as text, so the vector must be a single
          // term such as a name or a call.
          for (int c = 0; c < 4; ++c) {
            std::string_view parts[4];
            bool all_zero = true, numbers = true;
            for (int j = 0; j < 4; ++j) {
              parts[j] = rt::text::trim(vals[static_cast<size_t>(4 * c + j)]);
              float f = 0;
              if (!is_float(parts[j], &f)) numbers = false;
              else if (f != 0.0f) all_zero = false;
            }
            // A column of four zeros adds nothing to the sum, so no line is written for it.
            if (!numbers || all_zero) continue;
            auto lit = glsl_h4_literal(std::span<const std::string_view, 4>(parts, 4));
            if (!lit) continue;
            out.append(before).append(" += ").append(*lit).append(" * ").append(after).append(".");
            out += "xyzw"[c];
            out += ";\n";
          }
          continue;
        }
      }
    }
    // A constant vector: packed.
    if (size_t v = line.find("= vec4("); v != std::string_view::npos) {
      size_t e = line.find(");", v);
      if (e != std::string_view::npos) {
        // Also covers "+= vec4(", since the "+" stays in the part before the match. Anything but
        // four plain numbers falls through to the general rewrite.
        auto vals = rt::text::split(line.substr(v + 7, e - v - 7), ',');
        std::string_view parts[4];
        bool ok = vals.size() == 4;
        for (size_t j = 0; ok && j < 4; ++j) {
          parts[j] = rt::text::trim(vals[j]);
          ok = is_float(parts[j], nullptr);
        }
        if (ok) {
          if (auto lit = glsl_h4_literal(std::span<const std::string_view, 4>(parts, 4))) {
            std::string before(line.substr(0, v));
            replace_all(before, "vec4 ", "F4 ");
            out.append(before).append("= ").append(*lit).append(";\n");
            continue;
          }
        }
      }
    }
    std::string l(line);
    replace_all(l, "shared vec4 ", "shared F4 ");
    // Must run before "vec4(" is replaced, or this text would no longer be found. Two zero words
    // unpack to four zeros.
    replace_all(l, "vec4(0.0)", "H4(0u,0u)");
    replace_all(l, "vec4 ", "F4 ");
    replace_all(l, "vec4(", "F4(");
    if (size_t f = l.find("texelFetch("); f != std::string::npos) {
      std::string_view t = rt::text::trim_end(l);
      // texelFetch returns full precision, so everything from the call to the semicolon is
      // converted: "F4 a = texelFetch(t, p, 0);" becomes "F4 a = F4(texelFetch(t, p, 0));".
      if (!t.empty() && t.back() == ';') l = l.substr(0, f) + "F4(" + std::string(t.substr(f, t.size() - 1 - f)) + ");";
    }
    // imageStore takes a vec4, so its last argument is converted back: "imageStore(o, p, r);"
    // becomes "imageStore(o, p, vec4(r));". The value is what follows the last comma and must not
    // contain one itself. This has to come after the replacements above, which would turn the new
    // vec4( into F4(.
    if (l.find("imageStore(") != std::string::npos) {
      size_t close = l.rfind(");");
      size_t comma = close == std::string::npos ? std::string::npos : l.rfind(',', close);
      if (comma != std::string::npos) {
        const std::string value(rt::text::trim(std::string_view(l).substr(comma + 1, close - comma - 1)));
        l = l.substr(0, comma + 1) + " vec4(" + value + "));" + l.substr(close + 2);
      }
    }
    out.append(l).append("\n");
  }
  return out;
}

// Gives a file's custom textures names of their own within a chain. With index 2 and a saved
// "conv1", "conv1_tex" becomes "F2_conv1_tex", while "conv10" and "conv1_foo" stay. Directive
// lines are rewritten too, so SAVE, BIND and WHEN keep matching the code.
std::string shader_rename_saves(std::string_view text, size_t index) {
  const std::vector<std::string> names = usershader_custom_saves(text);
  if (names.empty()) return std::string(text);
  static constexpr std::string_view kSuffixes[] = {"tex", "texOff", "pos", "size", "pt", "raw", "rot", "off", "map", "mul"};
  auto saved = [&names](std::string_view id) {
    for (const auto& n : names) {
      if (id == n) return true;
      // The length test ensures that there is an underscore and at least one more character behind
      // the name before they are looked at.
      if (id.size() > n.size() + 1 && id.substr(0, n.size()) == n && id[n.size()] == '_')
        for (std::string_view s : kSuffixes)
          if (id.substr(n.size() + 1) == s) return true;
    }
    return false;
  };
  auto ident = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  const std::string prefix = "F" + std::to_string(index) + "_";
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size();) {
    if (!ident(text[i])) {
      out += text[i++];
      continue;
    }
    // Takes the longest run of identifier characters, so a saved name is compared with whole words
    // and not found inside longer ones.
    size_t j = i;
    while (j < text.size() && ident(text[j])) ++j;
    const std::string_view id = text.substr(i, j - i);
    if (saved(id)) out += prefix;
    out.append(id);
    i = j;
  }
  return out;
}

// The override folder lies beside the program and stays unset when the program's path is unknown.
// Its existence is not checked here; a file missing from it simply reads as none.
ChainFolders process_chain_folders(const std::optional<std::filesystem::path>& shader_dir) {
  ChainFolders f;
  f.shader_dir = shader_dir;
  if (const auto& exe = platform::program_path(); exe && exe->has_parent_path())
    f.override_dir = exe->parent_path() / "portable_config" / "shaders";
  return f;
}

ShaderChainPtr anime4k_build_chain(std::string_view key, int32_t height, const ChainFolders& folders) {
  auto [files, label] = anime4k_mode_label(key, height);
  std::string cache_key;
  // The key is the file list and not the mode, so modes and heights with equal lists share one
  // entry. Override contents are not part of it: an edited override file has no effect while the
  // list is cached.
  for (size_t i = 0; i < files.size(); ++i) cache_key += (i ? ";" : "") + files[i];
  if (auto cached = chain_cache().get(cache_key)) {
    // The entry may have been built under another mode's label. Chains are shared as constants, so
    // the label is set on a copy; the weights are still shared through their pointer.
    auto copy = std::make_shared<ShaderChain>(**cached);
    copy->label = label;
    return copy;
  }
  auto store = [&](ShaderChain chain) {
    auto ptr = std::make_shared<const ShaderChain>(std::move(chain));
    chain_cache().insert(cache_key, ptr);
    return ptr;
  };
  if (files.empty()) return store(ShaderChain{label, {}});

  auto known = [](const std::string& f) {
    return embedded_shader_file(f) || shader_file_variant(f) || f == "Velmora_Max_Lite.glsl" ||
           f == "Velmora_Max_Stu.glsl";
  };
  bool all_known = true;
  for (const auto& f : files) all_known = all_known && known(f);
  // One unknown name sends the whole list to the shader folder, carried names included, because
  // the loop below can only produce known files.
  if (!all_known) {
    // Not stored in the cache, so a later call that does have a shader folder can still build the
    // chain.
    if (!folders.shader_dir) return std::make_shared<ShaderChain>(ShaderChain{"Off (no shader dir)", {}});
    const std::vector<std::filesystem::path> paths = existing_shader_files(*folders.shader_dir, files);
    if (paths.size() < files.size())
      rt::log::warn(kShaderPresetsLog, "anime4k: {} of {} shader files missing in {}", files.size() - paths.size(), files.size(),
                    folders.shader_dir->string());
    return store(usershader_load_chain(paths, label));
  }

  ShaderChain chain;
  chain.label = label;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& f = files[i];
    std::string text;
    std::optional<std::vector<std::vector<ShaderBufferRange>>> generated_ranges;
    if (auto embedded = embedded_shader_file(f)) {
      // A file of the same name in the override folder takes precedence over the carried text.
      text = read_text(folders.override_dir, f).value_or(*embedded);
    } else if (f == "Velmora_Max_Lite.glsl") {
      if (auto over = read_text(folders.override_dir, f)) {
        text = std::move(*over);
      } else {
        auto lite = stunet_gen_max_lite("Velmora_MaxLite", embedded_weights_blob());
        if (!lite) std::abort();  // the carried blob always generates
        text = std::move(lite->text);
        // The chain must hold the weights for as long as it lives, since the buffer ranges are
        // offsets into them. An override text brings neither weights nor ranges.
        chain.weights = std::make_shared<const std::vector<uint8_t>>(std::move(lite->weights));
        generated_ranges = std::move(lite->pass_buffers);
      }
    } else if (f == "Velmora_Max_Stu.glsl") {
      auto over = read_text(folders.override_dir, f);
      if (!over) over = stunet_gen_max("Velmora_Max", embedded_weights_blob());
      if (!over) std::abort();  // the carried blob always generates
      text = std::move(*over);
    } else {
      // Dereferencing is valid because the check above let only known names through, and the other
      // kinds were handled in the earlier branches.
      const ShaderVariant v = *shader_file_variant(f);
      auto base = read_text(folders.override_dir, v.base);
      if (!base) base = embedded_shader_file(v.base);
      if (!base) std::abort();  // a recognised variant's base is always carried
      text = std::move(*base);
      if (v.lite) {
        constexpr std::string_view from = "return result + MAIN_tex(MAIN_pos);";
        // Scales the network's correction to a quarter before it is added to the picture: a
        // correction of 0.4 adds 0.1.
        if (size_t at = text.find(from); at != std::string::npos)
          text.replace(at, from.size(), "return result * 0.25 + MAIN_tex(MAIN_pos);");
      } else if (v.supersampling) {
        // Lowers the size ratio above which the pass runs. At an output as large as the video the
        // ratio is 1.0, which fails "> 1.2" but passes "> 0.9", so the pass runs there as well.
        constexpr std::string_view from = "//!WHEN OUTPUT.w MAIN.w / 1.200 > OUTPUT.h MAIN.h / 1.200 > *";
        constexpr std::string_view to = "//!WHEN OUTPUT.w MAIN.w / 0.900 > OUTPUT.h MAIN.h / 0.900 > *";
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
          text.replace(at, from.size(), to);
      }
      if (v.half_precision) text = shader_fp16_rewrite(text);
    }
    // The prefix comes from the position in the list, not from the file name, so a file listed
    // twice, as at 720 lines, gets separate textures for each use. A single file has nothing to
    // clash with.
    if (files.size() >= 2) text = shader_rename_saves(text, i);
    ParsedShader parsed = usershader_split_blocks(text, f);
    if (generated_ranges) {
      // Ranges are looked up by pass index: passes of earlier files get empty lists.
      chain.buffer_ranges.resize(chain.passes.size());
      for (auto& r : *generated_ranges) chain.buffer_ranges.push_back(std::move(r));
    } else if (chain.weights) {
      // Once a generated file has added ranges, passes of later files need empty entries, so that
      // an index into the ranges still means the same pass. Before that the list may stay empty.
      chain.buffer_ranges.resize(chain.buffer_ranges.size() + parsed.passes.size());
    }
    for (auto& p : parsed.passes) chain.passes.push_back(std::move(p));
    chain.prelude += parsed.prelude;
    chain.source_names.push_back(f);
  }
  return store(std::move(chain));
}

namespace {
// Holds only the shader folder; the override folder is worked out anew for each build. A label can
// be had without building a chain.
class Anime4kChainBuilder final : public ChainBuilder {
 public:
  explicit Anime4kChainBuilder(std::optional<std::filesystem::path> shader_dir) : shader_dir_(std::move(shader_dir)) {}
  ShaderChainPtr build(const std::string& mode, int32_t height) override {
    return anime4k_build_chain(mode, height, process_chain_folders(shader_dir_));
  }
  std::string label(const std::string& mode, int32_t height) override { return anime4k_mode_label(mode, height).second; }

 private:
  const std::optional<std::filesystem::path> shader_dir_;
};
}  // namespace

std::shared_ptr<ChainBuilder> anime4k_chain_builder(std::optional<std::filesystem::path> shader_dir) {
  return std::make_shared<Anime4kChainBuilder>(std::move(shader_dir));
}

}  // namespace velmora_anime::vplayer
