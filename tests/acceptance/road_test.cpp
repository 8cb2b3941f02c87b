// The user's road through the built program in the local world, step by step, each step a check
// of what the user sees on screen or the world records. The steps share one world, one X server
// and the program's run; each names itself in its failures and keeps its screenshots in
// screens/road/.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "acceptance/road.hpp"
#include "support/wait.hpp"

namespace acceptance {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr Rgb kAccent{225, 29, 72};

// The rail marks the page shown with an accent bar at its row's left edge.
bool rail_marks(const Picture& p, layout::Point row) {
  return !regions_of(p, kAccent, 24, Box{11, row.y - 8, 6, 16}, 30).empty();
}

// The video against ffmpeg's frame of the same moment, scaled alike: with upscaling Off, and
// with an upscaler that sharpens (a looser bound).
constexpr double kOffPsnr = 26.0;
constexpr double kLoosePsnr = 20.0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One step's verdicts: a failed check fails the test at once, with the step's name and its last
// screenshot.
class Step {
 public:
  Step(Road& road, int number, std::string title) : road_(road), number_(number), title_(std::move(title)) {}

  // A screenshot kept as screens/road/NN-name.png.
  Picture shot(const std::string& name) {
    last_ = fmt::format("{:02}-{}", number_, name);
    return road_.shot(last_);
  }
  void keep(const Picture& p, const std::string& name) {
    last_ = fmt::format("{:02}-{}", number_, name);
    road_.keep(p, last_);
  }
  [[nodiscard]] std::string where() const {
    return fmt::format("step {} ({})", number_, title_) +
           (last_.empty() ? std::string() : " [screenshot " + road_.shot_path(last_).string() + "]");
  }
  // A check of the step, named by `key` in its failure.
  bool check(const std::string& key, bool ok, const std::string& what) {
    if (!ok) ADD_FAILURE() << where() << ": " << what << " (" << key << ")";
    return ok;
  }
  // The step cannot go on.
  void stop(const std::string& what) { ADD_FAILURE() << where() << ": " << what; }

