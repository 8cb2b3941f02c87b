/*
 * Recycles FFmpeg frames: a VideoFrame's destructor hands its frame to the pool, and a later get
 * takes it back out with its old buffers still attached.
 */
#include "vplayer/core/video_frame.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmora_anime::vplayer {

AVFrame* FramePool::get(int format, int width, int height) {
  {
    std::lock_guard lock(mu_);
    while (!frames_.empty()) {
      AVFrame* f = frames_.back();
      frames_.pop_back();
      if (f->format == format && f->width == width && f->height == height) return f;
      ff().av_frame_free(&f);
    }
  }
  AVFrame* f = ff().av_frame_alloc();
  if (f == nullptr) {
    std::fputs("out of memory: a video frame\n", stderr);
    std::abort();
  }
  return f;
}

void FramePool::put(AVFrame* frame) {
  if (frame == nullptr) return;
  // A frame without buffers has nothing worth reusing, and get compares only format and size, so
  // it is never pooled.
  if (frame->buf[0] != nullptr) {
    std::lock_guard lock(mu_);
    if (frames_.size() < kMaxFrames) {
      frames_.push_back(frame);
      return;
    }
  }
  ff().av_frame_free(&frame);
}

void FramePool::clear() {
  // Swapped out so that the frees run without holding the lock.
  std::vector<AVFrame*> frames;
  {
    std::lock_guard lock(mu_);
    frames.swap(frames_);
  }
  for (AVFrame* f : frames) ff().av_frame_free(&f);
}

size_t FramePool::size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

VideoFrame::~VideoFrame() {
  if (frame == nullptr) return;
  if (pool) {
    pool->put(frame);
  } else {
    ff().av_frame_free(&frame);
  }
}

}  // namespace velmora_anime::vplayer
