// The picture a viewer sees, read off the screen: the real program plays an ffmpeg-made clip on an
// X server of the test's own, in the player test window and in the App's Player page, with every
// upscaling mode and with none, at window sizes that put the output in each band the modes choose
// their passes by. The video area is compared with ffmpeg's frame of the same moment scaled to the
// same size: upright (closer to the frame than to its mirror images), close for the plain scalers
// and near for the network modes, whose weights are stand-ins; then the player is paused, the GUI
// repainted several times, and the paused frame must still be there.

#include "gui/child_process.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stb_image_write.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora_anime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_capture;
using Clock = std::chrono::steady_clock;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3]; }
};

// The clip's picture: testsrc2, softened so that scalers that differ only in their kernel and their
// chroma siting agree on it, with a yellow band along the top and a blue one along the bottom, so
// that a picture turned over is plain to see whatever a mode does to the detail.
constexpr const char* kPicture =
    "testsrc2=size={W}x{H}:rate=24:duration={S},gblur=sigma=2,drawbox=x=0:y=0:w=iw:h=ih/8:color=yellow:t=fill,"
    "drawbox=x=0:y=7*ih/8:w=iw:h=ih/8:color=blue:t=fill";

std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

void make_clip(const fs::path& path, int w, int h, int seconds) {
  std::string filter = replaced(replaced(replaced(kPicture, "{W}", std::to_string(w)), "{H}", std::to_string(h)),
                                "{S}", std::to_string(seconds));
  auto r = run_capture({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", filter, "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=" + std::to_string(seconds), "-c:v", "libx264", "-preset",
                        "veryfast", "-pix_fmt", "yuv420p", "-g", "48", "-c:a", "aac", "-shortest", path.string()},
                       120s);
  ASSERT_EQ(r.exit_code, 0) << "ffmpeg could not make " << path;
}

// The frames of `clip` from `t - span` to `t + span` seconds, scaled to w x h by ffmpeg (Mitchell's
// cubic, the player's own scaler). The frame a paused player shows lies among them: the clock it
// reports runs ahead of the picture by as much as the renderer lags.
std::vector<Image> reference_frames(const fs::path& clip, double t, double span, int w, int h,
                                    const fs::path& scratch) {
  const fs::path raw = scratch / "ref.rgb";
  auto r = run_capture({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", std::to_string(std::max(t - span, 0.0)),
                        "-i", clip.string(), "-t", std::to_string(2 * span), "-vf",
                        "scale=" + std::to_string(w) + ":" + std::to_string(h) +
                            ":flags=bicubic+full_chroma_int:param0=0.33333:param1=0.33333",
                        "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()},
                       60s);
  std::vector<Image> out;
  if (r.exit_code != 0) return out;
  const std::string bytes = test_support::read_file(raw);
  const size_t frame = size_t(w) * size_t(h) * 3;
  for (size_t at = 0; at + frame <= bytes.size(); at += frame)
    out.push_back({w, h, std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + frame))});
  return out;
}

Image flipped(const Image& in, bool vertical) {
  Image out = in;
  for (int y = 0; y < in.h; ++y)
    for (int x = 0; x < in.w; ++x) {
      const uint8_t* s = in.at(vertical ? x : in.w - 1 - x, vertical ? in.h - 1 - y : y);
      std::copy(s, s + 3, &out.rgb[(size_t(y) * size_t(in.w) + size_t(x)) * 3]);
    }
  return out;
}