 private:
  Road& road_;
  int number_;
  std::string title_, last_;
};

// A run ended from outside (ctest's time limit, Ctrl+C) still takes the program, its players, the
// world and the X server down with it.
Road* g_road = nullptr;
void end_on_signal(int sig) {
  delete g_road;  // not signal-safe, but this process is going anyway and the world must not stay
  g_road = nullptr;
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

class RoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    road_ = g_road = new Road();
    std::signal(SIGTERM, end_on_signal);
    std::signal(SIGINT, end_on_signal);
    // Once, for the test command's summary.
    if (!road_->skip_reason().empty()) std::printf("road skipped: %s\n", road_->skip_reason().c_str());
  }
  static void TearDownTestSuite() {
    if (road_->ready()) report_unasked_ends();
    g_road = nullptr;
    delete road_;
    road_ = nullptr;
  }
  void SetUp() override {
    if (!road_->skip_reason().empty()) GTEST_SKIP() << "without root (the reason is above)";
    if (!road_->failure().empty()) {
      // The first step names the cause; the others have nothing to add.
      if (std::exchange(failure_told_, true)) GTEST_SKIP() << "the road could not be made (see the first step)";
      GTEST_FAIL() << "not run: " << road_->failure();
    }
    report_unasked_ends();
    road_->begin_step(::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (road_->out_of_time()) GTEST_FAIL() << "not run: the road is past its " << Road::kLimit.count() << " minutes";
  }
  void TearDown() override {
    if (!road_->ready()) return;
    if (HasFailure())
      for (const auto& line : road_->step_problems()) std::printf("program log: %s\n", line.c_str());
    report_unasked_ends();
    road_->end_step();
  }
  // An end of the program that no step asked for fails the step that saw it, whatever the steps
  // after it skip for.
  static void report_unasked_ends() {
    for (const auto& end : road_->take_unasked_ends()) ADD_FAILURE() << end;
  }
  // Later steps need the program running.
  bool running() { return road_->program() != nullptr && road_->program()->running(); }

  static Road* road_;
  static inline bool failure_told_ = false;
};
Road* RoadTest::road_ = nullptr;

bool shows_cover(const Picture& p, e2e::Rgb c) {
  return !regions_of(p, Rgb{c.r, c.g, c.b}, 10, layout::kCentral, 1500).empty();
}

// The bootstrap card's "Retry": an accent button near the middle of a window without the rail.
std::optional<Box> card_retry_button(const Picture& p) {
  for (const Box& b : regions_of(p, kAccent, 24, Box{p.w / 2 - 260, p.h / 2 - 160, 520, 320}, 800))
    if (b.w >= 80 && b.w <= 140 && b.h >= 26 && b.h <= 44) return b;
  return std::nullopt;
}

// The accent buttons of a size in `area`, top to bottom.
std::vector<Box> accent_buttons(const Picture& p, Box area, int min_w, int max_w) {
  std::vector<Box> out;
  for (const Box& b : regions_of(p, kAccent, 24, area, 600))
    if (b.w >= min_w && b.w <= max_w && b.h >= 28 && b.h <= 46) out.push_back(b);
  std::sort(out.begin(), out.end(), [](const Box& a, const Box& b) { return a.y < b.y; });
  return out;
}

// The accent buttons of a size in `area` once at least `need` of them show and stay where they are
// over two looks: on a slow machine a look can come between two wheel notches of one turn, and a
// click there lands where the button was.
std::vector<Box> settled_accent_buttons(Road& road, Box area, int min_w, int max_w, size_t need,
                                        std::chrono::milliseconds limit) {
  std::vector<Box> last, found;
  auto same = [](const std::vector<Box>& a, const std::vector<Box>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
    return true;
  };
  (void)road.look_until(
      [&](const Picture& q) {
        auto now = accent_buttons(q, area, min_w, max_w);
        const bool settled = now.size() >= need && same(now, last);
        last = std::move(now);
        if (settled) found = last;
        return settled;
      },
      limit);
  return found;
}

// Turns the mouse wheel over the central panel `clicks` notches down (up when negative).
void wheel(Road& road, int clicks) {
  road.move(780, 450);
  for (int i = 0; i < std::abs(clicks); ++i) road.click(780, 450, clicks > 0 ? 5 : 4);
}

// Home after a start, past the bootstrap card as the user goes past it ("Continue Anyway").
std::optional<Picture> reach_home(Road& road) {
  auto home = [](const Picture& p) { return shows_cover(p, e2e::kShowCover); };
  std::optional<Box> retry;
  auto first = road.look_until([&](const Picture& p) { return home(p) || (retry = card_retry_button(p)).has_value(); }, 60s);
  if (first && retry) {
    road.click(retry->right() + 8 + 70, retry->cy());
    first = road.look_until(home, 60s);
  }
  return first;
}

// Quick search for the show, its Details page, and its watch button ("Stream Episode N").
// The quick search leaves the page as it is; its results show on Discover.
// The field keeps the last query, which the select-all replaces. In two road runs on one machine the
// select-all did not take after the Settings step while an episode played (the title was typed
// after the old one and nothing was found); the search then clears the field with its x, as a user
// would, and says so. The program takes the input of a frame together: on a slow frame a click and
// the keys right after it may come in one, the keys before the field has the focus, so each input
// waits for a frame or two (a quiet two-core run still ended with the title typed twice).
std::optional<Picture> quick_search(Road& road) {
  std::optional<Picture> results;
  for (int attempt = 0; attempt < 2 && !results; ++attempt) {
    if (attempt > 0) {
      std::printf("quick search: nothing found; the field cleared with its x and the title typed again\n");
      road.click(layout::kQuickSearchClear);
      std::this_thread::sleep_for(500ms);
    }
    road.click(layout::kQuickSearch);
    std::this_thread::sleep_for(500ms);
    road.key("ctrl+a");
    std::this_thread::sleep_for(300ms);
    road.type(e2e::kShowTitle);
    road.key("Return");
    for (int i = 0; i < 3 && !results; ++i) {
      road.click(layout::kRailDiscover);
      road.rest_pointer();
      // Discover marked in the rail: the Player page shows the show's cover too, and a search that
      // found nothing, with the Discover click not yet taken, must not pass for its results.
      results = road.look_until(
          [&](const Picture& p) {
            return rail_marks(p, layout::kRailDiscover) && shows_cover(p, e2e::kShowCover) &&
                   !shows_cover(p, e2e::kAiringCover);
          },
          10s);
    }
  }
  return results;
}

// Quick search, the show's card, and on its Details page the accent watch button right of the cover;
// none (the step stopped) when a page does not come.
std::optional<Box> details_watch_button(Road& road, Step& s) {
  const Rgb show{e2e::kShowCover.r, e2e::kShowCover.g, e2e::kShowCover.b};
  auto results = quick_search(road);
  s.keep(results.value_or(road.look()), "search-results");
  if (!results) {
    s.stop("the search did not show Star Trail alone");
    return std::nullopt;
  }
  std::optional<Box> watch;
  auto details_shown = [&](const Picture& p) {
    const auto covers = regions_of(p, show, 10, layout::kCentral, 1500);
    if (covers.empty()) return false;
    for (const Box& b : accent_buttons(p, Box{covers[0].right(), covers[0].y, 500, covers[0].h}, 80, 160)) {
      watch = b;
      return true;
    }
    return false;
  };
  // A click on a loaded two-core run once left the results as they were (the Discover field took
  // the focus instead): a card still shown after a while is clicked again.
  Box card = regions_of(*results, show, 10, layout::kCentral, 1500).front();
  road.click(card.cx(), card.cy());
  auto details = road.look_until(details_shown, 15s);
  if (!details) {
    const Picture now = road.look();
    if (const auto cards = regions_of(now, show, 10, layout::kCentral, 1500); !cards.empty()) {
      card = cards.front();
      road.click(card.cx(), card.cy());
    }
    details = road.look_until(details_shown, 30s);
  }
  s.keep(details.value_or(road.look()), "details");
  if (!details) {
    s.stop("no Details page with a watch button");
    return std::nullopt;
  }
  return watch;
}

bool watch_from_details(Road& road, Step& s) {
  const auto watch = details_watch_button(road, s);
  if (!watch) return false;
  road.click(watch->cx(), watch->cy());
  road.rest_pointer();
  return true;
}

TEST_F(RoadTest, Step01_FirstStartOpensOnHome) {
  Step s(*road_, 1, "first start opens on Home with the world's shows");
  // The start is timed: it begins once the machine has room for it (the tests before the road, or
  // other work, may still hold the processors), and after three minutes in any case.
  const auto quiet_from = Clock::now();
  const double idle = road_->wait_quiet(3min);
  std::printf("step 1: %.0f %% of the processors free after %.0f s\n", idle * 100, seconds_since(quiet_from));
  const auto started = Clock::now();
  if (!road_->start_program(true)) return s.stop("no window within a minute; stderr:\n" + road_->program()->stderr_text());
  const double window_after = seconds_since(started);
  auto home = [](const Picture& p) { return shows_cover(p, e2e::kShowCover) && shows_cover(p, e2e::kAiringCover); };
  std::optional<Box> retry;
  auto first = road_->look_until([&](const Picture& p) { return home(p) || (retry = card_retry_button(p)).has_value(); }, 60s);
  const double took = seconds_since(started);
  s.keep(first.value_or(road_->look()), "first-start");
  if (!first) return s.stop("neither Home nor the bootstrap card within a minute");
  s.check("no-bootstrap-card", !retry.has_value(), "the bootstrap card shows instead of Home");
  if (retry) {
    // As the user does: go on without the update check.
    road_->click(retry->right() + 8 + 70, retry->cy());
    if (!road_->look_until(home, 60s)) return s.stop("\"Continue Anyway\" did not lead to Home");
    s.shot("home-after-card");
  } else {
    std::printf("step 1: the window after %.1f s, Home with the shows after %.1f s\n", window_after, took);
    s.check("home-within-5s", took <= 5.0,
            fmt::format("Home with the shows took {:.1f} s (the window came after {:.1f} s; {:.0f} % free before)", took,
                        window_after, idle * 100));
  }
}

TEST_F(RoadTest, Step01b_ConnectsAniList) {
  if (!running()) GTEST_SKIP() << road_->not_running_reason();
  Step s(*road_, 1, "connects AniList in Settings");
  road_->click(layout::kRailSettings);
  // Wheel turns go to the page shown: the Settings page first.
  (void)road_->look_until([](const Picture& p) { return rail_marks(p, layout::kRailSettings); }, 10s);
  // The AniList section is below the fold: down until its "Sync Watchlist" shows under "Save & Apply".
  std::vector<Box> buttons;
  for (int i = 0; i < 8 && buttons.size() < 2; ++i) {
    wheel(*road_, 3);
    buttons = settled_accent_buttons(*road_, layout::kCentral, 130, 200, 2, 3s);
  }
  s.shot("settings-anilist");
  if (buttons.size() < 2) return s.stop("the AniList section's buttons did not come into view");
  const Box sync = buttons.back();
  road_->click(sync.cx() + 228, sync.cy() - 114);  // the token field, above the buttons
  road_->type("world-token");
  road_->click(sync.right() + 8 + 65, sync.cy());  // "Verify Token"
  const bool verified = test_support::wait_until(
      [&] {
        for (const auto& r : road_->world().anilist().requests("viewer"))
          if (r.raw.headers.get("Authorization") == "Bearer world-token") return true;
        return false;
      },
      30s, "the token's check at AniList");
  s.check("token-verified", verified, "AniList was not asked who the token belongs to");
  // Small text's strokes are under a pixel wide and light few pixels in its full colour.
  const auto connected = road_->look_until(
      [&](const Picture& p) { return count_of(p, Rgb{34, 197, 94}, 60, Box{sync.x, sync.y - 260, 900, 140}) > 40; }, 20s);
  s.shot("anilist-connected");
  s.check("connected-badge", connected.has_value(), "no \"Connected\" badge for the AniList account");
  road_->click(buttons.front().cx(), buttons.front().cy());  // "Save & Apply Settings"
}

// Waits until the Player page shows a frame of an episode; the frame and the picture.
std::optional<std::pair<Picture, SeenFrame>> wait_for_video(Road& road, int episode, std::chrono::milliseconds limit,
                                                           double min_psnr = 18) {
  std::optional<std::pair<Picture, SeenFrame>> out;
  (void)road.look_until(
      [&](const Picture& p) {
        SeenFrame f = road.see_video(p);
        if (f.episode != episode || f.match.likeness() < min_psnr) return false;
        out = std::make_pair(p, f);
        return true;
      },
      limit);
  return out;
}

// The best of a few looks at the playing video: its orientation and PSNR against ffmpeg's frame.
struct Likeness {
  bool known = false;  // a look read the time stamp clearly; without one the two below mean nothing
  bool upright = false;
  double psnr = 0;
  SeenFrame seen;
};
Likeness likeness(Road& road, Step& s, const std::string& name, int episode, double bound) {
  Likeness best;
  // Looks where the time stamp reads clearly (no message or control over the picture), up to three.
  for (int tries = 0, looks = 0; tries < 2 && looks < 40; ++looks) {
    auto v = wait_for_video(road, episode, 10s);
    if (!v || !v->second.clear()) continue;
    ++tries;
    const double p = road.exact_psnr(v->first, v->second);
    if (tries == 1 || p > best.psnr) {
      best = {true, v->second.match.upright(), p, v->second};
      s.keep(v->first, name);
    }
    if (best.psnr >= bound) break;
  }
  return best;
}

TEST_F(RoadTest, Step02_SearchDetailsAndWatch) {
  if (!running()) GTEST_SKIP() << road_->not_running_reason();
  Step s(*road_, 2, "quick search, Details, Watch Episode 1 in the built-in player");
  // Details: the cover, and right of it the accent "Stream Episode 1".
  const auto watch = details_watch_button(*road_, s);
  if (!watch) return;
  // The Details page asked AniZip for the episodes and Jikan for their flags.
  s.check("episode-catalog",
          test_support::wait_until([&] { return !road_->world().requests(fmt::format("/v4/anime/{}/", e2e::kShowMalId)).empty(); },
                                   30s, "Jikan's episode flags") &&
              !road_->world().requests("/mappings").empty(),
          "the Details page did not ask AniZip and Jikan about the episodes");
  road_->click(watch->cx(), watch->cy());
  road_->rest_pointer();
  auto first = wait_for_video(*road_, 1, 120s);
  if (!first) {
    s.shot("no-video");
    return s.stop("episode 1 did not show in the built-in player within two minutes");
  }
  s.keep(first->first, "playing");
  auto later = road_->look_until(
      [&](const Picture& p) {
        const SeenFrame f = road_->see_video(p);
        return f.episode == 1 && f.match.time > first->second.match.time + 0.5;
      },
      30s);
  s.check("plays", later.has_value(), "the picture did not move on");
  s.check("skip-times", !road_->world().requests(fmt::format("/v2/skip-times/{}/1", e2e::kShowMalId)).empty(),
          "AniSkip was not asked for episode 1's skip times");

  const Likeness standard = likeness(*road_, s, "default-mode", 1, kLoosePsnr);
  if (s.check("default-mode-clear", standard.known, "no look at the default mode's picture read its time stamp clearly")) {
    std::printf("step 2: default mode: %s, PSNR %.1f dB at %.2f s\n", standard.upright ? "upright" : "upside down",
                standard.psnr, standard.seen.match.time);
    s.check("default-mode-upright", standard.upright, "the picture is upside down in the default upscaling mode");
    s.check("default-mode-psnr", standard.psnr >= kLoosePsnr,
            fmt::format("the default mode's picture is {:.1f} dB from ffmpeg's frame", standard.psnr));
  }

  road_->key("ctrl+0");  // upscaling Off
  const Likeness off = likeness(*road_, s, "mode-off", 1, kOffPsnr);
  if (!s.check("off-clear", off.known, "no look at the picture with upscaling Off read its time stamp clearly")) return;
  std::printf("step 2: mode Off: %s, PSNR %.1f dB at %.2f s\n", off.upright ? "upright" : "upside down", off.psnr,
              off.seen.match.time);
  s.check("off-upright", off.upright, "the picture is upside down with upscaling Off");
  s.check("off-psnr", off.psnr >= kOffPsnr, fmt::format("with upscaling Off the picture is {:.1f} dB from ffmpeg's frame", off.psnr));
}

// The black area the video sits in (its bars included), from the picture found in it.
Box video_area(const Picture& p, const Box& video) {
  auto black = [&](int x, int y) { return near(p.at(x, y), Rgb{0, 0, 0}, 3); };
  const int cy = video.cy();
  int left = video.x - 1, right = video.right();
  while (left > 0 && black(left - 1, cy)) --left;
  while (right < p.w - 1 && black(right, cy)) ++right;
  const int x = left + 3;
  int top = cy, bottom = cy;
  while (top > 0 && black(x, top - 1)) --top;
  while (bottom < p.h - 1 && black(x, bottom)) ++bottom;
  return {left, top, right - left, bottom - top};
}

// The next clear frame of `episode` on screen, and when it was seen.
std::optional<Sighting> sight(Road& road, int episode, std::chrono::milliseconds limit) {
  std::optional<Sighting> out;
  (void)road.look_until(
      [&](const Picture& p) {
        const SeenFrame f = road.see_video(p);
        if (f.episode != episode || !f.clear()) return false;
        out = Sighting{Clock::now(), f, std::chrono::system_clock::now()};
        return true;
      },
      limit);
  return out;
}

TEST_F(RoadTest, Step03_SeekPauseResume) {
  if (!running()) GTEST_SKIP() << road_->not_running_reason();
  Step s(*road_, 3, "seek by clicking the seek bar at 70 %, pause, resume");
  const double duration = road_->world().seconds();
  auto before = wait_for_video(*road_, 1, 30s);
  if (!before) return s.stop("episode 1 is not playing");
  const Box area = video_area(before->first, before->second.video);
  // The controls show while the pointer moves over the video: onto the seek bar's 70 % point.
  const Box band{area.x + 18, area.bottom() - 80, area.w - 36, 22};
  const double target = 0.7 * duration;
  const int x = band.x + static_cast<int>(0.7 * band.w);
  std::optional<Picture> controls;
  for (int i = 0; i < 5 && !controls; ++i) {
    for (int k = 0; k < 4; ++k) road_->move(x + 2 * (k % 2), band.cy());
    controls = road_->look_until([&](const Picture& p) { return count_of(p, kAccent, 40, band) > 20; }, 3s);
  }
  if (!controls) {
    s.shot("no-controls");
    return s.stop("the controls did not show over the moving pointer");
  }
  s.keep(*controls, "controls");
  road_->move(x, band.cy());
  auto last = sight(*road_, 1, 10s);
  if (!last) return s.stop("episode 1's frames are not clear under the controls");
  // The controls hide 2 s after the pointer stops: a nudge brings them back, the press follows at
  // once, on the bar the pointer has been over for a frame at least.
  road_->move(x + 1, band.cy());
  road_->move(x, band.cy());
  if (!road_->look_until([&](const Picture& p) { return count_of(p, kAccent, 40, band) > 20; }, 3s))
    return s.stop("the controls did not come back under the pointer");
  const auto clicked = Clock::now();
  road_->desktop().press_here();
  road_->rest_pointer();
  // Frames of the old playback may still come; the first at or past the target shows where playback
  // resumed. A frame that is neither shows a seek to somewhere else.
  const double old_time = last->frame.match.time;
  const auto old_seen = last->at;
  std::optional<Sighting> after;
  std::optional<double> elsewhere;
  const auto deadline = Clock::now() + 20s;
  while (!after && Clock::now() < deadline) {
    auto f = sight(*road_, 1, 10s);
    if (!f) continue;
    const double continued = old_time + std::chrono::duration<double>(f->at - old_seen).count();
    // Still the old playback: held at its last frame while the seek is under way (a loaded run
    // showed the frame of the click for 4.8 s), or on at its pace, which a loaded screen shows
    // late and then catches up (3.8 s of picture within 1.8 s; on two busy cores 14 s within 9 s).
    if (f->frame.match.time >= old_time - 0.5 && f->frame.match.time <= continued + 15.0) continue;
    if (f->frame.match.time >= target - 1.0) {
      after = f;
    } else {
      elsewhere = f->frame.match.time;
    }
  }
  s.shot("after-seek");
  if (!after) return s.stop(fmt::format("playback did not jump to 70 % ({:.1f} s) after the click on the seek bar", target));
  const double seen_at = after->frame.match.time;
  const double wall = std::chrono::duration<double>(after->at - clicked).count();
  std::printf("step 3: at %.2f s before the click; target %.2f s; first frame there %.2f s, %.2f s after the click\n",
              old_time, target, seen_at, wall);
  s.check("no-other-place", !elsewhere, fmt::format("after the click the picture showed {:.2f} s", elsewhere.value_or(0)));
  // Playback resumed somewhere from (seen - wall) to seen; that span must meet target ± 1 s.
  s.check("resumes-at-target", seen_at - wall <= target + 1.0,
          fmt::format("after the click at 70 % ({:.1f} s) the picture showed {:.2f} s, {:.1f} s later", target, seen_at, wall));

  // Pause: the frame stays.
  road_->key("space");
  std::this_thread::sleep_for(1500ms);  // the pause takes effect; the next looks must all agree
  std::vector<SeenFrame> paused;
  for (int i = 0; i < 3; ++i) {
    const Picture p = road_->look();
    if (i == 0) s.keep(p, "paused");
    paused.push_back(road_->see_video(p));
    std::this_thread::sleep_for(700ms);
  }
  bool kept = true;
  for (const auto& f : paused)
    kept = kept && f.episode == 1 && f.clear() && std::abs(f.match.time - paused[0].match.time) < 0.05;
  s.check("paused-frame", kept, "the paused frame did not stay on screen");
  // Resume: the picture moves on from there.
  road_->key("space");
  auto resumed = road_->look_until(
      [&](const Picture& p) {
        const SeenFrame f = road_->see_video(p);
        return f.episode == 1 && f.clear() && f.match.time > after->frame.match.time + 0.5;
      },
      20s);
  s.check("resumes", resumed.has_value(), "playback did not go on after the second press of Space");
}

// The status line's badge in the top bar, right of the pill: an information or an error fill.
constexpr Rgb kNoticeFill{8, 27, 40}, kErrorFill{40, 11, 16};
std::optional<Box> badge_of(const Picture& p, Rgb fill) {
  for (const Box& b : regions_of(p, fill, 2, Box{860, 5, 480, 44}, 150))
    if (b.h >= 14 && b.h <= 30 && b.w >= 40) return b;
  return std::nullopt;
}
std::optional<Box> status_badge(const Picture& p) {
  if (auto b = badge_of(p, kNoticeFill)) return b;
  return badge_of(p, kErrorFill);
}

// The accent in the update pill: its border and its dot while it says NEW.
int pill_accent(const Picture& p) { return count_of(p, kAccent, 40, Box{720, 4, 150, 44}); }
int g_pill_accent_with_new = 0;

TEST_F(RoadTest, Step04_StatusLineAndUpdateLog) {
  if (!running()) GTEST_SKIP() << road_->not_running_reason();
  Step s(*road_, 4, "the status line's × dismisses it; the update log is opened");
  // A screenshot of the video (S) reports in the status line.
  road_->key("s");
  auto with_status = road_->look_until([](const Picture& p) { return status_badge(p).has_value(); }, 20s);
  const Picture before = with_status.value_or(road_->look());
  s.keep(before, "status-line");
  const auto badge = status_badge(before);
  if (!badge) return s.stop("no status line after taking a screenshot of the video");
  road_->click(badge->x - 16, badge->cy());
  road_->rest_pointer();
  // Gone, and still gone a moment later.
  const bool gone = road_->look_until([](const Picture& p) { return !status_badge(p); }, 5s).has_value();
  std::this_thread::sleep_for(1s);
  const Picture after = s.shot("status-dismissed");
  s.check("status-dismiss", gone && !status_badge(after), "the status line is still there after its × was clicked");

  g_pill_accent_with_new = pill_accent(after);
  road_->click(layout::kUpdatePill);
  auto log = road_->look_until([&](const Picture& p) { return psnr(p.crop(layout::kCentral), after.crop(layout::kCentral)) < 20; }, 10s);
  s.keep(log.value_or(road_->look()), "update-log");
  s.check("update-log-opens", log.has_value(), "the update log did not open");
  road_->key("Escape");
  road_->rest_pointer();
}

TEST_F(RoadTest, Step05_ProgressReachesAniList) {
  if (!running()) GTEST_SKIP() << road_->not_running_reason();
  Step s(*road_, 5, "past 85 % AniList receives episode 1's progress");
  auto episode1 = [&] {
    int n = 0;
    for (const auto& r : road_->world().anilist().requests("save_entry"))
      if (r.variables.value("mediaId", 0u) == e2e::kShowId && r.variables.value("progress", 0) == 1 &&
          r.raw.headers.get("Authorization") == "Bearer world-token")
        ++n;
    return n;
  };
  // The screen is watched meanwhile: the next step needs the last frames of episode 1.
  const bool saved = test_support::wait_until(
      [&] {
        (void)road_->see_video(road_->look());
        return episode1() >= 1;
      },
      120s, "the progress mutation");
  s.shot("progress-saved");
  s.check("mutation", saved, "AniList received no progress mutation for episode 1");
}

// The time of a log line (its first field, UTC to the microsecond).
std::optional<std::chrono::system_clock::time_point> log_time(const std::string& line) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &micros) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

