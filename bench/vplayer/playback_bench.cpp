// Playing an h264 testsrc2 clip with audio at 24 fps in a 1280 x 720 window, each player on an X
// server of its own (Xvfb, Mesa llvmpipe), in one run: the built-in player in the App's Player page
// and in the player test window (outside its script mode), in mode Off (the App starts in it, the
// test window takes its key) and in the default upscaling mode, beside `mpv --no-config --vo=gpu
// --gpu-sw=yes --hwdec=no` on the same clip. Per run: CPU seconds of the player and of its X
// server ("cpu_player", "cpu_x", "cpu"), peak resident memory ("rss_mb"), frames shown ("frames",
// "fps"), how far the picture fell behind the clock over the run ("behind_s") and the share of
// reads of the frame code that failed ("unread": near 0 unless something covers the picture).
//
// Our players play into SDL's dummy audio driver, and their picture follows the clock of what that
// driver consumes: on a busy machine its timer sleeps overshoot, it consumes more slowly than real
// time and the picture falls behind the wall clock with it (0.3-0.7 s in 20 s at a load of 20, with
// fewer frames a second), which mpv's null output does not. "app/off/no_audio" plays without an
// audio device, on the video clock, to tell that apart from the decode and draw path.
//
// Frames shown are read off the screen the same way for every player: the clip carries the number
// of each frame as a strip of black and white cells along its top, and a reader polls one row of
// that strip every 8 ms and counts the changes.
//
// VELMORA_BENCH_BASELINE_DIR: the build folder of another revision, whose program plays too (names
// ending in "/baseline"), so that a change is measured before and after in the same run.
// VELMORA_BENCH_SMOKE=1: a 192 x 108 clip, one second of the test window and of mpv.
// VELMORA_BENCH_SECONDS: the measured playing time (40). VELMORA_BENCH_DISPLAY_FROM: the lowest X
// display number the bench's servers may take (unset: the lowest free one), for a machine where
// others own the low numbers. VELMORA_BENCH_CPUS: the cores the
// player and its X server are pinned to with taskset (for example "4-7"; unset: no pinning); llvmpipe
// gets as many threads as there are cores in the set.

#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

extern char** environ;

// The build folder, whose program the benchmark starts (velmora_path_constant).
extern const char* const velmora_built_in;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t count_of(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

using velmora_bench::smoke;

double measured_seconds() {
  if (smoke()) return 1.0;
  const char* s = std::getenv("VELMORA_BENCH_SECONDS");
  return s != nullptr ? std::max(std::atof(s), 1.0) : 40.0;
}

std::string cpu_set() {
  const char* s = std::getenv("VELMORA_BENCH_CPUS");
  return s != nullptr ? s : "";
}

// Cores in a taskset list such as "4-7" or "2,3"; 0 when unset.
int cpu_count(const std::string& set) {
  int n = 0;
  std::stringstream in(set);
  for (std::string part; std::getline(in, part, ',');) {
    const size_t dash = part.find('-');
    n += dash == std::string::npos ? 1 : std::atoi(part.c_str() + dash + 1) - std::atoi(part.c_str()) + 1;
  }
  return n;
}

// `argv` under taskset when a core set is given.
std::vector<std::string> pinned(std::vector<std::string> argv) {
  const std::string set = cpu_set();
  if (!set.empty()) argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", set});
  return argv;
}

// The folders and processes a run has made, for the ends that skip their owners' destructors: a
// signal, an exception nothing catches, a lost X server. The normal path leaves this empty.
struct Leftovers {
  std::mutex mu;
  std::unordered_set<std::string> folders;  // guarded by mu
  std::unordered_set<pid_t> pids;           // guarded by mu
};
// Never destroyed: a late end may still need it after static destructors ran.
Leftovers& leftovers() {
  static Leftovers* l = new Leftovers;
  return *l;
}

void track(pid_t pid) {
  if (pid <= 0) return;
  std::lock_guard lock(leftovers().mu);
  leftovers().pids.insert(pid);
}
void untrack(pid_t pid) {
  std::lock_guard lock(leftovers().mu);
  leftovers().pids.erase(pid);
}

// A scratch folder that an abnormal end removes too.
struct ScratchDir {
  test_support::TempDir dir;
  explicit ScratchDir(std::string_view prefix) : dir(prefix) {
    std::lock_guard lock(leftovers().mu);
    leftovers().folders.insert(dir.path.string());
  }
  ~ScratchDir() {
    std::lock_guard lock(leftovers().mu);
    leftovers().folders.erase(dir.path.string());
  }
  fs::path operator/(const fs::path& name) const { return dir / name; }
  const fs::path& path() const { return dir.path; }
};

// Kills what is still running and removes what is still there, then ends the process.
[[noreturn]] void clean_up_and_exit(int code) {
  // One end at a time: killing the X server makes the main thread's connection fail too, and
  // its end must not exit while the first is still removing folders.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true))
    for (;;) pause();
  Leftovers& l = leftovers();
  // Bounded: the end may come from the thread that holds the lock.
  bool locked = false;
  for (int i = 0; i < 100 && !(locked = l.mu.try_lock()); ++i) std::this_thread::sleep_for(10ms);
  for (pid_t pid : l.pids) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  for (const std::string& f : l.folders) {
    std::error_code ec;
    fs::remove_all(f, ec);
  }
  if (locked) l.mu.unlock();
  std::_Exit(code);
}

// Signals end the run through a pipe to a thread of their own, where removing folders is safe.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = write(g_signal_pipe[1], &b, 1);
}

