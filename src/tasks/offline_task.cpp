/*
 * Saves one episode as a file on disk, either by streaming an HTTP reply or by copying a local
 * file, and builds the file name it is stored under. keep_offline_task creates the folder and
 * picks the route by the URL's scheme. Both routes fill the part path first and rename it over the
 * final path as the last step that changes the final file. Errors travel back as results to that
 * one task, which alone cleans up the part file and reports to the UI. The naming functions work
 * on text only and share no state with the saving.
 */
#include "tasks/offline_task.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "rt/blocking_pool.hpp"
#include "rt/http_body_stream.hpp"
#include "rt/spawn.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"
#include "ui/player_rules.hpp"

namespace velmora_anime::tasks {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

rt::Error os_error(std::string_view what, const std::error_code& ec) {
  return rt::Error(fmt::format("{}: {}", what, ec.message()));
}

// A FILE with its own 1 MiB buffer: the many small body pieces become large sequential writes.
struct PartFile {
  std::FILE* f = nullptr;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kWriteBuffer);
  // Covers the early returns of a download, where close() was never reached. The body runs before
  // the members are destroyed, so fclose can still flush out of the buffer.
  ~PartFile() {
    if (f) std::fclose(f);
  }
  rt::Status open(const fs::path& p) {
    f = std::fopen(p.c_str(), "wb");
    if (!f) return os_error("Failed to create " + p.string(), std::error_code(errno, std::generic_category()));
    // setvbuf has to follow fopen and precede the first write; the stream then uses this memory
    // until it is closed.
    std::setvbuf(f, buffer.get(), _IOFBF, kWriteBuffer);
    return {};
  }
  rt::Status write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
      return os_error("Failed to write the offline file", std::error_code(errno, std::generic_category()));
    return {};
  }
  // Needs an open file. Buffered bytes may reach the disk only here, so a full disk can first show
  // up in this result rather than in write(). Clearing f keeps the destructor from closing the
  // file a second time.
  rt::Status close() {
    const bool flushed = std::fflush(f) == 0;
    const int err = errno;
    const bool closed = std::fclose(f) == 0;
    f = nullptr;
    if (!flushed || !closed) return os_error("Failed to write the offline file", std::error_code(err, std::generic_category()));
    return {};
  }
};

// rename(2) replaces the final file in one step: until the new copy is complete and in place, an
// earlier copy of the episode stays readable, and a failed rename leaves it as it was.
rt::Status put_in_place(const fs::path& part, const fs::path& final_path) {
  std::error_code ec;
  fs::rename(part, final_path, ec);
  if (ec) return os_error("Failed to move the offline file into place", ec);
  return {};
}

