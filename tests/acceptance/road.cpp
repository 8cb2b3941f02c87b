#include "acceptance/road.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

// The build folder, whose program the road starts (velmora_path_constant).
extern const char* const velmora_built_in;

namespace acceptance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path build_dir() {
  const char* v = std::getenv("VELMORA_BINARY_DIR");
  return fs::path(v != nullptr && *v != '\0' ? v : velmora_built_in);
}

// The Player page's video area at the default window size: the picture is found inside it. Its
// top stays below the update pill's tooltip, which reaches down to y = 66 and would stretch the
// picture found upwards.
constexpr Box kVideoArea{240, 67, 1090, 553};

}  // namespace

Road::Road() {
  // Without root there is no world to make: the one reason to skip. The test command installs
  // everything else, so from here on whatever is missing or fails is a failure, named.
  if (auto no = e2e::World::missing_rights()) {
    skip_ = *no;
    return;
  }
  try {
    screens_ = build_dir() / "screens" / "road";
    std::error_code ec;
    fs::remove_all(screens_, ec);
    fs::create_directories(screens_);
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"}) {
      if (::access(tool, X_OK) != 0) {
        failure_ = std::string(tool) + " is missing";
        return;
      }
    }
    const fs::path binary = build_dir() / "src" / "velmora_anime";
    if (!fs::exists(binary)) {
      failure_ = "the program is not built at " + binary.string();
      return;
    }
    world_ = std::make_unique<e2e::World>();
    if (!world_->ok()) {
      failure_ = "the world could not be made: " + world_->why();
      return;
    }
    front_ = std::make_unique<test_support::TlsFront>(world_->network().host_address());
    front_->set_upstream(world_->web().port());
    desktop_ = std::make_unique<Desktop>();
    if (!desktop_->ok()) {
      failure_ = "the X server did not start: " + desktop_->why();
      return;
    }
    ep1_ = std::make_unique<EpisodeFrames>(world_->episode_file(1), world_->folder() / "frames");
    ep2_ = std::make_unique<EpisodeFrames>(world_->episode_file(2), world_->folder() / "frames");
    if (!ep1_->ok() || !ep2_->ok()) failure_ = "ffmpeg could not decode the episodes";
  } catch (const std::exception& e) {
    failure_ = std::string("making the road failed: ") + e.what();
  }
}

Road::~Road() {
  kill_program();
  save_log("last");
  if (world_ && world_->ok()) {
    // Whatever the program left in the world (a player, a helper) ends with the world.
    world_->kill_seeders();
    (void)end_processes_in(world_->network().name());
  }
}

void Road::save_log(const std::string& tag) {
  if (home_.empty()) return;
  std::error_code ec;
  const std::string stem = fmt::format("program-{}-{}", ++logs_, tag);
  fs::copy_file(home_ / "data" / "velmora-anime" / "velmora.log", screens_ / (stem + ".log"), fs::copy_options::overwrite_existing, ec);
  fs::copy_file(home_ / "stderr.txt", screens_ / (stem + ".stderr"), fs::copy_options::overwrite_existing, ec);
}

void Road::begin_step(const std::string& name) {
  marks_.emplace_back(std::chrono::steady_clock::now(), "began " + name);
  log_at_step_ = program_ ? program_->log().size() : 0;
}

std::vector<std::string> Road::step_problems() const {
  std::vector<std::string> out;
  if (!program_) return out;
  const std::string log = program_->log();
  // A fresh home's log starts anew.
  std::istringstream in(log.size() >= log_at_step_ ? log.substr(log_at_step_) : log);
  for (std::string line; std::getline(in, line);)
    if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) out.push_back(line);
  return out;
}

void Road::end_step() {
  if (marks_.empty() || !marks_.back().second.starts_with("began ")) return;
  const std::string name = marks_.back().second.substr(6);
  marks_.emplace_back(std::chrono::steady_clock::now(), "ended " + name);
}

