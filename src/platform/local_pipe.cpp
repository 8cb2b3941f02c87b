/*
 * Connects to Unix stream sockets, moves bytes over them in coroutines, and works out the paths of
 * such sockets. Reads and writes first check that the pipe is open, then await Asio with the error
 * as a value: an abort becomes the cancellation exception, other failures an rt::Error. The mpv
 * path comes from the first candidate folder that passes its checks, the Discord path straight
 * from the environment.
 */
#include "platform/local_pipe.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/folders.hpp"

namespace velmora_anime::platform {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

struct LocalPipe::Impl {
  explicit Impl(const rt::Executor& ex) : socket(ex) {}
  stream_protocol::socket socket;
};

namespace {

// The value is taken as an errno number, so callers can compare the code with std::errc.
rt::Error os_error(const boost::system::error_code& ec) {
  return rt::Error(ec.message(), std::error_code(ec.value(), std::generic_category()));
}

// A task cancelled while it waits on the socket ends the rt way: with the cancellation exception.
void throw_if_aborted(const boost::system::error_code& ec) {
  // Closing the socket under a pending operation gives this code too, so that also ends as a
  // cancellation.
  if (ec == asio::error::operation_aborted) rt::throw_cancelled();
}

std::optional<fs::path> xdg_runtime_dir() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Strictly less leaves room for the ending NUL: with Linux's 108-byte sun_path, 107 bytes fit and
// 108 do not.
bool fits_socket_name(const fs::path& p) { return p.native().size() < sizeof(sockaddr_un{}.sun_path); }

// The user's own runtime folder is used only as it is: a folder of this user closed to others.
bool is_private_dir(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow a link, so S_ISDIR refuses one. Mode 0700 passes; 0750 leaves 050 under
  // the mask and fails.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

// Defaulted here, where Impl is complete, because unique_ptr needs that to delete it. A moved-from
// pipe holds null and counts as closed.
LocalPipe::LocalPipe() = default;
LocalPipe::~LocalPipe() = default;
LocalPipe::LocalPipe(LocalPipe&&) noexcept = default;
LocalPipe& LocalPipe::operator=(LocalPipe&&) noexcept = default;
LocalPipe::LocalPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

rt::Task<rt::Result<LocalPipe>> LocalPipe::open(fs::path path) {
  // Checked first because the endpoint's constructor throws on an overlong name.
  if (!fits_socket_name(path)) {
    co_return rt::Error("File name too long", std::make_error_code(std::errc::filename_too_long));
  }
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(ex);
  auto [ec] = co_await impl->socket.async_connect(stream_protocol::endpoint(path.native()),
                                                  asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  if (ec) co_return os_error(ec);
  co_return LocalPipe(std::move(impl));
}

// `bytes` is only a view: the caller keeps its memory alive until the task ends.
rt::Task<rt::Status> LocalPipe::write_all(std::string_view bytes) {
  if (!is_open()) co_return rt::Error("Bad file descriptor", std::make_error_code(std::errc::bad_file_descriptor));
  auto [ec, n] = co_await asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  if (ec) co_return os_error(ec);
  co_return rt::Status{};
}

rt::Task<rt::Result<std::size_t>> LocalPipe::read_some(std::span<char> buffer) {
  if (!is_open()) co_return rt::Error("Bad file descriptor", std::make_error_code(std::errc::bad_file_descriptor));
  auto [ec, n] = co_await impl_->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  // Must come before os_error: eof is Asio's own code, whose number would be misread as an errno.
  // An empty buffer also gives 0.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return os_error(ec);
  co_return n;
}

rt::Task<rt::Status> LocalPipe::read_exact(std::span<char> buffer) {
  if (!is_open()) co_return rt::Error("Bad file descriptor", std::make_error_code(std::errc::bad_file_descriptor));
  // On failure the buffer may already hold some bytes, and their count is not reported.
  auto [ec, n] = co_await asio::async_read(impl_->socket, asio::buffer(buffer.data(), buffer.size()),
                                           asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  if (ec == asio::error::eof) {
    co_return rt::Error("end of stream", std::make_error_code(std::errc::connection_aborted));
  }
  if (ec) co_return os_error(ec);
  co_return rt::Status{};
}

// Knows this end only: after the other end closes it stays true until close().
bool LocalPipe::is_open() const noexcept { return impl_ && impl_->socket.is_open(); }

void LocalPipe::close() noexcept {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

// Length is tested before ensure_private_dir, so no run folder is made for a name that cannot fit.
// For pid 1234 the name has 16 characters, 31 in all under /run/user/1000.
fs::path mpv_ipc_socket_path_in(const SocketFolders& folders, long pid) {
  const std::string name = "velmora-mpv-" + std::to_string(pid);
  if (const auto& run = folders.runtime; run && fits_socket_name(*run / name) && is_private_dir(*run)) return *run / name;
  if (const auto& dir = folders.cache_run; dir && fits_socket_name(*dir / name) && ensure_private_dir(*dir)) {
    return *dir / name;
  }
  if (ensure_private_dir(folders.temp)) return folders.temp / name;
  return {};
}

fs::path mpv_ipc_socket_path(long pid) {
  SocketFolders folders{.runtime = xdg_runtime_dir(), .cache_run = std::nullopt, .temp = private_temp_dir()};
  // Without project folders cache_run stays empty and that step is skipped.
  if (const auto& dirs = project_dirs()) folders.cache_run = dirs->cache / "run";
  return mpv_ipc_socket_path_in(folders, pid);
}

std::optional<fs::path> discord_ipc_path(unsigned index) {
  auto run = xdg_runtime_dir();
  if (!run) return std::nullopt;
  return *run / ("discord-ipc-" + std::to_string(index));
}

}  // namespace velmora_anime::platform
