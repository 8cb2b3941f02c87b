#pragma once

namespace velmora_anime {

// The program's release, shown in backups, the changelog and the updater.
inline constexpr const char* kProgramVersion = "2.3.5";

// Product name: window title and shell application name.
inline constexpr const char* kProductName = "Velmora Anime v2";

}  // namespace velmora_anime
