/*
 * Gives the stream tests their player side and an engine side that stays on loopback. The clients
 * reach the server over real sockets: curl runs as a child process and leaves its head and body in
 * files, while the raw client sends request bytes unparsed and reads until the peer closes. Waits
 * have a deadline, so a server that hangs fails a test instead of blocking it. The pattern
 * functions compute each byte from its offset alone, so a test can work out the bytes of a range
 * without reading the file.
 */
#include "stream_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <fstream>
#include <random>

#include "libpeerweave/session.hpp"
#include "support/files.hpp"
#include "rt/text.hpp"

namespace stream_test {

namespace fs = std::filesystem;

std::shared_ptr<const StreamEngineSide> loopback_engine_side() {
  namespace lpw = libpeerweave;
  // A copy is changed, so other holders of the program's side keep their own steps.
  auto s = std::make_shared<StreamEngineSide>(*engine_stream_side());
  s->start_session = [](fs::path folder, lpw::SessionOptions o) {
    o.dht.reset();
    o.listen->enable_upnp_port_forwarding = false;
    // Port 0 lets the system pick a free port, so sessions running side by side do not collide.
    o.listen->listen_addr = lpw::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
    o.disable_local_service_discovery = true;
    o.trackers.clear();
    return lpw::session_new(std::move(folder), std::move(o));
  };
  s->tracker_list_url = "http://127.0.0.1:9/trackers_all.txt";
  s->debrid_configured = [] { return false; };
  return s;
}

// Returns the first match, ignoring case. The status line has no colon and is skipped; only the
// first colon splits a line, so values may hold more.
std::optional<std::string> CurlReply::header(std::string_view name) const {
  std::string_view rest = head;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (rt::text::ascii_iequals(line.substr(0, colon), name))
      return std::string(rt::text::trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

CurlReply curl(const std::string& url, std::vector<std::string> args) {
  test_support::TempDir dir;
  std::vector<std::string> argv{"/usr/bin/curl",
                                "-s",
                                "-S",
                                "--max-time",
                                "30",
                                "-D",
                                (dir.path / "head").string(),
                                "-o",
                                (dir.path / "body").string()};
  for (auto& a : args) argv.push_back(std::move(a));
  argv.push_back(url);
  // Longer than curl's own 30 s limit, so curl normally ends by itself and reports the timeout.
  auto done = run_command(std::move(argv), 40s);
  EXPECT_TRUE(done.has_value()) << "curl did not end";
  CurlReply reply;
  reply.head = test_support::read_file(dir.path / "head");
  reply.body = test_support::read_file(dir.path / "body");
  // The prefix is 9 characters long, so "HTTP/1.1 206 Partial Content" gives 206. Without such a
  // line the status stays 0.
  if (reply.head.size() > 12 && reply.head.starts_with("HTTP/1.1 ")) reply.status = std::stoi(reply.head.substr(9, 3));
  return reply;
}

RawClient::RawClient(uint16_t port, const std::string& request) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "could not connect to " << port;
    ::close(fd_);
    // With -1, read_all returns an empty string and the destructor closes nothing.
    fd_ = -1;
    return;
  }
  (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RawClient::read_all(std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the server did not close within the limit";
      break;
    }
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which reports the failure.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool connection_refused(uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // errno is read before close, which could overwrite it.
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    if (refused) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

uint16_t port_of(const std::string& url) {
  const size_t colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

// Covers begin up to but not including end; begin must not exceed end. The i / 251 term keeps the
// pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is 1.
std::string pattern_bytes(uint64_t begin, uint64_t end) {
  std::string out;
  out.reserve(end - begin);
  for (uint64_t i = begin; i < end; ++i) out.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
  return out;
}

fs::path make_pattern_file(const fs::path& dir, uint64_t size) {
  const fs::path file = dir / ("pattern-" + std::to_string(size) + ".bin");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // Writing 1 MiB at a time keeps memory use small for large files.
  constexpr uint64_t kStep = 1 << 20;
  for (uint64_t at = 0; at < size; at += kStep) {
    const std::string part = pattern_bytes(at, std::min(size, at + kStep));
    out.write(part.data(), static_cast<std::streamsize>(part.size()));
  }
  return file;
}

}  // namespace stream_test