// An X server of the test's own, so that nothing else covers the program's window.
class Screen {
 public:
  Screen() : xvfb_({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1920x1080x24"}) {
    // A window that goes away between the listing and the look at it (the program's start makes
    // and drops some) is skipped by its failed call; Xlib's own handler would end the test there.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (auto n = xvfb_.read_line(20s)) name_ = ":" + *n;
    if (!name_.empty()) dpy_ = XOpenDisplay(name_.c_str());
  }
  ~Screen() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  const std::string& name() const { return name_; }

  // The largest mapped window on the screen: the program's main window.
  std::optional<std::pair<Window, Rect>> program_window() {
    Window root_ret = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    std::optional<std::pair<Window, Rect>> best;
    if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &children, &n) == 0) return best;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy_, children[i], &a) == 0 || a.map_state != IsViewable) continue;
      if (!best || a.width * a.height > best->second.w * best->second.h)
        best = std::pair{children[i], Rect{a.x, a.y, a.width, a.height}};
    }
    if (children != nullptr) XFree(children);
    return best;
  }

  Image grab(const Rect& r) {
    Image out{r.w, r.h, std::vector<uint8_t>(size_t(r.w) * size_t(r.h) * 3)};
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), r.x, r.y, unsigned(r.w), unsigned(r.h), AllPlanes, ZPixmap);
    if (img == nullptr) return {};
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        uint8_t* d = &out.rgb[(size_t(y) * size_t(r.w) + size_t(x)) * 3];
        d[0] = uint8_t((p & img->red_mask) >> 16);
        d[1] = uint8_t((p & img->green_mask) >> 8);
        d[2] = uint8_t(p & img->blue_mask);
      }
    XDestroyImage(img);
    return out;
  }

  // xdotool on this screen (real input events through the XTEST extension).
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + name_, "/usr/bin/xdotool"});
    EXPECT_EQ(run_capture(args, 20s).exit_code, 0) << args[3];
  }

 private:
  test_support::ChildProcess xvfb_;
  std::string name_;
  Display* dpy_ = nullptr;
};

// The program under test with its own home; ended (and waited for) when the object goes.
class Program {
 public:
  Program(Screen& screen, const fs::path& home, std::vector<std::string> args, std::vector<std::string> extra_env)
      : home_(home) {
    std::vector<std::string> env = testing::program_env(home);
    for (std::string& e : env)
      if (e.starts_with("DISPLAY=")) e = "DISPLAY=" + screen.name();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), (testing::binary_dir() / "src" / "velmora_anime").string());
    pid_ = testing::start_process(args, env, (home / "stdout").string(), (home / "stderr").string());
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      testing::wait_exit(pid_, 30s);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::string stdout_text() const { return test_support::read_file(home_ / "stdout"); }
  std::string log_text() const { return test_support::read_file(home_ / "data" / "velmora-anime" / "velmora.log"); }

 private:
  fs::path home_;
  pid_t pid_ = -1;
};

