/*
 * Simulates an audio output layer in memory: each stream runs its own thread, which asks the data
 * callback for one buffer after another and records what it gets. A stream waits for play(), then
 * in every round passes the gate, fills the buffer, records it and runs the after-callback hook.
 * Virtual pacing then moves a process-wide clock on by one buffer, which the player reads as its
 * time; otherwise the thread sleeps until the next real deadline. The layer's mu_ guards devices,
 * hooks, recordings and the list of open streams, while each stream's own mu_ guards just its play
 * and quit flags. Streams refer back to the layer, so it must outlive them.
 */
#include "vplayer/virtual_audio.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace vplayer_test {
namespace {

// Shared by all layers and streams: two streams playing in virtual time both add their periods, so
// the clock then runs through both sums.
std::atomic<int64_t> g_virtual_ns{0};

size_t bytes_per_sample(SampleFormat f) { return f == SampleFormat::i16 || f == SampleFormat::u16 ? 2 : 4; }

}  // namespace

Instant virtual_now() { return Instant(std::chrono::nanoseconds(g_virtual_ns.load())); }

class VirtualAudioLayer::Stream final : public velmora_anime::platform::AudioStream {
 public:
  Stream(VirtualAudioLayer& layer, std::string device, AudioConfig config,
         velmora_anime::platform::AudioDataCallback data, velmora_anime::platform::AudioErrorCallback error,
         std::shared_ptr<Recording> rec)
      : layer_(layer), device_(std::move(device)), config_(config), data_(std::move(data)),
        error_(std::move(error)), rec_(std::move(rec)) {
    thread_ = std::thread([this] { run(); });
    // Named at once: until then it carries its creator's name.
    pthread_setname_np(thread_.native_handle(), "virtual-audio");
  }

  ~Stream() override {
    {
      // Set under mu_, so the thread cannot miss it between testing its condition and going to
      // sleep.
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    // Joined before the layer's lock is taken: run() needs that lock for each buffer, so joining
    // while holding it could deadlock.
    thread_.join();
    std::lock_guard lock(layer_.mu_);
    layer_.streams_.erase(std::find(layer_.streams_.begin(), layer_.streams_.end(), this));
  }

  bool play() override {
    {
      std::lock_guard lock(mu_);
      playing_ = true;
    }
    cv_.notify_all();
    return true;
  }
  // Takes effect at the top of the next round; a buffer already under way is still requested and
  // recorded.
  bool pause() override {
    std::lock_guard lock(mu_);
    playing_ = false;
    return true;
  }

  const std::string& device() const { return device_; }
  void report_error(const std::string& e) { error_(e); }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "virtual-audio");
    const size_t samples = static_cast<size_t>(layer_.buffer_frames) * config_.channels;
    std::vector<uint8_t> buffer(samples * bytes_per_sample(config_.format));
    // Time one buffer lasts: 480 frames at 48000 Hz give 10,000,000 ns. The product needs 64 bits,
    // as 480 billion does not fit in 32.
    const auto period = std::chrono::nanoseconds(int64_t{layer_.buffer_frames} * 1'000'000'000 / config_.sample_rate);
    auto next_real = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || playing_; });
        if (quit_) return;
      }
      const bool virt = layer_.pacing_ == Pacing::virtual_time;
      std::function<bool()> gate;
      std::function<void(Instant)> after;
      {
        // The hooks are copied under the lock and called without it, so they may use the layer's
        // own methods.
        std::lock_guard lock(layer_.mu_);
        gate = layer_.gate_;
        after = layer_.after_;
      }
      if (virt && gate) {
        // Real time, since the virtual clock may stand still meanwhile. After two seconds the
        // buffer is requested even if the gate stays shut.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!gate() && std::chrono::steady_clock::now() < limit) {
          std::unique_lock lock(mu_);
          // Polls the gate every 200 microseconds, yet wakes at once on quit, so destruction need
          // not sit out the limit.
          if (cv_.wait_for(lock, std::chrono::microseconds(200), [&] { return quit_; })) return;
        }
      }
      const Instant now = virt ? virtual_now() : std::chrono::steady_clock::now();
      data_(buffer.data(), samples, layer_.latency);
      {
        std::lock_guard lock(layer_.mu_);
        // Other formats leave the samples empty, but their callbacks still count.
        if (config_.format == SampleFormat::f32) {
          const auto* f = reinterpret_cast<const float*>(buffer.data());
          rec_->samples.insert(rec_->samples.end(), f, f + samples);
        }
        // The first buffer's start plus the latency: requested at 5.00 s with 20 ms latency, it is
        // heard at 5.02 s.
        if (!rec_->first_heard) rec_->first_heard = now + layer_.latency;
        ++rec_->callbacks;
      }
      // Gets the buffer's start time, before this stream moves the virtual clock past it.
      if (after) after(now);
      if (virt) {
        g_virtual_ns.fetch_add(period.count());
      } else {
        // Counted from the previous deadline, not from now, so late wake-ups do not add up to
        // drift.
        next_real += period;
        std::unique_lock lock(mu_);
        if (cv_.wait_until(lock, next_real, [&] { return quit_; })) return;
      }
    }
  }

  VirtualAudioLayer& layer_;
  std::string device_;
  AudioConfig config_;
  velmora_anime::platform::AudioDataCallback data_;
  velmora_anime::platform::AudioErrorCallback error_;
  std::shared_ptr<Recording> rec_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;     // guarded by mu_
  bool playing_ = false;  // guarded by mu_
  std::thread thread_;
};

