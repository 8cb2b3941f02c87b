/*
 * Runs the outside programs of the stream tests as child processes with time limits. ffmpeg and
 * python3 go through run_command(), which gathers their output and status, while the range server
 * and mpv live as long as the objects that own them. The server reports its port on its first
 * output line and its requests through a log file. mpv is driven by JSON lines over a Unix socket,
 * where request() matches replies to commands by id and the other calls build on it.
 */
#include "support/stream/processes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace stream_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<CommandResult> run_command(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  test_support::ChildProcess child(std::move(argv));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  CommandResult result;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = child.read_line(left);
    if (!line) break;
    result.out += *line + "\n";
  }
  // The loop also ends when read_line() gives nothing, and the clock tells output that ended in
  // time from a limit that ran out.
  if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  // Gets the whole limit again, not what is left of it, so a call can last longer than limit.
  auto status = child.terminate(limit);
  if (!status) return std::nullopt;
  result.status = *status;
  return result;
}

namespace {

// Splits at whitespace and knows no quotes, so arguments that may hold spaces, such as file paths,
// have to be added to the list on their own.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

bool ffmpeg_test_source(int seconds, bool with_audio, const std::vector<std::string>& output) {
  auto argv = words("/usr/bin/ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=25");
  if (with_audio) {
    for (auto& w : words("-f lavfi -i sine=frequency=440:sample_rate=48000 -shortest")) argv.push_back(w);
  }
  // Placed after the inputs, so it limits the output's length; the test picture has no end of its
  // own.
  argv.push_back("-t");
  argv.push_back(std::to_string(seconds));
  // A key frame every 25 frames is one per second at the source's rate of 25.
  for (auto& w : words("-c:v libx264 -preset ultrafast -g 25")) argv.push_back(w);
  argv.insert(argv.end(), output.begin(), output.end());
  auto r = run_command(std::move(argv), 120s);
  return r && r->status == 0;
}

void make_test_video(const fs::path& out, int seconds, int kbit_per_s) {
  const std::string rate = std::to_string(kbit_per_s) + "k";
  // Average, minimum, maximum and buffer all get the same rate, and nal-hrd=cbr pads simple
  // pictures up to it, so the size follows from the length: 2000 kbit/s for 10 seconds is about
  // 2.5 MB of video.
  auto output = words("-b:v " + rate + " -minrate " + rate + " -maxrate " + rate + " -bufsize " + rate +
                      " -x264-params nal-hrd=cbr -c:a aac");
  output.push_back(out.string());
  // A failed ASSERT returns from this function only; the calling test runs on unless it checks for
  // the failure itself.
  ASSERT_TRUE(ffmpeg_test_source(seconds, true, output)) << "ffmpeg could not make " << out;
}

void make_batch_torrent(const fs::path& root, uint32_t piece_size, const fs::path& out) {
  const std::string script =
      "import libtorrent as lt, sys\n"
      "fs = lt.file_storage()\n"
      "lt.add_files(fs, sys.argv[1])\n"
      "t = lt.create_torrent(fs, int(sys.argv[4]), flags=lt.create_torrent.v1_only)\n"
      "lt.set_piece_hashes(t, sys.argv[2])\n"
      "open(sys.argv[3], 'wb').write(lt.bencode(t.generate()))\n";
  // Hashing starts from the parent folder because the paths in the torrent begin with root's own
  // name. The paths travel as arguments, not inside the script, and so need no quoting.
  const auto made = run_command({"/usr/bin/python3", "-c", script, root.string(), root.parent_path().string(),
                                 out.string(), std::to_string(piece_size)},
                                std::chrono::seconds(60));
  ASSERT_TRUE(made && made->status == 0) << "libtorrent did not make the torrent of " << root;
}

RangeHttpServer::RangeHttpServer(fs::path root, bool accept_ranges) {
  std::random_device rd;
  // The random number keeps the logs of several servers apart.
  log_ = fs::temp_directory_path() / ("velmora-range-log-" + std::to_string(rd()) + ".txt");
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  const fs::path script = fs::path(src ? src : ".") / "tests" / "support" / "stream" / "range_http_server.py";
  std::vector<std::string> argv{"/usr/bin/python3", script.string(), root.string(), log_.string()};
  if (!accept_ranges) argv.push_back("--no-accept-ranges");
  child_ = std::make_unique<test_support::ChildProcess>(std::move(argv));
  auto line = child_->read_line(20s);
  if (!line || !line->starts_with("PORT ")) throw std::runtime_error("the range server did not start");
  // The number follows the five characters of "PORT ", so "PORT 8123" gives 8123.
  port_ = static_cast<uint16_t>(std::stoi(line->substr(5)));
}

RangeHttpServer::~RangeHttpServer() {
  // Ended before the log is removed, so that no server is still writing to it.
  child_.reset();
  std::error_code ec;
  fs::remove(log_, ec);
}

std::string RangeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> RangeHttpServer::requests() const {
  std::vector<std::string> out;
  // Read afresh on each call; a log that cannot be opened gives an empty list.
  std::ifstream f(log_);
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

MpvPlayer::MpvPlayer(const std::string& url, const fs::path& socket_dir, std::vector<std::string> extra) {
  // The name is fixed, so players running at the same time need different folders, and the whole
  // path has to fit into sun_path.
  socket_path_ = socket_dir / "mpv.sock";
  std::vector<std::string> argv{"/usr/bin/mpv", "--no-config",    "--vo=null",
                                "--ao=null",    "--really-quiet", "--keep-open=yes",
                                "--idle=no",    "--no-terminal",  "--input-ipc-server=" + socket_path_.string()};
  for (auto& e : extra) argv.push_back(std::move(e));
  argv.push_back(url);
  child_ = std::make_unique<test_support::ChildProcess>(std::move(argv));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // mpv makes its socket some time after it starts, so connecting is tried again until it works
    // or 20 seconds pass. Each try takes a new socket, as a socket's state after a failed connect
    // is not specified.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
    ::close(fd_);
    fd_ = -1;
    pause_briefly();
  }
  throw std::runtime_error("mpv's IPC socket did not come up");
}

MpvPlayer::~MpvPlayer() {
  if (fd_ >= 0) {
    (void)request(R"(["quit"])", 2s);
    ::close(fd_);
  }
  child_->terminate(5s);
}

void MpvPlayer::pause_briefly() { std::this_thread::sleep_for(50ms); }

// Sends one command and reads lines until the reply with its id arrives. Events and late replies
// to earlier commands that ran out of time are skipped on the way.
std::optional<std::string> MpvPlayer::request(const std::string& command_json, std::chrono::milliseconds limit) {
  const int id = next_id_++;
  const std::string line = R"({"command": )" + command_json + R"(, "request_id": )" + std::to_string(id) + "}\n";
  // MSG_NOSIGNAL turns a vanished mpv into a failed send instead of a SIGPIPE that would end the
  // test process.
  if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      const std::string reply = pending_.substr(0, nl);
      // Whatever follows the newline stays in pending_, also across calls, so a reply split over
      // two reads is put together again.
      pending_.erase(0, nl + 1);
      auto json = nlohmann::json::parse(reply, nullptr, false);
      if (json.is_discarded() || !json.contains("request_id") || json["request_id"] != id) continue;
      if (json.value("error", "") != "success") return std::nullopt;
      // A success without data becomes the text "null", which keeps it apart from a failure;
      // command() relies on this.
      return json.contains("data") ? json["data"].dump() : std::string("null");
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> MpvPlayer::property(const std::string& name, std::chrono::milliseconds limit) {
  // The name goes into the JSON as it is, so it must hold nothing that needs escaping.
  return request(R"(["get_property", ")" + name + R"("])", limit);
}

std::optional<double> MpvPlayer::number(const std::string& name) {
  auto v = property(name);
  if (!v) return std::nullopt;
  auto json = nlohmann::json::parse(*v, nullptr, false);
  // Values such as true or a string give none rather than being converted.
  if (!json.is_number()) return std::nullopt;
  return json.get<double>();
}

bool MpvPlayer::command(const std::string& json_array, std::chrono::milliseconds limit) {
  return request(json_array, limit).has_value();
}

}  // namespace stream_test