void install_clean_ends() {
  if (pipe2(g_signal_pipe, O_CLOEXEC) == 0) {
    std::thread([] {
      unsigned char sig = 0;
      while (read(g_signal_pipe[0], &sig, 1) < 0 && errno == EINTR) {
      }
      std::fprintf(stderr, "playback bench: signal %d, cleaning up\n", int(sig));
      clean_up_and_exit(128 + sig);
    }).detach();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, on_signal);
  }
  std::set_terminate([] {
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "playback bench: uncaught %s\n", x.what());
      } catch (...) {
        std::fputs("playback bench: uncaught exception\n", stderr);
      }
    }
    clean_up_and_exit(134);
  });
  // A window that goes between listing and reading, or an image off the screen, fails that one
  // call (its caller sees the failure) instead of ending the process.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XSetIOErrorHandler([](Display*) -> int {
    std::fputs("playback bench: X server lost\n", stderr);
    clean_up_and_exit(1);
  });
}

int run(const std::vector<std::string>& argv) {
  test_support::ChildProcess child(argv);
  const pid_t pid = child.pid();
  track(pid);
  while (child.read_line(std::chrono::seconds(900))) {
  }
  const int status = child.terminate(std::chrono::seconds(5)).value_or(-1);
  untrack(pid);
  return status;
}

// A process with exactly `env`, its output into `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  track(pid);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = waitpid(pid, nullptr, WNOHANG) == pid;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  if (!gone) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  untrack(pid);
}

// CPU seconds (user and system, all threads) of a live process.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::atof(f.c_str());
  return ticks / double(sysconf(_SC_CLK_TCK));
}

double peak_rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// The clip: testsrc2 with the frame number (mod 4096) along the top as 12 cells after a white,
// black, white, black start, each cell a twentieth of the width and a twelfth of the height.
struct Clip {
  ScratchDir dir{"vplayer-playback-bench"};
  fs::path path;
  int seconds;
  Clip(int w, int h, int seconds) : path(dir / ("clip" + std::to_string(h) + ".mkv")), seconds(seconds) {
    std::string filter = "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                         ":rate=24:duration=" + std::to_string(seconds) +
                         ",drawbox=x=0:y=0:w=iw:h=ih/12:color=black:t=fill";
    for (int c : {0, 2}) filter += ",drawbox=x=iw*" + std::to_string(c) + "/20:y=0:w=iw/20:h=ih/12:color=white:t=fill";
    for (int b = 0; b < 12; ++b)
      filter += ",drawbox=x=iw*" + std::to_string(4 + b) + "/20:y=0:w=iw/20:h=ih/12:color=white:t=fill:enable='mod(floor(n/" +
                std::to_string(1 << b) + ")\\,2)'";
    if (run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", filter, "-f", "lavfi", "-i",
             "sine=frequency=440:duration=" + std::to_string(seconds), "-c:v", "libx264", "-preset", "veryfast",
             "-pix_fmt", "yuv420p", "-g", "48", "-c:a", "aac", "-shortest", path.string()}) != 0)
      throw std::runtime_error("ffmpeg could not make the clip");
  }
};