// The whole trimmed text must be one decimal number that fits: " 42 " gives 42, while "", "*",
// "-1", "42x" and an overflowing value give nothing.
std::optional<uint64_t> parse_u64(std::string_view text) {
  text = rt::text::trim(text);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// The whole-file length the stream server announces, when it does.
std::optional<uint64_t> announced_length(const rt::http::Headers& h) {
  if (auto range = h.get("Content-Range")) {
    auto slash = range->rfind('/');
    if (slash != std::string_view::npos) {
      if (auto n = parse_u64(range->substr(slash + 1))) return n;
    }
  }
  if (auto len = h.get("Content-Length")) return parse_u64(*len);
  return std::nullopt;
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// `save` is held by reference across the awaits, so the caller must keep it alive until this
// finishes; keep_offline_task does so in its own frame.
rt::Task<rt::Result<uint64_t>> download(rt::http::Client http, const OfflineSave& save) {
  auto request = rt::http::Request::get(save.source_url);
  request.header("X-Velmora-Download-Mode", "full");
  auto opened = co_await rt::http::BodyStream::open(std::move(http), std::move(request));
  if (!opened) co_return opened.error();
  auto& body = *opened;
  // This check and the playlist check come before the part file is opened, so a refused reply
  // writes nothing to disk.
  if (body.status() >= 400 && body.status() <= 599) co_return rt::Error(fmt::format("HTTP {}", body.status()));
  if (auto type = body.headers().get("Content-Type"); type && visible_ascii(*type)) {
    if (rt::text::ascii_lower(*type).find("mpegurl") != std::string::npos)
      co_return rt::Error("HLS playlist streams cannot be saved directly as a video file");
  }
  const auto expected = announced_length(body.headers());
  PartFile part;
  if (auto s = part.open(save.part_path); !s) co_return s.error();
  uint64_t written = 0;
  for (;;) {
    auto piece = co_await body.next();
    if (!piece) co_return piece.error();
    // A piece that holds no value marks the end of the body, as opposed to an error.
    if (!*piece) break;
    if (auto s = part.write(**piece); !s) co_return s.error();
    written += (*piece)->size();
  }
  // Closed before the length check and the rename, so a failed flush stops the new file from
  // replacing an earlier copy.
  if (auto s = part.close(); !s) co_return s.error();
  // A body that ended early (a stalled torrent given up on) is no copy of the episode.
  if (expected && written != *expected)
    co_return rt::Error(fmt::format("The download ended after {} of {} bytes", written, *expected));
  if (auto s = put_in_place(save.part_path, save.final_path); !s) co_return s.error();
  co_return written;
}

// Blocking file work, run through spawn_blocking. The source may already be the final file, for
// instance when the offline copy itself is playing; then nothing is copied and only its size is
// read.
rt::Result<uint64_t> copy_local(const OfflineSave& save) {
  std::error_code ec1, ec2;
  const fs::path source(save.source_url);
  auto a = fs::canonical(source, ec1);
  auto b = fs::canonical(save.final_path, ec2);
  // canonical fails on a path that does not exist, as the final path does on a first save; the
  // paths are then compared as written.
  const bool same = (!ec1 && !ec2) ? a == b : source == save.final_path;
  if (!same) {
    std::error_code ec;
    fs::copy_file(source, save.part_path, fs::copy_options::overwrite_existing, ec);
    if (ec) return os_error("Failed to copy " + source.string(), ec);
    if (auto s = put_in_place(save.part_path, save.final_path); !s) return s.error();
  }
  std::error_code ec;
  const auto size = fs::file_size(save.final_path, ec);
  if (ec) return os_error("Failed to read " + save.final_path.string(), ec);
  return static_cast<uint64_t>(size);
}

}  // namespace

std::string url_path_lower(std::string_view url) {
  return rt::text::unicode_lower(url.substr(0, url.find_first_of("?#")));
}

// Underscores are trimmed from both ends along with spaces, so a mapped "__ My Show_" becomes "My
// Show", and a title mapped to nothing but those two characters becomes "anime".
std::string offline_file_stem(std::string_view title) {
  // Spaces are the only white space left after the mapping (every other character became "_").
  std::string mapped = safe_file_name_chars(title, 56);
  const auto first = mapped.find_first_not_of(" _");
  if (first == std::string::npos) return "anime";
  const auto last = mapped.find_last_not_of(" _");
  return mapped.substr(first, last - first + 1);
}

// Episode numbers are padded to at least two digits: "My Show", episode 5 and a path ending in
// ".MP4?x=1" give "My Show_Ep05.mp4", while episode 112 stays "112".
std::string offline_file_name(std::string_view title, uint32_t episode, std::string_view url) {
  const std::string path = url_path_lower(url);
  std::string_view ext = "mkv";
  if (path.ends_with(".mp4")) {
    ext = "mp4";
  } else if (path.ends_with(".webm")) {
    ext = "webm";
  }
  return fmt::format("{}_Ep{:02}.{}", offline_file_stem(title), episode, ext);
}

rt::Task<void> keep_offline_task(rt::http::Client http, OfflineSave save, UiSender ui) {
  std::error_code ec;
  fs::create_directories(save.offline_dir, ec);
  // Holds the folder error or a placeholder 0, which the chosen route overwrites, so every failure
  // meets in the single check below.
  rt::Result<uint64_t> size = ec ? rt::Result<uint64_t>(os_error("Failed to create " + save.offline_dir.string(), ec))
                                 : rt::Result<uint64_t>(uint64_t{0});
  if (size) {
    if (save.source_url.starts_with("http://") || save.source_url.starts_with("https://")) {
      size = co_await download(std::move(http), save);
    } else {
      // The job owns a copy of `save`, since the original is still needed afterwards for the
      // clean-up and the entry.
      auto job = [save] { return copy_local(save); };
      size = co_await rt::spawn_blocking(std::move(job));
    }
  }
  if (!size) {
    // The download's file handle is already closed here. The part file may not exist at all, and
    // the outcome of the removal is ignored so that the first error is the one reported.
    fs::remove(save.part_path, ec);
    ui.send(msg::OfflineSaved{size.error().message});
    co_return;
  }
  const auto saved_at =
      std::chrono::duration_cast<std::chrono::seconds>((co_await rt::system_now()).time_since_epoch()).count();
  OfflineEpisode e;
  e.anime_id = save.anime_id;
  e.anime_title = save.title;
  e.episode = save.episode;
  e.file_path = save.final_path.string();
  e.size_bytes = *size;
  e.saved_at = saved_at;
  e.anime = std::move(save.anime);
  ui.send(msg::OfflineSaved{std::move(e)});
}

}  // namespace velmora_anime::tasks