size_t count_of(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Waits until `text()` holds `needle` more than `seen` times.
template <class Text>
bool wait_for_text(Text&& text, std::string_view needle, size_t seen, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (count_of(text(), needle) > seen) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

double psnr_of(double se, size_t n) { return n == 0 ? 0 : se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / se); }

// The parts of the picture compared: while paused the overlay shades the top and the bottom of
// the page's video area (which the picture fills from top to bottom here), puts its controls in
// the lower shade and its play button in the middle. Pixels of the picture left out.
struct Mask {
  int top = 0, bottom = 0;  // rows along the top and the bottom edge
  int centre = 0;           // half the side of a square around the middle
  bool keeps(int px, int py, const Rect& pic) const {
    if (py < top || py >= pic.h - bottom) return false;
    return !(std::abs(px - pic.w / 2) < centre && std::abs(py - pic.h / 2) < centre);
  }
};

struct Match {
  double upright = 0, upside_down = 0, mirrored = 0;
  [[nodiscard]] bool oriented(double margin) const { return upright >= std::max(upside_down, mirrored) + margin; }
};

// PSNR of the picture at `pic` (window coordinates) in `shot` against the best of `refs`, and
// against the best of their mirror images.
Match compare(const Image& shot, const Rect& pic, const std::vector<Image>& refs, const Mask& mask) {
  Match m;
  auto score = [&](const Image& ref) {
    double se = 0;
    size_t n = 0;
    for (int y = 0; y < pic.h; ++y)
      for (int x = 0; x < pic.w; ++x) {
        if (!mask.keeps(x, y, pic)) continue;
        const uint8_t* a = shot.at(pic.x + x, pic.y + y);
        const uint8_t* b = ref.at(x, y);
        for (int c = 0; c < 3; ++c) se += (double(a[c]) - b[c]) * (double(a[c]) - b[c]);
        n += 3;
      }
    return psnr_of(se, n);
  };
  for (const Image& r : refs) {
    m.upright = std::max(m.upright, score(r));
    m.upside_down = std::max(m.upside_down, score(flipped(r, true)));
    m.mirrored = std::max(m.mirrored, score(flipped(r, false)));
  }
  return m;
}

// Where a picture of the reference's size lies in `shot`: the place where it matches the
// reference, upright or upside down, best (a coarse pass, then the pixels around it).
Rect locate(const Image& shot, const Image& ref) {
  const Image turned = flipped(ref, true);
  auto error = [&](int x0, int y0, int step) {
    double best = 1e300;
    for (const Image* r : {&ref, &turned}) {
      double se = 0;
      for (int y = step / 2; y < ref.h; y += step)
        for (int x = step / 2; x < ref.w; x += step) {
          const uint8_t* a = shot.at(x0 + x, y0 + y);
          const uint8_t* b = r->at(x, y);
          for (int c = 0; c < 3; ++c) se += std::abs(int(a[c]) - int(b[c]));
        }
      best = std::min(best, se);
    }
    return best;
  };
  Rect best{0, 0, ref.w, ref.h};
  double best_err = 1e300;
  const int coarse_step = std::max(ref.w / 24, 4);
  for (int y = 0; y + ref.h <= shot.h; y += 4)
    for (int x = 0; x + ref.w <= shot.w; x += 4)
      if (double e = error(x, y, coarse_step); e < best_err) {
        best_err = e;
        best.x = x;
        best.y = y;
      }
  const Rect around = best;
  best_err = 1e300;
  for (int y = std::max(around.y - 4, 0); y <= std::min(around.y + 4, shot.h - ref.h); ++y)
    for (int x = std::max(around.x - 4, 0); x <= std::min(around.x + 4, shot.w - ref.w); ++x)
      if (double e = error(x, y, 3); e < best_err) {
        best_err = e;
        best.x = x;
        best.y = y;
      }
  return best;
}

void save_png(const Image& img, const std::string& name) {
  const fs::path dir = testing::binary_dir() / "screens";
  std::error_code ec;
  fs::create_directories(dir, ec);
  stbi_write_png((dir / (name + ".png")).string().c_str(), img.w, img.h, 3, img.rgb.data(), img.w * 3);
}

// The modes as the keys choose them, the label the renderer logs once a mode's programs are
// ready, and how close the picture must come to ffmpeg's.
struct Mode {
  const char* key;     // Ctrl + this
  const char* name;    // for messages and file names
  const char* label;   // "shaders ready: {label} ("
  double min_psnr;     // upright, against ffmpeg's frame
};
// Off and the edge smoothing of the A+A modes keep the detail; the Max modes' restore networks
// reshape a clean picture on purpose, so they are held to the orientation and to no gross error only.
const Mode kModes[] = {
    {"0", "off", "Off", 30},
    {"1", "aa", "Anime4K 1 · Mode A+A (Ultra HQ)", 24},
    {"2", "max", "Anime4K 2 · Mode Max", 14},
    {"3", "maxlite", "Anime4K 3 · Mode Max Lite", 14},
    {"4", "aalite", "Anime4K 4 · Mode A+A Lite", 24},
};

// The rectangle a w x h picture takes in an area of aw x ah: fitted inside and centred.
Rect fitted(int w, int h, int aw, int ah) {
  const float aspect = float(w) / float(h);
  float vw = float(aw), vh = float(aw) / aspect;
  if (float(ah) < vh) {
    vw = float(ah) * aspect;
    vh = float(ah);
  }
  const int left = int(std::lround(float(aw) * 0.5f - vw * 0.5f)), top = int(std::lround(float(ah) * 0.5f - vh * 0.5f));
  return {left, top, int(std::lround(vw)), int(std::lround(vh))};
}

// The Player page's script seeks to 30 s; from there the clip plays to its end in software
// rendering, so it ends soon after.
constexpr int kClipSeconds = 36;

struct Clip {
  fs::path path;
  int w, h;
};

class Picture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("velmora-picture");
    for (auto [w, h] : {std::pair{214, 160}, {320, 240}, {428, 320}, {600, 450}}) {
      const fs::path p = *dir_ / ("clip" + std::to_string(w) + ".mkv");
      make_clip(p, w, h, kClipSeconds);
      clips_.push_back({p, w, h});
    }
  }
  // Each derived suite makes its own folder of clips: the paths of the last one are gone.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    clips_.clear();
  }
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0' || !fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool"))
      GTEST_SKIP() << "no X display, Xvfb or xdotool";
  }

  // One home for every run, so that the programs compiled once come from the disk cache after.
  static fs::path home(const std::string& name) {
    const fs::path h = *dir_ / "home" / name;
    fs::create_directories(h / "config" / "velmora-anime");
    return h;
  }
  static const Clip& clip(int w) { return *std::find_if(clips_.begin(), clips_.end(), [w](const Clip& c) { return c.w == w; }); }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline std::vector<Clip> clips_;
};