TEST_F(RoadTest, Step06_NextEpisodeStartsByItself) {
  if (!running()) GTEST_SKIP() << road_->not_running_reason();
  Step s(*road_, 6, "at the end, episode 2 starts by itself from its prepared stream");
  const double duration = road_->world().seconds();
  // Episode 1's last seconds on screen, until the program starts episode 2 by itself.
  // The world sees episode 2's stream prepared: its sources send data before it starts.
  std::optional<std::string> started;
  bool prepared = false;
  auto watch = [&] {
    (void)road_->see_video(road_->look());
    for (const auto& l : road_->program()->log_lines("Playback started"))
      if (l.find("Star Trail - 02") != std::string::npos || l.find("Star Trail (01-02)") != std::string::npos) started = l;
    if (!started && !prepared)
      prepared = road_->world().uploaded(e2e::Release::single2) + road_->world().uploaded(e2e::Release::batch) > 0;
    return started.has_value();
  };
  double at = 0;
  for (const auto& h : road_->history())
    if (h.frame.episode == 1) at = h.frame.match.time;
  const auto left = std::chrono::milliseconds(static_cast<int64_t>(1000 * std::max(duration - at, 0.0))) + 30s;
  const bool by_itself = test_support::wait_until(watch, left, "episode 2's start", 100ms);
  s.shot("episode-2-started");
  s.check("starts-by-itself", by_itself, "episode 2 did not start by itself after episode 1 ended");
  if (!by_itself) {
    // The user moves the mouse; the road goes on from there.
    for (int i = 0; i < 4; ++i) road_->move(100 + 20 * i, 600);
    road_->rest_pointer();
    if (!test_support::wait_until(watch, 60s, "episode 2's start", 100ms)) return s.stop("episode 2 did not start at all");
  }
  std::optional<Sighting> last1;
  for (const auto& h : road_->history())
    if (h.frame.episode == 1) last1 = h;
  s.check("episode-1-end-seen", last1 && last1->frame.match.time >= duration - 15,
          "episode 1's last seconds did not show on screen");
  if (!last1) return;
  // Episode 1 ended (by its frames) and episode 2 started (by the log) this far apart.
  const auto ended = last1->wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::duration<double>(duration - last1->frame.match.time));
  const auto began = log_time(*started);
  const double gap = began ? std::chrono::duration<double>(*began - ended).count() : 1e9;
  std::printf("step 6: last of episode 1 seen at %.2f s; episode 2 started %.2f s after its end\n",
              last1->frame.match.time, gap);
  if (by_itself) s.check("within-3s", gap <= 3.0, fmt::format("episode 2 started {:.1f} s after episode 1 ended", gap));
  s.check("prepared", prepared, "no source of episode 2 sent data before it started: no stream was prepared");
  // The screen shows it.
  auto shown = sight(*road_, 2, 10s);
  s.shot("episode-2");
  s.check("shows-episode-2", shown.has_value(), "the Player page still shows episode 1's last frame");
  // The progress of episode 1 went to AniList once.
  int saves = 0;
  for (const auto& r : road_->world().anilist().requests("save_entry"))
    if (r.variables.value("progress", 0) == 1) ++saves;
  s.check("mutation-once", saves == 1, fmt::format("episode 1's progress was sent {} times", saves));
}

