/*
 * Drives the player through a timed script and logs what came of it. The schedule hands out at
 * most one step per call, and the load, probe and seek coroutines act on the player. The schedule
 * has no timer of its own: it compares the clock it is given with kDue, so it has to be asked
 * again for each step. The tasks share no state with it, so a failed load or seek does not hold
 * the script back.
 */
#include "tasks/autotest.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "player/mpv_controller.hpp"
#include "player/player_ops.hpp"
#include "rt/log.hpp"

namespace velmora_anime::tasks {
namespace {

constexpr std::string_view kLogTarget = "velmora_anime::ui";
// The clock at which each step is due; the paused step of a holding script waits for the hold.
constexpr float kDue[] = {0.0f, 5.0f, 9.0f, 12.0f, 14.0f, 15.5f};

}  // namespace

std::string autotest_line(float clock, std::string_view text) { return fmt::format("[{:6.2f}] {}\n", clock, text); }

void autotest_log_line(float clock, std::string_view text) {
  const char* path = std::getenv("VP_AUTOTEST_LOG");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << autotest_line(clock, text);
}

rt::Task<void> autotest_load_task(std::shared_ptr<player::MpvController> front, std::string path) {
  auto loaded = co_await player::mpv_load_file(std::move(front), std::move(path), std::nullopt, false);
  rt::log::info(kLogTarget, "autotest load: {}", loaded.ok());
}

rt::Task<void> autotest_probe_task(std::shared_ptr<player::MpvController> front) {
  co_await player::mpv_apply_anime4k_mode(front, "Mode A+A (Ctrl+1)");
  auto tracks = co_await player::mpv_get_track_list(front);
  auto position = co_await player::mpv_get_time_pos(front);
  std::optional<double> tpos;
  if (position) tpos = *position;
  rt::log::info(kLogTarget, "autotest tracks={} tpos={}", tracks ? tracks->size() : 0,
                tpos ? fmt::format("{}", *tpos) : std::string("none"));
}

rt::Task<void> autotest_seek_pause_task(std::shared_ptr<player::MpvController> front) {
  (void)co_await player::mpv_seek_absolute(front, 30.0);
  (void)co_await player::mpv_set_pause(front, true);
}

std::optional<AutotestStep> AutotestSchedule::next(float clock, bool held) {
  if (done()) return std::nullopt;
  const auto step = static_cast<AutotestStep>(next_);
  // With a hold, the paused step looks at `held` alone and ignores the clock; otherwise step 4
  // waits at clock 13 because 13 is below 14.
  const bool due = step == AutotestStep::paused && hold_ ? held : clock >= kDue[next_];
  if (!due) return std::nullopt;
  // Moves on by one step even when several are due: at clock 10 with index 1, this call gives
  // probe and the next gives player_page.
  ++next_;
  return step;
}

bool AutotestSchedule::done() const {
  const auto last = hold_ ? AutotestStep::paused : AutotestStep::finish;
  // A holding script is done at index 5, a full one at 6, which keeps kDue[next_] inside its six
  // entries.
  return next_ > static_cast<uint8_t>(last);
}

bool AutotestSchedule::wants_frames() const { return !(hold_ && done()); }

}  // namespace velmora_anime::tasks