std::string Road::step_at(std::chrono::steady_clock::time_point t) const {
  const std::pair<std::chrono::steady_clock::time_point, std::string>* last = nullptr;
  for (const auto& m : marks_)
    if (m.first <= t) last = &m;
  if (last == nullptr) return "before the first step";
  const double after = std::chrono::duration<double>(t - last->first).count();
  if (last->second.starts_with("began ")) return fmt::format("during {}, {:.1f} s into it", last->second.substr(6), after);
  return fmt::format("between steps, {:.1f} s after {} ended", after, last->second.substr(6));
}

void Road::note_end() {
  if (!program_ || end_asked_ || end_noted_) return;
  const auto end = program_->end();
  if (!end) return;
  end_noted_ = true;
  save_log("ended");
  std::string err = program_->stderr_text();
  if (err.size() > 1500) err = "..." + err.substr(err.size() - 1500);
  if (err.empty()) err = "(nothing)";
  unasked_ends_.push_back(fmt::format("the program (pid {}) {} {} and nothing asked it to end; its standard error ends:\n{}",
                                      program_->pid(), end->how(), step_at(end->at), err));
}

std::vector<std::string> Road::take_unasked_ends() {
  note_end();
  return std::exchange(unasked_ends_, {});
}

std::string Road::not_running_reason() const {
  if (!program_) return "the program was never started (an earlier step failed)";
  const auto end = program_->end();
  if (!end) return "the program is running";
  return fmt::format("the program is not running: it {} {}{}", end->how(), step_at(end->at),
                     end_asked_ ? " (as a step asked)" : " (an earlier step failed)");
}