// The release the program last started playing, by the log.
std::optional<e2e::Release> playing_release(Road& road) {
  const auto started = road.program()->log_lines("Playback started");
  if (started.empty()) return std::nullopt;
  const std::string& l = started.back();
  if (l.find("Star Trail (01-02)") != std::string::npos) return e2e::Release::batch;
  if (l.find("Star Trail - 02") != std::string::npos) return e2e::Release::single2;
  if (l.find("Star Trail - 01") != std::string::npos) return e2e::Release::single1;
  return std::nullopt;
}

TEST_F(RoadTest, Step07_FailoverWhenTheSeederDies) {
  if (!running()) GTEST_SKIP() << road_->not_running_reason();
  Step s(*road_, 7, "the playing source's seeder dies: the program fails over and plays on");
  road_->click(layout::kRailPlayer);
  road_->rest_pointer();
  // Mid-episode: some seconds in, before the data the first source has runs out.
  auto mid = road_->look_until(
      [&](const Picture& p) {
        const SeenFrame f = road_->see_video(p);
        return f.episode == 2 && f.clear() && f.match.time >= 8;
      },
      90s);
  if (!mid) {
    s.shot("no-episode-2");
    return s.stop("episode 2 did not play on to 8 s");
  }
  const auto release = playing_release(*road_);
  if (!release) return s.stop("the log names no playing release");
  const size_t starts = road_->program()->log_lines("Playback started").size();
  road_->world().kill_seeder(*release);
  const auto killed = Clock::now();
  s.keep(*mid, "seeder-killed");
  std::printf("step 7: killed the seeder of release %d at episode 2's %.2f s\n", static_cast<int>(*release),
              road_->see_video(*mid).match.time);

  // Watch until the program plays from another release and its frames move on.
  std::optional<Sighting> last_old, first_new;
  std::optional<Clock::time_point> switched;
  const auto deadline = Clock::now() + 150s;
  while (Clock::now() < deadline && !(first_new && first_new->frame.match.time > 0)) {
    const Picture p = road_->look();
    const SeenFrame f = road_->see_video(p);
    const bool moved_on = road_->program()->log_lines("Playback started").size() > starts;
    if (moved_on && !switched) {
      switched = Clock::now();
      s.keep(p, "switched");
    }
    if (f.episode != 2 || !f.clear()) continue;
    if (!switched) {
      if (!last_old || f.match.time > last_old->frame.match.time + 0.3) last_old = Sighting{Clock::now(), f, {}};
    } else if (!first_new || f.match.time > first_new->frame.match.time + 0.3) {
      first_new = Sighting{Clock::now(), f, {}};
      if (first_new && std::chrono::duration<double>(Clock::now() - *switched).count() > 1) break;
    }
  }
  s.shot("after-failover");
  if (!switched) return s.stop("the program never left the dead source");
  const auto now_playing = playing_release(*road_);
  s.check("other-source", now_playing && *now_playing != *release, "the program started the same release again");
  if (!last_old || !first_new) return s.stop("episode 2 did not play on after the switch");
  // The stall: the old frames stopped moving at last_old; the switch came this long after.
  const double stall = std::chrono::duration<double>(*switched - last_old->at).count();
  const double gap = first_new->frame.match.time - last_old->frame.match.time;
  std::printf("step 7: old source's last frame %.2f s; %.1f s later the switch; new source's frame %.2f s\n",
              last_old->frame.match.time, stall, first_new->frame.match.time);
  s.check("within-stall-window", stall <= 30.0, fmt::format("the switch came {:.1f} s after the picture stopped", stall));
  s.check("same-position", std::abs(gap) <= 10.0,
          fmt::format("playback went on at {:.2f} s after stopping at {:.2f} s", first_new->frame.match.time,
                      last_old->frame.match.time));
  (void)killed;
}