Clip& clip(int height) {
  const int h = smoke() ? 108 : height;
  const int w = h * 16 / 9;
  // A minute to spare: on a loaded machine a player took seconds to show its first frame and to
  // take the key for mode Off, and a clip of a few seconds ended before the measurement did.
  const int seconds = int(measured_seconds()) + 60;
  static std::map<int, std::unique_ptr<Clip>> made;
  auto& c = made[h];
  if (!c) c = std::make_unique<Clip>(w, h, seconds);
  return *c;
}

// The Xvfb command line: the first display from VELMORA_BENCH_DISPLAY_FROM up whose lock file is
// absent when that is set, else the lowest free one, which the server picks itself.
std::vector<std::string> xvfb_argv() {
  std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1920x1080x24"};
  if (const char* from = std::getenv("VELMORA_BENCH_DISPLAY_FROM")) {
    int n = std::atoi(from);
    while (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") || fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
    argv.push_back(":" + std::to_string(n));
  }
  return pinned(argv);
}

// An X server of its own, pinned with the player.
class Screen {
 public:
  Screen() : xvfb_(xvfb_argv()) {
    track(xvfb_.pid());
    if (auto n = xvfb_.read_line(30s)) name_ = ":" + *n;
    if (!name_.empty()) dpy_ = XOpenDisplay(name_.c_str());
    if (dpy_ == nullptr) {
      const pid_t pid = xvfb_.pid();
      xvfb_.terminate();
      untrack(pid);
      throw std::runtime_error("Xvfb did not start");
    }
  }
  ~Screen() {
    XCloseDisplay(dpy_);
    const pid_t pid = xvfb_.pid();
    xvfb_.terminate();
    untrack(pid);
  }
  const std::string& name() const { return name_; }
  pid_t pid() const { return xvfb_.pid(); }
  Display* dpy() const { return dpy_; }

  // The largest mapped window: the player's.
  std::optional<std::pair<Window, XWindowAttributes>> window() {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    std::optional<std::pair<Window, XWindowAttributes>> best;
    if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &r, &parent, &kids, &n) == 0) return best;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy_, kids[i], &a) == 0 || a.map_state != IsViewable) continue;
      if (!best || a.width * a.height > best->second.width * best->second.height) best = std::pair{kids[i], a};
    }
    if (kids != nullptr) XFree(kids);
    return best;
  }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + name_, "/usr/bin/xdotool"});
    run(args);
  }

 private:
  test_support::ChildProcess xvfb_;
  std::string name_;
  Display* dpy_ = nullptr;
};

// Where the frame code lies on the screen and how to read it.
struct CodeStrip {
  int x0 = 0, y = 0;
  double cell = 0;
};

// 0 black, 1 white, -1 neither.
int shade(unsigned long p, const XImage* img) {
  const int r = int((p & img->red_mask) >> 16), g = int((p & img->green_mask) >> 8), b = int(p & img->blue_mask);
  if (std::min({r, g, b}) > 170) return 1;
  if (std::max({r, g, b}) < 70) return 0;
  return -1;
}

// Finds the start cells (white, black, white, black of about one width) in the window: runs of
// light and dark along each row, the scaler's soft edges split at mid-grey, and strictly white or
// black in their middles. The last start cell's run goes on through the code's low zero bits, so
// it only has to be as long as a cell: else a frame with bit 0 clear hid the true start, and code
// cells that happened to read white, black, white, black further along passed for it.
std::optional<CodeStrip> find_strip(Display* dpy, int wx, int wy, int ww, int wh) {
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), wx, wy, unsigned(ww), unsigned(wh), AllPlanes, ZPixmap);
  if (img == nullptr) return std::nullopt;
  auto light = [&](int x, int y) {
    const unsigned long p = XGetPixel(img, x, y);
    return ((p & img->red_mask) >> 16) + ((p & img->green_mask) >> 8) + (p & img->blue_mask) > 3 * 128;
  };
  std::optional<CodeStrip> found;
  for (int y = 0; y < wh && !found; y += 2) {
    std::vector<std::pair<int, int>> runs;  // (start, length)
    int start = 0;
    for (int x = 1; x <= ww; ++x) {
      if (x < ww && light(x, y) == light(start, y)) continue;
      runs.push_back({start, x - start});
      start = x;
    }
    for (size_t i = 0; i + 3 < runs.size() && !found; ++i) {
      const double l = runs[i].second;
      if (l < 8 || !light(runs[i].first, y)) continue;
      bool ok = true;
      for (size_t k = 0; k < 4 && ok; ++k) {
        const double tolerance = 0.2 * l + 2;
        const double length = runs[i + k].second;
        ok = k < 3 ? std::abs(length - l) <= tolerance : length >= l - tolerance;
        const int mid = runs[i + k].first + int(std::min(length, l)) / 2;
        ok = ok && shade(XGetPixel(img, mid, y), img) == (k % 2 == 0 ? 1 : 0);
      }
      const double cell = (runs[i + 2].first + runs[i + 2].second - runs[i].first) / 3.0;
      if (ok && runs[i].first + cell * 16 <= ww) found = CodeStrip{wx + runs[i].first, wy + y, cell};
    }
  }
  XDestroyImage(img);
  return found;
}

