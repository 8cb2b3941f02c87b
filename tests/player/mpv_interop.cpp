// The player front driving real mpv (headless: the wrapper script that records each start's
// arguments adds --vo=null --ao=null) on a clip made by ffmpeg at test time, with chapters, two
// audio and two subtitle tracks: the argument table, loading with a start time, seeking, speed,
// tracks, skipping an interval found from the chapters, the status poll, a stopped mpv against
// the reply limit and the quit, and a killed mpv reported once.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/local_pipe.hpp"
#include "player/chapter_skip.hpp"
#include "player/json_reply.hpp"
#include "player/mpv_launch.hpp"
#include "player/player_ops.hpp"
#include "player/status_monitor.hpp"
#include "player/track_choice.hpp"
#include "player_test_support.hpp"
#include "rt/time.hpp"
#include "support/child_process.hpp"

namespace player_test {
namespace {

using namespace velmora_anime::player;
namespace fs = std::filesystem;
namespace json = velmora_anime::json;

bool run_to_end(std::vector<std::string> argv) {
  test_support::ChildProcess c(std::move(argv));
  while (c.read_line(std::chrono::seconds(120))) {
  }
  return c.terminate() == 0;
}

// Made once for the whole binary: a 200 s clip and the wrapper, in a private folder that also
// serves as HOME, the XDG folders and the runtime folder of the socket.
struct World {
  ScratchDir dir;
  fs::path clip = dir.path / "clip.mkv";
  fs::path wrapper = dir.path / "mpv-wrapper.sh";
  fs::path args_dir = dir.path / "args";
  bool ready = false;

  World() {
    if (!fs::exists("/usr/bin/mpv") || !fs::exists("/usr/bin/ffmpeg")) return;
    for (const char* sub : {"home", "config", "cache", "run", "args"}) fs::create_directories(dir.path / sub);
    fs::permissions(dir.path / "run", fs::perms::owner_all);
    setenv("HOME", (dir.path / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir.path / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir.path / "run").c_str(), 1);
    std::ofstream(dir.path / "chapters.txt") << ";FFMETADATA1\n"
                                                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=10000\ntitle=Prologue\n"
                                                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=10000\nEND=100000\ntitle=Opening\n"
                                                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=100000\nEND=115000\ntitle=Part A\n"
                                                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=115000\nEND=200000\ntitle=Ending\n";
    std::ofstream(dir.path / "en.srt") << "1\n00:00:01,000 --> 00:00:05,000\nHello\n\n2\n00:02:00,000 --> 00:02:05,000\nLater\n";
    std::ofstream(dir.path / "es.srt") << "1\n00:00:01,000 --> 00:00:05,000\nHola\n";
    const std::string d = dir.path.string();
    ready = run_to_end({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y",
                        "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10", "-f", "lavfi", "-i", "sine=f=440",
                        "-f", "lavfi", "-i", "sine=f=660", "-i", d + "/en.srt", "-i", d + "/es.srt",
                        "-i", d + "/chapters.txt", "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3", "-map", "4",
                        "-map_chapters", "5", "-t", "200", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10",
                        "-c:a", "aac", "-c:s", "srt",
                        "-metadata:s:a:0", "language=jpn", "-metadata:s:a:1", "language=eng",
                        "-metadata:s:a:1", "title=English Dub", "-metadata:s:s:0", "language=eng",
                        "-metadata:s:s:0", "title=Full Dialogue", "-metadata:s:s:1", "language=spa",
                        "-metadata:s:s:1", "title=Latino", clip.string()});
    // Recorded against the test that first asked for the clip; the others skip.
    EXPECT_TRUE(ready) << "ffmpeg could not make " << clip << " (its errors are above)";
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << args_dir.string()
                           << "/$$.txt\"\nexec /usr/bin/mpv --vo=null --ao=null \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
  }