// Clicks the combo at (x, y) and returns the centres of the lines of text its popup lists below it,
// top to bottom: what newly shows there.
std::vector<layout::Point> open_combo(Road& road, int x, int y) {
  const Picture before = road.look();
  road.click(x, y);
  road.rest_pointer();
  std::vector<layout::Point> lines;
  (void)road.look_until(
      [&](const Picture& p) {
        lines.clear();
        int first = -1;
        for (int yy = y + 14; yy < std::min(p.h, y + 160); ++yy) {
          bool text = false;
          for (int xx = x - 120; xx < x + 60 && !text; ++xx) {
            const Rgb a = p.at(xx, yy), b = before.at(xx, yy);
            text = std::max({a.r, a.g, a.b}) > 150 && std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > 60;
          }
          if (text && first < 0) first = yy;
          if (!text && first >= 0) {
            if (yy - first >= 5) lines.push_back({x - 60, (first + yy) / 2});
            first = -1;
          }
        }
        return lines.size() >= 2;
      },
      10s);
  return lines;
}

std::filesystem::path mpv_socket(Road& road) { return road.home() / "run" / fmt::format("velmora-mpv-{}", road.program()->pid()); }

// mpv's own screenshot of what it plays, and which frame it is.
std::optional<std::pair<Picture, SeenFrame>> mpv_shot(Road& road, const std::string& name) {
  const auto file = road.shot_path(name);
  std::filesystem::remove(file);
  const auto reply = mpv_request(mpv_socket(road), fmt::format(R"({{"command":["screenshot-to-file","{}","video"]}})", file.string()));
  if (!reply || reply->find("\"success\"") == std::string::npos) return std::nullopt;
  auto p = Picture::load(file);
  if (!p) return std::nullopt;
  SeenFrame f = road.see_video(*p, Box{0, 0, p->w, p->h});
  return std::make_pair(*p, f);
}

// The program's reports that mpv did not take a stream, so far.
size_t mpv_load_failures(Road& road) { return road.program()->log_lines("Failed to load stream in mpv").size(); }

// What a user does when the program says mpv did not take the stream: start the episode again.
// Debian's mpv 0.35 can hang in its own start (in one kind, seen in its threads' backtraces, its
// log-file writer and its video thread wait on each other for good); the program then reports the
// failed load, as it should, and its next start tries the hung mpv's pipe ten times and launches a
// fresh mpv.
struct StartAgain {
  size_t failures_before;             // mpv_load_failures before the start
  std::function<bool()> start_again;  // the user's second start; false when it could not be made
};

// Waits up to `limit` for `ready`; once a new failed load is reported, starts again (once) and
// waits `limit` plus the next start's tries from then.
bool until_mpv_plays(Road& road, const std::function<bool()>& ready, std::chrono::milliseconds limit, const char* what,
                     const StartAgain& again) {
  bool started_again = false;
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (!started_again && mpv_load_failures(road) > again.failures_before) {
      const auto lines = road.program()->log_lines("Failed to load stream in mpv");
      std::printf("waiting for %s: the program reported \"%s\"; the episode is started again\n", what,
                  lines.back().c_str());
      started_again = true;
      if (!again.start_again()) return false;
      deadline = Clock::now() + limit + 30s;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(500ms);
  }
}

// mpv's screenshot once it shows a readable frame of an episode, within `limit`.
std::optional<std::pair<Picture, SeenFrame>> wait_for_mpv_shot(Road& road, const std::string& name,
                                                               std::chrono::milliseconds limit, const char* what,
                                                               const StartAgain& again) {
  std::optional<std::pair<Picture, SeenFrame>> shot;
  const bool seen = until_mpv_plays(
      road,
      [&] {
        shot = mpv_shot(road, name);
        return shot && shot->second.clear();
      },
      limit, what, again);
  return seen ? shot : std::nullopt;
}

