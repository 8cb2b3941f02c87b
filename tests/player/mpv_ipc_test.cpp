// The player front's JSON IPC against a scripted endpoint: request lines and ids, which reply line
// answers a request, the error rules and when they drop the connection, the reply limit on the
// virtual clock, the liveness tests, and the exit watch that survives lost events.

#include <gtest/gtest.h>

#include <future>

#include "mpv_ipc_fixture.hpp"
#include "player/json_reply.hpp"
#include "player/mpv_controller.hpp"
#include "player_test_support.hpp"
#include "rt/spawn.hpp"
#include "support/wait.hpp"

namespace player_test {
namespace {

using namespace velmora_anime::player;

MpvArgs get(const char* property) { return {std::string("get_property"), std::string(property)}; }

struct MpvIpcRig : MpvRig {
  // ASSERT_TRUE returns from this helper alone: a failed connect is reported, but the calling test
  // runs on.
  void connect(MpvConnectFor purpose = MpvConnectFor::running) { ASSERT_TRUE(MpvRig::connect(purpose)); }
  rt::Result<velmora_anime::json::Value> command(MpvArgs args) { return env.run(mpv_command(front, std::move(args))); }
};

TEST(MpvIpc, RequestLineForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(mpv_request_line({std::string("get_property"), std::string("time-pos")}, 7),
            "{\"command\":[\"get_property\",\"time-pos\"],\"request_id\":7}\n");
  // JSON has no NaN, so it is sent as null, and 75.0 keeps its fraction to stay a double. The line
  // feed inside the text is escaped, which leaves the final one as the sole end of the request.
  EXPECT_EQ(mpv_request_line({75.0, nan, int64_t{-3}, true, nullptr, std::string("a\"b\n")}, 1),
            "{\"command\":[75.0,null,-3,true,null,\"a\\\"b\\n\"],\"request_id\":1}\n");
}

TEST(MpvIpc, RepliesAreMatchedByIdAndEverythingElseIsSkipped) {
  MpvIpcRig rig;
  rig.mpv.set_handler([](const MpvRequest& r) {
    // For request 1 the lines are an event, a reply to id 41, broken JSON, an array, a negative id
    // and the id as 1.0, which does not count as the integer 1. Taking one of them would give data
    // 1, data 2 or no data instead of 12.5.
    return MpvAnswer{{R"({"event":"file-loaded"})", mpv_ok(r.id + 40, 1), "not json", "[1,2]", R"({"request_id":-1})",
                      R"({"request_id":1.0,"error":"success","data":2})", mpv_ok(r.id, 12.5)}};
  });
  rig.connect();
  auto r = rig.command(get("time-pos"));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_EQ(rig.mpv.requests().size(), 1u);
  EXPECT_EQ(rig.mpv.requests()[0].line, R"({"command":["get_property","time-pos"],"request_id":1})");
  EXPECT_EQ(number_member(*r, "data"), 12.5);
}

TEST(MpvIpc, ErrorRulesAndTheConnection) {
  MpvIpcRig rig;
  rig.mpv.set_handler([](const MpvRequest& r) -> MpvAnswer {
    const std::string what = r.command.at(1).get<std::string>();
    if (what == "no-error") return {{R"({"request_id":)" + std::to_string(r.id) + ",\"data\":3}"}};
    if (what == "number-error") return {{R"({"request_id":)" + std::to_string(r.id) + R"(,"error":5})"}};
    if (what == "null-data") return {{mpv_ok(r.id, nullptr)}};
    if (what == "unavailable") return {{mpv_error(r.id, "property unavailable")}};
    if (what == "invalid") return {{mpv_error(r.id, "invalid parameter")}};
    if (what == "closed-text") return {{mpv_error(r.id, "stream closed early")}};
    if (what == "failed-text") return {{mpv_error(r.id, "Failed to do it")}};
    return {{mpv_ok(r.id)}};
  });
  struct Case {
    const char* property;
    std::optional<std::string> error;
    bool dropped;
  };
  // A missing error member or one that is no string counts as success. Other error texts fail the
  // command, but a plain refusal such as "invalid parameter" keeps the connection, while the last
  // two, which speak of a closed stream or a failure, cost it.
  const Case cases[] = {
      {"no-error", std::nullopt, false},
      {"number-error", std::nullopt, false},
      {"null-data", std::nullopt, false},
      {"unavailable", "mpv IPC error: property unavailable", false},
      {"invalid", "mpv IPC error: invalid parameter", false},
      {"closed-text", "mpv IPC error: stream closed early", true},
      {"failed-text", "mpv IPC error: Failed to do it", true},
  };
  for (const auto& c : cases) {
    rig.connect();
    auto r = rig.command(get(c.property));
    EXPECT_EQ(r.ok(), !c.error) << c.property;
    if (c.error && !r.ok()) {
      EXPECT_EQ(r.error().message, *c.error) << c.property;
    }
    // A second command shows the state of the connection: after a drop it fails with "Not
    // connected to mpv IPC", otherwise it is answered.
    auto next = rig.command(get("x"));
    EXPECT_EQ(!next.ok() && next.error().message == "Not connected to mpv IPC", c.dropped) << c.property;
    if (!c.dropped) {
      // The two newest log entries are this row's request and the probe "x"; equal connection
      // numbers show that the probe did not travel over a new connection.
      const auto sent = rig.mpv.requests();
      ASSERT_GE(sent.size(), 2u);
      EXPECT_EQ(sent.back().connection, sent[sent.size() - 2].connection) << c.property << ": reconnected";
    }
  }
}

TEST(MpvIpc, NotConnectedSendsNothing) {
  MpvIpcRig rig;
  auto r = rig.command(get("time-pos"));
  EXPECT_EQ(r.error().message, "Not connected to mpv IPC");
  EXPECT_EQ(rig.mpv.connections(), 0u);
  // A controller of its own, whose path has no socket behind it: the message names the path and
  // the system's reason is kept as the cause.
  auto c = rig.env.run(mpv_connect_pipe(mpv_controller_new((rig.dir.path / "none.sock").string())));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "Failed to open mpv named pipe '" + (rig.dir.path / "none.sock").string() + "'");
  ASSERT_TRUE(c.error().cause);
}

TEST(MpvIpc, ReplyLimitDropsTheConnectionAndALateReplyIsSkipped) {
  MpvIpcRig rig;
  rig.mpv.set_handler([](const MpvRequest& r) -> MpvAnswer {
    // Ids have to run on across connections. If the request after the reconnect were numbered 1
    // again, it would get no answer here and the last part of the test would time out.
    if (r.id == 1) return {};  // no answer
    // The stale reply to request 1 comes first, then the real one.
    return {{mpv_ok(1, "stale"), mpv_ok(r.id, "fresh")}};
  });
  rig.connect();
  // Spawned rather than run to its end, so that the test can move the virtual clock while the
  // command is still waiting for its reply.
  auto pending = rt::spawn(rig.env.runtime->executor(), mpv_command(rig.front, get("time-pos")));
  rig.env.runtime->run_until_idle();
  // The endpoint's thread lives in real time, so its receipt is awaited before the virtual clock
  // moves; a timeout then means a missing reply and not an unsent request.
  ASSERT_TRUE(rig.mpv.wait_for_requests(1)) << "the request never reached the endpoint";
  // The limit is met exactly: still pending at 1999 ms, ended at 2000 ms.
  rig.env.advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(pending.is_finished());
  rig.env.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(pending.is_finished());
  auto timed_out = rig.env.run(pending.join());
  EXPECT_EQ(timed_out.error().message, "Timed out waiting for mpv IPC response");
  EXPECT_EQ(rig.command(get("x")).error().message, "Not connected to mpv IPC");

  rig.connect();
  auto r = rig.command(get("time-pos"));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_NE(find_member(*r, "data"), nullptr);
  EXPECT_EQ(find_member(*r, "data")->string, "fresh");
}

// mpv answers only once its main thread is free: just started on busy cores it probes its video
// outputs and loads its scripts first, seconds during which the reply waits. On the connection a
// launch made, the late first reply is taken and the connection kept; once mpv answered there, a
// reply is waited for 2 s again.
TEST(MpvIpc, ALaunchsConnectionWaitsOutABusyStartOnce) {
  std::promise<void> received, free;  // before the rig: its endpoint's thread holds them
  // The handler is stored in a std::function and must be copyable, which a plain std::future is
  // not; hence the shared one.
  auto freed = free.get_future().share();
  MpvIpcRig rig;
  rig.mpv.set_handler([&received, freed](const MpvRequest& r) -> MpvAnswer {
    if (r.id == 1) {
      received.set_value();
      freed.wait();
    }
    if (r.id == 3) return {};  // hung in the middle of playback
    return {{mpv_ok(r.id, "answered")}};
  });
  rig.connect(MpvConnectFor::launch);
  auto pending = rt::spawn(rig.env.runtime->executor(), mpv_command(rig.front, get("time-pos")));
  rig.env.runtime->run_until_idle();
  // The promise reports the arrival because wait_for_requests cannot: the blocked handler is
  // holding the mutex of the request log.
  auto arrived = received.get_future();
  ASSERT_EQ(arrived.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the request never reached the endpoint";
  // Nine seconds is well past the usual 2 s limit, so a command still pending here shows that the
  // launch's longer allowance is in force.
  rig.env.advance(std::chrono::seconds(9));
  EXPECT_FALSE(pending.is_finished()) << "a first reply nine seconds late counts as none";
  free.set_value();
  auto r = rig.env.run(pending.join());
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(find_member(*r, "data")->string, "answered");
  // Request 2, answered at once over the same connection; the count of 1 below rules out a silent
  // reconnect.
  EXPECT_TRUE(rig.command(get("pause")).ok());
  EXPECT_EQ(rig.mpv.connections(), 1u);

  // Request 3, the one the handler leaves unanswered. Two replies have come by now, so the
  // ordinary limit applies again: pending at 1999 ms, timed out at 2000 ms.
  auto hung = rt::spawn(rig.env.runtime->executor(), mpv_command(rig.front, get("time-pos")));
  rig.env.runtime->run_until_idle();
  ASSERT_TRUE(rig.mpv.wait_for_requests(3));
  rig.env.advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(hung.is_finished());
  rig.env.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(hung.is_finished()) << "mpv answered once: a hang is noticed in 2 s";
  EXPECT_EQ(rig.env.run(hung.join()).error().message, "Timed out waiting for mpv IPC response");
}

TEST(MpvIpc, ClosedOrGarbledStreamDropsTheConnection) {
  MpvIpcRig rig;
  rig.mpv.set_handler([](const MpvRequest& r) -> MpvAnswer {
    if (r.command.at(1) == "close") return {{}, true};
    // The id matches, but the byte 0xff cannot occur in UTF-8. Unlike the "not json" line in the
    // matching test, which is skipped, such a line ends the read with an error and drops the
    // connection.
    return {{"{\"request_id\":" + std::to_string(r.id) + ",\"data\":\"\xff\"}"}};
  });
  rig.connect();
  EXPECT_EQ(rig.command(get("close")).error().message, "mpv IPC connection closed");
  EXPECT_EQ(rig.command(get("x")).error().message, "Not connected to mpv IPC");
  rig.connect();
  auto garbled = rig.command(get("bytes"));
  EXPECT_EQ(garbled.error().message, "Failed to read response from mpv IPC");
  EXPECT_EQ(rig.command(get("x")).error().message, "Not connected to mpv IPC");
}

TEST(MpvIpc, LivenessFollowsTheActiveBackend) {
  MpvIpcRig rig;
  EXPECT_FALSE(rig.env.run(mpv_is_connected(rig.front)));
  {
    // The process slot is reached through this guard, and the block ends its life before the
    // liveness calls below run.
    auto guard = rig.env.run(rig.front->lock_process());
    MpvProcess p;
    p.running = std::make_shared<std::atomic<bool>>(true);
    p.stop_requested = std::make_shared<std::atomic<bool>>(false);
    rig.front->process(guard) = std::move(p);
  }
  // A child marked as running is enough for mpv_is_connected; mpv_is_running also wants the IPC
  // connection, so it turns true only after the connect below.
  EXPECT_TRUE(rig.env.run(mpv_is_connected(rig.front)));
  EXPECT_FALSE(rig.env.run(mpv_is_running(rig.front)));
  rig.connect();
  EXPECT_TRUE(rig.env.run(mpv_is_running(rig.front)));
  {
    auto guard = rig.env.run(rig.front->lock_process());
    // Plays the child's exit. The next liveness call must answer false and also clear the record,
    // which the block after it checks.
    rig.front->process(guard)->running->store(false);
  }
  EXPECT_FALSE(rig.env.run(mpv_is_connected(rig.front)));
  {
    auto guard = rig.env.run(rig.front->lock_process());
    EXPECT_FALSE(rig.front->process(guard).has_value()) << "the ended child's record stays";
  }

  // With the built-in player active, mpv is not asked and the endpoint is never opened.
  auto data = std::make_shared<FakeView::Data>();
  data->session = false;
  auto fresh = mpv_controller_new(rig.socket.string());
  fresh->set_builtin_player(fake_view(data));
  // The fake mpv counts a connection when its own thread accepts it, which can come after our
  // connect returned: the earlier connection must be counted before the count is taken.
  ASSERT_TRUE(test_support::wait_until([&] { return rig.mpv.connections() == 1; }, std::chrono::seconds(10),
                                       "the first connection's count"));
  const auto before = rig.mpv.connections();
  // Connecting succeeds without touching the socket, although the fake mpv is listening on that
  // very path: the count stays at its earlier value.
  EXPECT_TRUE(rig.env.run(mpv_connect_pipe(fresh)).ok());
  EXPECT_EQ(rig.mpv.connections(), before);
  EXPECT_FALSE(rig.env.run(mpv_is_connected(fresh)));
  // With the built-in player active both answers follow its session flag alone, with no child
  // process and no connection.
  data->session = true;
  EXPECT_TRUE(rig.env.run(mpv_is_connected(fresh)));
  EXPECT_TRUE(rig.env.run(mpv_is_running(fresh)));
  fresh->set_builtin_player(nullptr);
  EXPECT_FALSE(fresh->uses_builtin_player());
}

TEST(MpvExitWatch, LostEventsDoNotEndTheWatch) {
  Env env;
  auto front = mpv_controller_new("/nonexistent");
  MpvExitWatch watch(front);
  // Twenty exits are sent before the watch reads one. Generations 5 to 20, sixteen events, are
  // still held and 1 to 4 are gone.
  for (uint64_t g = 1; g <= 20; ++g) {
    front->next_generation();
    front->exit_events().send(g);
  }
  // Four were lost: the watch reports an exit (the newest generation) and carries on.
  EXPECT_EQ(env.run(watch.next_exit()), std::optional<uint64_t>(20));
  // The report of 20 stood in for the lost events and took nothing from the queue, so reading goes
  // on at 5 and 20 is reported a second time in its turn.
  EXPECT_EQ(env.run(watch.next_exit()), std::optional<uint64_t>(5));
  for (uint64_t g = 6; g <= 20; ++g) EXPECT_EQ(env.run(watch.next_exit()), std::optional<uint64_t>(g));
  front->exit_events().send(21);
  EXPECT_EQ(env.run(watch.next_exit()), std::optional<uint64_t>(21));
  // The test gives up its reference to the front, and the watch must then end with nullopt instead
  // of waiting for further exits.
  front.reset();
  EXPECT_EQ(env.run(watch.next_exit()), std::nullopt);
}

}  // namespace
}  // namespace player_test
