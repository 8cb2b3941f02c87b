#pragma once
// Outside programs the stream tests run: a command to its end, ffmpeg-made media, a range-capable
// HTTP server over a folder, and a headless mpv driven through its JSON IPC socket.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace stream_test {

struct CommandResult {
  int status = -1;
  std::string out;  // standard output
};
// Runs `argv` (argv[0] an absolute path) until it ends; none when `limit` passes first (it is then
// ended).
std::optional<CommandResult> run_command(std::vector<std::string> argv, std::chrono::milliseconds limit);

// Runs ffmpeg on `seconds` of its test picture (and a tone when `with_audio`), H.264 with a key
// frame every second, followed by `output` (options and the file). True when it worked.
bool ffmpeg_test_source(int seconds, bool with_audio, const std::vector<std::string>& output);

// A video with an audio track made by ffmpeg: `seconds` long at about `kbit_per_s`, the container
// by the file's ending (".mkv", ".mp4"). Fails the calling test's assertions when ffmpeg fails.
void make_test_video(const std::filesystem::path& out, int seconds, int kbit_per_s);

// A v1 .torrent of the folder `root` (pieces of `piece_size` bytes, files hashed from `parent`, the
// folder holding `root`) made by libtorrent and written to `out`. Fails the calling test when it
// could not be made.
void make_batch_torrent(const std::filesystem::path& root, uint32_t piece_size, const std::filesystem::path& out);

// python3 serving `root` with byte ranges on 127.0.0.1; every request is noted.
class RangeHttpServer {
 public:
  explicit RangeHttpServer(std::filesystem::path root, bool accept_ranges = true);
  ~RangeHttpServer();  // stops the server and removes its request log
  [[nodiscard]] std::string url(std::string_view path) const;  // "http://127.0.0.1:PORT" + path
  // "GET /path bytes=0-99" per request ("-" without a Range header), in arrival order.
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  std::filesystem::path log_;
  std::unique_ptr<test_support::ChildProcess> child_;
  uint16_t port_ = 0;
};

// mpv with no video or audio output playing `url`, controlled over its IPC socket.
class MpvPlayer {
 public:
  MpvPlayer(const std::string& url, const std::filesystem::path& socket_dir, std::vector<std::string> extra = {});
  ~MpvPlayer();
  MpvPlayer(const MpvPlayer&) = delete;
  MpvPlayer& operator=(const MpvPlayer&) = delete;

  // The property's value as JSON text ("12.5", "true", "\"x\""); none when mpv has no value or does
  // not answer within `limit`.
  std::optional<std::string> property(const std::string& name,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::optional<double> number(const std::string& name);
  // Sends a command given as a JSON array text, e.g. R"(["seek", 30, "absolute"])"; true on success.
  bool command(const std::string& json_array, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Polls `name` until `pred(value)` holds; false when `limit` passes first.
  template <class Pred>
  bool wait_number(const std::string& name, Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto v = number(name); v && pred(*v)) return true;
      pause_briefly();
    }
    return false;
  }

 private:
  static void pause_briefly();
  std::optional<std::string> request(const std::string& command_json, std::chrono::milliseconds limit);

  std::unique_ptr<test_support::ChildProcess> child_;
  std::filesystem::path socket_path_;
  int fd_ = -1;
  int next_id_ = 1;
  std::string pending_;
};

}  // namespace stream_test
