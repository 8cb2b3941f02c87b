/*
 * Answers questions about the process and its surroundings: environment switches, program and
 * shader folders, graphics adapters and state shared across the program. The switches are split in
 * two: rules in env_rule interpret a raw value, and the functions below them read the variable
 * once and keep the answer. For shaders, shader_candidate_folders lists the places in order of
 * preference, discover_player_env picks one, and player_env keeps the result with the presets.
 * Since such results are made on first use, changes to the environment or the folders after that
 * are not seen. The update state is different: it is created on request under a mutex and handed
 * out as a shared pointer.
 */
#include "app/process_env.hpp"

#include "platform/adapters.hpp"
#include "platform/folders.hpp"
#include "records/paths.hpp"
#include "rt/text.hpp"

#include <cstdlib>
#include <system_error>

namespace velmora_anime {
namespace fs = std::filesystem;

namespace {

// The variable as text, or none when unset or not valid UTF-8.
std::optional<std::string_view> text_value(const char* value) {
  // The returned view borrows the variable's own storage, so callers that keep the text must copy
  // it.
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  if (!rt::text::is_valid_utf8(v)) return std::nullopt;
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
  // Empty pieces are skipped: "a;;b" gives a.glsl and b.glsl. A variable that is set but empty
  // gives an empty list rather than none, so it still replaces the preset's files.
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
    // The error_code overload keeps a failed read from throwing. The outcome is stored either way,
    // so a failure is not retried.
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
    // A folder that cannot be read to its end counts as having no shaders, unless one was found
    // earlier.
    if (ec) return false;
    if (it->path().filename().string().ends_with(".glsl")) return true;
  }
  return false;
}

}  // namespace

namespace env_rule {

bool hidden_window(const char* value) {
  auto v = text_value(value);
  // Unset, empty and exactly "0" mean off. The text is not trimmed, so "0" with a space beside it
  // means on.
  return v && !v->empty() && *v != "0";
}
bool cuda_log(const char* value) {
  auto v = text_value(value);
  return v && *v == "1";
}
// Presence alone decides: even "0" or an empty value turns zero copy off.
bool zero_copy_off(const char* value) { return value != nullptr; }
bool cuda_max_off(const char* value) {
  auto v = text_value(value);
  // Only "0" disables it, with surrounding spaces allowed; unset leaves it enabled.
  return v && rt::text::trim(*v) == "0";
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
  // The epoch is the moment of the first call, so it lies near the start of the process only if
  // something calls this early.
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
  // Null until shared_update_state has been called once; this function does not create the state.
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
  // Two draws fill the upper and lower 32 bits. The cast comes before the shift, which would
  // otherwise overflow a 32-bit value.
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

std::vector<std::string> preset_max_files(int32_t height) {
  // The override wins at every height. Otherwise 720 takes the six-file list, 2160 the list for
  // 1441 and up, and 1080 the last one, which also serves zero and negative heights. Names can
  // repeat, so the result is a sequence and not a set.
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
  // Same height bands as preset_max_files: 720 gives five files, 1080 one and 2160 two.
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
  // Order is priority, as discover_player_env takes the first match: the runtime folder leads,
  // then the program's folders, then mpv's.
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
  // Two passes make the named shader outweigh folder order. If the first candidate holds only
  // other .glsl files and the third holds this one, the third is taken; the second pass runs only
  // when no candidate has it.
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
  // With no match, the label and the empty folder set at the top remain.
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
