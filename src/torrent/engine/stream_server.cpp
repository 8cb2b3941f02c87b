#include "torrent/engine/stream_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/sendfile.h>

#include <cerrno>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "rt/log.hpp"
#include "torrent/engine/socket_io.hpp"
#include "rt/select.hpp"
#include "rt/spawn.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"
#include "torrent/engine/direct_proxy.hpp"
#include "torrent/engine/local_request.hpp"

namespace velmora_anime::torrent::engine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kServerError =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Our reply is complete: the player sees the end of it rather than a reset.
void finish_reply(tcp::socket& conn) {
  boost::system::error_code ec;
  conn.shutdown(tcp::socket::shutdown_send, ec);
}

// The request head: read in small pieces until its blank line, or until the limit is buffered
// (then what came is the request). None when the player closed first.
rt::Task<std::optional<std::string>> read_request(tcp::socket& conn, const StreamLimits& limits) {
  std::string request;
  std::vector<char> piece(limits.request_read);
  while (true) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(piece), kAsTuple);
    if (ec || n == 0) co_return std::nullopt;
    request.append(piece.data(), n);
    // Read as text: bytes that are not UTF-8 become U+FFFD, also in the Range passed upstream.
    if (request.find("\r\n\r\n") != std::string::npos || request.size() >= limits.request_head_max)
      co_return rt::text::utf8_lossy(request);
  }
}

// The status once it is no longer pending; none when its sender went while it was.
rt::Task<std::optional<StreamStatus>> wait_until_ready(rt::watch::Receiver<StreamStatus>& status) {
  while (true) {
    StreamStatus now = status.borrow_and_update();
    if (!std::holds_alternative<StreamPending>(now)) co_return now;
    const bool changed = co_await status.changed();
    if (!changed) co_return std::nullopt;
  }
}

// Reads and drops what the player sends while the body goes out; ends when the player closes.
rt::Task<void> until_player_leaves(tcp::socket& conn, std::size_t scratch_size) {
  std::vector<char> scratch(scratch_size);
  while (true) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(scratch), kAsTuple);
    if (ec || n == 0) co_return;
  }
}

// Ends once a newer tracked request took the entry's seek counter past `generation`.
rt::Task<void> until_superseded(rt::Notify::Armed armed, rt::Notify& notifier, const std::atomic<uint64_t>& counter,
                                uint64_t generation) {
  while (true) {
    co_await armed.wait();
    armed = notifier.arm();
    if (counter.load() != generation) co_return;
  }
}

struct Request {
  const std::string& text;
  bool head = false;
};

// Sends `n` bytes of the file at `offset` from the disk's cache (no copy through our memory and the
// socket's fresh pages); false when the player left or the file is shorter than its torrent says.
rt::Task<bool> send_from_file(tcp::socket& conn, int fd, uint64_t offset, std::size_t n) {
  auto at = static_cast<off_t>(offset);
  while (n > 0) {
    const ssize_t sent = ::sendfile(conn.native_handle(), fd, &at, n);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      auto [ec] = co_await conn.async_wait(tcp::socket::wait_write, kAsTuple);
      if (ec) co_return false;
      continue;
    }
    if (sent <= 0) co_return false;
    n -= static_cast<std::size_t>(sent);
  }
  co_return true;
}

struct Body {
  std::unique_ptr<TorrentFileReader> reader;
  uint64_t start = 0;
  uint64_t length = 0;
  std::optional<uint64_t> generation;  // tracked requests only
};

