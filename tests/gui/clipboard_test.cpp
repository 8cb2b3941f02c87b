// The screenshot reaches the X clipboard through xclip, also from a folder whose name holds
// quote characters that would break a command line built as text.

#include "child_process.hpp"
#include "app/worker_threads.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

namespace velmora_anime {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The live process one of whose arguments is `arg`.
std::optional<pid_t> process_with_argument(const std::string& arg) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    for (std::string a; std::getline(in, a, '\0');) {
      if (a == arg) return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

// Holds the clipboard selection on a window of its own until destroyed.
struct ClipboardOwner {
  Display* display = XOpenDisplay(nullptr);
  Window window = 0;
  ClipboardOwner() {
    if (display == nullptr) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), window, CurrentTime);
    XSync(display, False);
  }
  ~ClipboardOwner() {
    if (display == nullptr) return;
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }
};

TEST(ScreenshotClipboard, RoundTripThroughXclip) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  test_support::TempDir temp("velmora-clip");
  const fs::path dir = temp / "O'Brien’s shots; $(echo x)";
  fs::path dest = dir / "frame 1.png";

  CapturedFrame frame{std::vector<uint8_t>(5 * 3 * 4), 5, 3};
  for (size_t i = 0; i < frame.rgba.size(); ++i) frame.rgba[i] = static_cast<uint8_t>(i * 7);

  std::promise<ScreenshotOutcome> done;
  screenshot_clipboard_thread(frame, dest, [&](const ScreenshotOutcome& o) { done.set_value(o); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  auto outcome = fut.get();
  EXPECT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.message, "Screenshot copied & saved: " + dest.string());
  EXPECT_EQ(outcome.osd, "Screenshot saved & copied");

  std::ifstream in(dest, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  ASSERT_FALSE(file.str().empty());
  // xclip takes the selection from a child it forks after reading the image, so the paste may
  // come before the clipboard is ours.
  testing::RunResult pasted;
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        pasted = testing::run_capture({"xclip", "-o", "-selection", "clipboard", "-t", "image/png"});
        return pasted.exit_code == 0;
      },
      5s, "xclip to own the clipboard", 50ms));
  EXPECT_TRUE(pasted.out == file.str()) << "clipboard holds " << pasted.out.size() << " bytes, file "
                                        << file.str().size();

  // xclip serves the selection from the background until another client takes it over: take it,
  // so that nothing of the test outlives it.
  const auto server = process_with_argument(dest.string());
  ASSERT_TRUE(server) << "no xclip serves " << dest;
  // glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *server, 0));
  ASSERT_GE(pidfd, 0) << "xclip " << *server << " already gone";
  {
    ClipboardOwner owner;
    ASSERT_NE(owner.display, nullptr);
    pollfd ended{pidfd, POLLIN, 0};
    const bool gone = ::poll(&ended, 1, 10000) == 1;
    if (!gone) ::kill(*server, SIGKILL);
    EXPECT_TRUE(gone) << "xclip " << *server << " kept running after losing the clipboard";
  }
  ::close(pidfd);
}

}  // namespace
}  // namespace velmora_anime
