/*
 * Chooses which graphics cards decode video, as decimal card numbers, from what the kernel's DRM
 * directory reports. `dxgi_adapters` runs `discover_adapters` once; that reads the cards with
 * `platform::enumerate_adapters`, then picks a primary and, where possible, a second card of
 * another vendor. The two pick functions touch no files, so they can be run on a made-up list. An
 * unreadable root gives an empty list and so no choice.
 */
#include "platform/adapters.hpp"

#include <rt/log.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

namespace velmora_anime {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "velmora_anime::vplayer::video";
constexpr uint32_t kMaxAdapters = 16;

// None when the file cannot be opened or is empty. A line of spaces alone becomes an empty string,
// which `parse_number` then rejects.
std::optional<std::string> read_first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

// Parses "0x10de" or "4096" style sysfs numbers.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
    base = 16;
  }
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be one number that fits `T`: "12ab" stops at the "a" and is rejected, and
  // "0x100000000" overflows a `uint32_t`.
  if (ec != std::errc{} || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Connector entries share the prefix and are turned away by the number check: "card1" gives 1,
// while "card0-HDMI-A-1" leaves "0-HDMI-A-1", which stops at the dash.
std::optional<uint32_t> card_number(const std::string& name) {
  std::string_view s = name;
  if (!s.starts_with("card")) return std::nullopt;
  return parse_number<uint32_t>(s.substr(4));
}

}  // namespace

std::optional<AdapterInfo> pick_dgpu_adapter(const std::vector<AdapterInfo>& adapters) {
  const AdapterInfo* best = nullptr;
  for (const auto& a : adapters) {
    if (a.dedicated_video_memory < kDiscreteAdapterMinMemory) continue;
    // With 8 GiB on both card 1 and card 0, listed in that order, card 0 replaces card 1 because 0
    // <= 1.
    if (best == nullptr || a.dedicated_video_memory > best->dedicated_video_memory ||
        (a.dedicated_video_memory == best->dedicated_video_memory && a.index <= best->index)) {
      best = &a;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<AdapterInfo> pick_igpu_adapter(const std::vector<AdapterInfo>& adapters, uint32_t exclude_vendor) {
  const AdapterInfo* best = nullptr;
  for (const auto& a : adapters) {
    if (a.vendor_id == exclude_vendor || a.dedicated_video_memory >= kDiscreteAdapterMinMemory) continue;
    // The strict comparison keeps the earlier of two equals. An adapter whose memory is unknown
    // counts as 0 and so ranks lowest.
    if (best == nullptr || a.dedicated_video_memory < best->dedicated_video_memory) best = &a;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

DxgiAdapters discover_adapters(const fs::path& drm_root) {
  const std::vector<AdapterInfo> adapters = platform::enumerate_adapters(drm_root);
  DxgiAdapters out;
  const auto primary = pick_dgpu_adapter(adapters);
  // Without a primary there is no offload either: both fields stay empty.
  if (!primary) return out;
  rt::log::info(kLog, "vdec: primary dGPU adapter {} ({}) for zero-copy/AV1 hwdec", primary->index,
                primary->name);
  out.primary_adapter = std::to_string(primary->index);
  if (adapters.size() < 2) return out;
  if (const auto offload = pick_igpu_adapter(adapters, primary->vendor_id)) {
    rt::log::info(kLog, "vdec: offloading D3D11VA decode to iGPU adapter {} ({})", offload->index,
                  offload->name);
    out.offload_adapter = std::to_string(offload->index);
  }
  return out;
}

namespace platform {

std::vector<AdapterInfo> enumerate_adapters(const fs::path& drm_root) {
  std::vector<AdapterInfo> out;
  std::error_code ec;
  fs::directory_iterator it(drm_root, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto n = card_number(it->path().filename().string());
    // The limit is on the card's number, not on a running count: card15 is listed and card16 is
    // skipped.
    if (!n || *n >= kMaxAdapters) continue;
    fs::path dev = it->path() / "device";
    // Platform and virtual devices (simpledrm, vkms, vgem) have no PCI vendor: not hardware.
    auto vendor_text = read_first_line(dev / "vendor");
    auto vendor = vendor_text ? parse_number<uint32_t>(*vendor_text) : std::nullopt;
    if (!vendor) continue;
    AdapterInfo a;
    a.index = *n;
    a.vendor_id = *vendor;
    if (auto vram = read_first_line(dev / "mem_info_vram_total")) {
      a.dedicated_video_memory = parse_number<uint64_t>(*vram).value_or(0);
    }
    std::error_code link_ec;
    // The link's last path component is the driver's name. If the link cannot be read the path is
    // empty, and the name below starts with "drm" instead, as in "drm 0x1002:0x73bf".
    std::string driver = fs::read_symlink(dev / "driver", link_ec).filename().string();
    auto device_id = read_first_line(dev / "device").value_or("?");
    a.name = (driver.empty() ? std::string("drm") : driver) + " " + *vendor_text + ":" + device_id;
    if (a.name.size() > 128) a.name.resize(128);
    out.push_back(std::move(a));
  }
  // Directory order is unspecified; sorting makes the pick among equal adapters the same on every
  // run.
  std::sort(out.begin(), out.end(),
            [](const AdapterInfo& x, const AdapterInfo& y) { return x.index < y.index; });
  return out;
}

}  // namespace platform

// The result is kept for the life of the process, so a card that appears later is not considered.
const DxgiAdapters& dxgi_adapters() {
  static const DxgiAdapters a = discover_adapters("/sys/class/drm");
  return a;
}

}  // namespace velmora_anime