VirtualAudioLayer::VirtualAudioLayer(std::vector<VirtualDeviceSpec> devices, std::string default_device,
                                     Pacing pacing)
    : devices_(std::move(devices)), default_(std::move(default_device)), pacing_(pacing) {
  if (pacing_ == Pacing::virtual_time) {
    g_virtual_ns.store(int64_t{1} << 40);  // far from zero, like a real monotonic clock
    velmora_anime::vplayer::set_player_time_source(&virtual_now);
  }
}

VirtualAudioLayer::~VirtualAudioLayer() {
  if (pacing_ == Pacing::virtual_time) velmora_anime::vplayer::set_player_time_source(nullptr);
}

void VirtualAudioLayer::set_gate(std::function<bool()> gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

void VirtualAudioLayer::set_after_callback(std::function<void(Instant)> hook) {
  std::lock_guard lock(mu_);
  after_ = std::move(hook);
}

void VirtualAudioLayer::set_default(std::string name) {
  std::lock_guard lock(mu_);
  default_ = std::move(name);
}

void VirtualAudioLayer::add_device(VirtualDeviceSpec device) {
  std::lock_guard lock(mu_);
  devices_.push_back(std::move(device));
}

// Affects later lookups only: streams already open on the device keep running, and fail_device
// still reaches them.
void VirtualAudioLayer::remove_device(const std::string& name) {
  std::lock_guard lock(mu_);
  std::erase_if(devices_, [&](const VirtualDeviceSpec& d) { return d.name == name; });
}

void VirtualAudioLayer::fail_device(const std::string& name) {
  // Under the lock, so no stream is destroyed while it reports.
  std::lock_guard lock(mu_);
  for (Stream* s : streams_) {
    if (s->device() == name) s->report_error("device lost");
  }
}

// Returns copies, closed streams included, so a caller can read them while threads go on
// recording.
std::vector<Recording> VirtualAudioLayer::recordings() const {
  std::lock_guard lock(mu_);
  std::vector<Recording> out;
  for (const auto& r : recordings_) out.push_back(*r);
  return out;
}

size_t VirtualAudioLayer::streams_built() const {
  std::lock_guard lock(mu_);
  return recordings_.size();
}

size_t VirtualAudioLayer::open_streams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

std::vector<std::string> VirtualAudioLayer::opened_device_names() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::optional<std::vector<AudioDevice>> VirtualAudioLayer::output_devices() {
  std::lock_guard lock(mu_);
  std::vector<AudioDevice> out;
  for (const auto& d : devices_) out.push_back({d.name, d.name});
  return out;
}

// Empty when the default's name is not among the devices, as after its removal.
std::optional<AudioDevice> VirtualAudioLayer::default_output_device() {
  std::lock_guard lock(mu_);
  for (const auto& d : devices_) {
    if (d.name == default_) return AudioDevice{d.name, d.name};
  }
  return std::nullopt;
}

std::optional<AudioConfig> VirtualAudioLayer::default_config(const AudioDevice& device) {
  std::lock_guard lock(mu_);
  for (const auto& d : devices_) {
    if (d.name == device.id) return d.config;
  }
  return std::nullopt;
}

rt::Result<std::unique_ptr<velmora_anime::platform::AudioStream>> VirtualAudioLayer::build_stream(
    const AudioDevice& device, const AudioConfig& config, velmora_anime::platform::AudioDataCallback data,
    velmora_anime::platform::AudioErrorCallback error) {
  auto rec = std::make_shared<Recording>();
  rec->channels = config.channels;
  rec->sample_rate = config.sample_rate;
  std::unique_lock lock(mu_);
  // A refused build is counted but leaves no recording and no opened name.
  if (exclusive.load() && !streams_.empty()) {
    refused.fetch_add(1);
    return rt::fail("Audio device already open");
  }
  recordings_.push_back(rec);
  opened_.push_back(device.id);
  lock.unlock();
  auto s = std::make_unique<Stream>(*this, device.id, config, std::move(data), std::move(error), rec);
  lock.lock();
  // A plain pointer: the caller owns the stream, whose destructor takes it off this list.
  streams_.push_back(s.get());
  return std::unique_ptr<velmora_anime::platform::AudioStream>(std::move(s));
}

}  // namespace vplayer_test