TEST_F(RoadTest, Step08_SwitchToMpv) {
  if (!running()) GTEST_SKIP() << road_->not_running_reason();
  Step s(*road_, 8, "Settings → Video Player → mpv: mpv plays the same episode");
  road_->click(layout::kRailSettings);
  (void)road_->look_until([](const Picture& p) { return rail_marks(p, layout::kRailSettings); }, 10s);
  wheel(*road_, -30);  // to the top, where the player settings are
  road_->rest_pointer();
  (void)road_->look_until([](const Picture& p) { return accent_buttons(p, layout::kCentral, 130, 200).empty(); }, 5s);
  s.shot("settings");
  // "Video Player" is the combo of the playback section's twelfth row.
  const Box combo{465, 724, 228, 24};
  const Picture closed = road_->look();
  const auto choices = open_combo(*road_, 580, 736);
  s.shot("player-combo");
  if (choices.size() < 2) return s.stop("the Video Player choices did not open");
  road_->click(choices[1].x, choices[1].y);  // "External mpv", the second choice
  road_->rest_pointer();
  // The combo shows the choice once taken.
  const auto chosen = road_->look_until([&](const Picture& p) { return psnr(p.crop(combo), closed.crop(combo)) < 30; }, 10s);
  s.keep(chosen.value_or(road_->look()), "player-chosen");
  if (!chosen) return s.stop("the combo still shows the built-in player after \"External mpv\" was clicked");
  std::vector<Box> buttons;
  for (int i = 0; i < 8 && buttons.empty(); ++i) {
    wheel(*road_, 3);
    road_->rest_pointer();
    buttons = settled_accent_buttons(*road_, layout::kCentral, 170, 200, 1, 3s);
  }
  if (buttons.empty()) return s.stop("no \"Save & Apply Settings\"");
  const auto before_threads = thread_names(road_->program()->pid());
  road_->click(buttons.front().cx(), buttons.front().cy());
  road_->rest_pointer();
  const bool survived = !road_->program()->wait_exit(5s).has_value() && road_->program()->running();
  if (!s.check("no-crash", survived, "the program ended when the player was switched to mpv during playback")) {
    // The user starts it again; the road goes on with the saved choice.
    road_->save_log("crashed");
    if (!road_->start_program(false) || !reach_home(*road_)) return s.stop("no Home after the restart");
  } else if (!road_->log_until("player backend: mpv", 15s)) {
    s.shot("saved");
    return s.stop("\"Save & Apply Settings\" did not switch the player to mpv (no \"player backend: mpv\" in the log)");
  }
  // The switch leaves the episode stopped; the user plays it on from its show's page.
  const StartAgain again{mpv_load_failures(*road_), [&] { return watch_from_details(*road_, s); }};
  if (!watch_from_details(*road_, s)) return;
  // mpv plays: its own screenshot shows episode 2, upright, near ffmpeg's frame.
  const auto shot = wait_for_mpv_shot(*road_, "08-mpv-screenshot", 90s, "mpv's screenshot", again);
  s.shot("mpv-playing");
  if (!shot) return s.stop("mpv did not answer with a screenshot of the episode");
  const double p = road_->exact_psnr(shot->first, shot->second);
  std::printf("step 8: mpv shows episode %d at %.2f s, %s, PSNR %.1f dB\n", shot->second.episode, shot->second.match.time,
              shot->second.match.upright() ? "upright" : "upside down", p);
  s.check("same-episode", shot->second.episode == 2, "mpv plays another episode");
  s.check("mpv-picture", shot->second.match.upright() && p >= kOffPsnr,
          fmt::format("mpv's picture is {:.1f} dB from ffmpeg's frame", p));
  // The built-in player's media is closed: its threads are gone.
  std::string builtin;
  // The subtitle raster worker belongs to the player's drawing slot, not to a medium: it idles
  // until the built-in player draws again.
  for (const auto& t : thread_names(road_->program()->pid()))
    if (t.starts_with("vp-") && t != "vp-subs-render") builtin += " " + t;
  s.check("builtin-closed", builtin.empty(), "threads of the built-in player still run:" + builtin);
  (void)before_threads;
  // mpv's exit ends the streams: the playing release's seeder loses the program.
  const auto release = playing_release(*road_);
  (void)mpv_request(mpv_socket(*road_), R"({"command":["quit"]})");
  const bool ended = release && test_support::wait_until(
                                   [&] { return road_->world().seeder(*release).command("peers") == "[]"; }, 60s,
                                   "the program's peer connection to end", 500ms);
  s.shot("mpv-quit");
  s.check("streams-end", ended, "after mpv quit the program still holds its peer connection");
}

// The user's kept episode files under `home`: finished ".mkv" files and their sizes.
std::vector<std::pair<std::filesystem::path, uintmax_t>> kept_episodes(const std::filesystem::path& home) {
  std::vector<std::pair<std::filesystem::path, uintmax_t>> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home, ec); it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->path().extension() == ".mkv" && it->path().string().find("offline") != std::string::npos)
      out.emplace_back(it->path(), it->file_size(ec));
  }
  return out;
}

// A label in the link colour (the Player page's "Keep Offline") in the row of the episode buttons:
// below the video with the built-in player, in the page's top card with mpv. Its letters are
// regions of their own; the line with the most of them is the label.
std::optional<Box> link_label(const Picture& p) {
  std::optional<Box> best;
  size_t most = 0;
  for (const Box row : {Box{224, 600, 1116, 190}, Box{224, 180, 1116, 50}}) {
    std::vector<Box> letters;
    for (const Box& b : regions_of(p, Rgb{56, 189, 248}, 60, row, 2))
      if (b.h <= 20 && b.w <= 20) letters.push_back(b);
    for (const Box& first : letters) {
      Box line = first;
      size_t n = 0;
      for (const Box& b : letters) {
        if (std::abs(b.cy() - first.cy()) > 5) continue;
        ++n;
        const int x = std::min(line.x, b.x), y = std::min(line.y, b.y);
        line = Box{x, y, std::max(line.right(), b.right()) - x, std::max(line.bottom(), b.bottom()) - y};
      }
      if (n >= 6 && n > most && line.w <= 160) {
        most = n;
        best = line;
      }
    }
  }
  return best;
}

TEST_F(RoadTest, Step09_KeepOfflineAndPlayWithoutSeeders) {
  if (!running()) GTEST_SKIP() << road_->not_running_reason();
  Step s(*road_, 9, "Keep Offline, My List shows it, it plays with the seeders gone");
  // The episode plays again in mpv, from the show's page, and is kept from the Player page.
  const StartAgain watch_again{mpv_load_failures(*road_), [&] { return watch_from_details(*road_, s); }};
  if (!watch_from_details(*road_, s)) return;
  const bool again = until_mpv_plays(
      *road_,
      [&] { return mpv_request(mpv_socket(*road_), R"({"command":["get_property","time-pos"]})").value_or("").find("\"data\"") != std::string::npos; },
      60s, "mpv playing again", watch_again);
  s.shot("playing-again");
  if (!again) return s.stop("the episode did not play in mpv again");
  // mpv's window opens over the program's; the user drags it aside.
  road_->desktop().move_windows_of_class("mpv", 1400, 0);
  road_->click(layout::kRailPlayer);
  road_->rest_pointer();
  auto page = road_->look_until([](const Picture& p) { return link_label(p).has_value(); }, 20s);
  s.keep(page.value_or(road_->look()), "player-page");
  if (!page) return s.stop("no \"Keep Offline\" on the Player page");
  const Box keep = *link_label(*page);
  road_->click(keep.cx(), keep.cy());
  road_->rest_pointer();
  // The copy is one of the world's episode files, whole.
  std::set<uintmax_t> sizes;
  for (const auto& f : std::filesystem::recursive_directory_iterator(road_->world().folder() / "media"))
    if (f.is_regular_file()) sizes.insert(f.file_size());
  std::vector<std::pair<std::filesystem::path, uintmax_t>> kept;
  const bool saved = test_support::wait_until(
      [&] {
        kept = kept_episodes(road_->home());
        return !kept.empty() && sizes.count(kept.front().second) > 0;
      },
      120s, "the offline copy", 500ms);
  s.shot("kept-offline");
  s.check("kept", saved, kept.empty() ? std::string("no offline copy was written")
                                      : fmt::format("the offline copy has {} bytes, no episode's size", kept.front().second));
  (void)mpv_request(mpv_socket(*road_), R"({"command":["quit"]})");
  road_->world().kill_seeders();

  road_->click(layout::kRailMyList);
  road_->rest_pointer();
  std::optional<Box> play;
  // The Player page's "Stream" button has the play button's colour and size: the list counts only
  // once the rail marks My List as the page shown (a slow machine still showed the Player page).
  auto list = road_->look_until(
      [&](const Picture& p) {
        if (!rail_marks(p, layout::kRailMyList)) return false;
        for (const Box& b : regions_of(p, kAccent, 24, layout::kCentral, 300))
          if (b.w >= 85 && b.w <= 125 && b.h >= 22 && b.h <= 34) {
            play = b;
            return true;
          }
        return false;
      },
      20s);
  s.keep(list.value_or(road_->look()), "my-list");
  if (!s.check("listed", list.has_value(), "My List shows no offline episode to play")) return;
  const StartAgain play_again{mpv_load_failures(*road_), [&] {
                                 road_->click(play->cx(), play->cy());
                                 road_->rest_pointer();
                                 return true;
                               }};
  (void)play_again.start_again();
  const auto shot =
      wait_for_mpv_shot(*road_, "09-mpv-offline", 60s, "mpv's screenshot of the offline episode", play_again);
  s.shot("offline-playing");
  if (!shot) return s.stop("the offline episode did not play");
  std::printf("step 9: the offline copy plays episode %d at %.2f s\n", shot->second.episode, shot->second.match.time);
}

