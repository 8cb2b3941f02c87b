// From exec to the first painted window: the program beside `mpv --idle --force-window --gpu-sw`
// (mpv refuses llvmpipe without --gpu-sw and falls back to an output that never draws its idle
// screen), each started in turn on a private Xvfb with a fresh home, in interleaved rounds.
//
// "Painted" is the first moment a viewable top-level window shows more than one colour, read by
// polling the window's pixels every 5 ms; "mapped" is the first moment it is viewable. At the paint
// the process's CPU time (user + system, all threads) and resident size are read from /proc.
//
// VELMORA_BENCH_SMOKE=1: one round. VELMORA_BENCH_ROUNDS changes the rounds (5);
// VELMORA_BENCH_PROGRAM another build of the program to measure (an earlier one, say), and
// VELMORA_NO_UPDATE is handed on to the program when set.

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using velmora_bench::smoke;

int rounds() {
  if (smoke()) return 1;
  const char* v = std::getenv("VELMORA_BENCH_ROUNDS");
  return v != nullptr ? std::max(1, std::atoi(v)) : 5;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double lowest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double highest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::optional<fs::path> on_path(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
  return std::nullopt;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<char*> e;
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Ends `pid`: SIGTERM, then SIGKILL when it has not exited within `limit`.
void finish(pid_t pid, std::chrono::milliseconds limit) {
  ::kill(pid, SIGTERM);
  const auto until = Clock::now() + limit;
  int st = 0;
  while (Clock::now() < until) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
}

// An Xvfb of the benchmark's own, on the first free display from :150.
// A window may go between the listing and the read of its pixels; such errors only mean "not
// this time" and must not end the benchmark.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

class PrivateX {
 public:
  PrivateX() {
    XSetErrorHandler(ignore_x_errors);
    auto xvfb = on_path("Xvfb");
    if (!xvfb) throw std::runtime_error("Xvfb is not installed");
    for (int n = 150; n < 250; ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      name_ = ":" + std::to_string(n);
      break;
    }
    if (name_.empty()) throw std::runtime_error("no free X display");
    pid_ = spawn({xvfb->string(), name_, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {"PATH=/usr/bin:/bin"});
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until && display_ == nullptr) {
      std::this_thread::sleep_for(20ms);
      display_ = XOpenDisplay(name_.c_str());
    }
    if (display_ == nullptr) {
      finish(pid_, 5s);
      throw std::runtime_error("Xvfb did not start on " + name_);
    }
  }
  ~PrivateX() {
    XCloseDisplay(display_);
    finish(pid_, 5s);
  }
  PrivateX(const PrivateX&) = delete;
  PrivateX& operator=(const PrivateX&) = delete;
  const std::string& name() const { return name_; }
  Display* display() const { return display_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  Display* display_ = nullptr;
};

// The first viewable top-level window, if any.
std::optional<Window> viewable_window(Display* d) {
  Window root_ret = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::optional<Window> found;
  if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &count) == 0) return found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable && a.width > 64 && a.height > 64)
      found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Whether the window shows more than one colour (every fourth pixel of every fourth row).
bool shows_content(Display* d, Window w) {
  XWindowAttributes a;
  if (XGetWindowAttributes(d, w, &a) == 0) return false;
  XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  const unsigned long first = XGetPixel(img, 0, 0);
  bool content = false;
  for (int y = 0; y < a.height && !content; y += 4)
    for (int x = 0; x < a.width && !content; x += 4) content = XGetPixel(img, x, y) != first;
  XDestroyImage(img);
  return content;
}

struct ProcessUse {
  double cpu_ms = 0;
  double rss_mb = 0;
};
ProcessUse process_use(pid_t pid) {
  ProcessUse u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  if (auto close = text.rfind(')'); close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; rest >> s;) f.push_back(s);
    if (f.size() > 12) u.cpu_ms = (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) u.rss_mb = std::stod(line.substr(6)) / 1024.0;
  return u;
}

struct Start {
  double map_ms = -1;
  double paint_ms = -1;
  ProcessUse use;
};

// A fresh home folder, removed with everything in it.
struct TempHome {
  fs::path path;
  TempHome() {
    char tmpl[] = "/tmp/velmora-startup-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A started program, ended however the measurement ends.
struct Child {
  pid_t pid;
  ~Child() {
    if (pid > 0) finish(pid, 30s);
  }
};

// Starts `argv` with a fresh home on the private display and waits up to a minute for its paint.
Start measure(const PrivateX& x, const std::vector<std::string>& argv, std::vector<std::string> extra_env) {
  const TempHome temp;
  const fs::path& home = temp.path;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "DISPLAY=" + x.name(),
      "PATH=/usr/bin:/bin",
      "LIBGL_ALWAYS_SOFTWARE=1",
      "SDL_AUDIODRIVER=dummy",
      "NO_AT_BRIDGE=1",
  };
  // The smoke run's bus address keeps libdbus from forking for dbus-launch as a window opens.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  Start s;
  const auto t0 = Clock::now();
  Child child{spawn(argv, env)};
  const pid_t pid = child.pid;
  const auto until = t0 + 60s;
  while (Clock::now() < until) {
    if (int status = 0; ::waitpid(pid, &status, WNOHANG) == pid) {
      child.pid = -1;
      throw std::runtime_error(argv[0] + " ended before it painted (wait status " + std::to_string(status) + ")");
    }
    if (auto w = viewable_window(x.display())) {
      if (s.map_ms < 0) s.map_ms = ms_since(t0);
      if (shows_content(x.display(), *w)) {
        s.paint_ms = ms_since(t0);
        s.use = process_use(pid);
        break;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return s;
}

void BM_FirstPaintBesideMpv(benchmark::State& state) {
  std::unique_ptr<PrivateX> display;
  try {
    display = std::make_unique<PrivateX>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const PrivateX& x = *display;
  const auto mpv = on_path("mpv");
  if (!mpv) {
    state.SkipWithError("mpv is not installed");
    return;
  }
  std::vector<double> ours_paint, ours_map, ours_cpu, ours_rss, mpv_paint, mpv_map, mpv_cpu, mpv_rss;
  for (auto _ : state) {
    for (int r = 0; r < rounds(); ++r) {
      // Every outside service goes to a closed loopback port.
      const char* other = std::getenv("VELMORA_BENCH_PROGRAM");
      std::vector<std::string> env = {"VELMORA_TEST_CONNECT_TO=::127.0.0.1:9"};
      if (const char* v = std::getenv("VELMORA_NO_UPDATE")) env.push_back(std::string("VELMORA_NO_UPDATE=") + v);
      const Start o = measure(x, {other != nullptr && *other != '\0' ? other : VELMORA_PROGRAM}, env);
      if (o.paint_ms < 0) {
        state.SkipWithError("the program painted nothing within a minute");
        return;
      }
      ours_paint.push_back(o.paint_ms);
      ours_map.push_back(o.map_ms);
      ours_cpu.push_back(o.use.cpu_ms);
      ours_rss.push_back(o.use.rss_mb);
      // The ended program's last events must not be mistaken for the next one's.
      XSync(x.display(), True);
      const Start m = measure(x, {mpv->string(), "--idle", "--force-window", "--gpu-sw", "--no-terminal"}, {});
      if (m.paint_ms < 0) {
        state.SkipWithError("mpv painted nothing within a minute");
        return;
      }
      mpv_paint.push_back(m.paint_ms);
      mpv_map.push_back(m.map_ms);
      mpv_cpu.push_back(m.use.cpu_ms);
      mpv_rss.push_back(m.use.rss_mb);
      XSync(x.display(), True);
    }
    state.SetIterationTime(median(ours_paint) / 1000.0);
  }
  state.counters["paint_ms"] = median(ours_paint);
  // The spread of the rounds: a machine shared with builds moves single starts by hundreds of ms.
  state.counters["paint_min_ms"] = lowest(ours_paint);
  state.counters["paint_max_ms"] = highest(ours_paint);
  state.counters["map_ms"] = median(ours_map);
  state.counters["cpu_ms"] = median(ours_cpu);
  state.counters["rss_mb"] = median(ours_rss);
  state.counters["mpv_paint_ms"] = median(mpv_paint);
  state.counters["mpv_paint_min_ms"] = lowest(mpv_paint);
  state.counters["mpv_paint_max_ms"] = highest(mpv_paint);
  state.counters["mpv_map_ms"] = median(mpv_map);
  state.counters["mpv_cpu_ms"] = median(mpv_cpu);
  state.counters["mpv_rss_mb"] = median(mpv_rss);
  state.counters["paint_ratio"] = median(ours_paint) / median(mpv_paint);
}
BENCHMARK(BM_FirstPaintBesideMpv)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
