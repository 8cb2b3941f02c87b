/*
 * Runs slow one-off jobs on detached threads: building the font index, loading FFmpeg, the delayed
 * close of the auto-test and saving screenshots. The screenshot job does the real work here: it
 * flips the captured rows, picks a format from the file's extension, writes the image, then runs
 * xclip and waits for it. Each step can end the job with an error text, which
 * screenshot_clipboard_thread turns into the two messages handed to the report callback. Callbacks
 * run on the worker thread, so they must do their own locking.
 */
#include "app/worker_threads.hpp"

#include "platform/gui_shell.hpp"
#include "vplayer/core/ffmpeg_api.hpp"

#include <rt/log.hpp>
#include <rt/text.hpp>

#include <fmt/format.h>
#include <stb_image_write.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

// POSIX leaves the declaration of environ to the program; it passes our environment on to the
// spawned process.
extern char** environ;

namespace velmora_anime {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "velmora_anime::vplayer::render";

enum class ImageKind { png, jpg, bmp, tga };

// Case does not matter, so "shot.JPG" is a jpg. An unknown or absent extension gives nullopt, and
// the caller refuses the file.
std::optional<ImageKind> kind_for(const fs::path& p) {
  const std::string ext = rt::text::ascii_lower(p.extension().string());
  if (ext == ".png") return ImageKind::png;
  if (ext == ".jpg" || ext == ".jpeg") return ImageKind::jpg;
  if (ext == ".bmp") return ImageKind::bmp;
  if (ext == ".tga") return ImageKind::tga;
  return std::nullopt;
}

const char* mime_for(ImageKind k) {
  switch (k) {
    case ImageKind::png: return "image/png";
    case ImageKind::jpg: return "image/jpeg";
    case ImageKind::bmp: return "image/bmp";
    case ImageKind::tga: return "image/x-tga";
  }
  return "image/png";
}

// Expects 4 bytes per pixel with the top row first, so flip_rows must have run. The PNG row stride
// w * 4 fits an int because save_screenshot_and_copy limits the width to INT_MAX / 4.
bool write_image(const CapturedFrame& f, const fs::path& dest, ImageKind kind) {
  const std::string file = dest.string();
  int w = static_cast<int>(f.width);
  int h = static_cast<int>(f.height);
  switch (kind) {
    case ImageKind::png: return stbi_write_png(file.c_str(), w, h, 4, f.rgba.data(), w * 4) != 0;
    case ImageKind::jpg: return stbi_write_jpg(file.c_str(), w, h, 4, f.rgba.data(), 92) != 0;
    case ImageKind::bmp: return stbi_write_bmp(file.c_str(), w, h, 4, f.rgba.data()) != 0;
    case ImageKind::tga: return stbi_write_tga(file.c_str(), w, h, 4, f.rgba.data()) != 0;
  }
  return false;
}

// Runs `argv` (looked up on PATH) with no shell and the standard streams on /dev/null, so a
// program that stays in the background (xclip serves the selection) holds none of our pipes.
rt::Status run_and_wait(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The pointers refer to the strings in argv, which outlive the call, and the list must end with
  // a null pointer. The cast is there because the spawn interface takes non-const pointers.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so rc is read here and not errno.
  if (rc != 0) return rt::fail(fmt::format("could not start {}: {}", argv[0], std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait without the child having ended, so EINTR waits again. Other
    // errors mean that the exit status cannot be had.
    if (errno != EINTR) return rt::fail(fmt::format("lost {}: {}", argv[0], std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return rt::fail(fmt::format("{} exited with status {}", argv[0], WEXITSTATUS(status)));
  }
  return rt::fail(fmt::format("{} ended by signal {}", argv[0], WTERMSIG(status)));
}

}  // namespace

void warm_font_index_thread(std::function<void()> build) {
  spawn_detached([build = std::move(build)] {
    if (build) build();
  });
}

void preload_ffmpeg_thread(std::function<void()> done) {
  // A failure is reported when the backend is chosen, which tries again.
  spawn_detached([done = std::move(done)] {
    (void)vplayer::ffmpeg_load();
    // Called whether or not the load worked, so done must not take it as a sign of success.
    if (done) done();
  });
}

void autotest_close_after_delay(std::shared_ptr<platform::GuiWaker> gui,
                                std::chrono::milliseconds delay) {
  spawn_detached([gui = std::move(gui), delay]() mutable {
    std::this_thread::sleep_for(delay);
    if (gui) gui->close();
    // Drops the thread's share of the waker right after the close request, which is why the lambda
    // is mutable.
    gui.reset();
  });
}

// The size check comes before any swap, so a rejected frame is left untouched. With a height of 5,
// rows 0 and 4 and then 1 and 3 change places, and row 2 stays.
bool flip_rows(CapturedFrame& f) {
  const size_t row = static_cast<size_t>(f.width) * 4;
  if (f.width == 0 || f.height == 0 || f.rgba.size() != row * f.height) return false;
  for (uint32_t i = 0; i < f.height / 2; ++i) {
    std::swap_ranges(f.rgba.begin() + static_cast<ptrdiff_t>(i * row),
                     f.rgba.begin() + static_cast<ptrdiff_t>((i + 1) * row),
                     f.rgba.begin() + static_cast<ptrdiff_t>((f.height - 1 - i) * row));
  }
  return true;
}

rt::Status save_screenshot_and_copy(CapturedFrame frame, const fs::path& dest) {
  // The order matters: the limits are tested first, so a frame whose size would not fit the image
  // writer's int parameters is refused before its rows are flipped.
  if (frame.width > INT_MAX / 4 || frame.height > INT_MAX || !flip_rows(frame)) {
    return rt::fail(fmt::format("bad frame of {}x{} with {} bytes", frame.width, frame.height,
                                frame.rgba.size()));
  }
  // Settled before the folders are created, so an unsupported extension leaves nothing behind on
  // disk.
  auto kind = kind_for(dest);
  if (!kind) return rt::fail(fmt::format("unsupported image type of {}", dest.string()));
  if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);  // a failure shows up when writing
  }
  if (!write_image(frame, dest, *kind)) return rt::fail(fmt::format("could not write {}", dest.string()));
  // The pixels are on disk now, so their memory is released before the wait for xclip.
  frame.rgba = {};

  // A relative name starting with "-" would read as an option.
  std::string file = dest.string();
  if (file.starts_with('-')) file = "./" + file;
  auto copied = run_and_wait({"xclip", "-selection", "clipboard", "-t", mime_for(*kind), "-i", file});
  if (!copied) {
    // The image file stays in place when the copy fails; the result is still a failure, and its
    // text says that the file was saved.
    return rt::fail(fmt::format("saved {} but not copied to the clipboard ({})", dest.string(),
                                copied.error().message));
  }
  return {};
}

void screenshot_clipboard_thread(CapturedFrame frame, fs::path dest, ScreenshotReport report) {
  spawn_detached([frame = std::move(frame), dest = std::move(dest),
                  report = std::move(report)]() mutable {
    // The frame is moved away, but dest is passed by reference and so can still be named in the
    // message below.
    auto result = save_screenshot_and_copy(std::move(frame), dest);
    ScreenshotOutcome outcome;
    outcome.ok = result.ok();
    if (result) {
      outcome.message = fmt::format("Screenshot copied & saved: {}", dest.string());
      outcome.osd = "Screenshot saved & copied";
    } else {
      outcome.message = fmt::format("Screenshot failed: {}", result.error().message);
      // A failure shows the same full text on the player as in the status line, while a success
      // has a shorter on-screen form without the path.
      outcome.osd = outcome.message;
      rt::log::warn(kLog, "{}", outcome.message);
    }
    if (report) report(outcome);
  });
}

}  // namespace velmora_anime
