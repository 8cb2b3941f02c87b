/*
 * Opens the five FFmpeg libraries of one folder, fills a table of function pointers from them and
 * publishes it once for the process. ffmpeg_load has ffmpeg_search try the candidate folders in
 * order, copies the winning table to the heap and stores its address in g_api as the last step.
 * Readers then need no lock, since their acquire load pairs with that release store. ffmpeg_search
 * itself touches no global state, so its result can also be used alone and closed with
 * ffmpeg_unload.
 */
#include "vplayer/core/ffmpeg_api.hpp"

#include <rt/log.hpp>
#include <rt/text.hpp>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace velmora_anime::vplayer {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFfmpegApiLog = "velmora_anime::vplayer";

std::atomic<const FfmpegApi*> g_api{nullptr};
const FfmpegScaleOptionApi* g_scale_options = nullptr;  // written before g_api is published
std::mutex g_load_mu;  // serialises searches; the table is published under it

// Environment values that are not UTF-8 text count as unset.
bool valid_utf8(std::string_view s) { return rt::text::is_valid_utf8(s); }

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void close_all(std::array<void*, 5>& handles) {
  // Dependants first, so each library's last reference goes.
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
    // Empty slots are skipped and closed ones set to null, so this works on a half-loaded set and
    // can be repeated.
    if (*it != nullptr) ::dlclose(*it);
    *it = nullptr;
  }
}

// Loads the five libraries of one folder and resolves the table; the error text on failure.
rt::Result<FfmpegLibraries> load_folder(const fs::path& folder) {
  FfmpegLibraries libs;
  libs.folder = folder;
  // A folder that fails is closed again: its copies left loaded would be what the next folder's
  // libraries bind to by soname.
  for (size_t i = 0; i < kFfmpegLibraries.size(); ++i) {
    fs::path full = folder / kFfmpegLibraries[i];
    if (!file_exists(full)) {
      close_all(libs.handles);
      return rt::fail(fmt::format("{} not found in {}", kFfmpegLibraries[i], folder.string()));
    }
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
    // symbols out of the global scope, so they are reached through the handles.
    libs.handles[i] = ::dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (libs.handles[i] == nullptr) {
      const char* why = ::dlerror();
      rt::log::warn(kFfmpegApiLog, "dlopen {}: {}", full.string(), why != nullptr ? why : "?");
      close_all(libs.handles);
      return rt::fail(fmt::format("LoadLibrary failed for {}", full.string()));
    }
  }
  std::string missing;
// Expands to one lookup per table entry. After the first failure the rest are skipped, so the
// error names the first missing function in table order.
#define VP_FFMPEG_RESOLVE(lib, name)                                                   \
  if (missing.empty()) {                                                                \
    libs.api.name = reinterpret_cast<decltype(libs.api.name)>(::dlsym(libs.handles[lib], #name)); \
    if (libs.api.name == nullptr) missing = #name;                                     \
  }
  VP_FFMPEG_FUNCTIONS(VP_FFMPEG_RESOLVE)
#undef VP_FFMPEG_RESOLVE
  if (!missing.empty()) {
    close_all(libs.handles);
    return rt::fail(fmt::format("missing symbol {}", missing));
  }
  FfmpegScaleOptionApi options;
  bool complete = true;
// A missing option function does not fail the folder. The set is kept only if complete, so users
// never meet a half-filled one.
#define VP_FFMPEG_RESOLVE_OPTION(lib, name)                                                        \
  options.name = reinterpret_cast<decltype(options.name)>(::dlsym(libs.handles[lib], #name)); \
  complete = complete && options.name != nullptr;
  VP_FFMPEG_SCALE_OPTION_FUNCTIONS(VP_FFMPEG_RESOLVE_OPTION)
#undef VP_FFMPEG_RESOLVE_OPTION
  if (complete) libs.scale_options = options;
  return libs;
}

}  // namespace

rt::Result<FfmpegLibraries> ffmpeg_search(const std::vector<fs::path>& folders) {
  std::vector<std::string> errors;
  for (const auto& folder : folders) {
    if (!file_exists(folder / kFfmpegLibraries[0])) continue;
    auto libs = load_folder(folder);
    // The first folder that loads wins, and errors of earlier folders are dropped.
    if (libs) return libs;
    errors.push_back(libs.error().message);
  }
  if (errors.empty()) return rt::fail("FFmpeg DLLs not found");
  std::string joined;
  for (const auto& e : errors) {
    if (!joined.empty()) joined += "; ";
    joined += e;
  }
  return rt::fail(std::move(joined));
}

void ffmpeg_unload(FfmpegLibraries& libs) {
  // The pointers lead into the libraries, so they are cleared before those are closed.
  libs.api = {};
  close_all(libs.handles);
}

rt::Status ffmpeg_load() {
  if (g_api.load(std::memory_order_acquire) != nullptr) return {};
  std::lock_guard lock(g_load_mu);
  // Checked again because another thread may have finished loading while this one waited for the
  // lock.
  if (g_api.load(std::memory_order_acquire) != nullptr) return {};
  auto libs = ffmpeg_search(ffmpeg_candidate_folders());
  if (!libs) return rt::fail(libs.error());
  // Kept for the life of the process: the libraries are never closed.
  auto* api = new FfmpegApi(libs->api);
  if (libs->scale_options) g_scale_options = new FfmpegScaleOptionApi(*libs->scale_options);
  const char* ff_log = std::getenv("VELMORA_FF_LOG");
  // Called through the local table, as ff() would still abort here. Any valid text in the variable
  // turns logging on, even "0".
  api->av_log_set_level(ff_log != nullptr && valid_utf8(ff_log) ? AV_LOG_INFO : AV_LOG_QUIET);
  api->avformat_network_init();
  rt::log::info(kFfmpegApiLog, "FFmpeg loaded from {}", libs->folder.string());
  // Must stay last: a thread that sees this pointer also sees the filled table, the scale options
  // and the finished setup.
  g_api.store(api, std::memory_order_release);
  return {};
}

bool ffmpeg_loaded() { return g_api.load(std::memory_order_acquire) != nullptr; }

// The load check comes first because its acquire load is what makes reading the plain pointer
// g_scale_options ordered.
const FfmpegScaleOptionApi* ff_scale_options() { return ffmpeg_loaded() ? g_scale_options : nullptr; }

const FfmpegApi& ff() {
  const FfmpegApi* api = g_api.load(std::memory_order_acquire);
  // A caller must have seen ffmpeg_load succeed; ending here gives a clear message instead of a
  // call through a null table.
  if (api == nullptr) {
    std::fputs("FFmpeg not initialised\n", stderr);
    std::abort();
  }
  return *api;
}

}  // namespace velmora_anime::vplayer
