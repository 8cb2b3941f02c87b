#pragma once
// The font files the interface draws with, found through fontconfig: this stands in for the
// fixed file names of a Windows fonts folder. Each role is one face of one file.

#include <filesystem>
#include <optional>

namespace velmora_anime::platform {

struct FontFile {
  std::filesystem::path path;
  int index = 0;  // face index inside a collection
};

struct FontFiles {
  std::optional<FontFile> regular;   // sans-serif text
  std::optional<FontFile> semibold;  // the same family, weight 150..190
  std::optional<FontFile> bold;      // the same family, weight 195 and above
  std::optional<FontFile> symbols;   // arrows and symbols the regular face lacks
  std::optional<FontFile> japanese;  // kana and kanji
  std::optional<FontFile> monospace;
  std::optional<FontFile> emoji;  // outline emoji; colour-bitmap faces cannot be drawn
};

// Looks in the system's font folders, or only in `folder` when given. A role whose best match
// is not what the role needs (another weight, missing glyphs) stays empty.
FontFiles find_font_files(const std::optional<std::filesystem::path>& folder = std::nullopt);

}  // namespace velmora_anime::platform
