#pragma once
// The listening half of the IPC fixtures: a Unix socket server on its own thread that accepts any
// number of connections and hands the bytes of each to a callback, which answers on the
// connection's descriptor and may end it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace player_test {

struct SocketConnection {
  int fd = -1;
  std::size_t number = 0;  // 1 for the first accepted connection
  std::string pending;     // bytes received and not yet taken by the callback
};

// Takes what it can from `c.pending`; false ends the connection.
using SocketHandler = std::function<bool(SocketConnection& c)>;

class UnixSocketServer {
 public:
  // Listening when constructed (an old file at `path` is replaced); throws when it cannot listen.
  // `on_closed` runs on the server thread after a connection ended (for waiters).
  UnixSocketServer(const std::filesystem::path& path, SocketHandler on_data, std::function<void()> on_closed = {});
  ~UnixSocketServer();  // stops the thread and closes every connection
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;

  [[nodiscard]] std::size_t accepted() const;
  [[nodiscard]] std::size_t closed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Writes all of `data`; false when the other end is gone.
bool send_all(int fd, const std::string& data);

}  // namespace player_test
