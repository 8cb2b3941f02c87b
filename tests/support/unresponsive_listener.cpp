#include "support/unresponsive_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// True when a connection to `port` completes; loopback handshakes take microseconds, so one that
// has not completed within the bound was dropped. The socket is kept either way.
bool connect_filler(std::uint16_t port, std::vector<int>& fillers) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  fillers.push_back(fd);
  auto addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 200) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

}  // namespace

UnresponsiveListener::UnresponsiveListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = loopback(0);
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if (listen_fd_ < 0 || ::bind(listen_fd_, sa, len) != 0 || ::listen(listen_fd_, 0) != 0 ||
      ::getsockname(listen_fd_, sa, &len) != 0)
    throw std::runtime_error("could not listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  // Nobody accepts: fill the queue until a connection no longer gets through.
  for (int i = 0; i < 8; ++i)
    if (!connect_filler(port_, fillers_)) return;
  throw std::runtime_error("the accept queue never filled");
}

UnresponsiveListener::~UnresponsiveListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace test_support
