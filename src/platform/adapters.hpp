#pragma once
// Graphics adapters for hardware decoding. The system lists them from the kernel's DRM devices;
// which one decodes is decided by `pick_dgpu_adapter` and `pick_igpu_adapter`, rules over the list
// alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora_anime {

struct AdapterInfo {
  uint64_t dedicated_video_memory = 0;  // bytes; 0 when the driver does not say
  uint32_t index = 0;                   // the N of /sys/class/drm/cardN
  uint32_t vendor_id = 0;               // PCI vendor: the adapter's identity for the offload rule
  std::string name;
};

struct DxgiAdapters {
  std::optional<std::string> primary_adapter;  // decimal index of the adapter for zero-copy/AV1
  std::optional<std::string> offload_adapter;  // decimal index of a second adapter to decode on
  friend bool operator==(const DxgiAdapters&, const DxgiAdapters&) = default;
};

inline constexpr uint64_t kDiscreteAdapterMinMemory = 0x40000000;  // 1 GiB

// Among adapters with at least 1 GiB of dedicated memory, the one with the most; on equal memory
// the lower index; on full equality the later one.
std::optional<AdapterInfo> pick_dgpu_adapter(const std::vector<AdapterInfo>& adapters);
// Among adapters whose vendor differs from `exclude_vendor` and that have less than 1 GiB of
// dedicated memory, the one with the least; on equal memory the first.
std::optional<AdapterInfo> pick_igpu_adapter(const std::vector<AdapterInfo>& adapters, uint32_t exclude_vendor);

// Lists the adapters under `drm_root` and chooses: the primary with `pick_dgpu_adapter`; when it
// exists and two or more adapters are listed, the offload adapter with `pick_igpu_adapter`,
// excluding the primary's vendor. Logs each choice.
DxgiAdapters discover_adapters(const std::filesystem::path& drm_root);

// The choice over this machine's adapters, made once at first use (concurrent first callers wait).
const DxgiAdapters& dxgi_adapters();

namespace platform {

// Lists the hardware adapters under `drm_root` (normally /sys/class/drm): "cardN" entries with a
// PCI vendor, at most 16, in card order. Software and virtual devices are left out. Memory comes
// from the driver's VRAM counter where it has one (amdgpu), else 0. An unreadable root gives none.
std::vector<AdapterInfo> enumerate_adapters(const std::filesystem::path& drm_root);

}  // namespace platform

}  // namespace velmora_anime
