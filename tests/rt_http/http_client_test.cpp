/*
 * Drives the HTTP client against small servers on the loopback interface and checks both the
 * result it returns and what the server saw. Most tests set routes on a FixtureServer, build a
 * client from a config and pass one request at a time through fetch, which blocks until the
 * outcome is there. The limits under test are kept well apart from the wider ones that only stop a
 * hang, so the error code tells which one fired. Sinks, cancellation and the client's use of
 * executors have tests that start the transfer themselves. The environment is changed before main
 * runs so that no proxy gets between client and server.
 */
#include "run_task.hpp"
#include "support/fixture_server.hpp"
#include "support/unresponsive_listener.hpp"

#include <rt/http_client.hpp>
#include <rt/runtime.hpp>
#include <rt/spawn.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace http = rt::http;
using namespace std::chrono_literals;
using rt_http_test::rethrow;
using rt_http_test::run_task;
using rt_http_test::store;
using test_support::FixtureServer;
using test_support::Reply;
using Clock = std::chrono::steady_clock;

// Loopback requests must not be sent to a proxy named in the environment.
const bool kHttpClientNoProxy = [] {
  // Both spellings are set, since programs differ in which one they read, and the 1 replaces a
  // value that is already there.
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  // The value itself is of no interest; it gives the constant an initializer that runs before
  // main, and so before any test creates a client.
  return true;
}();

// Turns a failed creation into an exception, which ends the test with the client's own message
// instead of using an empty result.
http::Client make_client(http::ClientConfig config = {}) {
  auto c = http::Client::create(std::move(config));
  if (!c) throw std::runtime_error(c.error().message);
  return std::move(c).value();
}

// Returns the failure as a value, so that tests can look at its code and message.
rt::Result<http::Response> fetch(const http::Client& client, http::Request request) {
  return run_task(client.send(std::move(request)));
}

std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes the system pick a free one at bind, and getsockname then reads back
  // which. The socket never listens and is closed again, so a connection to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(HttpClient, ReturnsStatusHeadersBodyAndFinalUrl) {
  FixtureServer server;
  server.route("/hello", Reply::text("hi there").header("X-Thing", "42"));
  auto client = make_client();

  // The route is found by the path alone, while the recorded target and the final URL keep the
  // query.
  auto ok = fetch(client, http::Request::get(server.url("/hello?x=1")));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  // Header names are looked up without regard to case, as HTTP requires.
  EXPECT_EQ(ok->headers.get("x-THING"), "42");
  EXPECT_EQ(ok->headers.get("content-type"), "text/plain");
  EXPECT_EQ(ok->body, "hi there");
  EXPECT_EQ(ok->final_url, server.url("/hello?x=1"));
  EXPECT_EQ(server.requests().at(0).target, "/hello?x=1");

  // Any status is a response.
  auto missing = fetch(client, http::Request::get(server.url("/nowhere")));
  // The call succeeded although the page does not exist; only is_success tells the two apart.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->is_success());
}

TEST(HttpClient, FollowsRedirectsByItsRule) {
  FixtureServer server;
  auto moved = Reply::redirect("/new");
  // Gives the redirect a body of its own, so that the unfollowed case below can show which
  // response was handed over.
  moved.body = "moved away";
  server.route("/old", moved);
  server.route("/new", Reply::text("arrived"));
  server.route("/loop", Reply::redirect("/loop"));

  auto followed = fetch(make_client(), http::Request::get(server.url("/old")));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->final_url, server.url("/new"));

  http::ClientConfig none;
  // Zero means that the redirect itself is the answer, a 302 with its headers and body. Running
  // past a limit above zero is an error instead, as the loop with three shows.
  none.max_redirects = 0;
  auto kept = fetch(make_client(none), http::Request::get(server.url("/old")));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->headers.get("Location"), "/new");
  EXPECT_EQ(kept->body, "moved away");

  http::ClientConfig three;
  three.max_redirects = 3;
  auto looped = fetch(make_client(three), http::Request::get(server.url("/loop")));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().code, http::Errc::too_many_redirects);
}

