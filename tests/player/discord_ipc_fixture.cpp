#include "discord_ipc_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace player_test {
namespace fs = std::filesystem;
namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t get_u32(const std::string& s, std::size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}
bool send_all(int fd, const std::string& data) {
  for (std::size_t off = 0; off < data.size();) {
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

struct DiscordFixture::State {
  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<DiscordFrame> frames;  // guarded by m
  std::size_t connections = 0;       // guarded by m
  std::size_t closed = 0;            // guarded by m
  std::optional<std::pair<uint32_t, bool>> next_reply;  // guarded by m
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread thread;

  struct Conn {
    int fd;
    std::size_t number;
    std::string pending;
  };

  // The reply to one frame; false when the connection should end.
  bool answer(Conn& c, const std::optional<std::pair<uint32_t, bool>>& special) {
    std::string out;
    put_u32(out, 1);
    if (special) {
      put_u32(out, special->first);
      if (special->second) out.append(special->first, '\0');
    } else {
      const std::string body = R"({"cmd":"DISPATCH","evt":"READY","data":{}})";
      put_u32(out, static_cast<uint32_t>(body.size()));
      out += body;
    }
    return send_all(c.fd, out);
  }

  void run() {
    std::vector<Conn> conns;
    for (;;) {
      std::vector<pollfd> fds{{stop_pipe[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
      for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard lock(m);
          conns.push_back({fd, ++connections, {}});
        }
      }
      std::vector<int> ended;
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Conn& c = conns[i - 2];
        char buf[65536];
        ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          ended.push_back(c.fd);
          continue;
        }
        c.pending.append(buf, static_cast<std::size_t>(n));
        while (c.pending.size() >= 8 && c.pending.size() >= 8 + get_u32(c.pending, 4)) {
          const uint32_t len = get_u32(c.pending, 4);
          DiscordFrame f;
          f.opcode = get_u32(c.pending, 0);
          f.payload = nlohmann::json::parse(c.pending.substr(8, len), nullptr, false);
          f.connection = c.number;
          c.pending.erase(0, 8 + len);
          // Taken with the frame: a reply set after the test saw this frame is for the next one.
          std::optional<std::pair<uint32_t, bool>> special;
          {
            std::lock_guard lock(m);
            frames.push_back(std::move(f));
            special = std::exchange(next_reply, std::nullopt);
          }
          cv.notify_all();
          if (!answer(c, special)) {
            ended.push_back(c.fd);
            break;
          }
        }
      }
      for (int fd : ended) {
        ::close(fd);
        std::erase_if(conns, [&](const Conn& c) { return c.fd == fd; });
        {
          std::lock_guard lock(m);
          ++closed;
        }
        cv.notify_all();
      }
    }
    for (auto& c : conns) ::close(c.fd);
  }
};

DiscordFixture::DiscordFixture(fs::path socket_path) : state_(std::make_shared<State>()) {
  fs::remove(socket_path);
  state_->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state_->listen_fd, 8) != 0 || ::pipe2(state_->stop_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("Discord fixture cannot listen on " + socket_path.string());
  }
  state_->thread = std::thread([s = state_] { s->run(); });
}

DiscordFixture::~DiscordFixture() {
  (void)::write(state_->stop_pipe[1], "x", 1);
  state_->thread.join();
  ::close(state_->listen_fd);
  ::close(state_->stop_pipe[0]);
  ::close(state_->stop_pipe[1]);
}

void DiscordFixture::next_reply_length(uint32_t length, bool send_body) {
  std::lock_guard lock(state_->m);
  state_->next_reply = std::pair{length, send_body};
}

std::vector<DiscordFrame> DiscordFixture::frames() const {
  std::lock_guard lock(state_->m);
  return state_->frames;
}

std::size_t DiscordFixture::connections() const {
  std::lock_guard lock(state_->m);
  return state_->connections;
}

std::size_t DiscordFixture::closed_connections() const {
  std::lock_guard lock(state_->m);
  return state_->closed;
}

bool DiscordFixture::wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, limit, [&] { return state_->frames.size() >= n; });
}

bool DiscordFixture::wait_for_closed(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, limit, [&] { return state_->closed >= n; });
}

}  // namespace player_test