// The last "[tick]" line's field `name` ("pos", "pres", "paused").
std::optional<std::string> tick_field(const std::string& out, const std::string& name) {
  const size_t line = out.rfind("[tick]");
  if (line == std::string::npos) return std::nullopt;
  const size_t end = out.find('\n', line);
  const std::string l = out.substr(line, end == std::string::npos ? std::string::npos : end - line);
  const size_t at = l.find(" " + name + "=");
  if (at == std::string::npos) return std::nullopt;
  size_t v = at + name.size() + 2;
  while (v < l.size() && l[v] == ' ') ++v;
  return l.substr(v, l.find_first_of(" /", v) - v);
}

// The window of the program once it shows at the size asked for.
std::optional<std::pair<Window, Rect>> wait_for_window(Screen& screen, int w, int h) {
  const auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline) {
    if (auto win = screen.program_window(); win && (w == 0 || (win->second.w == w && win->second.h == h))) return win;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Moves the pointer over the window a few times; every move is an input event the GUI repaints for.
void wiggle_pointer(Screen& screen, const Rect& win, int times) {
  for (int i = 0; i < times; ++i)
    screen.xdotool({"mousemove", std::to_string(win.x + win.w / 3 + 7 * i), std::to_string(win.y + win.h / 2 + 5 * i)});
}

// The mean colour of the rows from y0 to y1 (fractions of the picture) over the middle of its width.
std::array<double, 3> band_colour(const Image& shot, const Rect& pic, float y0, float y1) {
  std::array<double, 3> sum{};
  size_t n = 0;
  for (int y = int(float(pic.h) * y0); y < int(float(pic.h) * y1); ++y)
    for (int x = pic.w / 10; x < pic.w * 9 / 10; ++x, ++n)
      for (int c = 0; c < 3; ++c) sum[size_t(c)] += shot.at(pic.x + x, pic.y + y)[c];
  for (double& v : sum) v /= double(std::max<size_t>(n, 1));
  return sum;
}

// The yellow band along the top and the blue one along the bottom, where they belong: upright,
// whatever the moment of the clip. Judged by hue alone, so that the controls' shade over the
// bands, which may come and go while playing, changes nothing.
::testing::AssertionResult bands_upright(const Image& shot, const Rect& pic) {
  const auto top = band_colour(shot, pic, 0.02f, 0.10f), bottom = band_colour(shot, pic, 0.90f, 0.98f);
  const bool yellow_top = std::min(top[0], top[1]) > top[2] + 40;
  const bool blue_bottom = bottom[2] > std::max(bottom[0], bottom[1]) + 30;
  if (yellow_top && blue_bottom) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "top band (" << top[0] << ", " << top[1] << ", " << top[2]
                                       << "), bottom band (" << bottom[0] << ", " << bottom[1] << ", " << bottom[2]
                                       << "): yellow over blue expected";
}

::testing::AssertionResult close_and_upright(const Match& m, double min_psnr) {
  if (m.upright >= min_psnr && m.oriented(3)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "PSNR upright " << m.upright << " dB (at least " << min_psnr
                                       << "), upside down " << m.upside_down << " dB, mirrored " << m.mirrored
                                       << " dB";
}

// ------------------------------------------------------------------------------------------------
// The player test window: the picture fills the window, so its place follows from the window.

struct WindowCase {
  const char* band;
  int clip_w;
  int win_w, win_h;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.band << " " << c.win_w << "x" << c.win_h; }

class TestWindowPicture : public Picture, public ::testing::WithParamInterface<WindowCase> {};

// The player's overlay while paused: a shade 120 points deep along the top, one of about 200 along
// the bottom with the controls, and a play button 76 points wide in the middle (1 point = 1 pixel).
const Mask kPausedOverlay{.top = 125, .bottom = 205, .centre = 48};

TEST_P(TestWindowPicture, UprightInEveryModeAndKeptWhenPaused) {
  const WindowCase& c = GetParam();
  Screen screen;
  ASSERT_TRUE(screen.ok()) << "Xvfb did not start";
  const Clip& cl = clip(c.clip_w);
  const std::string size = std::to_string(c.win_w) + "x" + std::to_string(c.win_h);
  Program program(screen, home("test-window"), {"--test-player", cl.path.string()}, {"VP_SIZE=" + size});
  auto out = [&] { return program.stdout_text(); };
  const auto window = wait_for_window(screen, c.win_w, c.win_h);
  ASSERT_TRUE(window) << "no " << size << " window\n" << out();
  const Rect win = window->second;
  const Rect pic = fitted(cl.w, cl.h, win.w, win.h);
  const fs::path scratch = *dir_ / ("tw-" + std::string(c.band));
  fs::create_directories(scratch);
  auto ticks_later = [&](size_t n) { return wait_for_text(out, "[tick]", count_of(out(), "[tick]") + n - 1, 180s); };
  auto name = [&](const Mode& m, const char* state) {
    return "picture_tw_" + std::string(c.band) + "_" + m.name + "_" + state;
  };
  // The window starts in the first mode; the others come from their keys.
  auto select = [&](const Mode& m, bool first) {
    const std::string ready = std::string("shaders ready: ") + m.label + " (";
    const size_t seen = first ? 0 : count_of(out(), ready);
    screen.xdotool({"windowfocus", "--sync", std::to_string(window->first)});
    if (!first) screen.xdotool({"key", std::string("ctrl+") + m.key});
    return wait_for_text(out, ready, seen, 300s);
  };
  auto pause_at_start = [&] {
    const size_t paused = count_of(out(), "paused=true");
    screen.xdotool({"key", "Home", "space"});
    return wait_for_text(out, "paused=true", paused, 180s);
  };
  // The paused frame after several repaints, against ffmpeg's frames around the paused position.
  auto check_paused = [&](const Mode& m) {
    const double at = std::stod(tick_field(out(), "pos").value_or("0"));
    const std::vector<Image> refs = reference_frames(cl.path, at, 1.0, pic.w, pic.h, scratch);
    ASSERT_FALSE(refs.empty());
    wiggle_pointer(screen, win, 6);
    ASSERT_TRUE(ticks_later(2));
    const Image shot = screen.grab(win);
    save_png(shot, name(m, "paused"));
    EXPECT_TRUE(close_and_upright(compare(shot, pic, refs, kPausedOverlay), m.min_psnr)) << "paused at " << at << " s";
  };

  // The modes software rendering plays at speed: each played from the start of the clip, then
  // paused there.
  bool first = true;
  for (const Mode* m : {&kModes[1], &kModes[0], &kModes[4]}) {
    SCOPED_TRACE(std::string(c.band) + " " + m->name);
    ASSERT_TRUE(select(*m, first)) << "the mode's programs never became ready\n" << out();
    first = false;
    screen.xdotool({"key", "Home"});
    // Playing, once the controls have faded (a few seconds after the last key, with the pointer
    // away): the whole picture, upright in every grab from then on.
    screen.xdotool({"mousemove", "0", "0"});
    ASSERT_TRUE(ticks_later(2));
    Image shot;
    ::testing::AssertionResult upright = ::testing::AssertionFailure();
    for (const auto deadline = Clock::now() + 60s; !upright && Clock::now() < deadline;) {
      shot = screen.grab(win);
      upright = bands_upright(shot, pic);
    }
    save_png(shot, name(*m, "playing"));
    EXPECT_TRUE(upright) << "playing";
    for (int i = 0; i < 3 && upright; ++i) {
      ASSERT_TRUE(ticks_later(1));
      EXPECT_TRUE(bands_upright(screen.grab(win), pic)) << "playing, a second later";
    }
    ASSERT_TRUE(pause_at_start()) << out();
    check_paused(*m);
    screen.xdotool({"key", "space"});
  }

  // The Max modes take seconds a frame here: each is chosen while paused, so that the paused
  // frame goes through its chain once.
  ASSERT_TRUE(pause_at_start()) << out();
  for (const Mode* m : {&kModes[2], &kModes[3]}) {
    SCOPED_TRACE(std::string(c.band) + " " + m->name);
    ASSERT_TRUE(select(*m, false)) << "the mode's programs never became ready\n" << out();
    check_paused(*m);
  }
}

// Outputs in the bands where the modes' passes run, kept near the smallest size the upscalers run
// at (641 x 481) so that software rendering keeps up: about the source size (1.07 times), one and a
// half and three times it (the A+A passes' bands; the Max modes' upscalers start above 1.2). The
// small band, where no upscaler runs, is the Player page's below.
INSTANTIATE_TEST_SUITE_P(Bands, TestWindowPicture,
                         ::testing::Values(WindowCase{"1x", 600, 642, 482}, WindowCase{"2x", 428, 642, 482},
                                           WindowCase{"3x", 214, 642, 482}),
                         [](const auto& info) { return std::string(info.param.band); });

// ------------------------------------------------------------------------------------------------
// The App's Player page, as the player's self-test drives it: the clip plays, then at 12 s it is
// sought to 30 s and paused, and the paused player is held. The page's layout decides where the
// picture lies; its size comes from the renderer's statistics in the self-test's log.

struct AppCase {
  const char* band;
  int clip_w;
  int win_w, win_h;
};
void PrintTo(const AppCase& c, std::ostream* os) { *os << c.band << " " << c.win_w << "x" << c.win_h; }

class AppPicture : public Picture, public ::testing::WithParamInterface<AppCase> {};

TEST_P(AppPicture, UprightInEveryModeKeptWhenPausedAndWhenParked) {
  const AppCase& c = GetParam();
  Screen screen;
  ASSERT_TRUE(screen.ok()) << "Xvfb did not start";
  const Clip& cl = clip(c.clip_w);
  const fs::path h = home(std::string("app-") + c.band);
  test_support::write_file(h / "config" / "velmora-anime" / "config.json",
                           "{\"window_size\": [" + std::to_string(c.win_w) + ".0, " + std::to_string(c.win_h) + ".0]}");
  const fs::path script_log = h / "autotest.log";
  Program program(screen, h, {},
                  {"VP_AUTOTEST=" + cl.path.string(), "VP_AUTOTEST_LOG=" + script_log.string(), "VP_AUTOTEST_HOLD_PAUSE=1"});
  auto log = [&] { return program.log_text(); };
  auto script = [&] { return test_support::read_file(script_log); };
  const auto window = wait_for_window(screen, 0, 0);
  ASSERT_TRUE(window) << "no window";
  const Rect win = window->second;
  const fs::path scratch = *dir_ / ("app-" + std::string(c.band));
  fs::create_directories(scratch);

  // The seek and the pause at 12 s; the script's line at that step gives the picture's size.
  ASSERT_TRUE(wait_for_text(log, "vp set_pause(true)", 0, 180s)) << script() << log();
  const std::string lines = script();
  const size_t render = lines.rfind("Render: ");
  ASSERT_NE(render, std::string::npos) << lines;
  int sw = 0, shh = 0, ow = 0, oh = 0;
  ASSERT_EQ(std::sscanf(lines.c_str() + render, "Render: %dx%d -> %dx%d", &sw, &shh, &ow, &oh), 4) << lines;
  const std::vector<Image> refs = reference_frames(cl.path, 30.0, 0.5, ow, oh, scratch);
  ASSERT_FALSE(refs.empty());

  // Paused at 30 s, in every mode: the first is the one the script chose.
  std::optional<Rect> pic;
  bool first = true;
  for (const Mode* m : {&kModes[1], &kModes[0], &kModes[2], &kModes[3], &kModes[4]}) {
    SCOPED_TRACE(std::string(c.band) + " " + m->name);
    const std::string ready = std::string("shaders ready: ") + m->label + " (";
    const size_t seen = count_of(log(), ready);
    if (!first) {
      screen.xdotool({"windowfocus", "--sync", std::to_string(window->first)});
      screen.xdotool({"key", std::string("ctrl+") + m->key});
      ASSERT_TRUE(wait_for_text(log, ready, seen, 240s)) << "the mode's programs never became ready\n" << log();
    }
    first = false;
    // The paused picture through repaints: the page repaints at every pointer move.
    wiggle_pointer(screen, win, 6);
    // After the seek or the mode change the paused frame comes through the mode's passes first,
    // which on a loaded machine takes a while: until then the page shows the frame before it.
    for (const auto until = std::chrono::steady_clock::now() + 60s;;) {
      const Image early = screen.grab(win);
      Rect at = pic.value_or(locate(early, refs[refs.size() / 2]));
      at.x = std::clamp(at.x, 0, win.w - ow);
      const bool shown = close_and_upright(compare(early, at, refs, kPausedOverlay), m->min_psnr);
      if (shown || std::chrono::steady_clock::now() > until) {
        if (!pic) pic = at;
        break;
      }
      std::this_thread::sleep_for(500ms);
      wiggle_pointer(screen, win, 1);
    }
    Image shot;
    for (int i = 0; i < 3; ++i) {
      shot = screen.grab(win);
      EXPECT_TRUE(close_and_upright(compare(shot, *pic, refs, kPausedOverlay), m->min_psnr)) << "grab " << i;
      wiggle_pointer(screen, win, 2);
    }
    save_png(shot, "picture_app_" + std::string(c.band) + "_" + m->name + "_paused");
  }

  // Played to the end, the player is parked: its frame's planes go, the last picture stays.
  screen.xdotool({"key", "space"});
  ASSERT_TRUE(wait_for_text(script, "hib=true", 0, 120s)) << script();
  const std::vector<Image> last = reference_frames(cl.path, double(kClipSeconds) - 0.5, 0.5, ow, oh, scratch);
  ASSERT_FALSE(last.empty());
  wiggle_pointer(screen, win, 4);
  const Image shot = screen.grab(win);
  save_png(shot, "picture_app_" + std::string(c.band) + "_parked");
  // The parked picture is the kept output of the last frame, shown under the end's overlays: looser
  // than a paused frame, still far from a flipped (about 15 dB) or a black one.
  EXPECT_TRUE(close_and_upright(compare(shot, *pic, last, kPausedOverlay), 20)) << "parked";
}

// The Player page's video area is 517 x 388 in a 1000 x 600 window (small: no upscaler runs) and
// 571 x 428 in a 1000 x 640 one (1.8 times the 320-pixel clip). The test window above covers the
// other bands.
INSTANTIATE_TEST_SUITE_P(Bands, AppPicture,
                         ::testing::Values(AppCase{"small", 320, 1000, 600}, AppCase{"2x", 320, 1000, 640}),
                         [](const auto& info) { return std::string(info.param.band); });

}  // namespace
}  // namespace velmora_anime