TEST(HttpClient, CompressionSwitchControlsAcceptEncodingAndDecoding) {
  FixtureServer server;
  const std::string text(5000, 'a');
  auto compressible = Reply::text(text);
  // The fixture compresses this reply only for a client that asks for it, so the same route serves
  // both halves of the test.
  compressible.gzip = true;
  server.route("/text", compressible);
  // A server that compresses although nobody asked.
  server.route("/forced", Reply::text(test_support::gzip("abc")).header("Content-Encoding", "gzip"));

  auto on = fetch(make_client(), http::Request::get(server.url("/text")));
  ASSERT_TRUE(on) << on.error().message;
  // The body arrives decoded, so the caller cannot tell that it was compressed on the way.
  EXPECT_EQ(on->body, text);
  const auto first = server.requests().at(0);
  auto sent = first.headers.get("Accept-Encoding");
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->find("gzip"), std::string_view::npos);

  http::ClientConfig plain;
  plain.compression = false;
  auto client = make_client(plain);
  auto off = fetch(client, http::Request::get(server.url("/text")));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->body, text);
  // With compression off the header is left out altogether, not sent empty.
  EXPECT_FALSE(server.requests().at(1).headers.contains("Accept-Encoding"));

  auto forced = fetch(client, http::Request::get(server.url("/forced")));
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->body, test_support::gzip("abc"));  // handed over as received
}

