#pragma once
// A paced virtual audio layer for the player's tests: devices with names and configurations, a
// default device that can change, streams whose callback runs on a thread of the device's own
// and whose output is recorded with the instant each sample is heard. Pacing is either real time
// or virtual time: in virtual time the device advances the player's clock source by one buffer
// per callback, as fast as a gate lets it, so a minute of playback takes a moment.

#include "platform/audio_device.hpp"
#include "vplayer/core/master_clock.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <optional>
#include <vector>

namespace vplayer_test {

using velmora_anime::platform::AudioConfig;
using velmora_anime::platform::AudioDevice;
using velmora_anime::platform::SampleFormat;
using velmora_anime::vplayer::Instant;

struct VirtualDeviceSpec {
  std::string name;
  AudioConfig config;
};

// One stream's recording: the interleaved samples as float and the instant the first was heard.
struct Recording {
  std::vector<float> samples;  // f32 streams only
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  std::optional<Instant> first_heard;
  size_t callbacks = 0;
};

class VirtualAudioLayer : public velmora_anime::platform::AudioLayer {
 public:
  enum class Pacing { real_time, virtual_time };

  VirtualAudioLayer(std::vector<VirtualDeviceSpec> devices, std::string default_device,
                    Pacing pacing = Pacing::real_time);
  ~VirtualAudioLayer() override;

  // One stream at a time, as SDL's dummy driver and some sound cards allow: a second open fails.
  std::atomic<bool> exclusive{false};
  std::atomic<size_t> refused{0};

  // Frames per callback and the latency each callback reports.
  uint32_t buffer_frames = 1024;
  std::chrono::nanoseconds latency = std::chrono::milliseconds(40);

  // Virtual time: the device waits (in real time, at most 2 s) until `gate` says the next buffer
  // may be taken.
  void set_gate(std::function<bool()> gate);
  // Runs on the device thread after each callback, with the instant of that callback.
  void set_after_callback(std::function<void(Instant)> hook);

  void set_default(std::string name);
  void add_device(VirtualDeviceSpec device);
  void remove_device(const std::string& name);
  // Reports an error on every open stream of the device.
  void fail_device(const std::string& name);

  // The recordings of every stream built so far, in build order.
  std::vector<Recording> recordings() const;
  size_t streams_built() const;
  size_t open_streams() const;
  std::vector<std::string> opened_device_names() const;

  std::optional<std::vector<AudioDevice>> output_devices() override;
  std::optional<AudioDevice> default_output_device() override;
  std::optional<AudioConfig> default_config(const AudioDevice& device) override;
  rt::Result<std::unique_ptr<velmora_anime::platform::AudioStream>> build_stream(
      const AudioDevice& device, const AudioConfig& config,
      velmora_anime::platform::AudioDataCallback data,
      velmora_anime::platform::AudioErrorCallback error) override;

  class Stream;

 private:
  friend class Stream;
  mutable std::mutex mu_;
  std::vector<VirtualDeviceSpec> devices_;
  std::string default_;
  Pacing pacing_;
  std::function<bool()> gate_;
  std::function<void(Instant)> after_;
  std::vector<std::shared_ptr<Recording>> recordings_;
  std::vector<Stream*> streams_;
  std::vector<std::string> opened_;
};

// The virtual clock the layer drives in virtual time.
Instant virtual_now();

}  // namespace vplayer_test
