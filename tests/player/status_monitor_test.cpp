// The status poll: which questions go to mpv in which case, what the report holds, the automatic
// skip and when it is held back, the built-in player's branch, the stream statistics and the
// poll task's flag and repaint.

#include <gtest/gtest.h>

#include "mpv_ipc_fixture.hpp"
#include "platform/gui_shell.hpp"
#include "player/status_monitor.hpp"
#include "player_test_support.hpp"

namespace player_test {
namespace {

using namespace velmora_anime::player;

const std::string kUrl = "http://127.0.0.1:40001/stream/Show%20-%2003.mkv";

// A fake mpv that answers from `props`, so a test changes what mpv reports by editing or erasing a
// key between two polls. The handler holds `this` and reads `props` when a request arrives, so the
// rig has to stay in place while it is in use.
struct StatusMonitorRig : MpvRig {
  nlohmann::json props = {{"path", kUrl},     {"time-pos", 95.5},      {"duration", 1420},
                          {"pause", false},   {"eof-reached", false},
                          {"track-list", nlohmann::json::parse(R"([{"id":1,"type":"audio","lang":"jpn","selected":true}])")}};

  StatusMonitorRig() {
    mpv.set_handler([this](const MpvRequest& r) -> MpvAnswer {
      // Other commands, such as the seek of a skip, get a bare success and change nothing, so
      // time-pos stays at 95.5 after a skip.
      if (r.command.at(0) != "get_property") return {{mpv_ok(r.id)}};
      const std::string name = r.command.at(1);
      // An erased key is answered with an mpv error on a working connection, which is not the same
      // as having no connection.
      if (!props.contains(name)) return {{mpv_error(r.id, "property unavailable")}};
      return {{mpv_ok(r.id, props[name])}};
    });
  }
  // A running child as far as the front can tell.
  void alive() {
    // The front's process is replaced under its lock, and `process` takes the guard. Without this
    // step the poll finds no child and does not contact mpv.
    auto guard = env.run(front->lock_process());
    MpvProcess p;
    p.running = std::make_shared<std::atomic<bool>>(true);
    p.stop_requested = std::make_shared<std::atomic<bool>>(false);
    front->process(guard) = std::move(p);
  }
  // The smallest request: duration, tracks and skips keep their defaults, and a test turns on what
  // it needs. The generation is an arbitrary value that must come back in the report.
  PollInputs inputs() {
    PollInputs in;
    in.front = front;
    in.generation = 7;
    in.stream_url = kUrl;
    return in;
  }
  PlayerStatus poll(PollInputs in) { return env.run(poll_player_status(std::move(in))); }
};

TEST(StatusPoll, MpvPlayingTheStream) {
  StatusMonitorRig rig;
  rig.alive();
  auto in = rig.inputs();
  in.want_duration = true;
  in.want_tracks = true;
  auto s = rig.poll(in);
  EXPECT_TRUE(s.connected) << "the poll connects when it finds no connection";
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.generation, 7u);
  EXPECT_EQ(s.position, 95.5);
  // The property is the JSON integer 1420, so this also checks that whole numbers are read as
  // seconds.
  EXPECT_EQ(s.duration, 1420.0);
  EXPECT_EQ(s.paused, false);
  EXPECT_FALSE(s.eof);
  ASSERT_TRUE(s.tracks);
  EXPECT_EQ(s.tracks->size(), 1u);
  EXPECT_FALSE(s.skipped);
  // The order matters: the path comes first because its answer decides whether the rest is asked
  // at all. Duration and track-list appear because the inputs asked for them.
  EXPECT_EQ(rig.mpv.commands(),
            (std::vector<std::string>{R"(["get_property","path"])", R"(["get_property","time-pos"])",
                                      R"(["get_property","duration"])", R"(["get_property","pause"])",
                                      R"(["get_property","eof-reached"])", R"(["get_property","track-list"])"}));

