// The player test window's frame without a window: a screenshot that never comes holds the script
// only for a while, and a heartbeat thread the system refuses is said, not thrown out of the
// frame.

#include "platform/extra_windows.hpp"
#include "player_view/test_window.hpp"
#include "support/counting_waker.hpp"
#include "support/files.hpp"
#include "support/ui_harness.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velmora_anime::vplayer {
namespace {

TEST(TestWindowFrame, AShotThatNeverComesHoldsTheScriptOnlyForAWhile) {
  testing::HeadlessUi ui(640, 360);
  auto waker = std::make_shared<testing::CountingWaker>();
  platform::GuiContext ctx(ImGui::GetCurrentContext(), nullptr, waker);
  // No main window draws here, so no screenshot ever arrives.
  platform::ExtraWindows windows(nullptr, nullptr, waker);
  ctx.set_extra_windows(&windows);
  test_support::TempDir dir;
  ::setenv("VP_SCRIPT", "0 shot:never|0 bogus", 1);
  auto app = vp_test_app_create("", true, dir.path);
  ::unsetenv("VP_SCRIPT");
  app->first_frame_done = true;  // nothing to open, no heartbeat
  auto frame = [&] { ui.frame([&] { vp_test_app_update(*app, ctx); }); };

  ::testing::internal::CaptureStdout();
  frame();
  frame();
  EXPECT_EQ(app->next_command, 1u) << "the command after a shot waits for its picture";
  ASSERT_TRUE(app->pending_shot);
  app->pending_shot_since -= kTestShotWait + std::chrono::seconds(1);
  frame();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[test] shot failed \"never\": no picture of the window within 10 s\n"), std::string::npos) << out;
  EXPECT_FALSE(app->pending_shot);
  EXPECT_EQ(app->next_command, 2u) << out;
  EXPECT_NE(out.find("[test] unknown cmd bogus\n"), std::string::npos) << out;
}

// In a child that may start no thread (one process for its user): as root the child first
// becomes nobody, whose limits apply.
TEST(TestWindowFrame, AHeartbeatTheSystemRefusesIsSaid) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(4);
    vp_start_test_heartbeat();
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the refused thread ended the process (signal " << WTERMSIG(status) << ")";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(said.starts_with("[test] heartbeat not started: ")) << said;
}

}  // namespace
}  // namespace velmora_anime::vplayer
