#pragma once
// GPU textures of cover pictures. Pages ask for a cover while they draw; a miss queues a request,
// which the frame turns into a download, and the decoded picture comes back through the message
// pump. Textures past a 14 MiB budget are dropped least recently drawn first, but one always
// stays. GUI thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "rt/clock.hpp"
#include "ui/cover_decode.hpp"

namespace velmora_anime {

inline constexpr uint64_t kCoverBudgetBytes = 14ull * 1024 * 1024;
inline constexpr std::chrono::seconds kCoverRetryPause{60};

// The toolkit's textures, as the cache uses them. The real one uploads to OpenGL.
class TextureStore {
 public:
  using Id = uint64_t;
  virtual ~TextureStore() = default;
  // RGBA, linear filtering both ways, clamped edges, no mipmaps.
  virtual Id upload(const CoverImage& image) = 0;
  virtual void release(Id id) = 0;
};

// A cover's texture with the picture's size, so that it is drawn cropped to its box, not stretched.
struct CoverTexture {
  TextureStore::Id id = 0;
  uint32_t width = 0, height = 0;
};

// "<16 lower-case hex digits of FNV-1a 64 of the address>.img".
std::string cover_cache_file_name(std::string_view url);

// A cover's address as the cache, its file name and its load know it: trimmed of white space.
std::string cover_key(std::string_view url);

class CoverCache {
 public:
  struct Entry {
    TextureStore::Id texture = 0;
    uint32_t width = 0, height = 0;
    uint64_t bytes = 0;      // width * height * 4
    uint64_t last_used = 0;  // frame stamp of the last lookup or the upload
  };

  explicit CoverCache(std::shared_ptr<TextureStore> store) : store_(std::move(store)) {}
  ~CoverCache();
  CoverCache(const CoverCache&) = delete;
  CoverCache& operator=(const CoverCache&) = delete;

  // Called at the start of every frame.
  void next_frame() { ++frame_stamp_; }

  // The texture of `url`, or none; a miss that may be fetched is queued (once) for this frame.
  std::optional<CoverTexture> cover_texture(const std::optional<std::string>& url, bool large, rt::Instant now);

  // True when `url` is neither cached, loading nor failed within the last 60 s; the caller then
  // starts the download and calls mark_pending.
  [[nodiscard]] bool should_fetch(std::string_view url, rt::Instant now) const;
  void mark_pending(const std::string& url) { pending_.insert(url); }

  // The requests queued while drawing, taken (url -> large picture).
  std::unordered_map<std::string, bool> take_requests() { return std::exchange(requests_, {}); }

  void on_decoded(const std::string& url, const CoverImage& image);
  void on_failed(const std::string& url, rt::Instant now);

  // Keeps only the texture of `url` (none: keeps nothing) and forgets everything else.
  void keep_only(const std::optional<std::string>& url);
  // Releases every texture and forgets pending requests and failures.
  void reset();

  [[nodiscard]] uint64_t total_bytes() const { return total_bytes_; }
  [[nodiscard]] size_t size() const { return textures_.size(); }
  [[nodiscard]] bool contains(const std::string& url) const { return textures_.count(url) != 0; }
  [[nodiscard]] bool is_pending(const std::string& url) const { return pending_.count(url) != 0; }

 private:
  void evict_over_budget();

  std::shared_ptr<TextureStore> store_;
  std::unordered_map<std::string, Entry> textures_;
  std::unordered_set<std::string> pending_;
  std::unordered_map<std::string, rt::Instant> failed_;
  std::unordered_map<std::string, bool> requests_;
  uint64_t total_bytes_ = 0;
  uint64_t frame_stamp_ = 0;
  bool logged_many_ = false;
};

}  // namespace velmora_anime