std::optional<int> read_code(Display* dpy, const CodeStrip& s) {
  const int width = int(s.cell * 16);
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), s.x0, s.y, unsigned(width), 1, AllPlanes, ZPixmap);
  if (img == nullptr) return std::nullopt;
  std::optional<int> code = 0;
  for (int c = 0; c < 16 && code; ++c) {
    const int v = shade(XGetPixel(img, int((c + 0.5) * s.cell), 0), img);
    const int want = c < 4 ? (c % 2 == 0 ? 1 : 0) : -2;
    if (v < 0 || (want >= 0 && v != want)) code.reset();
    else if (c >= 4 && v == 1) *code |= 1 << (c - 4);
  }
  XDestroyImage(img);
  return code;
}

enum class Player { mpv, test_window, app };
// Modes: 0 Off (by its key), 1 the default mode.

struct Outcome {
  double cpu_player = 0, cpu_x = 0, rss_mb = 0, frames = 0, seconds = 0, behind = 0, unread = 0;
};

fs::path program(bool baseline) {
  const char* dir = std::getenv(baseline ? "VELMORA_BENCH_BASELINE_DIR" : "VELMORA_BINARY_DIR");
  return fs::path(dir != nullptr ? dir : velmora_built_in) / "src" / "velmora_anime";
}

std::vector<std::string> our_env(const fs::path& home, const Screen& screen, int threads, bool audio) {
  // Its fallbacks under the temporary folder go with the home.
  fs::create_directories(home / "tmp");
  std::vector<std::string> env = {"HOME=" + home.string(), "TMPDIR=" + (home / "tmp").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string(), "DISPLAY=" + screen.name(),
                                  "PATH=/usr/bin:/bin", "LIBGL_ALWAYS_SOFTWARE=1",
                                  // A driver SDL does not have: no audio device, the video clock.
                                  audio ? "SDL_AUDIODRIVER=dummy" : "SDL_AUDIODRIVER=none-here",
                                  "VELMORA_NO_UPDATE=1", "VELMORA_TEST_CONNECT_TO=::127.0.0.1:9"};
  if (threads > 0) env.push_back("LP_NUM_THREADS=" + std::to_string(threads));
  return env;
}

