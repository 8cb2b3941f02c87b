#include <rt/http_client.hpp>

#include "http_multi.hpp"
#include "http_transfer.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace rt::http {

namespace asio = boost::asio;

namespace detail {
struct ClientState {
  ClientConfig config;
  Executor executor;
  bool available = false;
  Error unavailable;  // what the requests of an unavailable client fail with

  // One connection pool per host, made at its first request and kept as long as the client.
  mutable std::mutex pools_mutex;
  mutable std::unordered_map<std::string, std::shared_ptr<Multi>> pools;  // guarded by pools_mutex

  Result<std::shared_ptr<Multi>> pool_for(const std::string& url) const {
    const std::string key = pool_key(url);
    std::lock_guard lock(pools_mutex);
    if (auto it = pools.find(key); it != pools.end()) return it->second;
    auto made = Multi::create(executor, config.max_idle_connections);
    if (!made) return std::move(made).error();
    pools.emplace(key, *made);
    return std::move(*made);
  }

  // "scheme://host:port" of a URL as curl reads it (host lower-cased); empty for one it cannot read,
  // which the transfer then refuses anyway.
  static std::string pool_key(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return {};
    std::string key;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      char* scheme = nullptr;
      char* host = nullptr;
      char* port = nullptr;
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
      curl_url_get(u, CURLUPART_HOST, &host, 0);
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      for (const char* part : {static_cast<const char*>(scheme), "://", static_cast<const char*>(host), ":",
                               static_cast<const char*>(port)})
        key += part != nullptr ? part : "";
      for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      curl_free(scheme);
      curl_free(host);
      curl_free(port);
    }
    curl_url_cleanup(u);
    return key;
  }
};
}  // namespace detail

namespace {

struct Background {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

Background& background();

// Joined at exit, before the TLS library's own clean-up (registered earlier, at curl's set-up) can
// run under a transfer still in flight.
void stop_background() {
  Background& bg = background();
  bg.work.reset();
  bg.io.stop();
  if (bg.thread.joinable()) bg.thread.join();
}

Background& background() {
  static Background* const bg = [] {
    detail::ensure_curl_initialised();
    auto* b = new Background();  // never destroyed: clients that use it live until exit
    b->thread = std::thread([b] { b->io.run(); });
    std::atexit(&stop_background);
    return b;
  }();
  return *bg;
}

}  // namespace

Executor background_executor() { return background().io.get_executor(); }

Result<Client> Client::create(ClientConfig config, Executor ex) {
  if (config.user_agent && !detail::is_field_value(*config.user_agent))
    return detail::make_error(Errc::invalid_request, "user agent with a line break");
  for (const auto& pin : config.pinned_hosts) {
    boost::system::error_code ec;
    asio::ip::make_address(pin.address, ec);
    if (ec || pin.host.empty() || pin.host.find_first_of(":[] \r\n") != std::string::npos)
      return detail::make_error(Errc::invalid_request, "bad pinned host " + pin.host);
  }
  // The first pool is made now, so that a client that cannot make one fails here.
  auto multi = detail::Multi::create(ex, config.max_idle_connections);
  if (!multi) return std::move(multi).error();
  auto state = std::make_shared<detail::ClientState>();
  state->config = std::move(config);
  state->executor = std::move(ex);
  state->available = true;
  state->pools.emplace(std::string(), std::move(*multi));
  return Client(std::move(state));
}

Client Client::unavailable(Error why) {
  auto state = std::make_shared<detail::ClientState>();
  state->unavailable = std::move(why);
  return Client(std::move(state));
}

const ClientConfig& Client::config() const noexcept { return state_->config; }

namespace {

// Starts a prepared request on the client's pool when the awaiting task suspends.
struct InitiateSend {
  std::shared_ptr<const detail::ClientState> state;

  template <class Handler>
  void operator()(Handler&& handler, Request request) const {
    Executor caller = asio::get_associated_executor(handler);
    auto fail = [&](Error e) {
      asio::post(caller, [h = std::move(handler), e = std::move(e)]() mutable { std::move(h)(std::move(e)); });
    };
    if (!state->available) return fail(state->unavailable);
    auto pool = state->pool_for(request.url);
    if (!pool) return fail(std::move(pool).error());
    auto prepared = detail::Transfer::prepare(state->config, std::move(request));
    if (!prepared) return fail(std::move(prepared).error());
    std::shared_ptr<detail::Transfer> transfer = std::move(*prepared);
    transfer->handler_work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    transfer->handler_gate = rt::detail::context_of(caller).outside_posts();
    (*pool)->start(std::move(transfer), detail::CompletionHandler(std::move(handler)));
  }
};

}  // namespace

// Not a coroutine of its own: g++ 12 destroys a lambda temporary inside a co_await expression twice.
Task<Result<Response>> Client::send(Request request) const {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
      InitiateSend{state_}, asio::use_awaitable, std::move(request));
}

}  // namespace rt::http
