// The screenshot reaches the X clipboard through xclip, also from a folder whose name holds
// quote characters that would break a command line built as text.

#include "child_process.hpp"
#include "app/worker_threads.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace velmora_anime {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
}

}  // namespace
}  // namespace velmora_anime
