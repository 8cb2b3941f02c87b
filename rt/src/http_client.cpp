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
#include <thread>

namespace rt::http {

namespace asio = boost::asio;

namespace detail {
struct ClientState {
  ClientConfig config;
  std::shared_ptr<Multi> multi;  // null in an unavailable client
  Error unavailable;             // what its requests fail with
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
  auto multi = detail::Multi::create(std::move(ex), config.max_idle_connections);
  if (!multi) return std::move(multi).error();
  auto state = std::make_shared<detail::ClientState>();
  state->config = std::move(config);
  state->multi = std::move(*multi);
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
    if (!state->multi) {
      asio::post(caller, [h = std::move(handler), e = state->unavailable]() mutable { std::move(h)(std::move(e)); });
      return;
    }
    auto prepared = detail::Transfer::prepare(state->config, std::move(request));
    if (!prepared) {
      asio::post(caller, [h = std::move(handler), e = std::move(prepared).error()]() mutable {
        std::move(h)(std::move(e));
      });
      return;
    }
    std::shared_ptr<detail::Transfer> transfer = std::move(*prepared);
    transfer->handler_work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    transfer->handler_gate = rt::detail::context_of(caller).outside_posts();
    state->multi->start(std::move(transfer), detail::CompletionHandler(std::move(handler)));
  }
};

}  // namespace

// Not a coroutine of its own: g++ 12 destroys a lambda temporary inside a co_await expression twice.
Task<Result<Response>> Client::send(Request request) const {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
      InitiateSend{state_}, asio::use_awaitable, std::move(request));
}

}  // namespace rt::http