// The Authorization headers of TorBox's account requests so far.
std::vector<std::string> torbox_keys_asked(Road& road) {
  std::vector<std::string> out;
  for (const auto& r : road.world().web().requests())
    if (r.path == "/v1/api/user/me") out.emplace_back(r.headers.get("Authorization").value_or(""));
  return out;
}

// The Settings page's Debrid section, found by the "Save & Apply Settings" right above it; none
// when the page does not come.
struct DebridSection {
  layout::Point service, key, test;
  Box save;
};
std::optional<DebridSection> debrid_section(Road& road) {
  road.click(layout::kRailSettings);
  (void)road.look_until([](const Picture& p) { return rail_marks(p, layout::kRailSettings); }, 10s);
  wheel(road, -30);
  road.rest_pointer();
  // Down until "Save & Apply Settings" and the AniList section's "Sync Watchlist" both show: the
  // Debrid section lies between them.
  std::vector<Box> buttons;
  for (int i = 0; i < 10 && buttons.size() < 2; ++i) {
    wheel(road, 3);
    road.rest_pointer();
    buttons = settled_accent_buttons(road, layout::kCentral, 130, 200, 2, 3s);
  }
  if (buttons.size() < 2) return std::nullopt;
  const Box save = buttons.front();
  return DebridSection{{save.cx() + 87, save.cy() + 131}, {save.cx() + 142, save.cy() + 168}, {save.cx() - 29, save.cy() + 209}, save};
}

// Picks the `nth` choice of the Debrid service combo; false when the combo did not open or keep it.
bool pick_debrid_service(Road& road, Step& s, const DebridSection& d, size_t nth, const std::string& name) {
  const Box combo{d.service.x - 115, d.service.y - 12, 228, 24};
  const Picture closed = road.look();
  const auto choices = open_combo(road, d.service.x, d.service.y);
  s.shot("service-combo-" + name);
  if (choices.size() <= nth) return false;
  road.click(choices[nth].x, choices[nth].y);
  road.rest_pointer();
  // Taken once the list is gone and the box, resting again, shows another text: while it is open its
  // outline and fill differ from the closed box's whatever it shows.
  const Box text{combo.x + 8, combo.y + 4, 150, combo.h - 8};
  const Box list{combo.x, combo.bottom() + 2, combo.w, 40};
  return road
      .look_until(
          [&](const Picture& p) {
            if (psnr(p.crop(list), closed.crop(list)) < 30) return false;
            std::this_thread::sleep_for(400ms);  // past the hover and open transitions
            const Picture q = road.look();
            return psnr(q.crop(list), closed.crop(list)) >= 30 && psnr(q.crop(text), closed.crop(text)) < 30;
          },
          10s)
      .has_value();
}

// Types `key` into the API Key field in place of what it holds, then presses "Test Key".
void test_debrid_key(Road& road, const DebridSection& d, const std::string& key) {
  road.click(d.key.x, d.key.y);
  std::this_thread::sleep_for(500ms);
  road.key("ctrl+a");
  std::this_thread::sleep_for(300ms);
  road.type(key);
  std::this_thread::sleep_for(300ms);
  road.click(d.test.x, d.test.y);
  road.rest_pointer();
}

// The status line's badge once it has `fill` within `limit`.
std::optional<Picture> badge_with(Road& road, Rgb fill, std::chrono::milliseconds limit) {
  return road.look_until([&](const Picture& p) { return badge_of(p, fill).has_value(); }, limit);
}

