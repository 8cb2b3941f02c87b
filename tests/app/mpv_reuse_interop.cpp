// The player port over real mpv (headless, through a wrapper): a local file opened while the mpv
// it would reuse has just quit plays in a fresh mpv instead of failing on the old one's connection.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/app_adapters.hpp"
#include "app/app_ports.hpp"
#include "platform/local_pipe.hpp"
#include "player/json_reply.hpp"
#include "player/mpv_controller.hpp"
#include "player/mpv_launch.hpp"
#include "rt/runtime.hpp"
#include "support/files.hpp"
#include "support/stream/processes.hpp"
#include "support/wait.hpp"
#include "tasks/ui_message.hpp"
#include "torrent/engine/stream_registry.hpp"

namespace {

using namespace velmora_anime;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A private home and runtime folder, two episodes, and the wrapper. mpv started with an IPC socket
// leaves its launcher behind for a while when it ends: the program still counts it as running, as
// it counts a quitting mpv until its exit is seen.
struct Files {
  test_support::TempDir dir{"vlm-reuse"};
  fs::path wrapper = dir / "mpv-wrapper.sh";
  fs::path gone = dir / "mpv-gone";
  fs::path pid = dir / "mpv-pid";  // the wrapped mpv's, for the test's last resort
  fs::path ep1 = dir / "media" / "ep1.mkv";
  fs::path ep2 = dir / "media" / "ep2.mkv";
  bool ready = false;

  Files() {
    if (!fs::exists("/usr/bin/mpv") || !fs::exists("/usr/bin/ffmpeg")) return;
    for (const char* sub : {"home", "config", "cache", "run", "media"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    stream_test::make_test_video(ep1, 20, 300);
    stream_test::make_test_video(ep2, 20, 300);
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "case \"$*\" in *--input-ipc-server*)\n"
                           << "  /usr/bin/mpv --vo=null --ao=null \"$@\" &\n"
                           << "  echo $! > '" << pid.string() << "'\n"
                           << "  wait $!\n"
                           << "  touch '" << gone.string() << "'\n"
                           << "  exec sleep 30 ;;\n"
                           << "esac\n"
                           << "exec /usr/bin/mpv --vo=null --ao=null \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    ready = !::testing::Test::HasFailure();
  }
};

Files& files() {
  static Files f;
  return f;
}

// The user's "quit" on a connection of their own, as mpv's window or a script sends it. The
// connection stays open until mpv answers or closes it, as a script's does: a client gone before
// its command was read is not what the test is about.
bool quit_from_outside(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  const std::string line = "{\"command\":[\"quit\"]}\n";
  const bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  if (sent) {
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char reply[512];
    (void)::recv(fd, reply, sizeof reply, 0);
  }
  ::close(fd);
  return sent;
}

rt::Task<std::string> playing_path(player::MpvFront front) {
  player::MpvArgs args{std::string("get_property"), std::string("path")};
  auto r = co_await player::mpv_command(std::move(front), std::move(args));
  if (!r) co_return std::string();
  const auto* data = player::find_member(*r, "data");
  co_return data != nullptr && data->kind == json::Value::Kind::string ? data->string : std::string();
}

TEST(MpvReuse, ALocalFileOpenedAsMpvQuitsPlaysInAFreshMpv) {
  Files& f = files();
  if (!f.ready) GTEST_SKIP() << "mpv or ffmpeg missing, or the episodes could not be made";
  auto runtime = rt::Runtime::create();
  ASSERT_TRUE(runtime);
  rt::Runtime& rt = **runtime;
  const fs::path socket = platform::mpv_ipc_socket_path(::getpid());
  auto front = player::mpv_controller_new(socket.string());
  auto port = make_player_port(front, make_program_stream_server());
  auto [tx, rx] = rt::mpsc::unbounded_channel<UiMessage>();
  const UiSender ui{tx, {}};
  auto open = [&](const fs::path& file) {
    PlayerLaunch l;
    l.player_path = f.wrapper.string();
    l.media = file.string();
    l.local_file = true;
    rt.block_on(port->launch(std::move(l), ui));
    std::vector<std::string> errors;
    while (auto m = rx.try_recv())
      if (const auto* e = std::get_if<msg::Error>(&*m)) errors.push_back(e->text);
    return errors;
  };
  auto plays = [&](const fs::path& file) {
    return test_support::wait_until([&] { return rt.block_on(playing_path(front)) == file.string(); }, 20s,
                                    "mpv playing " + file.filename().string());
  };

  // A failed step still ends the test's mpv: nothing is left running. The program kills only the
  // wrapper it started, so a wrapped mpv that ignored its quit is killed here.
  struct QuitAtEnd {
    rt::Runtime& rt;
    player::MpvFront& front;
    const fs::path& pid_file;
    ~QuitAtEnd() {
      rt.block_on(player::mpv_quit(front));
      const std::string pid = test_support::read_file(pid_file);
      const int n = std::atoi(pid.c_str());
      const std::string cmd = n > 0 ? test_support::read_file(fs::path("/proc") / std::to_string(n) / "cmdline") : "";
      if (cmd.find("mpv") != std::string::npos) ::kill(n, SIGKILL);
    }
  } quit_at_end{rt, front, f.pid};

  EXPECT_EQ(open(f.ep1), std::vector<std::string>{});
  ASSERT_TRUE(plays(f.ep1));
  ASSERT_TRUE(quit_from_outside(socket));
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(f.gone); }, 20s, "mpv to quit"));

  EXPECT_EQ(open(f.ep2), std::vector<std::string>{}) << "the quitting mpv was reused";
  EXPECT_TRUE(plays(f.ep2));
}

}  // namespace
