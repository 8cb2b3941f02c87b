#pragma once
// Graphics adapters for hardware decoding. The system lists them from the kernel's DRM devices;
// which one decodes is decided by `choose_adapters`, a rule over the list alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora_anime {

struct AdapterInfo {
  uint64_t dedicated_video_memory = 0;  // bytes; 0 when the driver does not say
  uint32_t index = 0;                   // the N of /sys/class/drm/cardN
  uint32_t vendor_id = 0;               // PCI vendor
  std::string name;
};

struct DxgiAdapters {
  std::optional<std::string> primary_adapter;  // decimal index of the adapter for zero-copy/AV1
  std::optional<std::string> offload_adapter;  // decimal index of a second adapter to decode on
  friend bool operator==(const DxgiAdapters&, const DxgiAdapters&) = default;
};

inline constexpr uint64_t kDiscreteAdapterMinMemory = 0x40000000;  // 1 GiB

// Primary: the most dedicated memory among adapters with at least 1 GiB (lower index on a tie).
// Offload: among adapters of another vendor than the primary with less than 1 GiB, the least
// memory (first listed on a tie); never when only one adapter is listed. Logs each choice.
DxgiAdapters choose_adapters(const std::vector<AdapterInfo>& adapters);

// The choice over this machine's adapters, made once at first use (concurrent first callers wait).
const DxgiAdapters& dxgi_adapters();

namespace platform {

// Lists the hardware adapters under `drm_root` (normally /sys/class/drm): "cardN" entries with a
// PCI vendor, at most 16, in card order. Software and virtual devices are left out. Memory comes
// from the driver's VRAM counter where it has one (amdgpu), else 0. An unreadable root gives none.
std::vector<AdapterInfo> enumerate_adapters(const std::filesystem::path& drm_root = "/sys/class/drm");

}  // namespace platform

}  // namespace velmora_anime
