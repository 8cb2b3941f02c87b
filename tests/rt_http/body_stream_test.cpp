// Bodies read piece by piece: a sink that holds the transfer back until its reader catches up, and
// BodyStream on top of it.

#include "support/fixture_server.hpp"

#include <rt/http_body_stream.hpp>
#include <rt/http_client.hpp>
#include <rt/runtime.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

namespace http = rt::http;
using namespace std::chrono_literals;
using test_support::FixtureServer;
using test_support::Reply;

// i * 31 alone repeats every 256 bytes, so a lost or doubled block could go unseen. The slow term
// shifts the sequence every 4093 bytes: byte 0 is 0, while byte 4096 is 1.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 4093) & 0xff);
  return s;
}

// Takes at most `limit` bytes at a time; the test thread drains them and resumes the transfer.
struct ThrottledSink : http::BodySink {
  explicit ThrottledSink(size_t limit) : limit(limit) {}
  // Answering false holds the transfer until resume is called. The flag is set under the same lock
  // as the size check, so the reader cannot empty the buffer between the two and miss that a
  // resume is due.
  bool ready_for_data() override {
    std::lock_guard lock(m);
    // Checked before a chunk arrives, not against its size, so held can pass the limit by one
    // chunk.
    if (held.size() < limit) return true;
    ++pauses;
    paused = true;
    return false;
  }
  rt::Status on_data(std::string_view chunk) override {
    {
      // The inner scope releases the mutex before the notify, so the woken reader does not run
      // straight into a held lock.
      std::lock_guard lock(m);
      held.append(chunk);
      max_held = std::max(max_held, held.size());
    }
    cv.notify_all();
    return {};
  }
  // Stored without the mutex; the test calls it only after it has seen paused under the lock.
  void on_resume_handle(std::function<void()> f) override { resume = std::move(f); }

  const size_t limit;
  std::mutex m;
  std::condition_variable cv;
  std::string held;
  size_t max_held = 0;
  int pauses = 0;
  bool paused = false;
  std::function<void()> resume;
};

TEST(BodyStream, ASinkThatPausesGetsEveryByteOnceInOrder) {
  FixtureServer server;
  const std::string body = pattern(4 << 20);
  server.route("/big", Reply::text(body, "video/mp4"));
  auto client = std::move(http::Client::create({})).value();
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  auto runtime = std::move(rt::Runtime::create(o)).value();

  // The body is 64 times this limit, which is what makes pauses certain to be needed.
  auto sink = std::make_shared<ThrottledSink>(64 * 1024);
  auto request = http::Request::get(server.url("/big"));
  request.sink = sink;
  auto sending = runtime->spawn(client.send(std::move(request)));
  std::string received;
  while (received.size() < body.size()) {
    std::unique_lock lock(sink->m);
    // A paused sink holds at least limit bytes, so this wait cannot sleep through a pause; the 10
    // s only bound a failure.
    ASSERT_TRUE(sink->cv.wait_for(lock, 10s, [&] { return !sink->held.empty(); })) << "the body stalled";
    received += sink->held;
    sink->held.clear();
    // Taken together with the bytes under one lock, so each pause is answered by one resume.
    const bool was_paused = std::exchange(sink->paused, false);
    // Resuming may lead back into the sink, which locks the same mutex, and std::mutex is not
    // recursive.
    lock.unlock();
    if (was_paused) sink->resume();
  }
  auto done = sending.join_sync();
  ASSERT_TRUE(done.ok()) << done.error().message;
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes.
  EXPECT_TRUE(received == body);
  EXPECT_GT(sink->pauses, 0);
  // A refused chunk is not taken, so what waits unread stays near the limit.
  EXPECT_LE(sink->max_held, 64u * 1024 + 64 * 1024);
}

// Failures come back as text starting with "error: ", which lets one string carry either result.
// When open fails, final_url and status keep their earlier values.
rt::Task<std::string> read_all(http::Client client, std::string url, std::string* final_url, int* status) {
  auto stream = co_await http::BodyStream::open(client, http::Request::get(std::move(url)), 32 * 1024);
  if (!stream) co_return "error: " + stream.error().message;
  *final_url = stream->final_url();
  *status = stream->status();
  std::string out;
  while (true) {
    auto piece = co_await stream->next();
    if (!piece) co_return "error: " + piece.error().message;
    // An empty optional inside a good result marks the end of the body; an error is the outer
    // result.
    if (!*piece) co_return out;
    out += **piece;
  }
}

TEST(BodyStream, HeadFirstThenTheBodyPieceByPiece) {
  FixtureServer server;
  const std::string body = pattern(3 << 20);
  server.route("/file", Reply::text(body, "video/mp4"));
  server.route("/go", Reply::redirect("/file"));
  server.route("/gone", Reply::with_status(404, "no"));
  auto client = std::move(http::Client::create({})).value();
  auto runtime = std::move(rt::Runtime::create({})).value();

  std::string final_url;
  int status = 0;
  EXPECT_TRUE(runtime->block_on(read_all(client, server.url("/go"), &final_url, &status)) == body);
  EXPECT_EQ(final_url, server.url("/file"));
  EXPECT_EQ(status, 200);
  // A 404 is no error for the stream: its body is read like any other.
  EXPECT_EQ(runtime->block_on(read_all(client, server.url("/gone"), &final_url, &status)), "no");
  EXPECT_EQ(status, 404);
  EXPECT_TRUE(runtime->block_on(read_all(client, "http://127.0.0.1:1/", &final_url, &status)).starts_with("error: "));
}

}  // namespace
