/*
 * Runs a small Unix socket server on one thread, which waits in `poll` on a stop pipe, the
 * listening socket and the open connections. Incoming bytes are added to a connection's `pending`
 * text and handed to the callback, which answers with `send_all` or ends the connection by
 * returning false. The thread and the server object share one state, and its counters are atomic
 * because tests read them from other threads. The destructor writes to the pipe, joins the thread
 * and then closes the descriptors.
 */
#include "unix_socket_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace player_test {

bool send_all(int fd, const std::string& data) {
  for (std::size_t off = 0; off < data.size();) {
    // One `send` may take just a part of the data, hence the loop. Without MSG_NOSIGNAL, a peer
    // that has gone would end the test process with SIGPIPE.
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

struct UnixSocketServer::State {
  SocketHandler on_data;
  std::function<void()> closed_hook;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> closed{0};
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread thread;

  void run() {
    std::vector<SocketConnection> conns;
    for (;;) {
      // Rebuilt on each round: slots 0 and 1 are fixed and connection k sits at k + 2, which the
      // read loop relies on.
      std::vector<pollfd> fds{{stop_pipe[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
      for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      // Ended connections are collected first, since erasing one inside the loop would shift the
      // others away from their slots.
      std::vector<int> ended;
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        SocketConnection& c = conns[i - 2];
        char buf[65536];
        ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n > 0) c.pending.append(buf, static_cast<std::size_t>(n));
        if (n <= 0 || !on_data(c)) ended.push_back(c.fd);
      }
      for (int fd : ended) {
        ::close(fd);
        std::erase_if(conns, [&](const SocketConnection& c) { return c.fd == fd; });
        // Counted before the hook runs, so a waiter woken by it already sees the new number.
        ++closed;
        if (closed_hook) closed_hook();
      }
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back({fd, ++accepted, {}});
      }
    }
    for (auto& c : conns) ::close(c.fd);
  }
};

UnixSocketServer::UnixSocketServer(const std::filesystem::path& path, SocketHandler on_data,
                                   std::function<void()> on_closed)
    : state_(std::make_shared<State>()) {
  state_->on_data = std::move(on_data);
  state_->closed_hook = std::move(on_closed);
  // `bind` fails if a file is left at the path.
  std::filesystem::remove(path);
  state_->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state_->listen_fd, 8) != 0 || ::pipe2(state_->stop_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot listen on " + path.string());
  }
  state_->thread = std::thread([s = state_] { s->run(); });
}

UnixSocketServer::~UnixSocketServer() {
  (void)::write(state_->stop_pipe[1], "x", 1);
  // The thread still polls these descriptors, so it must have ended before they are closed.
  state_->thread.join();
  ::close(state_->listen_fd);
  ::close(state_->stop_pipe[0]);
  ::close(state_->stop_pipe[1]);
}

std::size_t UnixSocketServer::accepted() const { return state_->accepted.load(); }
std::size_t UnixSocketServer::closed() const { return state_->closed.load(); }

}  // namespace player_test
