/*
 * Serves scripted HTTP replies from one background thread, which runs an accept coroutine and a
 * session coroutine per connection. A session reads a request, looks up its reply, records the
 * request, then sends the reply whole, cuts it short or holds the connection open. Routes,
 * recorded requests and connection counters are shared with the test's thread under one mutex. A
 * change to the requests or counters signals the condition variable that the wait functions block
 * on.
 */
#include "support/fixture_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <zlib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// Errors come back as the first tuple element instead of being thrown, so a session can leave its
// loop and still close its socket.
constexpr auto kFixtureServerTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxRequestBody = 64u << 20;
}  // namespace

Reply Reply::text(std::string body, std::string content_type) {
  Reply r;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::redirect(std::string location, unsigned status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::with_status(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // The worst-case size for the settings chosen above, so it follows deflateInit2; with that much
  // room one Z_FINISH call can complete the stream.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

struct FixtureServer::State {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable changed;
  std::map<std::string, std::variant<Reply, Handler>, std::less<>> routes;
  std::vector<RecordedRequest> requests;
  std::size_t accepted = 0;
  std::size_t closed = 0;

  // Returns a copy, since a later route() may replace the entry while the reply is in use. A
  // handler is copied too and runs unlocked, so it can call route() or requests() without
  // deadlock. While it blocks, the server's only thread serves no other connection.
  Reply answer(const RecordedRequest& req) {
    std::unique_lock lock(mutex);
    auto it = routes.find(req.path);
    if (it == routes.end()) return Reply::with_status(404, "no route");
    if (auto* reply = std::get_if<Reply>(&it->second)) return *reply;
    Handler handler = std::get<Handler>(it->second);
    lock.unlock();
    return handler(req);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kFixtureServerTuple);
      if (ec) co_return;
      std::size_t id;
      {
        std::lock_guard lock(mutex);
        id = ++accepted;
      }
      changed.notify_all();
      asio::co_spawn(io, session(std::move(socket), id), asio::detached);
    }
  }

  // Reads until the peer closes or the server stops.
  static asio::awaitable<void> hold(beast::tcp_stream& stream) {
    char scratch[512];
    for (;;) {
      auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(scratch), kFixtureServerTuple);
      if (ec) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket, std::size_t id) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests, because one read may already take in bytes of the next request.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kFixtureServerTuple);
      if (ec) break;
      auto req = parser.release();

      RecordedRequest rec;
      rec.connection = id;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // Without a query, find gives npos and substr keeps the whole target: "/search?q=x" and
      // "/search" both look up "/search".
      rec.path = rec.target.substr(0, rec.target.find('?'));
      for (const auto& field : req)
        rec.headers.add(std::string(field.name_string()), std::string(field.value()));
      rec.body = req.body();
      // The handler runs before its request is recorded, so requests() does not list it yet.
      // Recording comes before sending, so a client that has its response finds the request
      // already listed.
      Reply reply = answer(rec);
      {
        std::lock_guard lock(mutex);
        requests.push_back(rec);
      }
      changed.notify_all();

      if (reply.drop) break;
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(kFixtureServerTuple);
      }
      if (reply.stall) {
        co_await hold(stream);
        break;
      }

      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), req.version()};
      for (auto& [name, value] : reply.headers) res.insert(name, value);
      auto accepts = rec.headers.get("Accept-Encoding");
      if (reply.gzip && accepts && accepts->find("gzip") != std::string_view::npos) {
        res.body() = gzip(reply.body);
        res.set(bhttp::field::content_encoding, "gzip");
      } else {
        res.body() = reply.body;
      }
      bool keep_alive = req.keep_alive() && !reply.close;
      res.keep_alive(keep_alive);
      // Sets Content-Length from the body as it stands, so it must follow the gzip choice.
      res.prepare_payload();

      if (reply.stall_after_body_bytes || reply.cut_after_body_bytes) {
        std::ostringstream os;
        os << res;
        std::string wire = os.str();
        // The limit counts bytes after the blank line that ends the head: with a 90-byte head and
        // a limit of 10, 100 bytes go out, while Content-Length still gives the full size. A limit
        // past the end sends everything, a gzipped body is counted compressed, and the stall wins
        // when both limits are set.
        auto head_end = wire.find("\r\n\r\n") + 4;
        const std::size_t body_bytes = reply.stall_after_body_bytes.value_or(reply.cut_after_body_bytes.value_or(0));
        auto cut = std::min(wire.size(), head_end + body_bytes);
        auto [wec, wn] = co_await asio::async_write(stream.socket(), asio::buffer(wire.data(), cut), kFixtureServerTuple);
        if (!wec && reply.stall_after_body_bytes) co_await hold(stream);
        break;
      }
      auto [wec, wn] = co_await bhttp::async_write(stream, res, kFixtureServerTuple);
      if (wec || !keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    {
      std::lock_guard lock(mutex);
      ++closed;
    }
    changed.notify_all();
  }

  // pred runs with the mutex held, so it must read the fields directly; calling requests() in it
  // would lock the mutex twice.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

FixtureServer::FixtureServer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  // Port 0 lets the system pick a free port, which is read back once the socket is bound.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

// Stopping abandons delayed and held sessions, so join waits only for a step already running, such
// as a handler. It must finish before state_ is freed, as the thread uses it.
FixtureServer::~FixtureServer() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t FixtureServer::port() const { return state_->port; }

std::string FixtureServer::url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path_and_query);
}

void FixtureServer::route(std::string path, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->routes.insert_or_assign(std::move(path), std::move(reply));
}

void FixtureServer::route(std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes.insert_or_assign(std::move(path), std::move(handler));
}

std::vector<RecordedRequest> FixtureServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FixtureServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t FixtureServer::connections_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

// n counts from the server's start: after two requests, waiting for one more takes n = 3.
bool FixtureServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  return state_->wait([&] { return state_->requests.size() >= n; }, limit);
}

bool FixtureServer::wait_for_closed(std::size_t n, std::chrono::milliseconds limit) const {
  return state_->wait([&] { return state_->closed >= n; }, limit);
}

}  // namespace test_support
