#pragma once
// Plays a session's decoded audio on an output device and keeps the master clock locked to what
// the device plays. The device callback takes audio from the ring, time-stretches it (WSOLA) when
// the speed is not 1, applies volume and night mode, and re-anchors the clock; the "vp-audio-out"
// thread owns the stream and reopens it after errors, device changes, hibernation or a change of
// the system default ("hot-swap"), and lets the session run on the video clock without a device.

#include "platform/audio_device.hpp"
#include "vplayer/core/session.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora_anime::vplayer {

// Interleaved samples with cheap removal at the front.
class SampleFifo {
 public:
  size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  float operator[](size_t i) const { return data_[head_ + i]; }
  const float* data() const { return data_.data() + head_; }
  void append(const float* p, size_t n) { data_.insert(data_.end(), p, p + n); }
  void push_back(float v) { data_.push_back(v); }
  void pop_front(size_t n);
  void clear() {
    data_.clear();
    head_ = 0;
  }
  void reserve(size_t n) { data_.reserve(n); }

 private:
  std::vector<float> data_;
  size_t head_ = 0;
};

// What the device callback keeps between buffers; only the callback thread touches it.
struct AudioOutputState {
  AudioOutputState(std::shared_ptr<PlayerSession> session, uint32_t sample_rate, uint64_t channels);

  SampleFifo input;    // audio taken from the ring, not yet played or stretched
  SampleFifo output;   // stretched audio not yet played
  std::vector<float> prev_tail;  // overlap frames continuing the last segment
  std::vector<float> prev_mono;
  std::vector<float> candidate_mono;
  std::vector<float> fade_in;    // cross-fade weights
  uint64_t channels;             // ring channels (at most 8)
  uint64_t window;               // sample frames: 40 ms
  uint64_t overlap;              // 12 ms
  uint64_t search;               // 14 ms
  double read_pos = 0;           // stretcher's read position, frames from the start of `input`
  bool has_prev = false;
  std::shared_ptr<PlayerSession> session;
  uint64_t render_channels;
  double in_pts = 0;             // media time of the first sample of `input`
  uint64_t seen_serial = 0;
  double out_pts;                // media time of the first sample of `output`; NaN = unknown
  double stretch_speed = 1.0;
  uint32_t sample_rate;
  float envelope = 0;            // night-mode level follower
  float attack;
  float release;
  bool stretching = false;
};

// Moves audio from the ring into `state.input` until it holds `wanted` frames (or the ring is
// empty); chunks of another serial or of another device format are dropped.
void audio_ring_drain(AudioOutputState& state, uint64_t wanted);
// Drops up to `n` frames from the front of `state.input`, advancing its time.
void audio_ring_skip(AudioOutputState& state, uint64_t n);

// Fills the whole buffer of `frames` x render_channels samples. `now` is when the call started,
// `latency` the time until its first sample plays.
void audio_render_callback(AudioOutputState& state, float* buffer, size_t frames, Instant now,
                           std::chrono::nanoseconds latency);

// Device sample conversions.
int32_t sample_to_i32(float x);
int16_t sample_to_i16(float x);
uint16_t sample_to_u16(float x);

// One open output. The process counts them: a session's new output waits a moment for the one it
// replaces to close, since some systems give out a device to one stream at a time.
struct AudioOutput {
  AudioOutput(std::unique_ptr<platform::AudioStream> s, std::optional<std::string> name);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  std::unique_ptr<platform::AudioStream> stream;  // dropping it stops the callbacks
  std::optional<std::string> device_name;
};

// Null when no output can be opened; a stream the device layer could not build puts the layer's
// error text in `failure` (the caller logs it).
std::unique_ptr<AudioOutput> audio_output_open(const std::shared_ptr<PlayerSession>& session,
                                               std::string* failure = nullptr);

// A warning that a retry repeats: the first is logged, then at most one a minute, which counts
// those left out; after `reset` (the retry succeeded) the next is logged at once.
class RepeatedWarning {
 public:
  static constexpr std::chrono::seconds kQuiet{60};
  // The line to log at `now` for `text`, or none while it is quiet.
  std::optional<std::string> take(std::string_view text, Instant now);
  void reset();

 private:
  std::optional<Instant> last_;
  uint64_t left_out_ = 0;
};
// Names of the output devices, sorted and without duplicates; empty when they cannot be listed.
std::vector<std::string> audio_output_device_names();
std::optional<std::string> default_output_device_name();

void vp_audio_out_thread(std::shared_ptr<PlayerSession> session);

}  // namespace velmora_anime::vplayer
