#pragma once
// Process-wide values built once, at first use, by whichever thread asks first (concurrent first
// callers wait), and then only read. None is ever rebuilt: a later change of the environment or of
// the folders has no effect.

#include "updater/update_state.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

struct ImFont;

namespace velmora_anime {

struct DxgiAdapters;

// --- Environment switches ---------------------------------------------------------------------

bool hidden_window_mode();  // VP_HEADLESS: the window opens off-screen, unfocused, without vsync
bool cuda_log_enabled();    // VLM_CUDA_LOG
bool zero_copy_disabled();  // VELMORA_NO_ZC
bool cuda_max_disabled();   // VLM_CUDA_MAX: only turns the CUDA upscaling mode off
const std::optional<std::string>& vp_autotest();  // VP_AUTOTEST

// The rules behind the switches, over a variable's raw bytes (null when unset). Bytes that are
// not valid UTF-8 count as unset, except for the zero-copy switch where presence alone decides.
namespace env_rule {
bool hidden_window(const char* value);   // non-empty and not exactly "0"
bool cuda_log(const char* value);        // exactly "1"
bool zero_copy_off(const char* value);   // present, whatever the value
bool cuda_max_off(const char* value);    // "0" once white space is trimmed
std::optional<std::string> autotest(const char* value);
}  // namespace env_rule

// --- Other one-time values --------------------------------------------------------------------

// The monotonic instant of the first call.
std::chrono::steady_clock::time_point process_epoch();

// The updater's state, created on first use holding Idle.
struct SharedUpdateState {
  std::mutex mutex;
  UpdateState state;  // guarded by mutex
};
std::shared_ptr<SharedUpdateState> shared_update_state();
// The same handle without creating it: null until someone called shared_update_state(), so
// readers can answer Idle without bringing the updater's state to life.
std::shared_ptr<SharedUpdateState> shared_update_state_if_created();

// A named font family of the interface. The theme loads the fonts and fills `font`; until then
// it is null and callers draw with the default font.
struct FontFamily {
  const char* name;
  std::atomic<ImFont*> font{nullptr};
};
FontFamily& bold_font_family();      // "bold"
FontFamily& semibold_font_family();  // "semibold"

// Bytecode of the zero-copy YUV unpack compute shaders (plain and texture-array variants). This
// build has no Direct3D shader compiler, so both are absent, which turns zero-copy decoding off.
const std::optional<std::vector<uint8_t>>& unpack_yuv_bytecode();
const std::optional<std::vector<uint8_t>>& unpack_yuv_arr_bytecode();

const DxgiAdapters& dxgi_adapters();

// --- Shared maps ------------------------------------------------------------------------------

// A fresh random seed per call, for the hashers of the shared maps.
uint64_t fresh_hash_seed();

// Hashes with a per-map random seed, so a peer or a file cannot aim at one bucket across runs.
template <class K>
struct SeededHash {
  uint64_t seed = fresh_hash_seed();
  size_t operator()(const K& key) const {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      std::string_view s = key;
      // libstdc++'s murmur hash, which takes a seed.
      return std::_Hash_bytes(s.data(), s.size(), static_cast<size_t>(seed));
    } else {
      // splitmix64 finaliser over the standard hash mixed with the seed.
      uint64_t z = static_cast<uint64_t>(std::hash<K>{}(key)) ^ seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      return static_cast<size_t>(z ^ (z >> 31));
    }
  }
};

// A process-wide map under one mutex; the owner of each cache declares its accessor as a
// function-local static of this type.
template <class K, class V>
class SharedMap {
 public:
  std::optional<V> get(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void insert(K key, V value) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(std::move(key), std::move(value));
  }
  bool erase(const K& key) {
    std::lock_guard lock(mu_);
    return map_.erase(key) > 0;
  }
  void clear() {
    std::lock_guard lock(mu_);
    map_.clear();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  // Runs `f` on the map under the lock; `f` must not call back into this map.
  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(map_);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<K, V, SeededHash<K>> map_;  // guarded by mu_
};

// --- Anime4K presets and the shader folder ----------------------------------------------------

struct Anime4kPreset {
  std::string label;
  std::vector<std::string> files;  // shader file names, in pass order
  uint8_t mode = 0;                // 1..4
  friend bool operator==(const Anime4kPreset&, const Anime4kPreset&) = default;
};

struct PlayerEnv {
  std::vector<Anime4kPreset> anime4k_presets;      // always the four modes, in mode order
  std::string shader_source_label;                 // "built-in", or the folder holding "shaders"
  std::optional<std::filesystem::path> shader_dir;  // the "shaders" folder with the preset files
};

// Pass lists of Mode Max and Mode Max Lite for a source of `height` lines. `VLM_MAX` and
// `VLM_MAX_LITE` (read at each call) replace them: ";"-separated names, empty pieces skipped,
// ".glsl" appended.
std::vector<std::string> preset_max_files(int32_t height);
std::vector<std::string> preset_max_lite_files(int32_t height);

// The four presets, Mode Max lists computed for a 1080-line source.
std::vector<Anime4kPreset> anime4k_presets();

// The video runtime's folder: the data folder's "runtime", else beside the program, else in the
// temporary folder.
std::filesystem::path runtime_dir();

// Where shader packs are looked for, in order: the runtime folder; beside the program
// ("portable_config", then the program's folder); mpv's own configuration folders
// (`mpv_config_root` joined with "mpv.net", then "mpv").
std::vector<std::filesystem::path> shader_candidate_folders(
    const std::filesystem::path& runtime, const std::optional<std::filesystem::path>& program,
    const std::optional<std::filesystem::path>& mpv_config_root);

// Picks the first candidate whose "shaders" folder holds the Mode A+A file, else the first whose
// "shaders" folder holds any ".glsl" file. Only looks; writes nothing.
PlayerEnv discover_player_env(const std::vector<std::filesystem::path>& candidates);

const PlayerEnv& player_env();

}  // namespace velmora_anime
