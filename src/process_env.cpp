#include "process_env.hpp"

#include "paths.hpp"
#include "platform/adapters.hpp"
#include "platform/folders.hpp"

#include <cstdlib>
#include <system_error>

namespace velmora_anime {
namespace fs = std::filesystem;

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is malformed (overlong forms,
// surrogates and values past U+10FFFF included).
size_t utf8_sequence_length(std::string_view s, size_t i, char32_t* out = nullptr) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  char32_t cp;
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  if (out) *out = cp;
  return len;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    size_t n = utf8_sequence_length(s, 0, &cp);
    if (n == 0 || !is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    size_t n = utf8_sequence_length(s, start, &cp);
    if (n == 0 || !is_white_space(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// The variable as text, or none when unset or not valid UTF-8.
std::optional<std::string_view> text_value(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  if (!valid_utf8(v)) return std::nullopt;
  return v;
}

std::vector<std::string> with_glsl(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(std::string(n) + ".glsl");
  return out;
}

// The override list of `variable`, when it holds valid text.
std::optional<std::vector<std::string>> override_list(const char* variable) {
  auto v = text_value(std::getenv(variable));
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= v->size()) {
    size_t end = v->find(';', start);
    if (end == std::string_view::npos) end = v->size();
    if (end > start) out.push_back(std::string(v->substr(start, end - start)) + ".glsl");
    start = end + 1;
  }
  return out;
}

const std::optional<fs::path>& program_path() {
  static const std::optional<fs::path> p = []() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
  }();
  return p;
}

// mpv keeps its configuration (and shader packs) in the user's configuration root.
std::optional<fs::path> mpv_config_root() {
  const auto& dirs = platform::project_dirs();
  if (!dirs) return std::nullopt;
  return dirs->config.parent_path();
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool has_glsl_entry(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (it->path().filename().string().ends_with(".glsl")) return true;
  }
  return false;
}

}  // namespace

namespace env_rule {

bool hidden_window(const char* value) {
  auto v = text_value(value);
  return v && !v->empty() && *v != "0";
}
bool cuda_log(const char* value) {
  auto v = text_value(value);
  return v && *v == "1";
}
bool zero_copy_off(const char* value) { return value != nullptr; }
bool cuda_max_off(const char* value) {
  auto v = text_value(value);
  return v && trim(*v) == "0";
}
std::optional<std::string> autotest(const char* value) {
  auto v = text_value(value);
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace env_rule

bool hidden_window_mode() {
  static const bool v = env_rule::hidden_window(std::getenv("VP_HEADLESS"));
  return v;
}
bool cuda_log_enabled() {
  static const bool v = env_rule::cuda_log(std::getenv("VLM_CUDA_LOG"));
  return v;
}
bool zero_copy_disabled() {
  static const bool v = env_rule::zero_copy_off(std::getenv("VELMORA_NO_ZC"));
  return v;
}
bool cuda_max_disabled() {
  static const bool v = env_rule::cuda_max_off(std::getenv("VLM_CUDA_MAX"));
  return v;
}
const std::optional<std::string>& vp_autotest() {
  static const std::optional<std::string> v = env_rule::autotest(std::getenv("VP_AUTOTEST"));
  return v;
}

std::chrono::steady_clock::time_point process_epoch() {
  static const auto epoch = std::chrono::steady_clock::now();
  return epoch;
}

namespace {
std::mutex g_update_state_mu;
std::shared_ptr<SharedUpdateState> g_update_state;  // guarded by g_update_state_mu
}  // namespace

std::shared_ptr<SharedUpdateState> shared_update_state() {
  std::lock_guard lock(g_update_state_mu);
  if (!g_update_state) g_update_state = std::make_shared<SharedUpdateState>();
  return g_update_state;
}

std::shared_ptr<SharedUpdateState> shared_update_state_if_created() {
  std::lock_guard lock(g_update_state_mu);
  return g_update_state;
}

FontFamily& bold_font_family() {
  static FontFamily f{"bold"};
  return f;
}
FontFamily& semibold_font_family() {
  static FontFamily f{"semibold"};
  return f;
}

const std::optional<std::vector<uint8_t>>& unpack_yuv_bytecode() {
  static const std::optional<std::vector<uint8_t>> none;
  return none;
}
const std::optional<std::vector<uint8_t>>& unpack_yuv_arr_bytecode() {
  static const std::optional<std::vector<uint8_t>> none;
  return none;
}

const DxgiAdapters& dxgi_adapters() {
  static const DxgiAdapters a = choose_adapters(platform::enumerate_adapters());
  return a;
}

uint64_t fresh_hash_seed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

std::vector<std::string> preset_max_files(int32_t height) {
  if (auto o = override_list("VLM_MAX")) return *o;
  if (height >= 1 && height <= 899) {
    return with_glsl({"Anime4K_Clamp_Highlights", "Velmora_UL_Restore_FP16_CS",
                      "Velmora_UL_Upscale_SS_FP16_CS", "Velmora_UL_Restore_FP16_CS",
                      "Anime4K_Clamp_Highlights", "Velmora_UL_Upscale_SS_FP16_CS"});
  }
  if (height >= 1441) {
    return with_glsl(
        {"Anime4K_Clamp_Highlights", "Velmora_UL_Restore_FP16_CS", "Anime4K_Clamp_Highlights"});
  }
  return with_glsl({"Velmora_Max_Lite", "Velmora_UL_Restore_FP16_CS", "Anime4K_Clamp_Highlights"});
}

std::vector<std::string> preset_max_lite_files(int32_t height) {
  if (auto o = override_list("VLM_MAX_LITE")) return *o;
  if (height >= 1 && height <= 899) {
    return with_glsl({"Anime4K_Clamp_Highlights", "Velmora_UL_Restore_FP16_CS",
                      "Velmora_UL_Upscale_SS_FP16_CS", "Velmora_UL_Restore_FP16_CS",
                      "Velmora_UL_Upscale_SS_FP16_CS"});
  }
  if (height >= 1441) return with_glsl({"Anime4K_Clamp_Highlights", "Velmora_VL_Restore_FP16_CS"});
  return with_glsl({"Velmora_Max_Lite"});
}

std::vector<Anime4kPreset> anime4k_presets() {
  return {
      {"Mode A+A (Ultra HQ)", {"Velmora_A4K_Mode4_AA.glsl"}, 1},
      {"Mode Max (GPU heavy, best quality)", preset_max_files(1080), 2},
      {"Mode Max Lite (same quality, fast GPU)", preset_max_lite_files(1080), 3},
      {"Mode A+A Lite (same quality, <0.5% GPU)", {"Velmora_A4K_Mode4_AA_Lite.glsl"}, 4},
  };
}

fs::path runtime_dir() {
  if (auto d = data_dir()) return *d / "runtime";
  if (const auto& exe = program_path(); exe && exe->has_parent_path()) {
    return exe->parent_path() / "runtime";
  }
  // Never a folder name shared with other users: the runtime holds libraries that get loaded.
  return platform::private_temp_dir() / "runtime";
}

std::vector<fs::path> shader_candidate_folders(const fs::path& runtime,
                                               const std::optional<fs::path>& program,
                                               const std::optional<fs::path>& mpv_root) {
  std::vector<fs::path> out{runtime};
  if (program && program->has_parent_path()) {
    out.push_back(program->parent_path() / "portable_config");
    out.push_back(program->parent_path());
  }
  if (mpv_root) {
    out.push_back(*mpv_root / "mpv.net");
    out.push_back(*mpv_root / "mpv");
  }
  return out;
}

PlayerEnv discover_player_env(const std::vector<fs::path>& candidates) {
  PlayerEnv env{anime4k_presets(), "built-in", std::nullopt};
  const fs::path* taken = nullptr;
  for (const auto& c : candidates) {
    if (path_exists(c / "shaders" / "Velmora_A4K_Mode4_AA.glsl")) {
      taken = &c;
      break;
    }
  }
  if (taken == nullptr) {
    for (const auto& c : candidates) {
      if (has_glsl_entry(c / "shaders")) {
        taken = &c;
        break;
      }
    }
  }
  if (taken != nullptr) {
    env.shader_dir = *taken / "shaders";
    env.shader_source_label = taken->string();
  }
  return env;
}

const PlayerEnv& player_env() {
  static const PlayerEnv env =
      discover_player_env(shader_candidate_folders(runtime_dir(), program_path(), mpv_config_root()));
  return env;
}

}  // namespace velmora_anime
