/*
 * Keeps decoded cover pictures as textures under a byte budget and decides which missing ones to
 * ask for. A lookup during drawing either returns a texture and stamps it with the current frame,
 * or queues the address as a request; on_decoded and on_failed later clear the pending mark and
 * record the result. The byte total must change together with the texture map, because eviction
 * relies on it.
 */
#include "app/cover_cache.hpp"

#include <fmt/format.h>

#include "rt/log.hpp"
#include "rt/text.hpp"

namespace velmora_anime {

std::string cover_cache_file_name(std::string_view url) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : url) {
    // The xor comes before the multiply; swapping them would give every address a different file
    // name.
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}.img", h);
}

CoverCache::~CoverCache() { reset(); }

std::string cover_key(std::string_view url) { return std::string(rt::text::trim(url)); }

std::optional<CoverTexture> CoverCache::cover_texture(const std::optional<std::string>& url, bool large,
                                                          rt::Instant now) {
  if (!url) return std::nullopt;
  const std::string key = cover_key(*url);
  if (key.empty()) return std::nullopt;
  if (auto it = textures_.find(key); it != textures_.end()) {
    it->second.last_used = frame_stamp_;
    return CoverTexture{it->second.texture, it->second.width, it->second.height};
  }
  if (!should_fetch(key, now)) return std::nullopt;
  // emplace keeps the first entry, so a second ask before the requests are taken cannot change
  // `large`.
  requests_.emplace(key, large);
  return std::nullopt;
}

bool CoverCache::should_fetch(std::string_view url, rt::Instant now) const {
  const std::string key = cover_key(url);
  if (key.empty()) return false;
  if (textures_.count(key) || pending_.count(key)) return false;
  if (auto it = failed_.find(key); it != failed_.end() && now - it->second < kCoverRetryPause) return false;
  return true;
}

void CoverCache::on_decoded(const std::string& url, const CoverImage& image) {
  const TextureStore::Id id = store_->upload(image);
  pending_.erase(url);
  failed_.erase(url);
  const uint64_t bytes = uint64_t{image.width} * image.height * 4;
  // A repeated decode replaces the old entry, whose bytes and texture must go first, or the
  // assignment below would lose its id.
  if (auto it = textures_.find(url); it != textures_.end()) {
    total_bytes_ -= it->second.bytes;
    store_->release(it->second.texture);
  }
  textures_[url] = Entry{id, image.width, image.height, bytes, frame_stamp_};
  total_bytes_ += bytes;
  evict_over_budget();
  if (!logged_many_ && textures_.size() >= 10) {
    logged_many_ = true;
    rt::log::log(rt::log::Level::info, "velmora_anime::ui", "Cover textures decoded and uploaded: {}", textures_.size());
  }
}

void CoverCache::evict_over_budget() {
  // Three textures of 6,000,000 bytes exceed 14,680,064, so one goes and 12,000,000 remain.
  while (total_bytes_ > kCoverBudgetBytes && textures_.size() >= 2) {
    auto oldest = textures_.begin();
    for (auto it = textures_.begin(); it != textures_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    total_bytes_ -= oldest->second.bytes;
    store_->release(oldest->second.texture);
    textures_.erase(oldest);
  }
}

void CoverCache::on_failed(const std::string& url, rt::Instant now) {
  pending_.erase(url);
  failed_[url] = now;
}

void CoverCache::keep_only(const std::optional<std::string>& url) {
  // Taking the node out of the map first keeps reset() from releasing its texture; it is put back
  // afterwards with its bytes as the new total.
  auto node = url ? textures_.extract(cover_key(*url)) : decltype(textures_)::node_type{};
  if (node.empty()) {
    reset();
    return;
  }
  reset();
  total_bytes_ = node.mapped().bytes;
  textures_.insert(std::move(node));
}

void CoverCache::reset() {
  for (auto& [url, entry] : textures_) store_->release(entry.texture);
  textures_.clear();
  pending_.clear();
  failed_.clear();
  requests_.clear();
  total_bytes_ = 0;
}

}  // namespace velmora_anime
