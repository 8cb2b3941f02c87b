#pragma once
// Where the application keeps its files. Every module asks these accessors instead of building paths;
// none of them creates a folder.

#include <filesystem>
#include <optional>

namespace velmora_anime {

using OptPath = std::optional<std::filesystem::path>;

OptPath data_dir();   // local data folder
OptPath cache_dir();  // cache folder
OptPath config_path();  // "config.json" in the configuration folder
OptPath watch_history_path();
OptPath watchlist_path();
OptPath offline_library_path();

// These three always give a folder: without the per-user set they fall back to this user's private
// folder under the temporary folder (never a name shared between users).
std::filesystem::path backups_dir();
std::filesystem::path offline_dir();
std::filesystem::path streams_dir();

// The video runtime's folder: the data folder's "runtime", else beside the program, else in this
// user's private temporary folder.
std::filesystem::path runtime_dir();

}  // namespace velmora_anime
