#pragma once
// The upscaling modes: which shader files a mode runs for a source height, where each file's
// text comes from (override folder, the files the program carries, variants derived from them,
// generated network passes), and the chain built from them, cached per file list.

#include "vplayer/shaders/shader_packs.hpp"
#include "vplayer/shaders/shader_parser.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_anime::vplayer {

// Builds chains for a mode code and a source height, and names modes for messages.
class ChainBuilder {
 public:
  virtual ~ChainBuilder() = default;
  virtual ShaderChainPtr build(const std::string& mode, int32_t height) = 0;
  // The mode's label for the given source height ("Off" for no shaders).
  virtual std::string label(const std::string& mode, int32_t height) = 0;
};

// One Anime4K preset: its description, its shader files in pass order and its mode (1..4).
struct Anime4kPreset {
  std::string label;
  std::vector<std::string> files;
  uint8_t mode = 0;
  friend bool operator==(const Anime4kPreset&, const Anime4kPreset&) = default;
};

// The four presets in mode order, the Mode Max and Mode Max Lite lists as for a 1080-line
// source; made at the first call, then only read.
const std::vector<Anime4kPreset>& anime4k_preset_list();

// (files, label) of a mode key: "1" … "4" from the preset list, the Mode Max and Mode Max Lite
// files for this source height; anything else is "Off" with no files.
std::pair<std::vector<std::string>, std::string> anime4k_mode_label(std::string_view key, int32_t height);

// The Mode Max and Mode Max Lite lists by source height (1 to 899 lines, 900 to 1440 or unknown,
// above 1440). `VLM_MAX` and `VLM_MAX_LITE` (read at each call), when they hold valid text, replace
// them at every height: ";"-separated names, empty ones skipped, not trimmed, ".glsl" appended.
std::vector<std::string> preset_max_files(int32_t height);
std::vector<std::string> preset_max_lite_files(int32_t height);

struct ShaderVariant {
  std::string base;
  bool lite = false, supersampling = false, half_precision = false;
  friend bool operator==(const ShaderVariant&, const ShaderVariant&) = default;
};
// A name derived from a carried file by its ending ("_FP16_CS.glsl", "_SS.glsl" …).
std::optional<ShaderVariant> shader_file_variant(std::string_view name);


// Compute blocks rewritten to use half-precision vectors where VELMORA_FP16 is defined: weight
// matrices become packed binary16 columns, vectors F4, fetches converted, stores widened.
std::string shader_fp16_rewrite(std::string_view text);

// Prefixes "F{index}_" to every identifier that names a texture the text saves (or is one of
// that name's hook-API suffixed forms), so two files of one chain never share a texture by chance.
std::string shader_rename_saves(std::string_view text, size_t index);

struct ChainFolders {
  std::optional<std::filesystem::path> shader_dir;    // the player's shader folder
  std::optional<std::filesystem::path> override_dir;  // "portable_config/shaders" beside the executable
};
// The folders of this process: the override folder beside the running executable, and
// `shader_dir`, the player's shader folder that the environment discovery found (none: lists
// that need one run without passes).
ChainFolders process_chain_folders(const std::optional<std::filesystem::path>& shader_dir);

ShaderChainPtr anime4k_build_chain(std::string_view key, int32_t height, const ChainFolders& folders);

// The builder the player uses, over the player's shader folder.
std::shared_ptr<ChainBuilder> anime4k_chain_builder(std::optional<std::filesystem::path> shader_dir = std::nullopt);

}  // namespace velmora_anime::vplayer