TEST(HttpClient, ConnectLimitGivesConnectTimeout) {
  test_support::UnresponsiveListener unreachable;
  http::ClientConfig config;
  // Far below the whole-request limit of 5 s, so the two cannot be confused.
  config.connect_timeout = 200ms;
  config.timeout = 5s;  // only so that a fault cannot hang the test
  auto started = Clock::now();
  auto url = "http://127.0.0.1:" + std::to_string(unreachable.port()) + "/";
  auto r = fetch(make_client(config), http::Request::get(url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, http::Errc::connect_timeout) << r.error().message;
  EXPECT_TRUE(r.error().message.starts_with("connect timed out")) << r.error().message;
  // Less than the 5 s of the whole request, so it must have been the connect limit that ended the
  // wait.
  EXPECT_LT(Clock::now() - started, 4s);
}

TEST(HttpClient, WholeRequestLimitGivesTimeout) {
  FixtureServer server;
  auto stall = Reply::text("never");
  stall.stall = true;
  server.route("/stall", stall);
  http::ClientConfig config;
  // Wide on purpose: the connection succeeds, and only the 300 ms for the whole request can run
  // out.
  config.connect_timeout = 5s;
  config.timeout = 300ms;
  auto r = fetch(make_client(config), http::Request::get(server.url("/stall")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, http::Errc::timeout) << r.error().message;
  // The message names the configured limit, so it changes with config.timeout.
  EXPECT_EQ(r.error().message, "request timed out: no complete response within 300 ms");
  EXPECT_TRUE(server.wait_for_closed(1));  // the transfer's connection is closed, not left behind
}

TEST(HttpClient, ReadLimitGivesReadTimeoutWhenDataStops) {
  FixtureServer server;
  auto partial = Reply::text("0123456789");
  // Three of ten bytes arrive and then nothing more, so the transfer has begun and only the
  // silence can end it.
  partial.stall_after_body_bytes = 3;
  server.route("/partial", partial);
  auto late = Reply::text("late but fine");
  // A pause shorter than the read limit of 400 ms must do no harm: the limit is for data that
  // stops, not for a slow start.
  late.delay = 100ms;
  server.route("/late", late);

  http::ClientConfig config;
  config.read_timeout = 400ms;
  config.timeout = 5s;
  auto client = make_client(config);
  auto r = fetch(client, http::Request::get(server.url("/partial")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, http::Errc::read_timeout) << r.error().message;

  auto ok = fetch(client, http::Request::get(server.url("/late")));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "late but fine");
}

TEST(HttpClient, CancellingTheAwaitingTaskRemovesTheTransfer) {
  FixtureServer server;
  auto stall = Reply::text("never");
  stall.stall = true;
  server.route("/stall", stall);
  http::ClientConfig config;
  config.timeout = 10s;  // only so that a fault cannot hang the test
  auto client = make_client(config);
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  ASSERT_TRUE(runtime) << runtime.error().message;

  auto handle = (*runtime)->spawn(client.send(http::Request::get(server.url("/stall"))));
  // Waits until the server has the request, so that the abort meets a transfer in flight and not a
  // task that has yet to start.
  ASSERT_TRUE(server.wait_for_requests(1));
  auto started = Clock::now();
  handle.abort();
  EXPECT_TRUE(server.wait_for_closed(1));
  // The cancellation may end the task in two ways, and both are accepted: send returns an error
  // with the code cancelled, or joining throws the cancellation.
  try {
    auto r = handle.join_sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, http::Errc::cancelled);
  } catch (const std::exception& e) {
    EXPECT_TRUE(rt::is_cancellation(e)) << e.what();
  }
  // Half the client's own limit of 10 s, so the abort and not the timeout ended the transfer.
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST(HttpClient, ReusesItsConnection) {
  FixtureServer server;
  server.route("/a", Reply::text("a"));
  server.route("/b", Reply::text("b"));
  auto client = make_client();
  ASSERT_TRUE(fetch(client, http::Request::get(server.url("/a"))));
  ASSERT_TRUE(fetch(client, http::Request::get(server.url("/b"))));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The first request is complete before the second starts, so its connection is idle and can be
  // taken again.
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(HttpClient, SendsJsonRawAndMultipartBodies) {
  FixtureServer server;
  server.route("/echo", Reply::text("ok"));
  auto client = make_client();

  ASSERT_TRUE(fetch(client, http::Request::post(server.url("/echo")).json(R"({"a":1})")));
  // The length is given because the text holds a NUL: three letters, the NUL and the byte 1 make
  // five, where a plain literal would end after "raw".
  const std::string raw("raw\0\x01", 5);
  ASSERT_TRUE(fetch(client, http::Request::make("PUT", server.url("/echo")).bytes(raw)));
  // Each part is a name, a value, a file name and a content type. With the last two empty, a part
  // carries only its Content-Disposition line.
  http::Multipart form{{"magnet", "magnet:?xt=urn:btih:abc", {}, {}},
                       {"seed", "3", {}, {}},
                       {"file", "d4:infoe", "a.torrent", "application/x-bittorrent"}};
  ASSERT_TRUE(fetch(client, http::Request::post(server.url("/echo")).multipart(form)));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");

  EXPECT_EQ(seen[1].method, "PUT");
  // Raw bytes get no type by themselves; only the JSON and multipart bodies set one.
  EXPECT_FALSE(seen[1].headers.contains("Content-Type"));
  EXPECT_EQ(seen[1].body, raw);

  auto type = seen[2].headers.get("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The boundary is chosen by the client, so it is read from the header and then looked for in the
  // body. The first equals sign is the one after "boundary".
  std::string boundary(type.substr(type.find('=') + 1));
  const std::string& body = seen[2].body;
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"magnet\"\r\n\r\nmagnet:?xt=urn:btih:abc\r\n"),
            std::string::npos);
  EXPECT_NE(body.find("name=\"seed\"\r\n\r\n3\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"file\"; filename=\"a.torrent\"\r\n"
                      "Content-Type: application/x-bittorrent\r\n\r\nd4:infoe"),
            std::string::npos);
  // The last delimiter has two extra dashes at its end; without them a server would go on waiting
  // for another part.
  EXPECT_TRUE(body.ends_with("--" + boundary + "--\r\n"));

  // With an Expect header the client would first wait for the server's go-ahead before sending the
  // body.
  for (const auto& r : seen) EXPECT_FALSE(r.headers.contains("Expect"));
}

TEST(HttpClient, BodyCapRefusesLargeBodiesUnlessRaised) {
  FixtureServer server;
  server.route("/big", Reply::text(std::string(4096, 'x')));
  auto bomb = Reply::text(std::string(64 * 1024, '\0'));  // a few hundred bytes on the wire
  bomb.gzip = true;
  server.route("/bomb", bomb);
  http::ClientConfig config;
  // Counts bytes after decoding: the compressed reply is smaller than this on the wire and is
  // refused all the same.
  config.max_body_bytes = 1024;
  auto client = make_client(config);

  auto big = fetch(client, http::Request::get(server.url("/big")));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, http::Errc::too_large);
  auto inflated = fetch(client, http::Request::get(server.url("/bomb")));
  ASSERT_FALSE(inflated);
  EXPECT_EQ(inflated.error().code, http::Errc::too_large);

  auto raised = http::Request::get(server.url("/big"));
  // A limit on the request takes the place of the client's own: 4096 bytes pass under 8192 where
  // 1024 refused them.
  raised.max_body_bytes = 8192;
  auto ok = fetch(client, std::move(raised));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body.size(), 4096u);
}

// Keeps what it is given, so that a test can compare it afterwards. With refuse set it answers the
// head with that error, which ends the transfer before on_data is called.
struct CollectingSink : http::BodySink {
  int status = 0;
  std::string type;
  std::string data;
  std::optional<rt::Error> refuse;
  rt::Status on_head(int s, const http::Headers& headers) override {
    status = s;
    // A response without the header leaves an empty type.
    type = std::string(headers.get("Content-Type").value_or(""));
    if (refuse) return *refuse;
    return {};
  }
  rt::Status on_data(std::string_view chunk) override {
    data.append(chunk);
    return {};
  }
};

