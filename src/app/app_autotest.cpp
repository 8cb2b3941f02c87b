// The player self-test script: while the built-in player is the backend and a test media file is
// configured, the frame plays the file by itself, walks the player through a fixed schedule,
// logs the player's state at each step and closes the window.

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/worker_threads.hpp"

namespace velmora_anime {
namespace {

constexpr auto kScriptFrameGap = std::chrono::milliseconds(100);

std::string_view page_name(Page::Kind kind) {
  switch (kind) {
    case Page::Kind::Home: return "Home";
    case Page::Kind::SectionAll: return "SectionAll";
    case Page::Kind::Discover: return "Discover";
    case Page::Kind::Calendar: return "Calendar";
    case Page::Kind::MyList: return "MyList";
    case Page::Kind::Details: return "Details";
    case Page::Kind::Player: return "Player";
    case Page::Kind::Settings: return "Settings";
  }
  return "?";
}

// The statistics text on one line.
std::string joined_lines(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (start > 0) out += " / ";
    out += line;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string debug_status_line(Page::Kind page, const BuiltinDebugState& vp, const PlayerState& player) {
  return fmt::format(
      "view={} open={} opened={} pos={:.2f} dur={:.1f} paused={} hib={} mini={} a4k={} connected={} playing={} "
      "pollpos={:.1f} | {}",
      page_name(page), vp.has_session, vp.has_session && vp.opened, vp.position, vp.duration,
      !vp.has_session || vp.paused, vp.has_session && vp.hibernated, vp.mini, vp.anime4k_mode, player.connected,
      player.playing, player.position, joined_lines(vp.stats));
}

std::string App::vp_debug_status_text() {
  return debug_status_line(nav.current().kind, deps_.player->builtin_debug_state(), player);
}

void App::run_autotest_script() {
  if (!deps_.autotest_file || !deps_.player->uses_builtin()) return;
  if (!autotest_) {
    autotest_.emplace(deps_.autotest_hold_pause);
    autotest_started_ = now();
  }
  if (autotest_->wants_frames()) deps_.shell->request_repaint_after(kScriptFrameGap);
  // Seconds through double: a float count of nanoseconds puts 9 s just below 9.0.
  const auto t = static_cast<float>(std::chrono::duration<double>(now() - autotest_started_).count());
  // Holding waits for the frame loop to put the paused player to sleep.
  const auto step = autotest_->next(t, hibernated);
  if (!step) return;
  const std::string& file = *deps_.autotest_file;
  using tasks::AutotestStep;
  switch (*step) {
    case AutotestStep::start:
      tasks::autotest_log_line(t, fmt::format("start builtin={} file={}", deps_.player->uses_builtin(), file));
      navigate_to(Page::of(Page::Kind::Player));
      player.title = "Autotest";
      spawn(deps_.player->autotest_load(file));
      break;
    case AutotestStep::probe:
      tasks::autotest_log_line(t, vp_debug_status_text());
      spawn(deps_.player->autotest_probe());
      navigate_to(Page::home());
      break;
    case AutotestStep::player_page:
      tasks::autotest_log_line(t, vp_debug_status_text());
      navigate_to(Page::of(Page::Kind::Player));
      break;
    case AutotestStep::seek_pause:
      tasks::autotest_log_line(t, vp_debug_status_text());
      spawn(deps_.player->autotest_seek_pause());
      break;
    case AutotestStep::paused:
      tasks::autotest_log_line(t, vp_debug_status_text());
      if (deps_.autotest_hold_pause) deps_.shell->close_window_after(kAutotestCloseDelay);
      break;
    case AutotestStep::finish:
      tasks::autotest_log_line(t, vp_debug_status_text());
      tasks::autotest_log_line(t, fmt::format("status='{}'", status_text.value_or("")));
      deps_.shell->close_window();
      break;
  }
}

}  // namespace velmora_anime
