#pragma once
// The client end of a local IPC endpoint of another program on this machine (mpv's JSON IPC, the
// Discord client), which the Windows program reaches as a named pipe. Here it is a Unix stream
// socket, and the endpoint names live in private per-user folders.
//
// Every operation runs on the calling task's executor; one task uses a pipe at a time. A cancelled
// read or write ends with the cancellation exception (rt/task.hpp) and leaves the pipe open, with
// a write possibly half done: a caller that cannot tell where its stream stands closes it.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "rt/result.hpp"
#include "rt/task.hpp"

namespace velmora_anime::platform {

class LocalPipe {
 public:
  LocalPipe();
  ~LocalPipe();
  LocalPipe(LocalPipe&&) noexcept;
  LocalPipe& operator=(LocalPipe&&) noexcept;

  // Connects to the endpoint at `path`. The error's message is the system's text (ENOENT when no
  // program listens there, ECONNREFUSED for a stale name) with the error code.
  static rt::Task<rt::Result<LocalPipe>> open(std::filesystem::path path);

  // Writes every byte, retrying short writes.
  rt::Task<rt::Status> write_all(std::string_view bytes);
  // Reads what is there, at least one byte; 0 means the other end closed.
  rt::Task<rt::Result<std::size_t>> read_some(std::span<char> buffer);
  // Reads exactly `buffer.size()` bytes; "end of stream" (with std::errc::connection_aborted)
  // when the other end closes first.
  rt::Task<rt::Status> read_exact(std::span<char> buffer);

  [[nodiscard]] bool is_open() const noexcept;
  // Closes the pipe at once; pending operations end. Idempotent.
  void close() noexcept;

 private:
  struct Impl;
  explicit LocalPipe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The endpoint path that mpv is told to listen on (`--input-ipc-server`) for the program with
// process id `pid`: "velmora-mpv-<pid>" inside $XDG_RUNTIME_DIR when that is a private folder of
// this user, else inside a private "run" folder of the per-user cache folder, else inside the
// private temporary folder. Never a name in a folder other users can write to: empty when none of
// them is, or can be made, a folder of this user closed to others (the temporary one may belong to
// someone else, or be a link). The folder is made (mode 0700) on the way; a path too long for a
// socket name falls back to the temporary folder.
std::filesystem::path mpv_ipc_socket_path(long pid);

// The folders mpv_ipc_socket_path tries, in order.
struct SocketFolders {
  std::optional<std::filesystem::path> runtime;    // taken only as it is
  std::optional<std::filesystem::path> cache_run;  // made private when needed
  std::filesystem::path temp;                      // made private when needed
};
std::filesystem::path mpv_ipc_socket_path_in(const SocketFolders& folders, long pid);

// The Discord client's IPC endpoint number `index` (0 to 9): $XDG_RUNTIME_DIR/discord-ipc-<index>;
// none when $XDG_RUNTIME_DIR is unset or relative.
std::optional<std::filesystem::path> discord_ipc_path(unsigned index);

}  // namespace velmora_anime::platform