TEST(HttpClient, SinkTakesTheFinalBodyAndCanStopIt) {
  FixtureServer server;
  server.route("/go", Reply::redirect("/file"));
  const std::string payload(300000, 'v');
  server.route("/file", Reply::text(payload, "video/x-matroska"));
  auto client = make_client();

  auto sink = std::make_shared<CollectingSink>();
  auto request = http::Request::get(server.url("/go"));
  request.sink = sink;
  auto r = fetch(client, std::move(request));
  ASSERT_TRUE(r) << r.error().message;
  // The 302 on the way is not what the sink ends up with: it holds the status and type of the
  // final response.
  EXPECT_EQ(sink->status, 200);
  EXPECT_EQ(sink->type, "video/x-matroska");
  EXPECT_EQ(sink->data, payload);  // no cap applies to a sink unless asked
  // The bytes went to the sink, so the response carries none of them.
  EXPECT_TRUE(r->body.empty());

  auto refusing = std::make_shared<CollectingSink>();
  refusing->refuse = rt::Error("HLS playlist streams cannot be saved directly as a video file");
  // The variable was moved from above, so it is given a whole new request before it is used again.
  request = http::Request::get(server.url("/file"));
  request.sink = refusing;
  auto stopped = fetch(client, std::move(request));
  ASSERT_FALSE(stopped);
  // The sink's own error comes out of send word for word, which lets a caller show the reason it
  // gave.
  EXPECT_EQ(stopped.error().message, "HLS playlist streams cannot be saved directly as a video file");
  EXPECT_TRUE(refusing->data.empty());
}

// The head reaches a sink when it is complete, not with the first body bytes: here no body byte
// ever comes, and the head of the final response (after a redirect) was heard all the same.
TEST(HttpClient, SinkHearsTheHeadBeforeAnyBody) {
  FixtureServer server;
  server.route("/go", Reply::redirect("/file"));
  Reply head_only = Reply::text(std::string(1000, 'v'), "video/mp4");
  // Zero is a real value here: the server sends the head, which promises 1000 bytes, and then none
  // of them.
  head_only.stall_after_body_bytes = 0;
  server.route("/file", head_only);
  http::ClientConfig config;
  // No body ever comes, so this limit is what ends the request.
  config.read_timeout = 400ms;
  auto sink = std::make_shared<CollectingSink>();
  auto request = http::Request::get(server.url("/go"));
  request.sink = sink;
  auto r = fetch(make_client(config), std::move(request));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, http::Errc::read_timeout) << r.error().message;
  EXPECT_EQ(sink->status, 200);
  EXPECT_EQ(sink->type, "video/mp4");
  EXPECT_TRUE(sink->data.empty());
}

// Idle connections are kept per host: a request to another host does not push out the idle
// connection of the first, which its next request then reuses.
TEST(HttpClient, IdleConnectionsAreKeptPerHost) {
  FixtureServer a;
  FixtureServer b;
  a.route("/x", Reply::text("a"));
  b.route("/x", Reply::text("b"));
  http::ClientConfig config;
  // With room for just one idle connection, a limit counted over all hosts would make b's
  // connection push out a's.
  config.max_idle_connections = 1;
  auto client = make_client(config);
  // Alternates between the servers, so each one's second request comes after the other has been
  // used.
  for (const FixtureServer* s : {&a, &b, &a, &b}) ASSERT_TRUE(fetch(client, http::Request::get(s->url("/x"))));
  for (const FixtureServer* s : {&a, &b}) {
    const auto sent = s->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].connection, sent[1].connection) << s->url();
  }
}

TEST(HttpClient, TellsFailureKindsApart) {
  FixtureServer server;
  auto drop = Reply::text("x");
  drop.drop = true;
  server.route("/drop", drop);
  auto client = make_client();

  struct Case {
    const char* what;
    http::Request request;
    http::Errc expected;
  };
  // One row for each kind of failure. The first three are turned down before anything is sent, the
  // fourth finds no listener, and the last loses its connection after the server has taken the
  // request.
  const Case cases[] = {
      {"header injection", http::Request::get(server.url("/")).header("X-A", "1\r\nX-Injected: 1"),
       http::Errc::invalid_request},
      {"bad method", http::Request::make("GET /x HTTP/1.1\r\n", server.url("/")),
       http::Errc::invalid_request},
      {"not a web address", http::Request::get("file:///etc/hostname"), http::Errc::invalid_request},
      {"refused", http::Request::get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"),
       http::Errc::connect},
      {"dropped", http::Request::get(server.url("/drop")), http::Errc::connection_lost},
  };
  for (const auto& c : cases) {
    auto r = fetch(client, c.request);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.expected) << c.what << ": " << r.error().message;
    // Every message begins with the general text for its code, and the details follow it.
    EXPECT_TRUE(r.error().message.starts_with(http::describe(c.expected))) << r.error().message;
  }
  EXPECT_EQ(server.requests().size(), 1u);  // only the dropped one reached the server
}

