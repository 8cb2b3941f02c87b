#pragma once
// The on-disk half of the program cache: one folder per GL implementation and header pair, one
// file per program holding the driver's binary format (u32, little-endian) and its binary.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora_anime::vplayer {

struct GlIdentity {
  std::string_view vendor, renderer;
  int32_t major = 0, minor = 0;
  std::string_view vf_header, cs_header;
};

// <root>/shader_cache/<16 hex digits of the identity hash>. A new GPU, driver or header text
// therefore starts an empty folder.
std::filesystem::path program_cache_folder(const std::filesystem::path& root, const GlIdentity& id);

std::filesystem::path program_cache_file(const std::filesystem::path& folder, uint64_t key);

struct CachedBinary {
  uint32_t format = 0;
  std::vector<uint8_t> binary;
};

// The cached binary of `key`; nothing when the file is missing, unreadable or shorter than 8
// bytes (such a file is left where it is).
std::optional<CachedBinary> read_cached_binary(const std::filesystem::path& folder, uint64_t key);
// Creates or replaces the file; a failed write only costs a compile next run.
void write_cached_binary(const std::filesystem::path& folder, uint64_t key, uint32_t format,
                         const std::vector<uint8_t>& binary);
// Removes a file the driver rejected.
void drop_cached_binary(const std::filesystem::path& folder, uint64_t key);

}  // namespace velmora_anime::vplayer