// Waits (bounded) until the picture's frame code can be read, and is seen to advance: two reads
// in a row that differ. Cells that only look like the start for a while never pass that, as
// their code holds still while the look lasts.
std::optional<CodeStrip> wait_for_strip(Screen& screen, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (auto w = screen.window())
      if (auto s = find_strip(screen.dpy(), w->second.x, w->second.y, w->second.width, w->second.height)) {
        std::optional<int> last = read_code(screen.dpy(), *s);
        for (const auto until = Clock::now() + 2s; last && Clock::now() < until;) {
          std::this_thread::sleep_for(8ms);
          const std::optional<int> code = read_code(screen.dpy(), *s);
          if (code && *code != *last) return s;
          last = code;
        }
      }
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

// Throws when a tool the run needs is missing.
void require(const char* path) {
  if (!fs::exists(path)) throw std::runtime_error(std::string(path) + " is not installed");
}

// The end of a log, where a failure's cause is.
std::string tail(const std::string& text) { return text.substr(text.size() > 3000 ? text.size() - 3000 : 0); }

Outcome play(Player who, int height, int mode, bool baseline, bool audio) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/ffmpeg", "/usr/bin/xdotool"}) require(tool);
  if (who == Player::mpv) require("/usr/bin/mpv");
  Clip& c = clip(height);
  Screen screen;
  const int threads = cpu_count(cpu_set());
  ScratchDir home("vplayer-playback-home");
  const fs::path log = home / "player.log";
  pid_t pid = -1;
  if (who == Player::mpv) {
    std::vector<std::string> env = {"DISPLAY=" + screen.name(), "HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                    "LIBGL_ALWAYS_SOFTWARE=1"};
    if (threads > 0) env.push_back("LP_NUM_THREADS=" + std::to_string(threads));
    pid = spawn(pinned({"/usr/bin/mpv", "--no-config", "--vo=gpu", "--gpu-sw=yes", "--hwdec=no", "--ao=null",
                        "--geometry=1280x720+0+0", "--keep-open=yes", "--no-terminal", c.path.string()}),
                env, log);
  } else if (who == Player::test_window) {
    std::vector<std::string> env = our_env(home.path(), screen, threads, audio);
    env.push_back("VP_SIZE=1280x720");
    pid = spawn(pinned({program(baseline).string(), "--test-player", c.path.string()}), env, log);
  } else {
    // The App plays a kept episode: My List, then its Play Offline button. The App keeps the mode
    // last chosen, so Off is measured as a user who chose it meets it: from the start.
    test_support::write_file(home / "config" / "velmora-anime" / "config.json",
                             mode == 0 ? R"j({"window_size": [1280.0, 720.0], "anime4k_preset": "Off (Disabled)"})j"
                                       : R"({"window_size": [1280.0, 720.0]})");
    test_support::write_file(home / "data" / "velmora-anime" / "offline_library.json",
                             R"([{"anime_id": 1, "anime_title": "Bench", "episode": 1, "file_path": ")" +
                                 c.path.string() + R"(", "size_bytes": )" + std::to_string(fs::file_size(c.path)) +
                                 R"(, "saved_at": 1700000000}])");
    pid = spawn(pinned({program(baseline).string()}), our_env(home.path(), screen, threads, audio), log);
  }
  if (pid <= 0) throw std::runtime_error("the player did not start");
  const auto started = Clock::now();
  struct Reap {
    pid_t pid;
    ~Reap() { stop(pid); }
  } reap{pid};
  // A run that fails shows the player's log's last lines, which say why.
  struct ShowLogOnFailure {
    std::vector<fs::path> logs;
    int exceptions = std::uncaught_exceptions();
    ~ShowLogOnFailure() {
      if (std::uncaught_exceptions() == exceptions) return;
      for (const fs::path& l : logs)
        if (const std::string text = test_support::read_file(l); !text.empty())
          std::fprintf(stderr, "---- the end of %s ----\n%s\n", l.filename().c_str(), tail(text).c_str());
    }
  } show_log{{log, home / "data" / "velmora-anime" / "velmora.log"}};
  // A player that ended on its own is a failure to show, not figures.
  auto check_alive = [&] {
    int status = 0;
    if (waitpid(reap.pid, &status, WNOHANG) != reap.pid) return;
    untrack(reap.pid);
    reap.pid = -1;
    throw std::runtime_error("the player ended (wait status " + std::to_string(status) + ")");
  };

  std::optional<std::pair<Window, XWindowAttributes>> win;
  for (const auto deadline = Clock::now() + 60s; !(win = screen.window()) && Clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  if (!win) throw std::runtime_error("no window");
  const int wx = win->second.x, wy = win->second.y;
  if (who == Player::app) {
    // Once the App is built (it logs its player backend then): the 1280 x 720 window's sidebar
    // entry, then the kept episode's button, where the page puts them.
    const fs::path app_log = home / "data" / "velmora-anime" / "velmora.log";
    for (const auto deadline = Clock::now() + 90s;
         test_support::read_file(app_log).find("player backend:") == std::string::npos && Clock::now() < deadline;)
      std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(2s);
    screen.xdotool({"mousemove", std::to_string(wx + 57), std::to_string(wy + 207), "click", "1"});
    std::this_thread::sleep_for(2s);
    screen.xdotool({"mousemove", std::to_string(wx + 1156), std::to_string(wy + 171), "click", "1"});
  }
  if (who == Player::test_window && mode == 0) {
    // Off by its key as soon as the window shows, as a viewer who wants it presses it: the
    // default mode's programs and pictures are then never made. Until the player says so (a key
    // can arrive in a frame that does not take it).
    bool off = false;
    for (int attempt = 0; attempt < 6 && !off; ++attempt) {
      screen.xdotool({"windowfocus", "--sync", std::to_string(win->first)});
      screen.xdotool({"key", "ctrl+0"});
      for (const auto deadline = Clock::now() + 5s; !off && Clock::now() < deadline;) {
        off = count_of(test_support::read_file(log), "shaders: Off (") > 0;
        std::this_thread::sleep_for(100ms);
      }
    }
    if (!off) throw std::runtime_error("mode Off never came");
  }
  auto strip = wait_for_strip(screen, 90s);
  if (!strip) throw std::runtime_error("the picture's frame code never showed");
  if (who == Player::app && mode == 0 &&
      count_of(test_support::read_file(home / "data" / "velmora-anime" / "velmora.log"), "shaders: Off (") == 0)
    throw std::runtime_error("the App did not start in mode Off");
  screen.xdotool({"mousemove", "1900", "1070"});
  // Settle: the mode's programs, the controls fading away.
  std::this_thread::sleep_for(smoke() ? 1s : 6s);
  check_alive();
  strip = wait_for_strip(screen, 30s);
  if (!strip) throw std::runtime_error("the frame code went away");

  Outcome o;
  const double cpu0 = cpu_seconds(pid), x0 = cpu_seconds(screen.pid());
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration<double>(measured_seconds());
  std::optional<int> first, last;
  int changes = 0, reads = 0, unread = 0;
  while (Clock::now() < end) {
    const auto code = read_code(screen.dpy(), *strip);
    if (std::getenv("VELMORA_BENCH_TRACE") != nullptr)
      std::fprintf(stderr, "code %d\n", code.value_or(-1));
    ++reads;
    if (!code) ++unread;
    if (code) {
      if (!first) first = code;
      if (last && *code != *last) ++changes;
      last = code;
    }
    std::this_thread::sleep_for(8ms);
  }
  o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  o.cpu_player = cpu_seconds(pid) - cpu0;
  o.cpu_x = cpu_seconds(screen.pid()) - x0;
  o.rss_mb = peak_rss_mb(pid);
  o.frames = changes;
  o.unread = reads > 0 ? double(unread) / reads : 0;
  if (!first) throw std::runtime_error("the frame code could not be read while measuring");
  if (changes == 0) {
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    throw std::runtime_error("the picture stood still while measured, " + std::to_string(after) +
                             " s after the player started on a clip of " + std::to_string(c.seconds) + " s");
  }
  o.behind = o.seconds - double((*last - *first + 4096) % 4096) / 24.0;
  if (std::getenv("VELMORA_BENCH_TRACE") != nullptr) {
    std::fputs(test_support::read_file(log).c_str(), stderr);
    if (who == Player::app)
      std::fputs(test_support::read_file(home / "data" / "velmora-anime" / "velmora.log").c_str(), stderr);
  }
  check_alive();
  return o;
}

