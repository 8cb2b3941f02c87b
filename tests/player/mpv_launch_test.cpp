// The launch's argument table, the options an older mpv does not know, the searches for the
// executable, the configuration folder and the shader cache, and a start that fails.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

#include "platform/local_pipe.hpp"
#include "player/mpv_launch.hpp"
#include "player_test_support.hpp"
#include "rt/spawn.hpp"

namespace player_test {
namespace {

using namespace velmora_anime::player;
namespace fs = std::filesystem;

// The options expected in each launch whatever the plan says. The tests compare whole vectors, so
// their order counts too. In the title, mpv expands the part inside ${?media-title:...} only while
// that property is available, so an idle window shows the bare name.
const std::vector<std::string> kFixed{
    "--idle=yes",
    "--force-window=immediate",
    "--keep-open=yes",
    "--no-resume-playback",
    "--title=${?media-title:${media-title} \u2014 }Velmora Anime v2",
    "--tls-verify=yes",
    "--cache=yes",
    "--cache-pause-initial=yes",
    "--cache-pause-wait=2",
    "--demuxer-seekable-cache=yes",
    "--force-seekable=yes",
};

// Builds the full command around the fixed part: `before` holds the folder options, `after` the
// audio and subtitle ones. `whole` switches two values, the forward cache from 160MiB to 1500MiB
// and the read-ahead from 60 to 3600 seconds.
std::vector<std::string> expected(std::vector<std::string> before, bool whole, std::vector<std::string> after) {
  std::vector<std::string> v{"mpv"};
  v.insert(v.end(), before.begin(), before.end());
  v.insert(v.end(), kFixed.begin(), kFixed.end());
  v.insert(v.end(), {whole ? "--demuxer-max-bytes=1500MiB" : "--demuxer-max-bytes=160MiB", "--demuxer-max-back-bytes=64MiB",
                     whole ? "--demuxer-readahead-secs=3600" : "--demuxer-readahead-secs=60", "--network-timeout=120",
                     "--aid=auto", "--mute=no", "--sub-ass=yes", "--sub-auto=fuzzy", "--input-ipc-server=/run/x/velmora-mpv-9"});
  v.insert(v.end(), after.begin(), after.end());
  return v;
}

TEST(MpvLaunchArguments, Table) {
  MpvLaunchPlan base;
  base.executable = "mpv";
  base.ipc_path = "/run/x/velmora-mpv-9";
  base.audio_langs = "jpn,eng";
  base.sub_langs = "eng";

  // The base plan names no folders, so nothing stands between the executable and the fixed
  // options. Its subtitle language brings --sid=auto, the visibility and fallback options and
  // --slang.
  EXPECT_EQ(mpv_launch_arguments(base),
            expected({}, false,
                     {"--audio-device=auto", "--alang=jpn,eng", "--sid=auto", "--sub-visibility=yes", "--subs-fallback=no",
                      "--subs-fallback-forced=no", "--slang=eng"}));

  auto p = base;
  p.config_dir = "/home/u/.config/mpv";
  p.shader_cache_dir = "/home/u/.cache/mpv";
  p.buffer_whole_episode = true;
  // A device set in the user's own configuration must not be overridden, so --audio-device goes.
  // Language texts of blanks count as empty: --alang goes too, and --sid=no replaces the whole
  // subtitle group.
  p.conf_sets_audio_device = true;
  p.audio_langs = "  ";
  p.sub_langs = " \t";
  EXPECT_EQ(mpv_launch_arguments(p),
            expected({"--config-dir=/home/u/.config/mpv", "--gpu-shader-cache-dir=/home/u/.cache/mpv"}, true, {"--sid=no"}));

  // Language texts go in as given, whatever they hold: one argument each, never a second option.
  p.sub_langs = "eng --script=/tmp/x.lua";
  const auto args = mpv_launch_arguments(p);
  EXPECT_EQ(args.back(), "--slang=eng --script=/tmp/x.lua");
  EXPECT_EQ(std::count_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--script"); }), 0);
}

TEST(MpvLaunchArguments, OptionsThisMpvDoesNotKnowAreLeftOut) {
  // Names are taken from lines that start with two dashes after any indentation, up to the next
  // blank; the heading and the total line give none.
  const auto known = parse_mpv_option_list(
      "Options:\n\n --aid                Choices: no auto\n --resume-playback    Flag (default: yes)\n"
      " --sub-ass-force-style  String list\n    --sub-ass-force-style-add\n --slang   String list\n\nTotal: 5 options\n");
  EXPECT_EQ(known, (std::set<std::string>{"aid", "resume-playback", "sub-ass-force-style", "sub-ass-force-style-add", "slang"}));
  const std::vector<std::string> command{"mpv", "--aid=auto", "--no-resume-playback", "--subs-fallback=no", "--slang=eng"};
  // --no-resume-playback stays because the list knows resume-playback, the name without its "no-".
  // --subs-fallback is not listed and goes, while the executable's name is no option and is kept.
  EXPECT_EQ(keep_known_mpv_options(command, known),
            (std::vector<std::string>{"mpv", "--aid=auto", "--no-resume-playback", "--slang=eng"}));
  // An empty list means nothing is known about this mpv, so the command stays whole; filtering by
  // it would strip each option.
  EXPECT_EQ(keep_known_mpv_options(command, {}), command);
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, const std::string& value) {
    // Only the first set of a name saves the old value; a second one would otherwise record the
    // test's own value as the one to restore.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        // A variable that did not exist before is removed again, since an empty value is not the
        // same as none.
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Creates the missing parent folders too; a file that already exists is replaced by the new text.
void touch(const fs::path& p, const std::string& text = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(MpvFolders, ConfigurationFolderChoice) {
  ScratchDir dir;
  EnvGuard env;
  env.set("HOME", (dir.path / "home").string());
  env.set("XDG_CONFIG_HOME", (dir.path / "config").string());
  const fs::path a = dir.path / "config" / "mpv";
  const fs::path b = dir.path / "home" / ".mpv";

  // Neither candidate folder exists yet, so there is nothing to choose.
  EXPECT_EQ(find_mpv_config_dir(""), std::nullopt);
  fs::create_directories(a);
  fs::create_directories(b);
  EXPECT_EQ(find_mpv_config_dir(""), a) << "neither prepared: the first, as it exists";
  touch(b / "mpv.conf", "vo=gpu\n");
  EXPECT_EQ(find_mpv_config_dir(""), b) << "the second has an mpv.conf";
  // The count is 1: the upper-case extension is accepted, the text file is not a shader, and the
  // subfolder is not searched.
  touch(b / "shaders" / "Velmora_A4K_Mode4_AA.GLSL");
  touch(b / "shaders" / "notes.txt");
  touch(b / "shaders" / "older" / "kept.glsl");  // not loaded by mpv: not counted
  EXPECT_EQ(mpv_dir_has_glsl_shaders(b), 1u);
  EXPECT_EQ(mpv_dir_has_glsl_shaders(a), 0u);
  EXPECT_EQ(find_mpv_config_dir(""), b) << "only the second holds shaders";
  // The first folder holds no shader file, but the glsl-shaders line in its mpv.conf counts as
  // loading some. Both now qualify, and the order decides.
  touch(a / "mpv.conf", "glsl-shaders=~~/shaders/x.glsl\n");
  EXPECT_EQ(find_mpv_config_dir(""), a) << "the first loads shaders too and wins";
  // A configured folder is trimmed and goes before the search as long as it exists; the missing
  // one on the next line falls back to the search, which still picks the first.
  EXPECT_EQ(find_mpv_config_dir("  " + (dir.path / "home").string() + " "), dir.path / "home");
  EXPECT_EQ(find_mpv_config_dir((dir.path / "missing").string()), a);

  env.set("XDG_CACHE_HOME", (dir.path / "cache").string());
  EXPECT_EQ(mpv_shader_cache_dir(), std::nullopt) << "never created here";
  fs::create_directories(dir.path / "cache" / "mpv");
  EXPECT_EQ(mpv_shader_cache_dir(), dir.path / "cache" / "mpv");
}

TEST(MpvFolders, IpcSocketOnlyInAPrivateFolder) {
  ScratchDir dir;
  EnvGuard env;
  const fs::path run = dir.path / "run";
  fs::create_directories(run);
  // Set explicitly because the mode of a new folder depends on the umask, and the runtime folder
  // is accepted only when it is closed to others.
  fs::permissions(run, fs::perms::owner_all);
  env.set("XDG_RUNTIME_DIR", run.string());
  env.set("XDG_CACHE_HOME", (dir.path / "cache").string());
  EXPECT_EQ(velmora_anime::platform::mpv_ipc_socket_path(4321), run / "velmora-mpv-4321");

  // A runtime folder others may enter is not used, nor changed.
  fs::permissions(run, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  const fs::path other = velmora_anime::platform::mpv_ipc_socket_path(4321);
  EXPECT_NE(other.parent_path(), run);
  // The refused folder must keep its open mode, since it is not this program's to change; the
  // folder used in its place has to grant rights to the owner alone.
  EXPECT_EQ(fs::status(run).permissions() & fs::perms::others_read, fs::perms::others_read);
  EXPECT_EQ(fs::status(other.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The last folder too is taken only when it is, or becomes, a folder of this user closed to
// others; else there is no path, and a launch then starts no mpv.
TEST(MpvFolders, IpcSocketNowhereWithoutAPrivateFolder) {
  namespace platform = velmora_anime::platform;
  ScratchDir dir;
  const fs::path elsewhere = dir.path / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path linked = dir.path / "linked";
  // The link's target is an ordinary folder of this user, so what gets refused is the link itself.
  fs::create_directory_symlink(elsewhere, linked);
  const fs::path theirs = dir.path / "theirs";
  fs::create_directories(theirs);
  // Giving a folder away needs privileges the test may lack; without them the case of another
  // user's folder is skipped.
  const bool can_chown = ::chown(theirs.c_str(), 65534, 65534) == 0;  // nobody's, where the test may
  const fs::path a_file = dir.path / "file";
  std::ofstream(a_file) << "x";
  // An empty `want` means no path at all. In two rows the cache folder would lie below a regular
  // file, so it cannot be created and the choice moves on to the temporary folder.
  struct Case {
    const char* name;
    platform::SocketFolders folders;
    fs::path want;
  } cases[] = {
      {"temporary folder made", {std::nullopt, std::nullopt, dir.path / "tmp"}, dir.path / "tmp" / "velmora-mpv-7"},
      {"cache folder unusable", {std::nullopt, a_file / "run", dir.path / "tmp"}, dir.path / "tmp" / "velmora-mpv-7"},
      {"temporary folder a link", {std::nullopt, std::nullopt, linked}, fs::path()},
      {"temporary folder a file", {std::nullopt, a_file / "run", a_file}, fs::path()},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::mpv_ipc_socket_path_in(c.folders, 7), c.want) << c.name;
  if (can_chown) {
    EXPECT_EQ(platform::mpv_ipc_socket_path_in({std::nullopt, std::nullopt, theirs}, 7), fs::path()) << "another user's";
  }

  Env env(false);
  MpvLaunchInputs in;
  in.mpv_path = "/nonexistent/bin/mpv";
  // The controller has an empty socket path and the executable does not exist either. The error
  // names the pipe and not the binary, which shows that the path is checked before a spawn is
  // tried.
  auto r = env.run(mpv_launch(mpv_controller_new(""), in));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to open mpv named pipe ''") << "before any spawn";
}

TEST(MpvLaunch, ConfiguredExecutableIsTrimmedAndUsedEvenWhenMissing) {
  // Only the outer blanks are cut; the one inside the path belongs to it.
  EXPECT_EQ(find_mpv_exe("  /opt/my mpv/mpv  "), "/opt/my mpv/mpv");
  ScratchDir dir;
  Env env(false);
  auto front = mpv_controller_new((dir.path / "mpv.sock").string());
  MpvLaunchInputs in;
  in.mpv_path = " /nonexistent/bin/mpv ";
  auto r = env.run(mpv_launch(front, in));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to spawn mpv binary '/nonexistent/bin/mpv'");
  ASSERT_TRUE(r.error().cause);
  // A failed spawn must leave no trace: no process record, and the generation still at 0.
  auto guard = env.run(front->lock_process());
  EXPECT_FALSE(front->process(guard).has_value());
  EXPECT_EQ(front->generation(), 0u);
}

// The launch's first request meets an mpv still busy starting (the endpoint answers 9 s late on
// the virtual clock): it is waited for, and the connection is kept.
TEST(MpvLaunch, ItsFirstReplyMayWaitOutABusyStart) {
  std::promise<void> received, free;  // before the rig: its endpoint's thread holds them
  auto freed = free.get_future().share();
  MpvRig rig;
  rig.mpv.set_handler([&received, freed](const MpvRequest& r) -> MpvAnswer {
    if (r.id == 1) {
      received.set_value();
      freed.wait();
    }
    return {{mpv_ok(r.id)}};
  });
  // Frees the blocked handler exactly once, by the call below or, when an ASSERT leaves the test
  // early, by the destructor. The done flag is needed because setting a promise twice throws.
  // Declared after the rig, it is destroyed before it.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() { if (!std::exchange(done, true)) p.set_value(); }
    ~Release() { (*this)(); }  // an endpoint left waiting would hold the rig's end
  } release{free};
  const fs::path child = rig.dir.path / "child.sh";
  // Asked for its options, the script prints nothing and exits with success; otherwise it stays
  // alive as a child should. exec puts sleep in the shell's place, so killing the child leaves no
  // sleep behind.
  std::ofstream(child) << "#!/bin/sh\ncase \"$*\" in *--list-options*) exit 0 ;; esac\nexec sleep 30\n";
  fs::permissions(child, fs::perms::owner_all);
  MpvLaunchInputs in;
  in.mpv_path = child.string();
  in.anime4k_mode = "Mode A+A (Ctrl+1)";
  auto launch = rt::spawn(rig.env.runtime->executor(), mpv_launch(rig.front, in));
  auto arrived = received.get_future();
  // Starting the child and connecting take real time, so the executor is run again every 10 ms,
  // for about 5 s at most. The virtual clock stands still meanwhile, so no reply limit can expire.
  for (int i = 0; i < 500 && arrived.wait_for(10ms) != std::future_status::ready; ++i) rig.env.runtime->run_until_idle();
  ASSERT_EQ(arrived.wait_for(0ms), std::future_status::ready) << "the launch sent nothing";
  rig.env.advance(9s);
  EXPECT_FALSE(launch.is_finished());
  release();
  for (int i = 0; i < 500 && !launch.is_finished(); ++i) {
    rig.env.runtime->run_until_idle();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(launch.is_finished());
  auto r = rig.env.run(launch.join());
  EXPECT_TRUE(r.ok()) << r.error().chain();
  // The x delimiter is needed because the second text contains )" after Ctrl+1, which would end a
  // plain raw string. The order matters as well: shaders are set first, then the mode is shown.
  EXPECT_EQ(rig.mpv.commands(), (std::vector<std::string>{R"x(["change-list","glsl-shaders","set","~~/shaders/Velmora_A4K_Mode4_AA.glsl"])x",
                                                          R"x(["show-text","Anime4K: Mode A+A (Ctrl+1)"])x"}))
      << "the first request timed out and the connection was dropped";
  EXPECT_EQ(rig.mpv.connections(), 1u);
  // The stand-in child ignores the quit: it is killed after the wait.
  auto quit = rt::spawn(rig.env.runtime->executor(), mpv_quit(rig.front));
  // Each round moves the virtual clock by 100 ms, 50 s in all at most, so the wait for the child
  // to exit passes without real waiting.
  for (int i = 0; i < 500 && !quit.is_finished(); ++i) {
    rig.env.runtime->run_until_idle();
    rig.env.advance(100ms);
  }
  EXPECT_TRUE(quit.is_finished());
}

TEST(MpvLaunch, BuiltInPlayerOnlyTakesThePreferences) {
  Env env;
  auto front = mpv_controller_new("/nonexistent.sock");
  auto data = std::make_shared<FakeView::Data>();
  front->set_builtin_player(fake_view(data));
  // The executable does not exist, yet the launch succeeds: with the built-in player no process is
  // started. The preferences arrive in the order audio, subtitles, Anime4K, and the mode's text is
  // turned into the number 3.
  ASSERT_TRUE(env.run(mpv_launch(front, {"/nonexistent/mpv", "", "jpn", "eng", "Mode Max Lite (Ctrl+3)"})).ok());
  EXPECT_EQ(data->calls, (std::vector<std::string>{"vp_set_audio_langs(jpn)", "vp_set_sub_langs(eng)",
                                                   "vp_set_anime4k_mode_osd(3)"}));
}

}  // namespace
}  // namespace player_test
