#pragma once
// A response whose body is read piece by piece as it arrives, for relaying bodies too large to hold
// (a proxy in front of a player). At most about `buffer_limit` bytes wait unread: beyond that the
// transfer pauses until the reader catches up, so a slow reader never makes the body pile up in
// memory.
//
// One task reads a stream at a time. Dropping the stream (or cancelling `open`) removes the
// transfer and closes its connection. Time limits are the caller's: wrap `open` and `next` in
// `rt::timeout`.

#include <rt/http_client.hpp>
#include <rt/http_message.hpp>
#include <rt/result.hpp>
#include <rt/spawn.hpp>
#include <rt/task.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace rt::http {

class BodyStream {
 public:
  static constexpr std::size_t kDefaultBufferLimit = std::size_t{1} << 20;

  // Sends `request` through `client` and returns once the final response's head is in (with its
  // first body bytes, or at its end for a body-less reply). Errors are the client's, as `send`
  // gives them. Must run in a task of an rt::Runtime (the transfer runs as a task beside it).
  static Task<Result<BodyStream>> open(Client client, Request request, std::size_t buffer_limit = kDefaultBufferLimit);

  BodyStream(BodyStream&&) noexcept = default;
  BodyStream& operator=(BodyStream&&) noexcept = default;
  ~BodyStream();

  [[nodiscard]] int status() const;
  [[nodiscard]] const Headers& headers() const;
  // The address of the final response, after redirects.
  [[nodiscard]] const std::string& final_url() const;

  // The next piece of the body in arrival order, none at its end, or the transfer's error (a body
  // broken off, the client's own limits). Cancellation takes nothing.
  Task<Result<std::optional<std::string>>> next();

 private:
  struct State;
  BodyStream(std::shared_ptr<State> state, JoinHandle<void> transfer);
  static Task<void> run_transfer(Client client, Request request, std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  JoinHandle<void> transfer_;
};

}  // namespace rt::http
