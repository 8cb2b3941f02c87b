#pragma once
// The audio output layer: output devices with names, the default device and its configuration,
// and output streams that pull samples through a data callback on the layer's own thread. SDL2's
// audio stands in for the system's mixer API; tests install a layer of their own.

#include <rt/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora_anime::platform {

enum class SampleFormat { f32, i16, i32, u16, other };

struct AudioConfig {
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::f32;
};

struct AudioDevice {
  std::string id;                   // the layer's handle; empty = the system's default
  std::optional<std::string> name;  // absent when the device reports none
};

// Fills `samples` interleaved samples of the stream's format at `buffer`. `latency` is the time
// from the call to the playback of the first sample, when the layer can tell.
using AudioDataCallback =
    std::function<void(void* buffer, size_t samples, std::optional<std::chrono::nanoseconds> latency)>;
// The device failed (unplugged, lost); called from any thread.
using AudioErrorCallback = std::function<void(const std::string& error)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;  // stops the callbacks before returning
  virtual bool play() = 0;
  virtual bool pause() = 0;
};

class AudioLayer {
 public:
  virtual ~AudioLayer() = default;
  // None when the devices cannot be listed.
  virtual std::optional<std::vector<AudioDevice>> output_devices() = 0;
  virtual std::optional<AudioDevice> default_output_device() = 0;
  virtual std::optional<AudioConfig> default_config(const AudioDevice& device) = 0;
  virtual rt::Result<std::unique_ptr<AudioStream>> build_stream(const AudioDevice& device,
                                                                const AudioConfig& config,
                                                                AudioDataCallback data,
                                                                AudioErrorCallback error) = 0;
};

// The process's layer: SDL2 audio unless a test installed another.
std::shared_ptr<AudioLayer> audio_layer();
// Installs `layer` (null restores SDL2's); streams already built keep their layer.
void set_audio_layer(std::shared_ptr<AudioLayer> layer);

const char* sample_format_name(SampleFormat f);  // "F32", "I16", "I32", "U16"

}  // namespace velmora_anime::platform
