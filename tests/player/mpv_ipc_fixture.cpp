#include "mpv_ipc_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace player_test {
namespace fs = std::filesystem;

std::string mpv_ok(uint64_t id, const nlohmann::json& data) {
  return nlohmann::json{{"data", data}, {"request_id", id}, {"error", "success"}}.dump();
}

std::string mpv_error(uint64_t id, const std::string& text) {
  return nlohmann::json{{"request_id", id}, {"error", text}}.dump();
}

struct FakeMpv::State {
  mutable std::mutex m;
  std::condition_variable cv;
  MpvHandler handler;  // guarded by m
  std::vector<MpvRequest> requests;  // guarded by m
  std::size_t connections = 0;       // guarded by m
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread thread;

  struct Conn {
    int fd;
    std::size_t number;
    std::string pending;
  };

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
      std::vector<int> closed;
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Conn& c = conns[i - 2];
        char buf[4096];
        ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          closed.push_back(c.fd);
          continue;
        }
        c.pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = c.pending.find('\n')) != std::string::npos) {
          MpvRequest req;
          req.line = c.pending.substr(0, nl);
          c.pending.erase(0, nl + 1);
          req.connection = c.number;
          auto j = nlohmann::json::parse(req.line, nullptr, false);
          if (!j.is_discarded() && j.is_object()) {
            req.command = j.value("command", nlohmann::json());
            req.id = j.value("request_id", uint64_t{0});
          }
          MpvAnswer answer;
          {
            std::lock_guard lock(m);
            requests.push_back(req);
            answer = handler ? handler(req) : MpvAnswer{{mpv_ok(req.id)}};
          }
          cv.notify_all();
          std::string out;
          for (const auto& l : answer.lines) out += l + "\n";
          for (std::size_t off = 0; off < out.size();) {
            ssize_t w = ::send(c.fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
          }
          if (answer.close) {
            closed.push_back(c.fd);
            break;
          }
        }
      }
      for (int fd : closed) {
        ::close(fd);
        std::erase_if(conns, [&](const Conn& c) { return c.fd == fd; });
      }
    }
    for (auto& c : conns) ::close(c.fd);
  }
};

FakeMpv::FakeMpv(fs::path socket_path) : state_(std::make_shared<State>()) {
  fs::remove(socket_path);
  state_->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state_->listen_fd, 8) != 0 || ::pipe2(state_->stop_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake mpv cannot listen on " + socket_path.string());
  }
  state_->thread = std::thread([s = state_] { s->run(); });
}

FakeMpv::~FakeMpv() {
  (void)::write(state_->stop_pipe[1], "x", 1);
  state_->thread.join();
  ::close(state_->listen_fd);
  ::close(state_->stop_pipe[0]);
  ::close(state_->stop_pipe[1]);
}

void FakeMpv::set_handler(MpvHandler handler) {
  std::lock_guard lock(state_->m);
  state_->handler = std::move(handler);
}

std::vector<MpvRequest> FakeMpv::requests() const {
  std::lock_guard lock(state_->m);
  return state_->requests;
}

std::vector<std::string> FakeMpv::commands() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.command.dump());
  return out;
}

std::size_t FakeMpv::connections() const {
  std::lock_guard lock(state_->m);
  return state_->connections;
}

bool FakeMpv::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, limit, [&] { return state_->requests.size() >= n; });
}

void FakeMpv::clear() {
  std::lock_guard lock(state_->m);
  state_->requests.clear();
}

}  // namespace player_test
