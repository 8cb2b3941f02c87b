#pragma once
// The per-user folder set of the application, resolved from the XDG base directories.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora_anime::platform {

struct ProjectDirs {
  std::filesystem::path config;      // $XDG_CONFIG_HOME/velmora-anime
  std::filesystem::path data_local;  // $XDG_DATA_HOME/velmora-anime
  std::filesystem::path cache;       // $XDG_CACHE_HOME/velmora-anime
};

// Resolved once per process, on first use (concurrent first callers wait); absent when neither
// the XDG variables nor HOME give an absolute folder. Never creates a folder.
const std::optional<ProjectDirs>& project_dirs();

// Builds the set from explicit variable values; empty or relative values count as unset.
std::optional<ProjectDirs> resolve_project_dirs(const char* home, const char* xdg_config,
                                                const char* xdg_data, const char* xdg_cache);

// The fallback for folders that must exist even without the set: a folder of this user under the
// system's temporary folder, "velmora-anime-<uid>". Files there are private only once the caller
// has created the folder with mode 0700 (see ensure_private_dir).
std::filesystem::path private_temp_dir();

// The user's Pictures folder as the XDG user-dirs file names it ($XDG_CONFIG_HOME/user-dirs.dirs,
// else ~/.config/user-dirs.dirs); absent when the file names none, or names the home folder
// itself (which is how a folder is switched off there).
std::optional<std::filesystem::path> user_pictures_dir();
// The rule on the file's text: the last XDG_PICTURES_DIR="..." line, "$HOME/x" or an absolute path.
std::optional<std::filesystem::path> pictures_dir_from_user_dirs(std::string_view text,
                                                                 const std::filesystem::path& home);

// This program's executable, read once from /proc/self/exe; none when the link cannot be read.
const std::optional<std::filesystem::path>& program_path();

// Creates `dir` (and parents) and checks that it is a real folder owned by this user with no
// access for others, tightening the mode when it was just created. False when that cannot be
// guaranteed, for instance when another user planted the folder first.
bool ensure_private_dir(const std::filesystem::path& dir);

}  // namespace velmora_anime::platform