TEST_F(RoadTest, Step09b_DebridKeyAndCachedEpisode) {
  if (!running()) GTEST_SKIP() << road_->not_running_reason();
  Step s(*road_, 9, "Settings → Debrid → TorBox: a wrong key is refused and nothing lost, the key verified, "
                    "an episode TorBox holds plays through it");
  (void)mpv_request(mpv_socket(*road_), R"({"command":["quit"]})");  // whatever mpv still plays
  auto d = debrid_section(*road_);
  s.shot("settings-debrid");
  if (!d) return s.stop("the Debrid section did not come into view");
  if (!pick_debrid_service(*road_, s, *d, 1, "torbox")) return s.stop("the Debrid service combo did not take \"TorBox\"");

  // A wrong key: TorBox refuses it, the status line says so in the error style, the choice stays.
  const Box combo{d->service.x - 115, d->service.y - 12, 228, 24};
  const Picture chosen = road_->look();
  s.keep(chosen, "service-chosen");
  test_debrid_key(*road_, *d, "wrong-key");
  const bool asked_wrong = test_support::wait_until(
      [&] {
        const auto keys = torbox_keys_asked(*road_);
        return std::find(keys.begin(), keys.end(), "Bearer wrong-key") != keys.end();
      },
      20s, "TorBox to be asked about the wrong key", 200ms);
  s.check("wrong-key-asked", asked_wrong, "TorBox was not asked about the key entered");
  auto refused = badge_with(*road_, kErrorFill, 20s);
  s.keep(refused.value_or(road_->look()), "wrong-key");
  s.check("wrong-key-error", refused.has_value(), "no error in the status line for the refused key");
  // The combo's inside, not its state outline: the focus moved from the combo to the key field.
  const Box shown{combo.x + 3, combo.y + 3, combo.w - 6, combo.h - 6};
  s.check("wrong-key-keeps-choice", psnr(road_->look().crop(shown), chosen.crop(shown)) >= 30,
          "the service combo changed after the refused key");

  // The key: verified, as a notice.
  const size_t asked_before = torbox_keys_asked(*road_).size();
  test_debrid_key(*road_, *d, e2e::kTorBoxKey);
  const bool asked_right = test_support::wait_until(
      [&] {
        const auto keys = torbox_keys_asked(*road_);
        return keys.size() > asked_before && keys.back() == fmt::format("Bearer {}", e2e::kTorBoxKey);
      },
      20s, "TorBox to be asked about the key", 200ms);
  if (!s.check("key-asked", asked_right, "TorBox was not asked about the key alone (the wrong one still in the field?)"))
    return;
  auto verified = badge_with(*road_, kNoticeFill, 20s);
  s.keep(verified.value_or(road_->look()), "key-verified");
  s.check("key-verified", verified.has_value(), "no notice in the status line for the verified key");

  // Saved with everything else that was set before.
  road_->click(d->save.cx(), d->save.cy());
  road_->rest_pointer();
  const auto config_file = road_->home() / "config" / "velmora-anime" / "config.json";
  nlohmann::json config;
  const bool saved = test_support::wait_until(
      [&] {
        std::ifstream in(config_file);
        config = nlohmann::json::parse(in, nullptr, false);
        return config.is_object() && config.value("debrid_service", std::string()) == "TorBox";
      },
      10s, "the settings to be saved", 200ms);
  s.check("saved", saved && config.value("debrid_api_key", std::string()) == e2e::kTorBoxKey,
          "the settings file does not hold TorBox and its key after \"Save & Apply Settings\"");
  s.check("nothing-lost", config.value("player_backend", std::string()) == "mpv", "the player choice was lost on the way");

  // Episode 1 plays through TorBox's link: its torrent, racing it, loses (its seeders are gone
  // after step 9 in any case). Not episode 2, whose torrent still lingers from the steps before and
  // would be taken up again without a race.
  const size_t links_before = road_->program()->log_lines("Debrid link ready for").size();
  const size_t served_before = road_->world().requests("/dl/").size();
  const auto watch = details_watch_button(*road_, s);
  if (!watch) return;
  // The episode tiles sit in one row below, the selected one (the next to watch) in the accent
  // colour; Episode 1's is the first, at the section's left edge. A click selects it, and the watch
  // button then streams it.
  std::optional<Box> tile;
  (void)road_->look_until(
      [&](const Picture& p) {
        const auto tiles = accent_buttons(p, Box{250, 450, 1080, 340}, 66, 92);
        if (!tiles.empty()) tile = tiles.front();
        return tile.has_value();
      },
      10s);
  if (!tile) return s.stop("no episode tiles on the Details page");
  road_->click(304, tile->cy());
  road_->rest_pointer();
  const Box first{270, tile->y + 4, 68, tile->h - 8};
  const auto selected = road_->look_until([&](const Picture& p) { return count_of(p, kAccent, 24, first) > first.w * first.h / 2; }, 10s);
  s.keep(selected.value_or(road_->look()), "episode-1-selected");
  if (!selected) return s.stop("Episode 1's tile did not take the selection");
  const auto asked = Clock::now();
  const StartAgain watch_again{mpv_load_failures(*road_), [&] {
                                 road_->click(watch->cx(), watch->cy());
                                 road_->rest_pointer();
                                 return true;
                               }};
  (void)watch_again.start_again();
  const bool linked = test_support::wait_until(
      [&] { return road_->program()->log_lines("Debrid link ready for").size() > links_before; }, 30s,
      "the Debrid link", 200ms);
  const double link_after = seconds_since(asked);
  s.check("debrid-link", linked, "the stream was not given a Debrid link");
  const auto shot = wait_for_mpv_shot(*road_, "09b-mpv-debrid", 60s, "mpv's screenshot of the Debrid stream", watch_again);
  s.shot("debrid-playing");
  s.check("plays", shot.has_value(), "mpv did not show the episode streamed from TorBox's link");
  s.check("file-host", road_->world().requests("/dl/").size() > served_before, "TorBox's file host served nothing");
  s.check("episode-1", shot && shot->second.episode == 1, "mpv plays another episode than the one double-clicked");
  if (shot)
    std::printf("step 9b: the Debrid link came %.1f s after Watch; mpv shows episode %d at %.2f s\n", link_after,
                shot->second.episode, shot->second.match.time);
  (void)mpv_request(mpv_socket(*road_), R"({"command":["quit"]})");

  // Back to plain P2P for the steps after this one.
  const auto again = debrid_section(*road_);
  const bool none = again && pick_debrid_service(*road_, s, *again, 0, "none");
  if (none) {
    road_->click(again->save.cx(), again->save.cy());
    road_->rest_pointer();
  }
  const bool off = none && test_support::wait_until(
                               [&] {
                                 std::ifstream in(config_file);
                                 const auto c = nlohmann::json::parse(in, nullptr, false);
                                 return c.is_object() && c.value("debrid_service", std::string("TorBox")) != "TorBox";
                               },
                               10s, "the settings to be saved without Debrid", 200ms);
  s.check("debrid-off", off, "Debrid could not be turned off again in Settings");
}

TEST_F(RoadTest, Step10_CloseTheWindow) {
  if (!running()) GTEST_SKIP() << road_->not_running_reason();
  Step s(*road_, 10, "closing the window ends the program and everything it started");
  s.shot("before-close");
  const auto config_file = road_->home() / "config" / "velmora-anime" / "config.json";
  const auto kept_before = kept_episodes(road_->home());
  const size_t lingering = road_->program()->log_lines("paused & lingering").size();
  if (!road_->close_program()) return s.stop("the close request could not be sent");
  const auto asked = Clock::now();
  const auto status = road_->program()->wait_exit(60s);
  const double took = seconds_since(asked);
  std::printf("step 10: exit status %d after %.1f s\n", status.value_or(-1), took);
  if (!status) road_->kill_program();
  s.check("exits", status == 0, "the program did not exit normally");
  s.check("within-5s", took <= 5.0, fmt::format("the program took {:.1f} s to exit", took));
  // Nothing of it left: no player, no helper in the world's namespace (the seeders are the world's).
  // The screenshot's copy in step 4 left xclip serving the clipboard, as the copy must outlive the
  // program; the user copies something else and it goes.
  road_->world().kill_seeders();
  const std::string netns = road_->world().network().name();
  auto holds_clipboard = [&] {
    for (const auto& p : processes_in(netns))
      if (p.find("xclip") != std::string::npos) return true;
    return false;
  };
  if (holds_clipboard()) {
    road_->desktop().take_clipboard();
    s.check("clipboard-let-go", test_support::wait_until([&] { return !holds_clipboard(); }, 10s, "xclip to let go", 100ms),
            "xclip kept running after another program took the clipboard");
  }
  const auto left = end_processes_in(netns);
  std::string names;
  for (const auto& l : left) names += "\n  " + l;
  s.check("nothing-left", left.empty(), "left running:" + names);
  // The user's files are whole: the settings read back, the offline copy is all there.
  std::ifstream in(config_file);
  const auto config = nlohmann::json::parse(in, nullptr, false);
  s.check("settings-kept", config.is_object() && config.value("player_backend", std::string()) == "mpv",
          "the settings file is lost, truncated or without the chosen player");
  s.check("offline-kept", kept_episodes(road_->home()) == kept_before, "the offline copy changed at exit");
  s.check("torrent-lingers", road_->program()->log_lines("paused & lingering").size() >= std::max<size_t>(lingering, 1),
          "the most recent torrent was not kept paused");
}

TEST_F(RoadTest, Step04b_UpdateLogSeenAfterRestart) {
  if (!road_->ended_as_asked()) GTEST_SKIP() << "the program did not close as step 10 asks (an earlier step failed)";
  Step s(*road_, 4, "the update log's NEW stays gone after a restart");
  if (!road_->start_program(false)) return s.stop("no window after the restart");
  auto home = [](const Picture& p) { return shows_cover(p, e2e::kShowCover); };
  std::optional<Box> retry;
  auto first = road_->look_until([&](const Picture& p) { return home(p) || (retry = card_retry_button(p)).has_value(); }, 60s);
  if (first && retry) {
    road_->click(retry->right() + 8 + 70, retry->cy());
    first = road_->look_until(home, 60s);
  }
  const Picture p = first.value_or(road_->look());
  s.keep(p, "after-restart");
  if (!first) return s.stop("Home did not show after the restart");
  const int accent = pill_accent(p);
  std::printf("step 4: the pill's accent: %d pixels with NEW, %d after the restart\n", g_pill_accent_with_new, accent);
  s.check("changelog-new", accent * 3 < g_pill_accent_with_new, "the update log still says NEW after it was read");
  road_->close_program();
  const auto status = road_->program()->wait_exit(60s);
  if (!status) road_->kill_program();
  s.check("exits", status == 0, "the program did not exit normally after the restart");
}

}  // namespace
}  // namespace acceptance
