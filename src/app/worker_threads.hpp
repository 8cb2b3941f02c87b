#pragma once
// Short-lived detached threads that keep slow one-off work off the GUI thread (spawn_detached):
// each is started, its handle dropped at once, and it ends by itself; nothing stops or joins it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <rt/result.hpp>

#include "platform/detached_threads.hpp"

namespace velmora_anime {

namespace platform {
class GuiWaker;
}

// Forces the process-wide system font index; `build` is the index's accessor, its value unused.
void warm_font_index_thread(std::function<void()> build);

// Loads the built-in player's FFmpeg libraries, a few hundred milliseconds of dynamic loading that
// would otherwise stall the GUI thread when the player backend is chosen; `done` is called on the
// thread once the attempt ended, loaded or not (it waits for a load already under way on the
// hardware decoder's warm-up thread).
void preload_ffmpeg_thread(std::function<void()> done);

inline constexpr std::chrono::seconds kAutotestCloseDelay{8};

// Closes the main window `delay` after the auto-test script finished.
void autotest_close_after_delay(std::shared_ptr<platform::GuiWaker> gui,
                                std::chrono::milliseconds delay = kAutotestCloseDelay);

// What became of a screenshot: for the status line "Screenshot copied & saved: <path>" or
// "Screenshot failed: <why>"; for the player's on-screen message "Screenshot saved & copied" or the
// failure.
struct ScreenshotOutcome {
  bool ok = false;
  std::string message;
  std::string osd;
};
using ScreenshotReport = std::function<void(const ScreenshotOutcome&)>;

// A captured frame: 8-bit RGBA, rows bottom-up as read back from the graphics context.
struct CapturedFrame {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Flips the rows in place (the middle row of an odd height stays). False when the pixel count
// does not match the size.
bool flip_rows(CapturedFrame& frame);

// The screenshot thread's work, run on the calling thread: flip, create the parent folders, write
// the image in the format of the path's extension, then put it on the clipboard with xclip
// (started by argument vector, waited for). The result names what failed.
rt::Status save_screenshot_and_copy(CapturedFrame frame, const std::filesystem::path& dest);

// Runs save_screenshot_and_copy on a thread of its own and hands the outcome to `report` there
// (may be empty).
void screenshot_clipboard_thread(CapturedFrame frame, std::filesystem::path dest,
                                 ScreenshotReport report);

}  // namespace velmora_anime
