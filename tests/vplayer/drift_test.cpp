// How far the master clock (which video follows) strays from the audio actually heard, over a
// minute of playback at normal speed and time-stretched at 1.5x. The clip's tone steps between two
// levels at every whole second, so the recording tells which media second is heard when.
#include "vplayer/rig.hpp"

namespace vplayer_test {
namespace {

struct Step {
  size_t frame;  // recording frame where media second `second` begins
  int second;
};

// The level steps of channel 0: rising into the loud odd seconds, falling into the quiet even ones.
std::vector<Step> find_steps(const Recording& r) {
  const size_t frames = r.samples.size() / r.channels;
  const size_t quiet_run = r.sample_rate / 440 + 2;  // one period of the tone without a loud sample
  std::vector<Step> out;
  bool loud = false;
  size_t last_loud = 0;
  int second = 0;
  for (size_t i = 0; i < frames; ++i) {
    const bool hi = std::abs(r.samples[i * r.channels]) > 0.5f;
    if (hi) {
      if (!loud) out.push_back({i, ++second});
      loud = true;
      last_loud = i;
    } else if (loud && i - last_loud > quiet_run) {
      loud = false;
      out.push_back({last_loud + 1, ++second});
    }
  }
  return out;
}

// The clock at `at`, interpolated between the readings taken after each device callback.
std::optional<double> clock_at(const std::vector<std::pair<vp::Instant, double>>& samples, vp::Instant at) {
  auto it = std::lower_bound(samples.begin(), samples.end(), at,
                             [](const auto& s, vp::Instant t) { return s.first < t; });
  if (it == samples.begin() || it == samples.end()) return std::nullopt;
  auto prev = std::prev(it);
  const double span = std::chrono::duration<double>(it->first - prev->first).count();
  const double f = std::chrono::duration<double>(at - prev->first).count() / span;
  return prev->second + f * (it->second - prev->second);
}

// Offsets (clock minus heard media time) of every level step but the last, which is the end of
// the audio rather than a step.
std::vector<double> offsets(double speed) {
  PlayerRig rig;
  rig.player.shared->speed = speed;
  rig.open(media().drift.string());
  rig.wait([&] { return rig.at_end(); }, 120s, "the end of the minute");
  EXPECT_EQ(rig.s().audio_underruns.load(), 0u);

  const Recording rec = rig.layer->recordings().back();
  const auto steps = find_steps(rec);
  const auto samples = rig.clock_samples();
  std::vector<double> out;
  for (const auto& st : steps) {
    if (st.second >= 60) break;
    const auto heard = *rec.first_heard + std::chrono::nanoseconds(static_cast<int64_t>(st.frame * 1e9 / rec.sample_rate));
    if (auto c = clock_at(samples, heard)) out.push_back(*c - st.second);
  }
  EXPECT_GE(out.size(), 55u) << "level steps found in the recording";
  return out;
}

double mean(std::vector<double>::const_iterator a, std::vector<double>::const_iterator b) {
  double sum = 0;
  for (auto it = a; it != b; ++it) sum += *it;
  return sum / static_cast<double>(b - a);
}

// `bound`: the largest offset of a single step. The mean offset and its change between the first
// and the last ten seconds (the drift proper) stay under 20 ms.
void check_drift(double speed, double bound) {
  const auto o = offsets(speed);
  if (o.size() < 20) return;
  double worst = 0;
  for (size_t i = 0; i < o.size(); ++i) {
    worst = std::max(worst, std::abs(o[i]));
    EXPECT_LT(std::abs(o[i]), bound) << "second " << i + 1 << " at speed " << speed;
  }
  const double all = mean(o.begin(), o.end());
  const double change = mean(o.end() - 10, o.end()) - mean(o.begin(), o.begin() + 10);
  EXPECT_LT(std::abs(all), 0.020) << "mean offset at speed " << speed;
  EXPECT_LT(std::abs(change), 0.020) << "drift over the minute at speed " << speed;
  std::printf("speed %.1f: %zu steps, mean offset %+.1f ms, drift %+.1f ms, worst step %.1f ms\n", speed, o.size(),
              all * 1000, change * 1000, worst * 1000);
}

TEST(Drift, OneMinuteAtNormalSpeed) { check_drift(1.0, 0.020); }
// The stretcher takes each segment from within 14 ms of its nominal read position and cross-fades
// over 12 ms; on a pure tone every aligned offset matches equally and the earliest wins, so a step
// can be heard up to that much behind the clock. That is the stretcher's own jitter, not drift.
TEST(Drift, OneMinuteStretchedToOneAndAHalf) { check_drift(1.5, 0.030); }

}  // namespace
}  // namespace vplayer_test
