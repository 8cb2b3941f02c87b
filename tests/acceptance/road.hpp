#pragma once
// What the steps of the road share: the world, the X server, the program as the user runs it,
// the episodes' frames, and the user's ways of looking and acting: screenshots kept in
// screens/road/, clicks at places found on the screen or given by the window's layout at its
// default size, and waits on what the screen, the log or the world shows.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acceptance/desktop.hpp"
#include "acceptance/frames.hpp"
#include "acceptance/picture.hpp"
#include "acceptance/program.hpp"
#include "e2e/world.hpp"
#include "support/tls_front.hpp"

namespace acceptance {

// The window's layout at its default size (1340 x 860, the rail open), in window coordinates.
namespace layout {
inline constexpr int kWidth = 1340, kHeight = 860;
struct Point {
  int x, y;
};
inline constexpr Point kQuickSearch{410, 26};
inline constexpr Point kQuickSearchClear{701, 27};  // its x, shown while it holds text
inline constexpr Point kRailHome{65, 123};
inline constexpr Point kRailDiscover{72, 164};
inline constexpr Point kRailMyList{68, 246};
inline constexpr Point kRailPlayer{65, 322};
inline constexpr Point kRailSettings{69, 398};
inline constexpr Point kUpdatePill{790, 26};
inline constexpr Point kRest{120, 700};  // the rail's empty foot: where the pointer rests
inline constexpr Box kTopBar{224, 0, 1116, 54};
inline constexpr Box kCentral{224, 54, 1116, 740};
}  // namespace layout

// The least correlation (percent) of a time stamp read with confidence.
inline constexpr double kClearStamp = 70;

// What a video on screen was found to show.
struct SeenFrame {
  Box video;          // the picture's rectangle, window coordinates
  int episode = 0;    // 1 or 2; 0 when neither matches
  FrameMatch match;
  // The episode and the time stamp read with confidence (messages or controls may cover parts
  // of the picture, never the time stamp's copy).
  [[nodiscard]] bool clear() const { return episode != 0 && match.likeness() >= 12 && match.stamp_score >= kClearStamp; }
};

// A frame seen, and when.
struct Sighting {
  std::chrono::steady_clock::time_point at;
  SeenFrame frame;
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();  // as the program's log counts
};

class Road {
 public:
  Road();
  ~Road();

  [[nodiscard]] bool ready() const { return skip_.empty() && failure_.empty(); }
  // Why the road cannot run on this machine at all (no root): a skip. Empty otherwise.
  [[nodiscard]] const std::string& skip_reason() const { return skip_; }
  // What failed while the road was made (the world, the X server, a tool): a failure. Empty otherwise.
  [[nodiscard]] const std::string& failure() const { return failure_; }

  // The steps' bounds, for telling when the program ended: `name` is the test's.
  void begin_step(const std::string& name);
  void end_step();
  // The program's warnings and errors logged since the step began, for a step that failed.
  [[nodiscard]] std::vector<std::string> step_problems() const;
  // The ends of the program that nothing asked for (a crash, an exit of its own), each described
  // once: how, when, during or between which steps, and the end of its standard error.
  std::vector<std::string> take_unasked_ends();
  // Why the program is not running, for the steps that skip: how and when it ended.
  [[nodiscard]] std::string not_running_reason() const;
  // The program ended, and a step had asked it to (a close or a kill of the road's).
  [[nodiscard]] bool ended_as_asked() const { return program_ && !program_->running() && end_asked_; }

  e2e::World& world() { return *world_; }
  Desktop& desktop() { return *desktop_; }
  Program* program() { return program_.get(); }
  const std::filesystem::path& home() const { return home_; }

  // Starts the program (on a fresh home, or again on the last one) and waits for its window.
  bool start_program(bool fresh_home, std::chrono::milliseconds window_limit = std::chrono::seconds(60));
  // Ends the program's whole process group at once.
  void kill_program();
  // Asks the program's window to close, as the user does; the exit that follows is asked for.
  bool close_program();
  // Keeps the program's log and standard error beside the screenshots as program-<n>-<tag>.*.
  void save_log(const std::string& tag);
  unsigned long window() const { return window_; }

  // The program's window as it is now, saved as screens/road/<name>.png.
  Picture shot(const std::string& name);
  std::filesystem::path shot_path(const std::string& name) const;
  // The window as it is now, not saved.
  Picture look();
  // Saves `p` as screens/road/<name>.png.
  void keep(const Picture& p, const std::string& name);

  // Input in window coordinates.
  void click(int x, int y, int button = 1);
  void click(layout::Point p) { click(p.x, p.y); }
  void move(int x, int y);
  void rest_pointer() { move(layout::kRest.x, layout::kRest.y); }
  void type(const std::string& text) { desktop_->type(text); }
  void key(const std::string& keys);

  // The whole road's time, below the test's own limit, so that the world is taken down by the road
  // itself: once it has passed, every wait ends at once and the steps left fail.
  static constexpr std::chrono::minutes kLimit{20};
  [[nodiscard]] bool out_of_time() const { return std::chrono::steady_clock::now() >= ends_at_; }
  // Waits up to `limit` until at least half of the time of the processors this test may run on is
  // free; the free share last seen. Time given to niced work counts as free: the test command's
  // background compilers run niced in the idle scheduling class, and yield to the program at once.
  double wait_quiet(std::chrono::milliseconds limit);

  // Looks until `pred` holds for the window's picture or `limit` passes; the last picture seen.
  std::optional<Picture> look_until(const std::function<bool(const Picture&)>& pred, std::chrono::milliseconds limit);
  // Waits until a log line contains `text` (more than `already` of them), at most `limit`.
  bool log_until(const std::string& text, std::chrono::milliseconds limit, size_t already = 0);

  // The video's picture inside `area` of the window (default: the Player page's video area) and
  // which episode frame it is.
  SeenFrame see_video(const Picture& window, Box area = {});
  // Every clear frame seen so far, in order.
  [[nodiscard]] const std::vector<Sighting>& history() const { return history_; }
  // ffmpeg's frame of `episode` at `time` at the size of `video`, and its PSNR against the shot.
  double exact_psnr(const Picture& window, const SeenFrame& seen);
  EpisodeFrames& frames(int episode) { return episode == 1 ? *ep1_ : *ep2_; }

 private:
  std::chrono::steady_clock::time_point until(std::chrono::milliseconds limit) const {
    return std::min(std::chrono::steady_clock::now() + limit, ends_at_);
  }

  std::chrono::steady_clock::time_point ends_at_ = std::chrono::steady_clock::now() + kLimit;
  // Notes the program's end when nothing asked for it and it was not noted yet.
  void note_end();
  [[nodiscard]] std::string step_at(std::chrono::steady_clock::time_point t) const;

  std::string skip_, failure_;
  std::unique_ptr<e2e::World> world_;
  std::unique_ptr<test_support::TlsFront> front_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<EpisodeFrames> ep1_, ep2_;
  std::unique_ptr<Program> program_;
  std::filesystem::path home_, screens_;
  unsigned long window_ = 0;
  Box box_;
  int homes_ = 0, logs_ = 0;
  std::vector<Sighting> history_;
  bool end_asked_ = false, end_noted_ = false;  // for the program now in program_
  std::vector<std::string> unasked_ends_;
  size_t log_at_step_ = 0;  // the program log's size when the step began
  // When each step began ("began <name>") and ended ("ended <name>").
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> marks_;
};

}  // namespace acceptance