TEST(HttpClient, PinnedHostConnectsToItsAddress) {
  FixtureServer server;
  server.route("/pin", Reply::text("pinned"));
  http::ClientConfig config;
  // The name is never looked up: the connection goes to the given address, while the Host header
  // below still carries the name and port of the URL.
  config.pinned_hosts.push_back({"index.example", server.port(), "127.0.0.1"});
  auto r = fetch(make_client(config),
                 http::Request::get("http://index.example:" + std::to_string(server.port()) + "/pin"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "pinned");
  EXPECT_EQ(server.requests().at(0).headers.get("Host"), "index.example:" + std::to_string(server.port()));

  // A wrong address is reported when the client is created, not with the first request.
  config.pinned_hosts = {{"index.example", 443, "not-an-address"}};
  EXPECT_FALSE(http::Client::create(config));
}

// The stand-in for a client that could not start fails each request with the reason, quietly.
TEST(HttpClient, AnUnavailableClientFailsEachRequestWithItsReason) {
  const auto client = http::Client::unavailable(rt::Error("could not create a connection pool"));
  for (int i = 0; i < 2; ++i) {
    // Nothing is attempted: a real try at this port would give a connection error instead of the
    // stored reason.
    auto r = fetch(client, http::Request::get("http://127.0.0.1:1/x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "could not create a connection pool");
  }
}

TEST(HttpClient, ServesManyTasksOnManyThreadsAtOnce) {
  FixtureServer server;
  // Echoes the target, so a response handed to the wrong task is noticed.
  server.route("/n", [](const test_support::RecordedRequest& req) { return Reply::text(req.target); });
  auto client = make_client();
  asio::io_context io;
  constexpr int kTasks = 24;
  // Sized before the tasks start, because each keeps a reference to its own element. Growing the
  // vector later would move the elements, and separate slots need no lock.
  std::vector<std::optional<rt::Result<http::Response>>> out(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    auto request = http::Request::get(server.url("/n?i=" + std::to_string(i)));
    asio::co_spawn(io, store(client.send(std::move(request)), out[i]), &rethrow);
  }
  // The threads start after the tasks are queued, because run returns at once when there is no
  // work.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(out[i].has_value() && *out[i]) << i;
    EXPECT_EQ((*out[i])->body, "/n?i=" + std::to_string(i));
  }
}

TEST(HttpClient, RunsOnTheExecutorItIsGiven) {
  FixtureServer server;
  server.route("/x", Reply::text("x"));
  asio::io_context io;
  // The client does its work on the given executor, so the one call to run below must be enough to
  // finish the request.
  auto client = http::Client::create({}, io.get_executor());
  ASSERT_TRUE(client);
  std::optional<rt::Result<http::Response>> out;
  asio::co_spawn(io, store(client->send(http::Request::get(server.url("/x"))), out), &rethrow);
  io.run();  // returns once the request is done: an idle client keeps no work pending
  ASSERT_TRUE(out.has_value() && *out);
  EXPECT_EQ((*out)->body, "x");
}

TEST(HttpClientDeathTest, TestSwitchSendsAHostToAFixture) {
  // This style starts the test program anew for the child instead of only forking, which matters
  // once other threads have been running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process keeps the changed environment away from the other tests and reports through
  // its exit code, since a failed expectation there would not reach the parent. The entry maps
  // service.example port 80 to the fixture's address and port, and the Host header must still show
  // the original name.
  EXPECT_EXIT(
      {
        FixtureServer server;
        server.route("/", Reply::text("fixture"));
        // A blank entry and an unrelated one around the one that matters.
        auto entries = " , service.example:80:127.0.0.1:" + std::to_string(server.port()) +
                       ",other.example:1:127.0.0.1:9";
        setenv("VELMORA_TEST_CONNECT_TO", entries.c_str(), 1);
        auto r = fetch(make_client(), http::Request::get("http://service.example/"));
        bool ok = r && r->body == "fixture" &&
                  server.requests().at(0).headers.get("Host") == "service.example";
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