  // The arguments of the start that opened the IPC endpoint (the option probe is another start).
  std::vector<std::string> launch_args() const {
    for (const auto& e : fs::directory_iterator(args_dir)) {
      std::ifstream in(e.path());
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      for (const auto& l : lines) {
        if (l.starts_with("--input-ipc-server=")) return lines;
      }
    }
    return {};
  }
  void forget_args() const {
    for (const auto& e : fs::directory_iterator(args_dir)) fs::remove(e.path());
  }
};

World& world() {
  static World w;
  return w;
}

class MpvInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world().ready) GTEST_SKIP() << "mpv or ffmpeg missing, or the clip could not be made";
    world().forget_args();
    front = mpv_controller_new(velmora_anime::platform::mpv_ipc_socket_path(::getpid()).string());
  }
  void TearDown() override {
    if (front) env.run(mpv_quit(front));
  }

  MpvLaunchInputs inputs(std::string audio = "jpn", std::string subs = "eng") const {
    return {world().wrapper.string(), "", std::move(audio), std::move(subs), "Mode A+A (Ctrl+1)"};
  }
  void launch(MpvLaunchInputs in) {
    auto r = env.run(mpv_launch(front, std::move(in)));
    ASSERT_TRUE(r.ok()) << r.error().chain();
  }
  pid_t mpv_pid() {
    auto guard = env.run(front->lock_process());
    const auto& p = front->process(guard);
    return p ? static_cast<pid_t>(p->pid) : -1;
  }
  std::optional<json::Value> property(const char* name) {
    auto r = env.run(mpv_command(front, {std::string("get_property"), std::string(name)}));
    if (!r) return std::nullopt;
    const json::Value* d = find_member(*r, "data");
    return d ? std::optional<json::Value>(*d) : std::nullopt;
  }
  std::optional<double> number(const char* name) {
    auto v = property(name);
    return v ? json_number(*v) : std::nullopt;
  }
  // Waits (real time, with a deadline) until the position satisfies `ok`.
  std::optional<double> wait_position(const std::function<bool(double)>& ok) {
    std::optional<double> last;
    for (int i = 0; i < 200; ++i) {
      auto p = env.run(mpv_get_time_pos(front));
      if (p && *p) {
        last = **p;
        if (ok(**p)) return last;
      }
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

  Env env{false};
  MpvFront front;
};

TEST_F(MpvInterop, ArgumentTableAsMpvReceivesIt) {
  launch(inputs());
  const auto known = env.run(mpv_known_options("/usr/bin/mpv"));
  std::vector<std::string> want{
      "--idle=yes", "--force-window=immediate", "--keep-open=yes", "--no-resume-playback",
      "--title=${?media-title:${media-title} \u2014 }Velmora Anime v2", "--tls-verify=yes", "--cache=yes",
      "--cache-pause-initial=yes", "--cache-pause-wait=2", "--demuxer-seekable-cache=yes", "--force-seekable=yes",
      "--demuxer-max-bytes=160MiB", "--demuxer-max-back-bytes=64MiB", "--demuxer-readahead-secs=60",
      "--network-timeout=120", "--aid=auto", "--mute=no", "--sub-ass=yes", "--sub-auto=fuzzy",
      "--input-ipc-server=" + front->pipe_name(), "--audio-device=auto", "--alang=jpn", "--sid=auto",
      "--sub-visibility=yes"};
  // mpv releases before 0.37 do not know these and would refuse to start.
  if (known.count("subs-fallback")) want.push_back("--subs-fallback=no");
  if (known.count("subs-fallback-forced")) want.push_back("--subs-fallback-forced=no");
  want.push_back("--slang=eng");
  EXPECT_EQ(world().launch_args(), want);
  EXPECT_TRUE(env.run(mpv_is_running(front)));
  auto shaders = property("glsl-shaders");
  ASSERT_TRUE(shaders && shaders->kind == json::Value::Kind::array && shaders->array.size() == 1);
  EXPECT_TRUE(shaders->array[0].string.ends_with("Velmora_A4K_Mode4_AA.glsl")) << shaders->array[0].string;

  // A second start ends the first, reads the user's mpv.conf and the cache setting.
  const pid_t first = mpv_pid();
  const fs::path conf_dir = world().dir.path / "config" / "mpv";
  fs::create_directories(conf_dir);
  std::ofstream(conf_dir / "mpv.conf") << "# audio-device=x\n  audio-device=auto\n";
  world().forget_args();
  front->set_buffer_whole_episode(true);
  launch(inputs("", ""));
  fs::remove_all(conf_dir);
  const auto args = world().launch_args();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.front(), "--config-dir=" + conf_dir.string());
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  EXPECT_TRUE(has("--demuxer-max-bytes=1500MiB"));
  EXPECT_TRUE(has("--demuxer-readahead-secs=3600"));
  EXPECT_TRUE(has("--sid=no"));
  EXPECT_FALSE(has("--audio-device=auto"));
  EXPECT_FALSE(has("--slang="));
  EXPECT_EQ(std::count_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--alang"); }), 0);
  EXPECT_NE(mpv_pid(), first);
  EXPECT_NE(::kill(first, 0), 0) << "the first mpv still runs";
}

TEST_F(MpvInterop, PlaybackThroughTheFront) {
  launch(inputs());
  ASSERT_TRUE(env.run(mpv_load_file(front, world().clip.string(), 120.5, false)).ok());
  auto at = wait_position([](double p) { return p >= 120; });
  ASSERT_TRUE(at);
  EXPECT_LT(*at, 124);

  ASSERT_TRUE(env.run(mpv_seek_exact(front, 30)).ok());
  at = wait_position([](double p) { return p < 40; });
  ASSERT_TRUE(at);
  EXPECT_GE(*at, 29.5);
  ASSERT_TRUE(env.run(mpv_set_speed(front, 8)).ok());
  EXPECT_EQ(number("speed"), 4.0);
  ASSERT_TRUE(env.run(mpv_set_pause(front, true)).ok());
  EXPECT_TRUE(property("pause")->boolean);

  auto tracks = env.run(mpv_get_track_list(front));
  ASSERT_TRUE(tracks.ok());
  ASSERT_EQ(tracks->size(), 4u);
  EXPECT_EQ(pick_audio_track(*tracks, "english"), 2);
  const auto latino = pick_sub_track(*tracks, "latino");
  ASSERT_EQ(latino, 2);
  ASSERT_TRUE(env.run(mpv_set_sub_track(front, latino)).ok());
  EXPECT_EQ(number("sid"), 2.0);
  ASSERT_TRUE(env.run(mpv_set_audio_track(front, 2)).ok());
  EXPECT_EQ(number("aid"), 2.0);
  ASSERT_TRUE(env.run(mpv_set_audio_track(front, std::nullopt)).ok());
  EXPECT_EQ(number("aid"), std::nullopt) << "audio still on";

  // Intervals from the file's own chapters.
  std::vector<MediaChapter> chapters;
  auto list = property("chapter-list");
  ASSERT_TRUE(list);
  for (std::size_t i = 0; i < list->array.size(); ++i) {
    const auto& c = list->array[i];
    const double start = *number_member(c, "time");
    const double end = i + 1 < list->array.size() ? *number_member(list->array[i + 1], "time") : *number("duration");
    chapters.push_back({start, end, find_member(c, "title")->string});
  }
  const auto found = chapter_skip_segments(chapters, *number("duration"), *front);
  ASSERT_EQ(found.segments.size(), 2u);
  EXPECT_EQ(found.segments[0].kind, SkipKind::Op);
  EXPECT_NEAR(found.segments[0].end, 100, 0.5);
  EXPECT_EQ(found.segments[1].kind, SkipKind::Ed);

  ASSERT_TRUE(env.run(mpv_seek_exact(front, 50)).ok());
  wait_position([](double p) { return p >= 49 && p < 60; });
  auto skipped = env.run(mpv_skip_active_segment(front, found.segments, true, true));
  ASSERT_TRUE(skipped.ok() && *skipped) << "nothing was skipped";
  EXPECT_EQ((*skipped)->kind, SkipKind::Op);
  at = wait_position([](double p) { return p >= 99; });
  ASSERT_TRUE(at);
  EXPECT_LT(*at, 102);

  PollInputs in;
  in.front = front;
  in.stream_url = "http://127.0.0.1:1/x/" + world().clip.filename().string();
  in.want_duration = true;
  in.want_tracks = true;
  auto status = env.run(poll_player_status(in));
  EXPECT_TRUE(status.connected);
  EXPECT_TRUE(status.loaded);
  ASSERT_TRUE(status.position);
  EXPECT_NEAR(*status.position, 100, 2);
  ASSERT_TRUE(status.duration);
  EXPECT_NEAR(*status.duration, 200, 1);
  EXPECT_EQ(status.paused, true);
  EXPECT_FALSE(status.eof);
  ASSERT_TRUE(status.tracks);
  EXPECT_EQ(status.tracks->size(), 4u);
  in.stream_url = "http://127.0.0.1:1/x/another.mkv";
  status = env.run(poll_player_status(in));
  EXPECT_TRUE(status.connected);
  EXPECT_FALSE(status.loaded);
  EXPECT_FALSE(status.position);
}

TEST_F(MpvInterop, StoppedMpvMeetsTheReplyLimitAndTheQuit) {
  launch(inputs());
  const pid_t pid = mpv_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(test_support::stop_process(pid));
  auto t0 = std::chrono::steady_clock::now();
  auto r = env.run(mpv_command(front, {std::string("get_property"), std::string("time-pos")}));
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Timed out waiting for mpv IPC response");
  EXPECT_GE(waited, 2s) << "mpv answered the launch's requests: its start-up is over";
  EXPECT_LT(waited, 4s);
  EXPECT_EQ(env.run(mpv_command(front, {std::string("get_property"), std::string("pause")})).error().message,
            "Not connected to mpv IPC");

  // Resumed, it answers again once connected; the request that timed out is not mistaken for
  // the reply to a later one.
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(env.run(mpv_connect_pipe(front)).ok());
  auto idle = env.run(mpv_get_time_pos(front));
  ASSERT_TRUE(idle.ok()) << idle.error().chain();
  EXPECT_EQ(*idle, std::nullopt) << "nothing is loaded";

  // A hung mpv: the quit command goes unanswered for 2 s, mpv is killed 2 s after, and nothing
  // is announced as an exit.
  ASSERT_TRUE(test_support::stop_process(pid));
  t0 = std::chrono::steady_clock::now();
  env.run(mpv_quit(front));
  waited = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(waited, 7s);
  EXPECT_GE(waited, 4s);
  EXPECT_NE(::kill(pid, 0), 0) << "mpv survived the quit";
  EXPECT_FALSE(env.run(mpv_is_connected(front)));
}

// mpv slow to make its socket (a busy machine) is waited for; one that ends without it fails the
// start at once instead of at the end of the wait.
TEST_F(MpvInterop, LaunchWaitsForASlowMpvButNotForOneThatEnded) {
  auto wrapper = [](const std::string& name, const std::string& before) {
    const fs::path p = world().dir.path / name;
    std::ofstream(p) << "#!/bin/sh\ncase \"$*\" in *--input-ipc-server*) " << before << " ;; esac\n"
                     << "exec /usr/bin/mpv --vo=null --ao=null \"$@\"\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  MpvLaunchInputs in = inputs();
  in.mpv_path = wrapper("slow-mpv.sh", "sleep 4");
  launch(in);
  EXPECT_TRUE(number("volume").has_value()) << "no answer from the slow mpv";
  env.run(mpv_quit(front));

  in.mpv_path = wrapper("failing-mpv.sh", "exit 1");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = env.run(mpv_launch(front, in));
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the start waited on for an mpv that had ended";
}

TEST_F(MpvInterop, KilledMpvIsReportedOnce) {
  MpvExitWatch exits(front);
  launch(inputs());
  const uint64_t first = front->generation();
  ASSERT_EQ(::kill(mpv_pid(), SIGKILL), 0);
  auto event = env.run(rt::timeout(10s, exits.next_exit()));
  ASSERT_TRUE(event.ok()) << "no exit event within 10 s";
  EXPECT_EQ(*event, std::optional<uint64_t>(first));
  EXPECT_FALSE(env.run(mpv_is_connected(front)));

  // Ends the front asked for (a quit, a start replacing a running mpv) send nothing: the next
  // event is the next crash, not a repeat or one of those.
  launch(inputs());
  env.run(mpv_quit(front));
  launch(inputs());
  launch(inputs());
  const uint64_t last = front->generation();
  EXPECT_EQ(last, first + 3);
  ASSERT_EQ(::kill(mpv_pid(), SIGKILL), 0);
  event = env.run(rt::timeout(10s, exits.next_exit()));
  ASSERT_TRUE(event.ok()) << "no exit event within 10 s";
  EXPECT_EQ(*event, std::optional<uint64_t>(last));
}

}  // namespace
}  // namespace player_test
