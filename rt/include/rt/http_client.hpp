#pragma once
// HTTP(S) client on libcurl's multi interface, driven by an Asio executor.
//
// A `Client` is a cheap, copyable handle to one connection pool with one fixed configuration. It
// may be used from any thread or executor at once: the transfers of a client run on one strand of
// the executor it was created with, and each result is delivered on the executor of the task that
// awaits it.
//
// Test switches (for end-to-end tests that point the real program at local fixture services; never
// active unless set, read once per process at the first request):
//   VELMORA_TEST_CONNECT_TO  comma-separated curl CONNECT_TO entries, "HOST:PORT:CONNECT_HOST:CONNECT_PORT"
//                            (the URL, Host header and TLS name stay those of HOST)
//   VELMORA_TEST_CA_BUNDLE   a PEM file of the certificate authorities to trust instead of the system's

#include <rt/http_error.hpp>
#include <rt/http_message.hpp>
#include <rt/result.hpp>
#include <rt/task.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rt::http {

namespace detail {
struct ClientState;
}

// The default cap on a response body kept in memory. Replies of the services the program talks to
// are far smaller; a larger one is refused rather than allowed to exhaust memory.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{32} << 20;

// Connect to `address` for `host`:`port` instead of asking DNS. The URL, Host header and TLS
// certificate name check stay those of `host`.
struct HostPin {
  std::string host;
  std::uint16_t port = 443;
  std::string address;  // an IPv4 or IPv6 address literal
};

struct ClientConfig {
  std::optional<std::string> user_agent;                      // none: no User-Agent header
  std::optional<std::chrono::milliseconds> connect_timeout;   // none: the library's own limit
  std::optional<std::chrono::milliseconds> read_timeout;      // longest time without receiving data
  std::optional<std::chrono::milliseconds> timeout;           // whole request, redirects included
  int max_redirects = 10;                                     // 0: a redirect is returned as is
  bool compression = true;  // false: Accept-Encoding is not sent and bodies are not decoded
  // Idle connections kept for reuse per host (scheme, host and port), each host with a pool of its
  // own, so that a client talking to many hosts keeps each one's connections. None: grows with use.
  std::optional<std::size_t> max_idle_connections;
  std::vector<HostPin> pinned_hosts;
  // Every request goes through this proxy ("socks5h://user:password@host:port", curl's forms).
  std::optional<std::string> proxy;
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;  // 0: no cap
};

// An executor with one thread of its own, started on first use and run until the process exits,
// for clients that live as long as the process and must not depend on a particular run time.
[[nodiscard]] Executor background_executor();

class Client {
 public:
  // Fails when the configuration is invalid (a pinned address that is not an IP literal, a user
  // agent with line breaks) or the transfer library cannot start. Transfers run on a strand of `ex`.
  [[nodiscard]] static Result<Client> create(ClientConfig config, Executor ex = background_executor());
  // A client whose every request fails with `why`: the stand-in where no client can start.
  [[nodiscard]] static Client unavailable(Error why);

  // Sends `request` and reads the whole response (or streams it into `request.sink`).
  // Any HTTP status is a response, not an error. Errors carry an `Errc` in `Error::code`.
  // Cancelling the awaiting task (its cancellation slot: terminal, partial or total) removes the
  // transfer at once, closing its connection, and the result is `Errc::cancelled`.
  // The task keeps the pool alive by itself (the handle may go); the awaiting task's executor must
  // outlive the request, which keeps that executor's work count up until the result is delivered.
  // The result is handed over from the client's thread; a Runtime that ends right after it waits
  // for that hand-over to be over before it frees anything.
  [[nodiscard]] Task<Result<Response>> send(Request request) const;

  [[nodiscard]] const ClientConfig& config() const noexcept;

 private:
  explicit Client(std::shared_ptr<const detail::ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<const detail::ClientState> state_;
};

}  // namespace rt::http