  // Not asked: no duration, no tracks; odd values read as unknown.
  rig.mpv.clear();
  // A text is not a pause state, so the report says unknown and not "playing". In the same way the
  // number 1 in eof-reached does not count as the end of the file.
  rig.props["pause"] = "maybe";
  rig.props["eof-reached"] = 1;
  s = rig.poll(rig.inputs());
  // The four are path, time-pos, pause and eof-reached.
  EXPECT_EQ(rig.mpv.commands().size(), 4u);
  EXPECT_FALSE(s.duration);
  EXPECT_FALSE(s.tracks);
  EXPECT_EQ(s.paused, std::nullopt);
  EXPECT_FALSE(s.eof);
}

TEST(StatusPoll, AnotherFileNothingLoadedOrNoPlayer) {
  StatusMonitorRig rig;
  auto s = rig.poll(rig.inputs());
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(rig.mpv.connections(), 0u) << "no child: mpv is not asked";

  rig.alive();
  // With another file open the poll stops after the path question, so a position in that file
  // cannot be taken for one in the stream.
  rig.props["path"] = "/home/u/Videos/other.mkv";
  s = rig.poll(rig.inputs());
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(s.loaded);
  EXPECT_FALSE(s.position);
  EXPECT_EQ(rig.mpv.commands(), std::vector<std::string>{R"(["get_property","path"])"});

  // mpv now answers the path question with an error. The poll still counts as connected, but
  // nothing is loaded and the pause state is unknown.
  rig.props.erase("path");
  s = rig.poll(rig.inputs());
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(s.loaded);
  EXPECT_EQ(s.paused, std::nullopt);
}

TEST(StatusPoll, AutomaticSkipAndWhenItWaits) {
  StatusMonitorRig rig;
  rig.alive();
  auto in = rig.inputs();
  // An opening from 90 to 180 seconds. The position 95.5 lies inside it, so the skip seeks to its
  // end, 180, after the questions have been answered.
  in.skip_segments = {{std::nullopt, 90, 180, SkipKind::Op}};
  in.skip_openings = true;
  auto s = rig.poll(in);
  ASSERT_TRUE(s.skipped);
  EXPECT_EQ(s.skipped->end, 180);
  EXPECT_EQ(rig.mpv.commands().back(), R"(["seek",180.0,"absolute+exact"])");

  // Polls once and tells whether a skip was reported, checking as well that no seek was sent. The
  // log is cleared first, or the seek of the successful skip above would be found again.
  auto held = [&](PollInputs i) {
    rig.mpv.clear();
    auto st = rig.poll(std::move(i));
    for (const auto& c : rig.mpv.commands()) EXPECT_FALSE(c.starts_with(R"(["seek")")) << c;
    return st.skipped.has_value();
  };
  auto resume = in;
  // The position is still inside the opening in these three cases, so what holds the skip back is
  // the changed condition: a resume still to come, a paused player, or a segment kind that is not
  // switched on.
  resume.resume_pending = true;
  EXPECT_FALSE(held(resume));
  rig.props["pause"] = true;
  EXPECT_FALSE(held(in));
  rig.props["pause"] = false;
  auto endings_only = in;
  endings_only.skip_openings = false;
  endings_only.skip_endings = true;
  EXPECT_FALSE(held(endings_only));
}

// No child is marked as running here, so the connected state and all values must come from the
// built-in view, and mpv must see no request.
TEST(StatusPoll, BuiltInPlayer) {
  StatusMonitorRig rig;
  auto data = std::make_shared<FakeView::Data>();
  data->position = 95;
  data->duration = 1420;
  data->paused = false;
  data->menu = {{"sub", "eng", std::nullopt, 1, true}};
  rig.front->set_builtin_player(fake_view(data));
  // Port and letter case differ from `kUrl`, but the decoded file name is the same apart from
  // case, and that is enough for the stream to count as loaded.
  rig.front->set_builtin_media_path("http://127.0.0.1:40002/stream/show%20-%2003.MKV");
  auto in = rig.inputs();
  in.want_duration = true;
  in.want_tracks = true;
  in.skip_segments = {{std::nullopt, 90, 180, SkipKind::Op}};
  in.skip_openings = true;
  auto s = rig.poll(in);
  EXPECT_TRUE(s.connected);
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.position, 95.0);
  EXPECT_EQ(s.duration, 1420.0);
  EXPECT_EQ(s.tracks, data->menu);
  ASSERT_TRUE(s.skipped);
  EXPECT_EQ(data->calls, std::vector<std::string>{"vp_seek(180)"});
  EXPECT_TRUE(rig.mpv.requests().empty());

  // The path still matches, but the view has nothing open, so its position, pause state and tracks
  // are reported as unknown even though the fake still holds values for them.
  data->opened = false;
  s = rig.poll(in);
  EXPECT_FALSE(s.position);
  EXPECT_EQ(s.paused, std::nullopt);
  EXPECT_FALSE(s.tracks);

  // The reverse case: the view is open but plays another file, so its position must not be
  // reported for this stream.
  rig.front->set_builtin_media_path("/home/u/other.mkv");
  data->opened = true;
  s = rig.poll(in);
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(s.loaded);
  EXPECT_FALSE(s.position);
}

