/*
 * Plays sound through SDL behind the `AudioLayer` and `AudioStream` interfaces. A caller takes the
 * layer from `audio_layer`, asks it for a device and a configuration, and passes both to
 * `build_stream` with two callbacks, which yields an opened but paused stream. After `play`, SDL's
 * audio thread pulls samples through the data callback, while a removal event reaches the error
 * callback. Device queries and stream building go through `sdl_audio_ready` first, and the current
 * layer is process-wide state behind a mutex.
 */
#include "platform/audio_device.hpp"

#include <SDL.h>

#include <mutex>

namespace velmora_anime::platform {
namespace {

// Formats without a counterpart, such as 8-bit or the other byte order, become `other`; `to_sdl`
// maps that to 32-bit float, so a stream built from such a configuration is opened as float.
SampleFormat from_sdl(SDL_AudioFormat f) {
  switch (f) {
    case AUDIO_F32SYS: return SampleFormat::f32;
    case AUDIO_S16SYS: return SampleFormat::i16;
    case AUDIO_S32SYS: return SampleFormat::i32;
    case AUDIO_U16SYS: return SampleFormat::u16;
    default: return SampleFormat::other;
  }
}

SDL_AudioFormat to_sdl(SampleFormat f) {
  switch (f) {
    case SampleFormat::i16: return AUDIO_S16SYS;
    case SampleFormat::i32: return AUDIO_S32SYS;
    case SampleFormat::u16: return AUDIO_U16SYS;
    default: return AUDIO_F32SYS;
  }
}

// The 4 covers `other` too, since `to_sdl` opens such a stream as 32-bit float. The two functions
// must agree or `on_audio` would report a wrong sample count.
size_t bytes_per_sample(SampleFormat f) {
  return f == SampleFormat::i16 || f == SampleFormat::u16 ? 2 : 4;
}

// SDL keeps its error text per thread and frees it only for threads it started itself: each
// player session's audio thread that asked SDL anything leaked it when it ended.
void release_sdl_thread_state_at_thread_exit() {
  struct Release {
    ~Release() { SDL_TLSCleanup(); }
  };
  thread_local Release release;
  (void)release;
}

// The thread-exit cleanup is registered on each calling thread, but the subsystem is started once.
// A failed start is remembered as well, and every later call returns false.
bool sdl_audio_ready() {
  release_sdl_thread_state_at_thread_exit();
  static const bool ok = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
  return ok;
}

class SdlStream final : public AudioStream {
 public:
  SdlStream(AudioDataCallback data, AudioErrorCallback error, SampleFormat format)
      : data_(std::move(data)), error_(std::move(error)), format_(format) {}

  ~SdlStream() override {
    // The watch goes first, so a removal event cannot reach a stream whose device is being closed.
    // After a failed `open` no watch was added and `dev_` is 0, so nothing is left to undo.
    SDL_DelEventWatch(&SdlStream::on_event, this);
    if (dev_ != 0) SDL_CloseAudioDevice(dev_);  // waits for a running callback
  }

  // On failure puts SDL's error text in `why` and leaves `dev_` at 0. On success the device is
  // still paused, so no samples are asked for before `play`.
  bool open(const AudioDevice& device, const AudioConfig& config, std::string* why) {
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(config.sample_rate);
    want.format = to_sdl(config.format);
    want.channels = static_cast<Uint8>(config.channels);
    want.samples = 1024;
    want.callback = &SdlStream::on_audio;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the device really plays.
    dev_ = SDL_OpenAudioDevice(device.id.empty() ? nullptr : device.id.c_str(), 0, &want, &have, 0);
    if (dev_ == 0) {
      *why = SDL_GetError();
      return false;
    }
    // The buffer being filled plays after the one the device holds.
    latency_ = std::chrono::nanoseconds(static_cast<int64_t>(have.samples) * 1'000'000'000 / have.freq);
    SDL_AddEventWatch(&SdlStream::on_event, this);
    return true;
  }

  bool play() override {
    // The pause call itself returns nothing, so the device's status tells whether playback really
    // started.
    SDL_PauseAudioDevice(dev_, 0);
    return SDL_GetAudioDeviceStatus(dev_) == SDL_AUDIO_PLAYING;
  }
  bool pause() override {
    SDL_PauseAudioDevice(dev_, 1);
    return true;
  }

 private:
  static void SDLCALL on_audio(void* self, Uint8* stream, int len) {
    auto* s = static_cast<SdlStream*>(self);
    // SDL gives the length in bytes, the callback wants interleaved samples over all channels:
    // 1024 stereo float frames are 8192 bytes, so 2048 samples.
    s->data_(stream, static_cast<size_t>(len) / bytes_per_sample(s->format_), s->latency_);
  }

  // SDL runs event watches on whichever thread adds the event, so `error_` may be called off the
  // audio thread. The capture flag is checked along with the id so that only this output device's
  // removal counts. SDL ignores a watch's return value.
  static int SDLCALL on_event(void* self, SDL_Event* e) {
    auto* s = static_cast<SdlStream*>(self);
    if (e->type == SDL_AUDIODEVICEREMOVED && e->adevice.iscapture == 0 && e->adevice.which == s->dev_) {
      s->error_("device removed");
    }
    return 0;
  }

  AudioDataCallback data_;
  AudioErrorCallback error_;
  SampleFormat format_;
  SDL_AudioDeviceID dev_ = 0;
  // Set in `open` while the device is paused, before the audio callback can read it.
  std::chrono::nanoseconds latency_{0};
};

class SdlAudioLayer final : public AudioLayer {
 public:
  std::optional<std::vector<AudioDevice>> output_devices() override {
    if (!sdl_audio_ready()) return std::nullopt;
    int n = SDL_GetNumAudioDevices(0);
    if (n < 0) return std::nullopt;
    std::vector<AudioDevice> out;
    for (int i = 0; i < n; ++i) {
      const char* name = SDL_GetAudioDeviceName(i, 0);
      // The name doubles as the id, because SDL opens devices by name and list positions can
      // change.
      if (name != nullptr) out.push_back({name, std::string(name)});
    }
    return out;
  }