// Sends the body until it is complete, the file stream ends or fails, a newer seek supersedes it or
// a write fails.
rt::Task<void> send_body(tcp::socket& conn, ConnectionContext& ctx, Body body) {
  const StreamLimits& limits = *ctx.limits;
  // A file complete on disk goes out from the disk's cache: its reads pass over the bytes (the
  // stream's position and figures move as with a copy) and the bytes are sent from the file.
  const int file = body.reader->complete_file();
  if (file >= 0) {
    boost::system::error_code ec;
    conn.non_blocking(true, ec);  // sendfile must not block the run time's thread
    if (ec) co_return;
  }
  const uint64_t chunk = std::min<uint64_t>(limits.body_buffer, std::max<uint64_t>(body.length, 1));
  std::vector<char> buffer(file >= 0 ? 0 : chunk);
  auto read_next = [&](std::size_t want) {
    return file >= 0 ? body.reader->pass(want) : body.reader->read(std::span(buffer.data(), want));
  };
  const rt::Instant head_sent = co_await rt::now();
  uint64_t remaining = body.length;
  bool first = true;
  while (remaining > 0) {
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(chunk, remaining));
    std::optional<std::size_t> got;
    if (body.generation) {
      const uint64_t gen = *body.generation;
      if (ctx.seek_counter->load() != gen) {
        rt::log::info(kLogTarget, "HTTP stream superseded by newer seek (start={} stopped)", body.start);
        co_return;
      }
      // Armed before the comparison, so a wake-up between the two is not lost.
      auto armed = ctx.seek_notifier->arm();
      if (ctx.seek_counter->load() != gen) {
        rt::log::info(kLogTarget, "HTTP stream superseded while waiting for piece (start={} stopped)", body.start);
        co_return;
      }
      auto reading = read_next(want);
      auto superseding = until_superseded(armed, *ctx.seek_notifier, *ctx.seek_counter, gen);
      auto raced = co_await rt::select(std::move(reading), std::move(superseding));
      if (raced.index() == 1) {
        rt::log::info(kLogTarget, "HTTP stream superseded while waiting for piece (start={} stopped)", body.start);
        co_return;
      }
      auto& read = std::get<0>(raced);
      if (!read || *read == 0) co_return;
      got = *read;
    } else {
      auto reading = read_next(want);
      auto read = co_await std::move(reading);
      if (!read || *read == 0) co_return;
      got = *read;
    }
    if (first) {
      first = false;
      const double secs = std::chrono::duration<double>(co_await rt::now() - head_sent).count();
      rt::log::info(kLogTarget, "HTTP stream first {} bytes sent for start={} in {:.2f}s", *got, body.start, secs);
    }
    auto writing = file >= 0 ? send_from_file(conn, file, body.start + body.length - remaining, *got)
                             : write_all(conn, std::string_view(buffer.data(), *got));
    const bool written = co_await std::move(writing);
    if (!written) co_return;
    remaining -= *got;
  }
}

