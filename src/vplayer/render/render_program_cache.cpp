/*
 * Stores GL program binaries on disk, in one folder per GL identity with one file per program key.
 * A file holds the binary format in four bytes, low byte first, and then the binary itself.
 * Writing and reading must agree on that layout, and reading, writing and dropping all get the
 * path from program_cache_file.
 */
#include "vplayer/render/render_program_cache.hpp"

#include "platform/siphash.hpp"
#include "records/atomic_file.hpp"

#include <fmt/format.h>

#include <string>

namespace velmora_anime::vplayer {

std::filesystem::path program_cache_folder(const std::filesystem::path& root, const GlIdentity& id) {
  // Any change of driver strings, version or headers leads to another folder, so old binaries are
  // not looked up.
  std::string text = fmt::format("{}|{}|{}.{}|{}|{}", id.vendor, id.renderer, id.major, id.minor, id.vf_header,
                                 id.cs_header);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0xFF);
  return root / "shader_cache" / fmt::format("{:016x}", siphash13(bytes));
}

std::filesystem::path program_cache_file(const std::filesystem::path& folder, uint64_t key) {
  return folder / fmt::format("{:016x}.bin", key);
}

std::optional<CachedBinary> read_cached_binary(const std::filesystem::path& folder, uint64_t key) {
  const FileRead f = read_whole_file(program_cache_file(folder, key));
  // A missing, unreadable or very short file counts as a miss.
  if (!f.bytes || f.bytes->size() < 8) return std::nullopt;
  const std::string& b = *f.bytes;
  CachedBinary c;
  // Without the uint8_t cast a negative char would spread ones over the higher bytes.
  for (int i = 0; i < 4; ++i) c.format |= uint32_t(uint8_t(b[i])) << (8 * i);
  c.binary.assign(b.begin() + 4, b.end());
  return c;
}

void write_cached_binary(const std::filesystem::path& folder, uint64_t key, uint32_t format,
                         const std::vector<uint8_t>& binary) {
  std::string bytes(4 + binary.size(), '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = char((format >> (8 * i)) & 0xFF);
  std::copy(binary.begin(), binary.end(), bytes.begin() + 4);
  (void)write_file_atomic(program_cache_file(folder, key), bytes);
}

void drop_cached_binary(const std::filesystem::path& folder, uint64_t key) {
  // With the error code, a file that can't be removed raises no exception.
  std::error_code ec;
  std::filesystem::remove(program_cache_file(folder, key), ec);
}

}  // namespace velmora_anime::vplayer
