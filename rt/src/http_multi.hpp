#pragma once
// A curl multi handle driven by an Asio strand: curl names the sockets it wants watched and the
// time-out it wants, and the strand waits on them and calls back into curl. curl opens and closes
// its sockets itself; the strand watches a duplicate of each.

#include "http_transfer.hpp"

#include <rt/task.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

namespace rt::http::detail {

// curl's process-wide set-up, once, before the first handle is made.
void ensure_curl_initialised();

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  [[nodiscard]] static Result<std::shared_ptr<Multi>> create(Executor ex,
                                                             std::optional<std::size_t> max_idle);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Any thread. Runs `transfer` and completes `handler` on `transfer->handler_work` with the
  // outcome; cancellation through the handler's slot removes the transfer.
  void start(std::shared_ptr<Transfer> transfer, CompletionHandler handler);

 private:
  struct SocketWatch;
  using Strand = boost::asio::strand<Executor>;

  explicit Multi(Executor ex);

  void add(std::shared_ptr<Transfer> transfer);
  void arm_total_timer(Transfer& t);
  void arm_read_timer(Transfer& t);
  void stop(std::uint64_t id, Error why);
  void resume(std::uint64_t id);
  void complete(std::shared_ptr<Transfer> t, Result<Response> outcome);
  void drain_done();

  void watch(curl_socket_t fd, int what);
  void forget(curl_socket_t fd);
  void arm(const std::shared_ptr<SocketWatch>& w);
  void on_ready(const std::shared_ptr<SocketWatch>& w, int curl_select);
  void on_timeout();

  static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int timer_callback(CURLM* multi, long timeout_ms, void* self);

  CURLM* multi_ = nullptr;
  Executor executor_;
  Strand strand_;
  boost::asio::steady_timer timer_;  // curl's one time-out
  std::atomic<std::uint64_t> next_id_{1};
  // Strand only:
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> transfers_;
};

}  // namespace rt::http::detail
