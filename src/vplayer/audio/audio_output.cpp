/*
 * Plays a session's decoded audio and drives the media clock from it. A thread owns at most one
 * output and opens, pauses, replaces or closes it as the session's flags change. The device's
 * callback runs separately: it takes chunks from the audio ring, stretches them when the speed is
 * not 1, applies the gain, converts to the device's format and tells the clock when the samples
 * will be heard. When the ring runs dry before the medium ends, the callback puts the session into
 * buffering. The serial separates audio from before and after a seek.
 */
#include "vplayer/audio/audio_output.hpp"

#include "vplayer/core/player_rules.hpp"

#include "platform/env_switches.hpp"

#include <fmt/format.h>
#include <rt/log.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <numbers>
#include <thread>

namespace velmora_anime::vplayer {
namespace {

constexpr std::string_view kLogAudio = "velmora_anime::vplayer::audio";
constexpr std::string_view kLogPlayer = "velmora_anime::vplayer";
// Stands in when the device reports no latency with a callback.
constexpr auto kDefaultLatency = std::chrono::milliseconds(20);
// Further device channels exist only in on_data, which fills them with silence.
constexpr uint64_t kMaxRingChannels = 8;

constexpr auto kOtherOutputWait = std::chrono::milliseconds(1500);

// The outputs open in the process. Never destroyed: a stopped session's threads close their
// output on their own, and may still do so while the program exits.
struct OpenOutputs {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;  // guarded by mu
};

OpenOutputs& open_outputs() {
  static auto* outputs = new OpenOutputs;
  return *outputs;
}

// The session before this one closes its output on its own threads while this one starts.
void wait_for_other_outputs(const PlayerSession& s) {
  OpenOutputs& o = open_outputs();
  const auto until = std::chrono::steady_clock::now() + kOtherOutputWait;
  std::unique_lock lock(o.mu);
  // Waits in slices of 50 ms because stopping the session does not notify this condition variable.
  // The caller must have closed its own output first, or it would wait for itself until the time
  // limit.
  while (o.count > 0 && !s.stopped.load() && std::chrono::steady_clock::now() < until) {
    o.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

std::string device_label(const std::optional<std::string>& name) {
  return name ? fmt::format("Some(\"{}\")", *name) : "None";
}

// --- WSOLA ---------------------------------------------------------------------------------

// How well the `overlap` frames at input offset `o` continue the previous tail (normalised
// correlation over every `step`-th frame).
double match_score(const AudioOutputState& st, int64_t o, int64_t lo, uint64_t step) {
  // Both sides are sums over the channels. Dividing by the candidate's energy keeps a loud passage
  // from winning by level alone; the tail's energy is the same for each candidate and can be left
  // out. The 1e-9 avoids dividing by zero on silence.
  double num = 0, energy = 0;
  for (uint64_t m = 0; m < st.overlap; m += step) {
    double c = st.candidate_mono[static_cast<size_t>(o - lo) + m];
    num += st.prev_mono[m] * c;
    energy += c * c;
  }
  return num / std::sqrt(1e-9 + energy);
}

// Produces one segment of stretched output; false when the input is too short.
bool stretch_segment(AudioOutputState& st, double speed) {
  const uint64_t ch = st.channels;
  const auto P = static_cast<int64_t>(std::floor(st.read_pos));
  // Enough input for the furthest candidate and its whole window. At 48000 Hz the window is 1920
  // frames and the search range 672 each way, so this is P + 3266.
  const uint64_t need = static_cast<uint64_t>(P) + st.window + 2 * st.search + 2;
  audio_ring_drain(st, need);
  if (st.input.size() / ch < need) return false;
  // An empty output has no time of its own yet, so it takes the media time of the read position.
  if (st.output.empty() || !std::isfinite(st.out_pts)) st.out_pts = st.in_pts + st.read_pos / st.sample_rate;
  const uint64_t hop = st.window - st.overlap;
  auto frame_at = [&](int64_t f, uint64_t c) { return st.input[static_cast<size_t>(f) * ch + c]; };

  int64_t best = P;
  // With no earlier tail there is nothing to align or blend, so the segment is copied from the
  // read position.
  if (!st.has_prev) {
    for (uint64_t i = 0; i < hop * ch; ++i) st.output.push_back(st.input[static_cast<size_t>(P) * ch + i]);
  } else {
    // Near the start of the input fewer than `search` frames lie behind P, so the range is cut at
    // 0.
    const int64_t lo = std::max<int64_t>(P - static_cast<int64_t>(st.search), 0);
    const int64_t hi = P + static_cast<int64_t>(st.search);
    const auto span = static_cast<size_t>(hi + static_cast<int64_t>(st.overlap) - lo);
    if (st.candidate_mono.size() < span) st.candidate_mono.resize(span);
    for (size_t k = 0; k < span; ++k) {
      float sum = 0;
      for (uint64_t c = 0; c < ch; ++c) sum += frame_at(lo + static_cast<int64_t>(k), c);
      st.candidate_mono[k] = sum;
    }
    double best_score = std::numeric_limits<double>::lowest();
    // Coarse pass: each fourth offset, compared on each fourth frame, which costs about a
    // sixteenth of a full search.
    for (int64_t o = lo; o <= hi; o += 4) {
      double sc = match_score(st, o, lo, 4);
      if (sc > best_score) {
        best_score = sc;
        best = o;
      }
    }
    // Scores from step 2 sum more terms than those from step 4 and cannot be compared with them,
    // so the fine pass starts over.
    best_score = std::numeric_limits<double>::lowest();
    // Three offsets to either side cover the gap between two coarse candidates.
    const int64_t fine_lo = std::max(best - 3, lo), fine_hi = std::min(best + 3, hi);
    for (int64_t o = fine_lo; o <= fine_hi; ++o) {
      double sc = match_score(st, o, lo, 2);
      if (sc > best_score) {
        best_score = sc;
        best = o;
      }
    }
    // The weights of the old tail and the new segment add up to 1, so well aligned audio keeps its
    // level through the crossfade.
    for (uint64_t i = 0; i < st.overlap; ++i) {
      const float w = st.fade_in[i];
      for (uint64_t c = 0; c < ch; ++c) {
        st.output.push_back(frame_at(best + static_cast<int64_t>(i), c) * w + st.prev_tail[i * ch + c] * (1 - w));
      }
    }
    for (uint64_t i = st.overlap; i < hop; ++i) {
      for (uint64_t c = 0; c < ch; ++c) st.output.push_back(frame_at(best + static_cast<int64_t>(i), c));
    }
  }
  // Saves the frames after the emitted hop. They are not output now; the next segment blends them
  // into its beginning.
  for (uint64_t i = 0; i < st.overlap; ++i) {
    float sum = 0;
    for (uint64_t c = 0; c < ch; ++c) {
      float v = frame_at(best + static_cast<int64_t>(hop + i), c);
      st.prev_tail[i * ch + c] = v;
      sum += v;
    }
    st.prev_mono[i] = sum;
  }
  st.has_prev = true;
  // Advances from the nominal position, not from `best`, so the alignment offsets never add up to
  // drift. At 48000 Hz the hop is 1344 frames; at speed 2 each segment moves 2688 input frames on.
  const double r = st.read_pos + static_cast<double>(hop) * speed;
  // Keeps 4 hops plus the search range behind the read position, 6048 frames at 48000 Hz. With r
  // at 10000.5, 3952 frames are dropped and read_pos becomes 6048.5; audio_ring_skip moves in_pts
  // along, so the media time stays the same.
  const auto drop = std::max<int64_t>(static_cast<int64_t>(std::floor(r)) - static_cast<int64_t>(4 * hop + st.search), 0);
  st.read_pos = r - static_cast<double>(drop);
  audio_ring_skip(st, static_cast<uint64_t>(drop));
  return true;
}

// Forgets both buffers and the tail, so audio after a seek is never blended with audio from before
// it. The chosen speed is kept.
void reset_stretch(AudioOutputState& st) {
  st.input.clear();
  st.output.clear();
  st.has_prev = false;
  st.read_pos = 0;
}

// Applies volume in place to n frames, with optional night-mode levelling. Only the rendered
// frames are passed in, so padding does not pull the envelope down.
void apply_gain(AudioOutputState& st, float* buf, size_t n) {
  const PlayerShared& sh = *st.session->shared;
  double gain = 0;
  if (!hidden_window_mode() && !sh.muted.load(std::memory_order_relaxed)) {
    // Cubing makes the slider feel more even to the ear: 50 gives 0.125, 100 gives 1, and the
    // upper limit of 150 gives 3.375.
    double v = std::clamp(sh.volume.load(std::memory_order_relaxed) / 100.0, 0.0, 1.5);
    gain = v * v * v;
  }
  const uint64_t ch = st.render_channels;
  if (sh.night_mode.load(std::memory_order_relaxed) && n > 0) {
    for (size_t f = 0; f < n; ++f) {
      float* frame = buf + f * ch;
      float peak = 0;
      for (uint64_t c = 0; c < ch; ++c) {
        // A NaN sample must not enter the envelope, which would carry it into all later frames.
        if (!std::isnan(frame[c])) peak = std::max(peak, std::abs(frame[c]));
      }
      // Rises with the 8 ms attack and falls with the 180 ms release, so loud sounds are caught
      // quickly and the gain recovers slowly.
      float coeff = st.envelope < peak ? st.attack : st.release;
      st.envelope = coeff * st.envelope + (1 - coeff) * peak;
      // Quiet audio is raised 2.2 times; above an envelope of 0.1 the level grows only with its
      // fourth root. An envelope of 0.4 gives about 0.78 and one of 1.0 about 0.39. Both branches
      // meet at 2.2.
      double g = st.envelope <= 0.1f
                     ? 2.2
                     : 2.2 * std::clamp(0.1 * std::pow(st.envelope / 0.1, 0.25) / st.envelope, 0.15, 1.0);
      for (uint64_t c = 0; c < ch; ++c) {
        double y = frame[c] * g * gain;
        // Soft limit: beyond 0.85 the curve bends and never passes 0.97, so a value of 1.0 becomes
        // about 0.94.
        if (std::abs(y) > 0.85) y = std::copysign(0.85 + 0.12 * std::tanh((std::abs(y) - 0.85) / 0.15), y);
        frame[c] = static_cast<float>(y);
      }
    }
  } else if (std::abs(gain - 1) > 1e-4) {
    for (size_t i = 0; i < n * ch; ++i) buf[i] = static_cast<float>(buf[i] * gain);
  }
}

// --- Device side ---------------------------------------------------------------------------

struct CallbackContext {
  AudioOutputState state;
  platform::SampleFormat format;
  uint64_t device_channels;  // uncapped
  std::vector<float> scratch;

  void on_data(void* buffer, size_t samples, std::optional<std::chrono::nanoseconds> latency) {
    const Instant now = vp_now();
    const auto lat = latency.value_or(kDefaultLatency);
    const uint64_t rc = state.render_channels;
    // `samples` counts the values of all device channels, including those above the ring's limit.
    const size_t frames = samples / device_channels;
    // When layout and type already match, the audio is rendered straight into the device's buffer;
    // otherwise it goes through scratch and is converted value by value.
    if (format == platform::SampleFormat::f32 && device_channels == rc) {
      audio_render_callback(state, static_cast<float*>(buffer), frames, now, lat);
      return;
    }
    scratch.resize(frames * rc);
    audio_render_callback(state, scratch.data(), frames, now, lat);
    for (size_t f = 0; f < frames; ++f) {
      for (uint64_t j = 0; j < device_channels; ++j) {
        const float x = j < rc ? scratch[f * rc + j] : 0.0f;
        const size_t i = f * device_channels + j;
        switch (format) {
          case platform::SampleFormat::f32: static_cast<float*>(buffer)[i] = x; break;
          case platform::SampleFormat::i32: static_cast<int32_t*>(buffer)[i] = sample_to_i32(x); break;
          case platform::SampleFormat::i16: static_cast<int16_t*>(buffer)[i] = sample_to_i16(x); break;
          case platform::SampleFormat::u16: static_cast<uint16_t*>(buffer)[i] = sample_to_u16(x); break;
          default: break;
        }
      }
    }
  }
};

void match_paused(PlayerSession& s, AudioOutput& out) {
  if (s.paused.load()) {
    out.stream->pause();
  } else {
    out.stream->play();
  }
}

}  // namespace

AudioOutput::AudioOutput(std::unique_ptr<platform::AudioStream> s, std::optional<std::string> name)
    : stream(std::move(s)), device_name(std::move(name)) {
  OpenOutputs& o = open_outputs();
  std::lock_guard lock(o.mu);
  ++o.count;
}

AudioOutput::~AudioOutput() {
  // The device must be closed before the count falls, because wait_for_other_outputs takes a count
  // of 0 as leave to open it.
  stream.reset();
  OpenOutputs& o = open_outputs();
  {
    std::lock_guard lock(o.mu);
    --o.count;
  }
  o.cv.notify_all();
}

// Moves the head instead of shifting the data, and takes n beyond the end as everything.
// Compacting only when over 4096 values and more than half of the buffer are consumed keeps the
// average cost per value small.
void SampleFifo::pop_front(size_t n) {
  head_ += std::min(n, size());
  if (head_ == data_.size()) {
    clear();
  } else if (head_ > 4096 && head_ * 2 > data_.size()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
}

// Derives the stretcher's sizes from the rate: 40 ms windows that overlap by 12 ms, searched 14 ms
// either way. At 48000 Hz that is 1920, 576 and 672 frames.
AudioOutputState::AudioOutputState(std::shared_ptr<PlayerSession> s, uint32_t rate, uint64_t chans)
    : channels(std::min(chans, kMaxRingChannels)),
      window(static_cast<uint64_t>(0.040 * rate)),
      overlap(static_cast<uint64_t>(0.012 * rate)),
      search(static_cast<uint64_t>(0.014 * rate)),
      session(std::move(s)),
      render_channels(channels),
      out_pts(kNaN),
      sample_rate(rate),
      attack(std::exp(-1.0f / (0.008f * static_cast<float>(rate)))),
      release(std::exp(-1.0f / (0.18f * static_cast<float>(rate)))) {
  // One second of input up front, so that the audio callback seldom has to allocate.
  input.reserve(static_cast<size_t>(rate) * channels);
  prev_tail.assign(overlap * channels, 0.0f);
  prev_mono.assign(overlap, 0.0f);
  candidate_mono.assign(2 * search + 2 + overlap, 0.0f);
  // stretch_segment reads one weight per overlap frame, so this window must hold at least
  // `overlap` values.
  fade_in = stretch_crossfade_window(rate);
}

// Moves whole chunks from the ring to st.input until it holds `wanted` frames or the ring is
// empty. It never waits for the decoder, as it runs in the device's callback.
void audio_ring_drain(AudioOutputState& st, uint64_t wanted) {
  PlayerSession& s = *st.session;
  AudioRing& ring = s.audio_ring;
  bool took = false;
  {
    std::lock_guard lock(ring.mu);
    const uint64_t ch = st.channels;
    while (st.input.size() / ch < wanted && !ring.chunks.empty()) {
      AudioChunk chunk = std::move(ring.chunks.front());
      ring.chunks.pop_front();
      took = true;
      const uint64_t cch = std::max<uint32_t>(chunk.channels, 1);
      const uint64_t remaining = (chunk.samples.size() - chunk.offset) / cch;
      ring.frames = ring.frames > remaining ? ring.frames - remaining : 0;
      // Chunks from before a seek or in another device's format are discarded, but they still free
      // ring space and return their buffer.
      const bool stale = chunk.serial != s.serial.load() || chunk.channels != ch ||
                         chunk.sample_rate != st.sample_rate;
      if (!stale) {
        if (chunk.serial != st.seen_serial) {
          reset_stretch(st);
          st.seen_serial = chunk.serial;
        }
        // Only the first chunk into an empty input sets the time; later ones are taken to follow
        // on without a gap. The chunk's offset counts samples, hence the division.
        if (st.input.empty()) {
          st.in_pts = chunk.pts + static_cast<double>(chunk.offset / ch) * chunk.frame_duration;
          if (st.stretching) {
            st.has_prev = false;
            st.read_pos = 0;
          }
        }
        st.input.append(chunk.samples.data() + chunk.offset, chunk.samples.size() - chunk.offset);
      }
      ring.recycle_locked(std::move(chunk.samples));
    }
  }
  // Wakes a decoder waiting in audio_ring_push for room, after the lock is released.
  if (took) ring.cv.notify_all();
}

// Drops up to n frames and moves in_pts with them, so it stays the media time of the first frame
// left.
void audio_ring_skip(AudioOutputState& st, uint64_t n) {
  n = std::min<uint64_t>(n, st.input.size() / st.channels);
  st.input.pop_front(n * st.channels);
  st.in_pts += static_cast<double>(n) / st.sample_rate;
}

// Fills the buffer completely on each call, with silence where audio is lacking. Buffered input,
// stretcher state and st are used by this callback path only and have no lock of their own.
void audio_render_callback(AudioOutputState& st, float* buffer, size_t frames, Instant now,
                           std::chrono::nanoseconds latency) {
  PlayerSession& s = *st.session;
  const uint64_t ch = st.render_channels;
  // Read before the state below: a seek or a pause after it sets the clock, and what this call
  // found then no longer moves it.
  const uint64_t clock_epoch = s.clock.epoch();
  // Returns before touching the buffers, so playback resumes at the same sample after a pause.
  if (s.paused.load() || s.buffering.load() || !s.opened.load() || !s.has_audio.load()) {
    std::fill(buffer, buffer + frames * ch, 0.0f);
    return;
  }
  const uint64_t serial = s.serial.load();
  if (serial != st.seen_serial) {
    st.input.clear();
    st.output.clear();
    st.out_pts = kNaN;
    st.has_prev = false;
    st.read_pos = 0;
    st.seen_serial = serial;
  }
  const double speed = std::clamp(s.shared->speed.load(std::memory_order_relaxed), 0.25, 4.0);
  // A speed within 0.004 of 1 plays unstretched: 1.003 counts as normal, 1.01 does not.
  const bool stretch = std::abs(speed - 1) > 0.004;
  // Segments made at the old speed carry the wrong timing, so a change of speed starts the
  // stretcher again from the input still held.
  if (stretch && (!st.stretching || std::abs(speed - st.stretch_speed) > 1e-6)) {
    st.output.clear();
    st.out_pts = kNaN;
    st.stretching = true;
    st.stretch_speed = speed;
    st.has_prev = false;
    st.read_pos = 0;
  } else if (!stretch && st.stretching) {
    // Continue from the media time the stretched output had reached.
    if (std::isfinite(st.out_pts)) {
      // The input still holds frames already heard in stretched form. With in_pts at 10.0, out_pts
      // at 10.05 and 48000 Hz, 2400 frames are skipped.
      auto n = static_cast<int64_t>(std::llround(st.sample_rate * (st.out_pts - st.in_pts)));
      if (n >= 0) audio_ring_skip(st, static_cast<uint64_t>(n));
    }
    st.in_pts = std::isnan(st.in_pts) ? st.out_pts : std::max(st.in_pts, st.out_pts);
    st.output.clear();
    st.out_pts = kNaN;
    st.stretching = false;
    st.stretch_speed = speed;
  }

  double first = kNaN;
  size_t n = 0;
  if (!st.stretching) {
    audio_ring_drain(st, frames);
    first = st.in_pts;
    n = std::min<size_t>(frames, st.input.size() / ch);
    std::copy(st.input.data(), st.input.data() + n * ch, buffer);
    st.input.pop_front(n * ch);
    st.in_pts += static_cast<double>(n) / st.sample_rate;
  } else {
    while (st.output.size() / ch < frames && stretch_segment(st, speed)) {
    }
    first = st.out_pts;
    n = std::min<size_t>(frames, st.output.size() / ch);
    std::copy(st.output.data(), st.output.data() + n * ch, buffer);
    st.output.pop_front(n * ch);
    // Each output frame covers `speed` input frames: 480 frames at 48000 Hz and speed 2 advance
    // the media time by 0.02 s.
    st.out_pts += static_cast<double>(n) / st.sample_rate * speed;
  }

  apply_gain(st, buffer, n);
  std::fill(buffer + n * ch, buffer + frames * ch, 0.0f);

  const double rate = st.stretching ? speed : 1.0;
  if (n > 0 && std::isfinite(first)) {
    const double delay = s.shared->audio_delay.load(std::memory_order_relaxed);
    // The first sample is heard only after the latency, so the clock is tied to that later
    // instant. The fourth argument is the media time at which this call's audio ends.
    s.clock.snap(first + delay, now + latency, rate,
                 first + delay + static_cast<double>(n) / st.sample_rate * rate, clock_epoch);
  }
  if (n == frames) return;
  // Both flags are needed: a short buffer before the demuxer has ended is an underrun, not the
  // end.
  if (s.audio_ended.load() && s.demux_ended.load()) {
    // The audio is over: the clock runs on without it.
    if (!s.clock.is_running()) s.clock.set(s.clock.now(), true, rate);
    s.clock.set_limit(std::numeric_limits<double>::infinity());
    return;
  }
  s.audio_underruns.fetch_add(1);
  // While more data can still arrive, the threshold for resuming is set to 0.75; after the
  // demuxer's end it is left alone.
  if (!s.demux_ended.load()) s.resume_threshold.store(0.75);
  const double v = s.clock.now();
  s.buffering.store(true);
  // The epoch from the start of the call lets a seek or pause that came in between keep its own
  // clock value.
  s.clock.set_pts_unless_set_since(clock_epoch, v);
}

// Scales in double, since float cannot represent 2147483647 exactly and the cast could overflow.
// NaN becomes silence.
int32_t sample_to_i32(float x) {
  if (std::isnan(x)) return 0;
  double v = std::trunc(std::clamp<double>(x, -1.0, 1.0) * 2147483647.0);
  return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

int16_t sample_to_i16(float x) {
  if (std::isnan(x)) return 0;
  double v = std::clamp(std::clamp<double>(x, -1.0, 1.0) * 32767.0, -32768.0, 32767.0);
  return static_cast<int16_t>(std::trunc(v));
}

// Unsigned samples have their silence in the middle: -1 maps to 0, 0 to 32768 and 1 to 65535, so
// NaN gives 32768.
uint16_t sample_to_u16(float x) {
  if (std::isnan(x)) return 32768;
  double v = std::round((std::clamp<double>(x, -1.0, 1.0) * 0.5 + 0.5) * 65535.0);
  return static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
}

std::optional<std::string> RepeatedWarning::take(std::string_view text, Instant now) {
  // The quiet period runs from the last line let through, not from the last attempt, so steady
  // repeats still surface now and then. The texts are not compared; a different one is held back
  // as well.
  if (last_ && now - *last_ < kQuiet) {
    ++left_out_;
    return std::nullopt;
  }
  std::string line(text);
  if (left_out_ > 0) line += fmt::format(" ({} more since the last)", left_out_);
  last_ = now;
  left_out_ = 0;
  return line;
}

void RepeatedWarning::reset() {
  last_.reset();
  left_out_ = 0;
}

// Opens the configured device, or the default one if that is absent, and makes its format the
// ring's. Returns null on failure; `failure` is filled only when building the stream fails, so the
// caller sees the other cases without a text.
std::unique_ptr<AudioOutput> audio_output_open(const std::shared_ptr<PlayerSession>& session, std::string* failure) {
  PlayerSession& s = *session;
  auto layer = platform::audio_layer();
  const std::optional<std::string> configured = s.shared->audio_device_name();
  std::optional<platform::AudioDevice> device;
  if (configured) {
    if (auto list = layer->output_devices()) {
      for (auto& d : *list) {
        if (d.name == configured) {
          device = d;
          break;
        }
      }
    }
  }
  if (!device) device = layer->default_output_device();
  if (!device) return nullptr;

  auto config = layer->default_config(*device);
  if (!config) return nullptr;
  const uint32_t channels = std::max<uint32_t>(config->channels, 1);
  const auto ring_channels = static_cast<uint32_t>(std::min<uint64_t>(channels, kMaxRingChannels));
  const uint32_t rate = config->sample_rate;
  if (rate == 0) return nullptr;

  // The format is published before audio_output_active is set, so a decoder that sees an active
  // output also finds the format to convert to.
  s.audio_ring.set_format(rate, ring_channels);
  {
    std::unique_lock lock(s.stream_info_mu);
    s.stream_info.output_sample_rate = rate;
    s.stream_info.output_channels = channels;
  }
  if (config->format == platform::SampleFormat::other) return nullptr;

  wait_for_other_outputs(s);
  auto ctx = std::make_shared<CallbackContext>(
      CallbackContext{AudioOutputState(session, rate, ring_channels), config->format, channels, {}});
  // The callbacks own the context and the session, so both outlive the stream's last call even if
  // the player has let go of them.
  auto stream = layer->build_stream(
      *device, platform::AudioConfig{channels, rate, config->format},
      [ctx](void* buf, size_t samples, std::optional<std::chrono::nanoseconds> latency) {
        ctx->on_data(buf, samples, latency);
      },
      [session](const std::string& error) {
        rt::log::warn(kLogAudio, "audio stream error (will hot-swap): {}", error);
        // The callback only raises the flag and wakes the session; closing the stream is left to
        // the audio thread, outside the stream's own callback.
        session->audio_stream_error.store(true);
        session_notify(*session);
      });
  if (!stream) {
    if (failure != nullptr) *failure = stream.error().message;
    return nullptr;
  }
  auto out = std::make_unique<AudioOutput>(std::move(*stream), device->name);
  if (!s.paused.load() && !out->stream->play()) return nullptr;

  s.audio_stream_error.store(false);
  s.audio_output_active.store(true);
  // A decoder blocked in audio_ring_push must compare its chunk with the new format and drop it if
  // they differ.
  s.audio_ring.cv.notify_all();
  rt::log::info(kLogAudio, "audio out: {} Hz, {} ch ({}) on {}", rate, channels,
                platform::sample_format_name(config->format), device_label(configured));
  return out;
}

std::vector<std::string> audio_output_device_names() {
  std::vector<std::string> names;
  if (auto list = platform::audio_layer()->output_devices()) names = output_device_names(*list);
  // std::unique removes only neighbouring duplicates, so the names have to be sorted first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<std::string> default_output_device_name() {
  auto d = platform::audio_layer()->default_output_device();
  if (!d) return std::nullopt;
  return d->name;
}

}  // namespace velmora_anime::vplayer

namespace velmora_anime::vplayer {
namespace {

// The body of "vp-audio-out", as a small state machine over the one output it owns.
class AudioOutThread {
 public:
  explicit AudioOutThread(std::shared_ptr<PlayerSession> s) : sp_(std::move(s)), s_(*sp_) {}

  void run() {
    out_ = open_output();
    if (!out_) {
      rt::log::warn(kLogPlayer, "no audio output device; video-clock mode");
    } else {
      // audio_output_open may have started the stream; it stays paused until the medium is open.
      out_->stream->pause();
    }
    if (!wait_for_medium()) return;

    bool any_audio_track = false;
    {
      std::shared_lock lock(s_.stream_info_mu);
      for (const auto& t : s_.stream_info.tracks) any_audio_track |= t.kind == TrackKind::audio;
    }
    // A medium with no audio track at all needs no output thread, and the destructor closes the
    // device.
    if (s_.stopped.load() || s_.demux_failed.load() || (!s_.has_audio.load() && !any_audio_track)) return;
    if (!s_.has_audio.load()) {
      // Audio tracks exist but none is selected: a later selection gets a device by the retry.
      s_.audio_output_active.store(false);
      out_.reset();
    }
    if (!s_.paused.load() && !s_.hibernated.load() && s_.open_generation.load() == generation_ && out_) {
      out_->stream->play();
    }
    main_loop();
  }

  // Covers each way out of run(): the flags fall before the device is closed, so nobody relies on
  // an output that is going away.
  ~AudioOutThread() {
    s_.audio_reopen_pending.store(false);
    s_.audio_output_active.store(false);
    out_.reset();
  }

 private:
  // Until the demuxer opened the medium (or failed); false when the session stopped.
  bool wait_for_medium() {
    std::unique_lock lock(s_.state_lock);
    while (!s_.stopped.load() && !s_.opened.load() && !s_.demux_failed.load()) {
      if (s_.hibernated.load() || s_.open_generation.load() != generation_) {
        // The state lock is released because both waiting out hibernation and opening a device can
        // take long.
        lock.unlock();
        out_.reset();
        auto [alive, g] = session_wait_while_hibernated(s_);
        if (!alive) return false;
        generation_ = g;
        out_ = open_output();
        if (out_) out_->stream->pause();
        // Cleared only after the attempt to open, because output_format holds frames back while it
        // is set.
        s_.audio_reopen_pending.store(false);
        lock.lock();
        continue;
      }
      s_.state_changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    return !s_.stopped.load();
  }

  // audio_output_open, with its failures logged as a retry repeats them.
  std::unique_ptr<AudioOutput> open_output() {
    std::string failure;
    auto out = audio_output_open(sp_, &failure);
    if (out) {
      // After a success the next failure is reported at once, without a count from the earlier
      // series.
      open_failures_.reset();
      retry_swaps_.reset();
    } else if (!failure.empty()) {
      if (auto line = open_failures_.take(failure, vp_now())) rt::log::warn(kLogAudio, "{}", *line);
    }
    return out;
  }

  // Needs out_ to be empty already: the old output would otherwise count as another one and delay
  // the opening.
  void open_matching_pause() {
    out_ = open_output();
    if (!out_) {
      s_.audio_output_active.store(false);
    } else {
      match_paused(s_, *out_);
    }
  }

  // False when the session stopped meanwhile.
  bool reopen(bool after_error) {
    out_.reset();
    // After a stream error the device gets a quarter of a second before it is opened again.
    if (after_error) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (s_.stopped.load()) return false;
    if (s_.has_audio.load()) open_matching_pause();
    // With the output replaced or gone, the conditions for leaving buffering may have changed.
    session_check_buffering_done(s_);
    last_check_ = vp_now();
    return true;
  }

  // Each pass handles at most one cause for a new output, in fixed order: hibernation, error or
  // device choice, retry, changed default. After acting it starts over, so the flags are read
  // afresh before it sleeps.
  void main_loop() {
    last_check_ = vp_now();
    bool was_paused = s_.paused.load();
    bool had_audio = s_.has_audio.load();
    for (;;) {
      if (s_.hibernated.load() || s_.open_generation.load() != generation_) {
        out_.reset();
        auto [alive, g] = session_wait_while_hibernated(s_);
        if (!alive) return;
        generation_ = g;
        if (s_.has_audio.load()) open_matching_pause();
        s_.audio_reopen_pending.store(false);
        session_check_buffering_done(s_);
        last_check_ = vp_now();
        continue;
      }
      const bool error = s_.audio_stream_error.exchange(false);
      // Reading and clearing in one step keeps a choice made during the reopening for the next
      // pass.
      const bool changed = s_.shared->audio_device_changed.exchange(false);
      if (error || changed) {
        if (!reopen(error)) return;
        continue;
      }
      const bool has_audio = s_.has_audio.load();
      const auto since = vp_now() - last_check_;
      // Audio must have been wanted in the previous pass too, and last_check_ spaces the attempts
      // at least 2 s apart.
      const bool retry = has_audio && had_audio && !out_ && since >= std::chrono::seconds(2);
      had_audio = has_audio;
      if (retry) {
        if (!reopen(false)) return;
        continue;
      }
      // No audio wanted (tracks present, none chosen): no output to follow the default with.
      if (has_audio && !s_.paused.load() && !s_.shared->audio_device_name() && since >= std::chrono::seconds(2)) {
        last_check_ = vp_now();
        auto current = default_output_device_name();
        const std::string old = out_ ? device_label(out_->device_name) : device_label(std::nullopt);
        if (current && (!out_ || current != out_->device_name)) {
          const std::string text =
              fmt::format("default audio device changed ({} -> {}); hot-swapping", old, device_label(current));
          // Without an output this repeats every pass while the device cannot be opened.
          if (out_) {
            rt::log::info(kLogPlayer, "{}", text);
          } else if (auto line = retry_swaps_.take(text, vp_now())) {
            rt::log::info(kLogPlayer, "{}", *line);
          }
          if (!reopen(false)) return;
          continue;
        }
      }
      {
        std::unique_lock lock(s_.state_lock);
        // Checked again under the lock, so a change made since the tests above is handled now
        // instead of after the timeout.
        if (!s_.stopped.load() && !s_.hibernated.load() && s_.open_generation.load() == generation_ &&
            !s_.audio_stream_error.load() && !s_.shared->audio_device_changed.load() &&
            s_.paused.load() == was_paused) {
          // Without a notification the timeout sets the pace: waking each 1.2 s, the 2 s checks
          // above come due on the second wake, after about 2.4 s.
          s_.state_changed.wait_for(lock, was_paused ? std::chrono::milliseconds(5000)
                                                     : std::chrono::milliseconds(1200));
        }
      }
      if (s_.stopped.load()) return;
      const bool paused = s_.paused.load();
      if (paused != was_paused) {
        // The device itself is paused or started here; the callback's own test of the flag already
        // gives silence in the meantime.
        if (out_) match_paused(s_, *out_);
        was_paused = paused;
      }
    }
  }

  // Must stay declared before s_, which is bound to the object it owns.
  std::shared_ptr<PlayerSession> sp_;
  PlayerSession& s_;
  std::unique_ptr<AudioOutput> out_;
  uint64_t generation_ = 0;
  Instant last_check_{};
  RepeatedWarning open_failures_, retry_swaps_;
};

}  // namespace

void vp_audio_out_thread(std::shared_ptr<PlayerSession> session) {
  session->running_threads.fetch_add(1);
  {
    AudioOutThread t(session);
    t.run();
  }
  session->running_threads.fetch_sub(1);
}

}  // namespace velmora_anime::vplayer