void BM_Playback(benchmark::State& state, Player who, int height, int mode, bool baseline, bool audio) {
  [[maybe_unused]] static const bool clean_ends = (install_clean_ends(), true);
  for (auto _ : state) {
    try {
      const Outcome o = play(who, height, mode, baseline, audio);
      state.SetIterationTime(o.seconds);
      state.counters["cpu_player"] = o.cpu_player;
      state.counters["cpu_x"] = o.cpu_x;
      state.counters["cpu"] = o.cpu_player + o.cpu_x;
      state.counters["rss_mb"] = o.rss_mb;
      state.counters["frames"] = o.frames;
      state.counters["fps"] = o.frames / o.seconds;
      state.counters["behind_s"] = o.behind;
      state.counters["unread"] = o.unread;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

void register_all() {
  const int repetitions = smoke() ? 1 : 3;
  const bool with_baseline = std::getenv("VELMORA_BENCH_BASELINE_DIR") != nullptr;
  auto add = [&](const std::string& name, Player who, int height, int mode, bool audio = true) {
    for (bool baseline : {false, true}) {
      if (baseline && (who == Player::mpv || !with_baseline)) continue;
      benchmark::RegisterBenchmark((name + (baseline ? "/baseline" : "")).c_str(), BM_Playback, who, height, mode,
                                   baseline, audio)
          ->Iterations(1)
          ->Repetitions(repetitions)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    }
  };
  for (int h : {1080, 720}) {
    const std::string size = std::to_string(h) + "p";
    add("mpv/" + size, Player::mpv, h, 0);
    add("test_window/off/" + size, Player::test_window, h, 0);
    if (smoke()) continue;
    add("app/off/" + size, Player::app, h, 0);
    add("app/off/no_audio/" + size, Player::app, h, 0, false);
    add("test_window/aa/" + size, Player::test_window, h, 1);
    add("app/aa/" + size, Player::app, h, 1);
  }
}
[[maybe_unused]] const bool registered = (register_all(), true);

}  // namespace
