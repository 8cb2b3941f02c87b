/*
 * Checks where log lines end up under the two logging set-ups: the application's, with a memory
 * buffer and a file, and the console one. Logging is installed for a whole process, so each case
 * forks a child that redirects its console into a file, installs logging, writes a few lines and
 * leaves through _exit. The parent then reads the files left in the fixture's folder, since an
 * expectation failing inside the child would not count in the parent. Lines that must be filtered
 * out contain the word "hidden", so one search finds a leak.
 */
#include "app/log_buffer.hpp"
#include "app/log_setup.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velmora_anime {
namespace {
namespace fs = std::filesystem;

using test_support::read_file;

// Sends this process's standard output and error into `file` (used inside child processes).
void capture_console(const fs::path& file) {
  // Both descriptors share one open file and so one offset: output and error append to each other
  // instead of overwriting.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
}

void dump_buffer(const fs::path& file) {
  // The stream is closed on return, which writes it out; _exit in the child would flush nothing.
  std::ofstream out(file, std::ios::binary);
  for (const auto& l : log_buffer_lines()) out << l << "\n";
}

class LogOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forked children: they share this fixture's folder and install logging only for themselves.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The pid is the parent's, taken before the fork. A child that was started anew and ran SetUp
    // itself would get another folder, and the parent would find no files.
    root_ = fs::path(::testing::TempDir()) /
            ("velmora-log-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
  }
  void TearDown() override {
    // After a failure the folder stays, so its logs can be looked at.
    if (!HasFailure()) fs::remove_all(root_);
  }
  fs::path root_;
};

// A normal run: the buffer and a truncated "velmora.log" get every line that passes the filter,
// and nothing reaches the console.
TEST_F(LogOutputs, NormalRunWritesBufferAndTruncatedFileOnly) {
  const fs::path data = root_ / "data" / "velmora-anime";  // created by the logging set-up
  // Both runs share the data folder, so the second finds the first one's log; console and buffer
  // files are numbered per run.
  for (int run = 1; run <= 2; ++run) {
    EXPECT_EXIT(
        {
          capture_console(root_ / ("console" + std::to_string(run)));
          install_app_logging(data);
          rt::log::info("velmora_anime::ui", "run {}", run);
          rt::log::info("libpeerweave::peer_connection", "hidden info");
          rt::log::warn("libpeerweave::peer_connection", "shown warn");
          rt::log::info("libpeerweave_dht::node", "hidden dht");
          rt::log::info("libpeerweave::tracker_comms::udp", "hidden tracker");
          rt::log::info("tracker_comms", "hidden bare tracker");
          rt::log::info("libpeerweave::torrent", "engine info");
          rt::log::debug("velmora_anime::ui", "hidden debug");
          rt::log::info("velmora_anime::ui", "bad \xff byte\nsecond line");
          dump_buffer(root_ / ("buffer" + std::to_string(run)));
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  std::string file = read_file(data / "velmora.log");
  EXPECT_EQ(file.find("run 1"), std::string::npos) << "not truncated:\n" << file;
  EXPECT_NE(file.find(" INFO velmora_anime::ui: run 2\n"), std::string::npos) << file;
  EXPECT_NE(file.find(" WARN libpeerweave::peer_connection: shown warn"), std::string::npos);
  EXPECT_NE(file.find("engine info"), std::string::npos);
  EXPECT_EQ(file.find("hidden"), std::string::npos) << file;
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  // With (?m) the anchors match at line ends, so the whole line is checked: microseconds, Z, two
  // spaces before INFO and nothing after the message.
  EXPECT_TRUE(RE2::PartialMatch(
      file, R"((?m)^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO velmora_anime::ui: run 2$)"));

  std::string buffer = read_file(root_ / "buffer2");
  EXPECT_NE(buffer.find("velmora_anime::ui: run 2\n"), std::string::npos) << buffer;
  EXPECT_EQ(buffer.find("hidden"), std::string::npos);
  // Invalid bytes become U+FFFD and the message's second line is a line of its own.
  EXPECT_NE(buffer.find("bad \xef\xbf\xbd byte\nsecond line\n"), std::string::npos) << buffer;

  EXPECT_EQ(read_file(root_ / "console1"), "");
  EXPECT_EQ(read_file(root_ / "console2"), "");
}

TEST_F(LogOutputs, NoFileWhenTheFolderCannotBeMade) {
  // A regular file as parent makes creating the folder fail even for root, which removed
  // permissions would not.
  std::ofstream(root_ / "plain-file") << "x";
  EXPECT_EQ(open_log_file_sink(std::nullopt), nullptr);
  EXPECT_EQ(open_log_file_sink(root_ / "plain-file" / "sub"), nullptr);
  // Without a file, logging must still fill the buffer and print nothing to the console.
  EXPECT_EXIT(
      {
        capture_console(root_ / "console");
        install_app_logging(root_ / "plain-file" / "sub");
        rt::log::info("velmora_anime::ui", "still buffered");
        dump_buffer(root_ / "buffer");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(read_file(root_ / "buffer").find("still buffered"), std::string::npos);
  EXPECT_EQ(read_file(root_ / "console"), "");
}

// The player test window logs to standard output, coloured unless NO_COLOR is non-empty.
TEST_F(LogOutputs, ConsoleColoursFollowNoColor) {
  struct Case {
    const char* no_color;
    bool coloured;
  };
  // An empty NO_COLOR counts as unset, so only "1" turns colours off.
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  int i = 0;
  for (const auto& c : cases) {
    fs::path out = root_ / ("console" + std::to_string(i++));
    EXPECT_EXIT(
        {
          capture_console(out);
          if (c.no_color) {
            setenv("NO_COLOR", c.no_color, 1);
          } else {
            unsetenv("NO_COLOR");
          }
          install_console_logging();
          rt::log::info("libpeerweave::peer_connection", "console line");
          rt::log::debug("velmora_anime::ui", "hidden debug");
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::string text = read_file(out);
    SCOPED_TRACE(c.no_color ? c.no_color : "<unset>");
    // This target's info line is dropped in the normal run but shown here. The match is unbroken,
    // so no colour code may fall between target and line end.
    EXPECT_NE(text.find("libpeerweave::peer_connection: console line\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, c.coloured) << text;
  }
}

}  // namespace
}  // namespace velmora_anime
