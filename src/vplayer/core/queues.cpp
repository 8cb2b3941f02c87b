/*
 * Passes packets, decoded frames and audio between threads, each container under its own mutex and
 * condition variable. State changes under the lock, and waiters are woken after it is released, so
 * they do not run into a mutex still held. Discarded packets and frames move into locals that
 * outlive the lock, which keeps their freeing out of it. The ring's `_locked` methods rely on the
 * caller holding its mutex.
 */
#include "vplayer/core/queues.hpp"

#include <cmath>

namespace velmora_anime::vplayer {
namespace {
uint64_t packet_bytes(const PacketItem& item) {
  const auto* p = std::get_if<PacketItem::Packet>(&item.v);
  if (p == nullptr) return 0;
  int64_t size = p->packet ? p->packet->size : 0;
  // A 1000-byte packet counts as 1064, and a null one as 64. Push and pop both use this figure, so
  // the total returns to 0 once all packets are taken.
  return static_cast<uint64_t>(std::max<int64_t>(size, 0)) + PacketQueue::kPacketOverhead;
}
}  // namespace

void PacketQueue::push(PacketItem item, double pts) {
  {
    std::lock_guard lock(mu_);
    if (std::holds_alternative<PacketItem::Packet>(item.v)) {
      // The size must be read before the item is moved into the deque below.
      queued_bytes_ += packet_bytes(item);
      ++packet_count_;
      // The NaN test lets the first finite pts in, because a comparison with NaN is false.
      if (std::isfinite(pts) && (std::isnan(max_pts_) || pts > max_pts_)) max_pts_ = pts;
    }
    items_.push_back(std::move(item));
  }
  cv_.notify_all();
}

std::optional<PacketItem> PacketQueue::pop(const std::atomic<bool>& abort,
                                           const std::atomic<uint64_t>& generation,
                                           uint64_t expected) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Tested before the items, so a closed or outdated queue yields nothing even when it is not
    // empty. `abort` and `generation` live outside the queue: whoever changes them must call
    // wake_all, or a pop on an empty queue sleeps on.
    if (closed_ || abort.load() || generation.load() != expected) return std::nullopt;
    if (!items_.empty()) break;
    cv_.wait(lock);
  }
  PacketItem item = std::move(items_.front());
  items_.pop_front();
  if (std::holds_alternative<PacketItem::Packet>(item.v)) {
    uint64_t b = packet_bytes(item);
    // Clamped, because an unsigned total would wrap to a huge value. `max_pts_` is not lowered
    // here: it marks the furthest time pushed since the last clear or flush.
    queued_bytes_ = queued_bytes_ > b ? queued_bytes_ - b : 0;
    packet_count_ = packet_count_ > 0 ? packet_count_ - 1 : 0;
  }
  lock.unlock();
  cv_.notify_all();
  return item;
}

void PacketQueue::close() {
  {
    std::lock_guard lock(mu_);
    // No method resets this, so a closed queue stays closed. Items still queued remain until
    // clear, flush or destruction.
    closed_ = true;
  }
  cv_.notify_all();
}

void PacketQueue::clear() {
  std::deque<PacketItem> dropped;
  {
    std::lock_guard lock(mu_);
    std::deque<PacketItem> kept;
    for (auto& item : items_) {
      if (std::holds_alternative<PacketItem::Params>(item.v)) {
        kept.push_back(std::move(item));
      } else {
        dropped.push_back(std::move(item));
      }
    }
    items_.swap(kept);
    queued_bytes_ = 0;
    packet_count_ = 0;
    max_pts_ = kNaN;
  }
  cv_.notify_all();
}  // packets are freed here, outside the lock

void PacketQueue::flush() {
  std::deque<PacketItem> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(items_);
    queued_bytes_ = 0;
    packet_count_ = 0;
    max_pts_ = kNaN;
  }
  cv_.notify_all();
}

PacketQueueStats PacketQueue::stats() const {
  std::lock_guard lock(mu_);
  return {queued_bytes_, packet_count_, max_pts_};
}

size_t PacketQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void PacketQueue::wake_all() {
  // Taking the lock orders the wake after any waiter's check of its condition.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void FrameQueue::clear() {
  std::deque<std::shared_ptr<VideoFrame>> dropped;
  {
    std::lock_guard lock(mu);
    dropped.swap(frames);
  }
  cv.notify_all();
}

size_t FrameQueue::len() const {
  std::lock_guard lock(mu);
  return frames.size();
}

void FrameQueue::set_capacity(size_t n) {
  {
    std::lock_guard lock(mu);
    // Shrinking drops no frames already queued; growing may give a waiting thread room, hence the
    // wake-up.
    capacity = n;
  }
  cv.notify_all();
}

double AudioRing::level() const {
  std::lock_guard lock(mu);
  // 24000 frames at 48000 Hz give 0.5 s.
  return sample_rate == 0 ? 0.0 : static_cast<double>(frames) / sample_rate;
}

void AudioRing::clear() {
  {
    std::lock_guard lock(mu);
    // Swapping with an empty temporary releases the storage, which clear() need not do.
    std::deque<AudioChunk>().swap(chunks);
    std::vector<std::vector<float>>().swap(spare_buffers);
    frames = 0;
  }
  cv.notify_all();
}

void AudioRing::set_format(uint32_t rate, uint32_t chans) {
  bool emptied = false;
  {
    std::lock_guard lock(mu);
    // 0 means unknown, so the first format set is not a change, while going from 48000 to 44100
    // is. Spare buffers survive a change, as they hold no audio.
    bool changed = (sample_rate != 0 && sample_rate != rate) || (channels != 0 && channels != chans);
    sample_rate = rate;
    channels = chans;
    if (changed) {
      chunks.clear();
      frames = 0;
      emptied = true;
    }
  }
  if (emptied) cv.notify_all();
}

void AudioRing::recycle_locked(std::vector<float>&& buf) {
  // The limits bound idle memory to 16 buffers of 65536 floats, 4 MiB. Capacity is tested because
  // clear() does not shrink it. A refused buffer is not moved from and stays with the caller.
  if (spare_buffers.size() < kMaxSpareBuffers && buf.capacity() <= kMaxSpareSamples) {
    buf.clear();
    spare_buffers.push_back(std::move(buf));
  }
}

std::vector<float> AudioRing::take_spare_locked() {
  if (spare_buffers.empty()) return {};
  std::vector<float> b = std::move(spare_buffers.back());
  spare_buffers.pop_back();
  b.clear();
  return b;
}

}  // namespace velmora_anime::vplayer