rt::Task<void> serve_torrent_file(tcp::socket& conn, ConnectionContext& ctx, const Request& request,
                                  const StreamTorrentReady& ready) {
  const StreamLimits& limits = *ctx.limits;
  boost::system::error_code ignored;
  conn.set_option(tcp::no_delay(true), ignored);

  std::optional<uint64_t> total = ready.torrent->file_length(ready.file);
  if (!total) {
    const StreamOpen defaults;
    auto probe = co_await ready.torrent->open(ready.file, defaults);
    if (!probe) {
      co_await write_all(conn, kServerError);
      co_return;
    }
    total = (*probe)->length();
  }
  if (*total == 0) {
    co_await write_all(conn, kNotFound);
    co_return;
  }

  const auto range = parse_range_header(request.text, *total);
  if (request_has_range(request.text) && !range) {
    const std::string refusal = fmt::format(
        "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\nContent-Length: 0\r\nConnection: "
        "close\r\n\r\n",
        *total);
    co_await write_all(conn, refusal);
    co_return;
  }
  const uint64_t start = range ? range->start : 0;
  const uint64_t end = range ? range->end : *total - 1;
  const uint64_t content_length = end - start + 1;
  const std::string head =
      range ? fmt::format(
                  "HTTP/1.1 206 Partial Content\r\nContent-Type: {}\r\nAccept-Ranges: bytes\r\n"
                  "Content-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                  ready.content_type, start, end, *total, content_length)
            : fmt::format(
                  "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nAccept-Ranges: bytes\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n",
                  ready.content_type, content_length);
  if (request.head) {
    co_await write_all(conn, head);
    co_return;
  }

  // Whole-file downloads and reads of the index at the end of a large file stay out of the seek
  // bookkeeping: a player reads the index while it plays, and must not stop its own playback read.
  const bool full = request_wants_full_download(request.text);
  const bool tail = *total > limits.tail_min_file && start >= *total - limits.tail_window;
  std::optional<uint64_t> generation;
  bool seek = false;
  if (!full && !tail) {
    seek = start >= limits.seek_threshold;
    if (seek && ctx.seek_signal->receiver_count() > 0) ctx.seek_signal->send(true);
    generation = ctx.seek_counter->fetch_add(1) + 1;
    ctx.seek_notifier->notify_waiters();
  }
  std::optional<uint64_t> window;
  if (full)
    window = kReadAheadToEnd;
  else if (tail)
    window = std::min(content_length, limits.tail_window);
  else if (ctx.read_ahead_to_end->load())
    window = kReadAheadToEnd;

  const StreamOpen options{start, window, seek, false};
  auto reader = co_await ready.torrent->open(ready.file, options);
  if (!reader) {
    co_await write_all(conn, kServerError);
    co_return;
  }
  const bool head_written = co_await write_all(conn, head);
  if (!head_written) co_return;
  rt::log::info(kLogTarget, "HTTP stream request: start={} end={} len={} content_len={}", start, end, *total,
                content_length);
  Body body{std::move(*reader), start, content_length, generation};
  auto sending = send_body(conn, ctx, std::move(body));
  auto leaving = until_player_leaves(conn, limits.player_scratch);
  co_await rt::select(std::move(sending), std::move(leaving));
}

rt::Task<void> serve_stream_connection(tcp::socket& conn, ConnectionContext& ctx) {
  auto request = co_await read_request(conn, *ctx.limits);
  if (!request) co_return;
  if (!check_local_request(*request)) {
    co_await write_all(conn, kForbidden);
    finish_reply(conn);
    co_return;
  }
  const Request req{*request, request->starts_with("HEAD ")};
  auto status = co_await wait_until_ready(ctx.status);
  if (!status) co_return;
  if (const auto* failed = std::get_if<StreamFailed>(&*status)) {
    const std::string body = fmt::format("Torrent stream failed: {}", failed->message);
    std::string reply = fmt::format(
        "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        body.size());
    if (!req.head) reply += body;
    co_await write_all(conn, reply);
  } else if (const auto* direct = std::get_if<StreamDirectReady>(&*status)) {
    // A player that leaves ends the proxy at once, also while it waits on the upstream.
    auto proxying = proxy_direct_url(conn, *request, req.head, direct->source.magnet, ctx.http, *ctx.limits);
    auto leaving = until_player_leaves(conn, ctx.limits->player_scratch);
    co_await rt::select(std::move(proxying), std::move(leaving));
  } else if (const auto* torrent = std::get_if<StreamTorrentReady>(&*status)) {
    co_await serve_torrent_file(conn, ctx, req, *torrent);
  }
  finish_reply(conn);
}

// Ends once the entry stops. Set before this copy of the receiver was made, the stop may already
// count as seen, so the value is looked at first.
rt::Task<void> until_stopped(rt::watch::Receiver<bool> stop) {
  if (stop.borrow()) co_return;
  (void)co_await stop.changed();
}

rt::Task<std::pair<boost::system::error_code, tcp::socket>> accept_one(tcp::acceptor& listener) {
  auto [ec, socket] = co_await listener.async_accept(kAsTuple);
  // A player or other child started by the program must not inherit the connection.
  if (!ec) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  co_return std::pair{ec, std::move(socket)};
}

}  // namespace

rt::Task<void> stream_accept_loop(tcp::acceptor listener, ConnectionContext ctx) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto stopping = ctx.stop.changed();
    auto accepting = accept_one(listener);
    auto next = co_await rt::select(std::move(stopping), std::move(accepting));
    if (next.index() == 0) {
      // Sender gone, or stopped: the entry is over. Any other change: keep serving.
      if (!std::get<0>(next) || ctx.stop.borrow()) co_return;
      continue;
    }
    auto& [ec, socket] = std::get<1>(next);
    // The stop may have come with the connection: select keeps one result, and the other branch
    // may already have taken the change.
    if (ctx.stop.borrow()) co_return;
    if (ec) {
      rt::log::warn(kLogTarget, "Stream accept error: {}", ec.message());
      co_return;
    }
    rt::spawn_detached(ex, stream_connection_task(std::move(socket), ctx));
  }
}

rt::Task<void> stream_connection_task(tcp::socket connection, ConnectionContext ctx) {
  auto serving = serve_stream_connection(connection, ctx);
  auto stopping = until_stopped(ctx.stop);
  co_await rt::select(std::move(serving), std::move(stopping));
}

}  // namespace velmora_anime::torrent::engine