bool Road::start_program(bool fresh_home, std::chrono::milliseconds window_limit) {
  note_end();
  if (program_) save_log("before-restart");
  if (fresh_home || home_.empty()) {
    home_ = world_->make_home(fmt::format("home-{}", ++homes_));
    // mpv gets no log file: mpv 0.35's log-file writer stalls its core (for 10 s, or for good, its
    // threads waiting on each other), which a user's mpv, logging nowhere, never meets.
    fs::create_directories(home_ / "config" / "mpv");
  }
  ProgramSetup s;
  s.binary = build_dir() / "src" / "velmora_anime";
  s.home = home_;
  s.netns = world_->network().name();
  s.display = desktop_->name();
  s.connect_to = fmt::format(":443:{}:{}", world_->network().host_address(), front_->port());
  s.ca_bundle = front_->ca_file();
  program_ = std::make_unique<Program>(std::move(s));
  end_asked_ = end_noted_ = false;
  window_ = 0;
  const auto deadline = until(window_limit);
  while (std::chrono::steady_clock::now() < deadline && program_->running()) {
    if (auto w = desktop_->find_window("Velmora Anime v2")) {
      if (auto b = desktop_->window_box(*w)) {
        window_ = *w;
        box_ = *b;
        desktop_->focus(window_);
        return true;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void Road::kill_program() {
  if (!program_) return;
  note_end();  // an end before this one still counts
  end_asked_ = true;
  program_->kill_group();
}

bool Road::close_program() {
  if (!program_) return false;
  note_end();
  end_asked_ = true;
  return desktop_->request_close(window_);
}

Picture Road::look() {
  if (auto b = desktop_->window_box(window_)) box_ = *b;
  return desktop_->grab(box_);
}

fs::path Road::shot_path(const std::string& name) const { return screens_ / (name + ".png"); }

void Road::keep(const Picture& p, const std::string& name) { p.save_png(shot_path(name)); }

Picture Road::shot(const std::string& name) {
  Picture p = look();
  keep(p, name);
  return p;
}

// Without a window manager nothing gives the window the keyboard focus a click gives it on a
// desktop, and the toolkit follows the pointer only in the focused window: the road gives it.
void Road::click(int x, int y, int button) {
  desktop_->focus(window_);
  desktop_->click(box_.x + x, box_.y + y, button);
}

void Road::move(int x, int y) {
  desktop_->focus(window_);
  desktop_->move(box_.x + x, box_.y + y);
}

void Road::key(const std::string& keys) {
  desktop_->focus(window_);
  desktop_->key(keys);
}

std::optional<Picture> Road::look_until(const std::function<bool(const Picture&)>& pred, std::chrono::milliseconds limit) {
  const auto deadline = until(limit);
  std::optional<Picture> last;
  do {
    last = look();
    if (pred(*last)) return last;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

bool Road::log_until(const std::string& text, std::chrono::milliseconds limit, size_t already) {
  const auto deadline = until(limit);
  while (program_->log_lines(text).size() <= already) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

double Road::wait_quiet(std::chrono::milliseconds limit) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) CPU_SET(0, &allowed);
  // The free and total time so far of the processors in `allowed`, from their lines of /proc/stat:
  // user, nice, system, idle, iowait, irq, softirq, steal.
  auto times = [&allowed] {
    std::ifstream in("/proc/stat");
    uint64_t free = 0, total = 0;
    for (std::string line; std::getline(in, line);) {
      unsigned cpu = 0;
      if (std::sscanf(line.c_str(), "cpu%u ", &cpu) != 1 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) continue;
      std::istringstream fields(line.substr(line.find(' ')));
      uint64_t v = 0;
      for (int i = 0; i < 8 && fields >> v; ++i) {
        total += v;
        if (i == 1 || i == 3 || i == 4) free += v;
      }
    }
    return std::pair{free, total};
  };
  const auto deadline = until(limit);
  double share = 0;
  do {
    const auto [free0, total0] = times();
    std::this_thread::sleep_for(1s);
    const auto [free1, total1] = times();
    share = total1 > total0 ? static_cast<double>(free1 - free0) / static_cast<double>(total1 - total0) : 0;
  } while (share < 0.5 && std::chrono::steady_clock::now() < deadline);
  return share;
}

SeenFrame Road::see_video(const Picture& window, Box area) {
  if (area.empty()) area = kVideoArea;
  SeenFrame seen;
  // The picture's sides from a band across its middle, its top and bottom from a band down its
  // middle: text drawn on the black bars beside it (messages, the title) stays out.
  const Box across = bright_box(window, Box{area.x, area.cy() - 40, area.w, 80}, 40);
  if (across.empty()) return seen;
  const Box down = bright_box(window, Box{across.cx() - 40, area.y, 80, area.h}, 40);
  if (down.empty()) return seen;
  seen.video = Box{across.x, down.y, across.w, down.h};
  const Picture picture = window.crop(seen.video);
  const FrameMatch one = ep1_->match(picture), two = ep2_->match(picture);
  const bool first = one.likeness() >= two.likeness();
  seen.episode = first ? 1 : 2;
  seen.match = first ? one : two;
  if (seen.clear()) history_.push_back({std::chrono::steady_clock::now(), seen, std::chrono::system_clock::now()});
  return seen;
}

double Road::exact_psnr(const Picture& window, const SeenFrame& seen) {
  if (seen.episode == 0 || seen.video.empty()) return 0;
  // Inside the edges: the progress line and a pixel of scaling differ at the borders.
  const Box inner{seen.video.x + seen.video.w / 20, seen.video.y + seen.video.h / 20, seen.video.w * 9 / 10,
                  seen.video.h * 9 / 10};
  const Picture on_screen = window.crop(inner);
  // The time stamp tells the frame to one either way: the last digits of neighbours look alike.
  double best = 0;
  for (const Picture& f : frames(seen.episode).frames(seen.match.time - 1.0 / EpisodeFrames::kFps, 3, seen.video.w, seen.video.h))
    best = std::max(best, psnr(on_screen, f.crop(Box{inner.x - seen.video.x, inner.y - seen.video.y, inner.w, inner.h})));
  return best;
}

}  // namespace acceptance