TEST(StreamStats, FromTheStreamSnapshot) {
  // Speed, peers and seeds are fixed and not zero, so a zero in an expected result shows that the
  // value was held back and not just missing.
  auto torrent = [](std::string state, uint64_t down, uint64_t total, bool live) {
    TorrentSnapshot t;
    t.state = std::move(state);
    t.downloaded_bytes = down;
    t.total_bytes = total;
    t.live = live;
    t.peers = 9;
    t.seeds = 4;
    t.download_mbps = 2.5;
    t.name = "Show - 03.mkv";
    return t;
  };
  EXPECT_EQ(stream_stats_from({"tracker said no", std::nullopt}),
            (StreamStats{"Error", std::nullopt, "tracker said no", 0, 0, 0, 0}));
  EXPECT_EQ(stream_stats_from({}).status_text, "Finding peers & metadata...");
  // While the torrent is not live, speed and peer counts are reported as 0, and progress is 50 of
  // 200 bytes, 25 percent.
  auto checking = stream_stats_from({std::nullopt, torrent("Initializing", 50, 200, false)});
  EXPECT_EQ(checking, (StreamStats{"Verifying cached data...", "Show - 03.mkv", std::nullopt, 0, 25, 0, 0}));
  // A total of 0 bytes gives 0 percent and no division by zero.
  EXPECT_EQ(stream_stats_from({std::nullopt, torrent("live", 10, 0, true)}),
            (StreamStats{"live", "Show - 03.mkv", std::nullopt, 2.5, 0, 9, 4}));
  // 300 of 200 bytes would be 150 percent; the result is capped at 100.
  EXPECT_EQ(stream_stats_from({std::nullopt, torrent("live", 300, 200, true)}).progress_percent, 100);
}

TEST(StatusPoll, FileNamesCompared) {
  // Outer spaces are trimmed, %20 is decoded and case is ignored, so both names come down to "ep
  // 1.mkv".
  EXPECT_TRUE(paths_share_file_name(" http://a/x/Ep%201.MKV ", "/tmp/ep%201.mkv"));
  // Both addresses end in a slash and have no file name. Two empty names do not count as equal, or
  // unrelated addresses would match.
  EXPECT_FALSE(paths_share_file_name("http://a/x/", "http://b/y/"));
  EXPECT_FALSE(paths_share_file_name("a.mkv", "b.mkv"));
  EXPECT_TRUE(paths_share_file_name("a.mkv", "a.mkv"));
}


// Gives the same snapshot on each call, so the text in the statistics depends on nothing but what
// the test passed in.
class FixedStream final : public PlayingStreamSource {
 public:
  explicit FixedStream(std::optional<PlayingStreamSnapshot> s) : s_(std::move(s)) {}
  rt::Task<std::optional<PlayingStreamSnapshot>> playing_stream() override { co_return s_; }

 private:
  std::optional<PlayingStreamSnapshot> s_;
};

TEST(StatusPoll, TaskReportsClearsTheFlagAndRepaints) {
  StatusMonitorRig rig;
  auto data = std::make_shared<FakeView::Data>();
  // With nothing open, the first report carries no playback values, which makes it the quiet case
  // checked below.
  data->opened = false;
  rig.front->set_builtin_player(fake_view(data));
  rig.front->set_builtin_media_path(kUrl);
  // Starts out set, as if a poll were under way; the task has to clear it when it ends.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  int repaints = 0;
  auto repaint = [&] { ++repaints; };
  std::vector<PlayerStatus> reports;
  auto in = rig.inputs();
  in.streams = std::make_shared<FixedStream>(PlayingStreamSnapshot{});
  rig.env.run(mpv_poll_status(in, [&](PlayerStatus s) { reports.push_back(std::move(s)); }, flag, repaint));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(reports[0].stats->status_text, "Finding peers & metadata...");
  EXPECT_EQ(repaints, 0) << "a quiet report of the built-in player asks for no repaint";

  // The stream error makes the report worth showing, so this run asks for one repaint. The counter
  // was still 0 after the first run.
  in.streams = std::make_shared<FixedStream>(PlayingStreamSnapshot{"gone", std::nullopt});
  // The first run cleared the flag. Without setting it again, the last check would pass even if
  // this run left it alone.
  flag->store(true);
  rig.env.run(mpv_poll_status(in, [&](PlayerStatus s) { reports.push_back(std::move(s)); }, flag, repaint));
  EXPECT_EQ(repaints, 1);
  EXPECT_FALSE(flag->load());
}

}  // namespace
}  // namespace player_test