  std::optional<AudioDevice> default_output_device() override {
    if (!sdl_audio_ready()) return std::nullopt;
    AudioDevice d;  // empty id: SDL opens the system default
    char* name = nullptr;
    SDL_AudioSpec spec{};
    // If SDL cannot describe the default device, it is still returned, only without a name.
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0 && name != nullptr) {
      d.name = name;
      SDL_free(name);
    }
    return d;
  }

  std::optional<AudioConfig> default_config(const AudioDevice& device) override {
    if (!sdl_audio_ready()) return std::nullopt;
    SDL_AudioSpec spec{};
    bool known = false;
    if (device.id.empty()) {
      char* name = nullptr;
      known = SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0;
      // SDL allocates the name for the caller, who must free it even though only the spec is used;
      // freeing null does nothing.
      SDL_free(name);
    } else {
      int n = SDL_GetNumAudioDevices(0);
      for (int i = 0; i < n && !known; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        // The first listed device with this name decides; if its spec cannot be read the loop goes
        // on to another of the same name.
        if (name != nullptr && device.id == name) known = SDL_GetAudioDeviceSpec(i, 0, &spec) == 0;
      }
    }
    // Drivers that cannot describe a device still play what they are given: SDL converts.
    if (!known || spec.freq <= 0 || spec.channels == 0) return AudioConfig{2, 48000, SampleFormat::f32};
    return AudioConfig{spec.channels, static_cast<uint32_t>(spec.freq), from_sdl(spec.format)};
  }

  rt::Result<std::unique_ptr<AudioStream>> build_stream(const AudioDevice& device, const AudioConfig& config,
                                                        AudioDataCallback data, AudioErrorCallback error) override {
    if (!sdl_audio_ready()) return rt::fail(std::string("audio: ") + SDL_GetError());
    // The stream owns both callbacks from here on. If opening fails it is destroyed on return, and
    // the callbacks with it.
    auto s = std::make_unique<SdlStream>(std::move(data), std::move(error), config.format);
    std::string why;
    if (!s->open(device, config, &why)) return rt::fail("audio: " + why);
    return std::unique_ptr<AudioStream>(std::move(s));
  }
};

std::mutex g_layer_mu;
std::shared_ptr<AudioLayer> g_layer;  // guarded by g_layer_mu; null = SDL2's

}  // namespace

// Creates SDL's layer on first need, also after a null was installed. Callers share ownership, so
// a layer replaced meanwhile lives on until they let go of it.
std::shared_ptr<AudioLayer> audio_layer() {
  std::lock_guard lock(g_layer_mu);
  if (!g_layer) g_layer = std::make_shared<SdlAudioLayer>();
  return g_layer;
}

void set_audio_layer(std::shared_ptr<AudioLayer> layer) {
  std::lock_guard lock(g_layer_mu);
  g_layer = std::move(layer);
}

const char* sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::f32: return "F32";
    case SampleFormat::i16: return "I16";
    case SampleFormat::i32: return "I32";
    case SampleFormat::u16: return "U16";
    default: return "?";
  }
}

}  // namespace velmora_anime::platform
