/*
 * Runs the update swap with real processes. Copies of the probe program, each ending in its own
 * tag, are laid out under the names UpdateFiles::beside gives, and the tag printed afterwards
 * tells which copy holds the program's name. Successful and killed swaps run in a child process,
 * because they start another program or die midway; swaps expected to fail are called in the test
 * itself, so that their error can be read.
 */
#include "updater/self_update.hpp"

#include "support/files.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <chrono>

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

// The probe program the tests release (velmora_path_constant).
extern const char* const velmora_updater_probe;

namespace velmora_anime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of the probe program carrying `tag`, executable.
void put_probe(const fs::path& at, const std::string& tag) {
  // The loader goes by the ELF headers and ignores bytes after the image. The probe takes
  // everything after the last "\nTAG=" as its tag, so nothing may be appended behind it.
  test_support::write_file(at, test_support::read_file(velmora_updater_probe) + "\nTAG=" + tag);
  fs::permissions(at, fs::perms::owner_all);
}

struct Ran {
  // Stays -1 if the program cannot be started or outlasts the wait. On Linux that value counts as
  // neither exited nor signalled, so the callers' checks fail.
  int status = -1;  // as waitpid gives it
  std::string out;  // standard output
};

// Runs `program` with `args` and `env` added to this process's environment, and waits for its end.
Ran run_program(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                const fs::path& out_file) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  // The given entries come first because glibc's getenv returns the first match, which lets them
  // override inherited ones.
  std::vector<std::string> envs(env);
  for (char** p = environ; *p != nullptr; ++p) envs.emplace_back(*p);
  // Pointers are taken only once the list is complete, since a growing vector moves its strings.
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  Ran r;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, a.data(), e.data()) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // With WNOHANG, 0 means still running; the process id or an error ends the loop.
    while (::waitpid(pid, &r.status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = test_support::read_file(out_file);
  return r;
}

std::string tag_of(const fs::path& program, const fs::path& scratch) {
  Ran r = run_program(program, {"tag"}, {}, scratch);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return one.
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << program << " does not run";
  return r.out;
}

TEST(SwapAndRelaunch, NewProgramRunsWithTheOldArgumentsAndRemovesTheOldOne) {
  test_support::TempDir dir("velmora-swap");
  const auto files = UpdateFiles::beside(dir / "velmora-anime");
  put_probe(files.exe, "old");
  put_probe(files.new_path, "new");
  // Without the execute bit the file could not be started, so the report below also proves that
  // the swap sets it.
  fs::permissions(files.new_path, fs::perms::owner_read | fs::perms::owner_write);  // as downloaded
  const fs::path report = dir / "report.txt";

  Ran r = run_program(files.exe, {"--test-stream", "--just-updated"},
                      {"VELMORA_PROBE_MODE=swap", "VELMORA_PROBE_OUT=" + report.string()}, dir / "stdout");
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
  // The relaunched program is not a child of this process, so waitpid cannot follow it; its report
  // file is polled for instead.
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(report); }, 20s, "the relaunched program's report"));
  // The switch was already among the arguments and still appears once.
  EXPECT_EQ(test_support::read_file(report), "new\n--test-stream\n--just-updated\nold gone\n");
  EXPECT_FALSE(fs::exists(files.new_path));
  EXPECT_EQ(tag_of(files.exe, dir / "tag"), "new");
}

TEST(SwapAndRelaunch, AKillAtAnyStepLeavesARunnableProgram) {
  for (const std::string step : {"backed_up", "replaced"}) {
    test_support::TempDir dir("velmora-swap");
    const auto files = UpdateFiles::beside(dir / "velmora-anime");
    put_probe(files.exe, "old");
    put_probe(files.new_path, "new");
    Ran r = run_program(files.exe, {}, {"VELMORA_PROBE_MODE=swap", "VELMORA_PROBE_KILL=" + step}, dir / "stdout");
    ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << step;
    // After the backup the program's own name still runs the old copy, and after the replacement
    // the new one, so neither kill leaves that name empty.
    EXPECT_EQ(tag_of(files.exe, dir / "tag"), step == "backed_up" ? "old" : "new") << step;

    // The next start cleans whatever the broken swap left.
    cleanup_update_leftovers(files, false);
    EXPECT_FALSE(fs::exists(files.new_path)) << step;
    EXPECT_FALSE(fs::exists(files.old_path)) << step;
  }
}

TEST(SwapAndRelaunch, FailuresPutTheOldProgramBack) {
  test_support::TempDir dir("velmora-swap");
  const auto files = UpdateFiles::beside(dir / "velmora-anime");
  put_probe(files.exe, "old");

  // No second name can be made for the running program: nothing changes.
  test_support::write_file(files.old_path / "busy", "");
  test_support::write_file(files.new_path, "x");
  // The backup name is now a folder with a file in it, which a plain remove or rename cannot
  // displace, so the first step fails.
  auto backup = swap_and_start(files, {});
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().message.rfind("backup exe: ", 0), 0u) << backup.error().message;
  EXPECT_EQ(tag_of(files.exe, dir / "tag"), "old");
  fs::remove_all(files.old_path);

  // The new file vanished: the old program stays.
  fs::remove(files.new_path);
  auto swap = swap_and_start(files, {});
  ASSERT_FALSE(swap);
  // This prefix shows that the backup had succeeded and the replacement was the step that failed.
  EXPECT_EQ(swap.error().message.rfind("swap exe: ", 0), 0u) << swap.error().message;
  EXPECT_EQ(tag_of(files.exe, dir / "tag"), "old");

  // A new file that cannot run: the old program back under its name, the new one as "new.exe".
  test_support::write_file(files.new_path, "not a program");
  // The text has neither an ELF header nor a "#!" line, so the system refuses to execute it. By
  // then the replacement is done, and both files have to move back.
  auto start = swap_and_start(files, {});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message.rfind("relaunch failed: ", 0), 0u) << start.error().message;
  EXPECT_EQ(tag_of(files.exe, dir / "tag"), "old");
  EXPECT_EQ(test_support::read_file(files.new_path), "not a program");
}

// The input is the whole argument list; the program's name is dropped. A switch already present
// moves to the end instead of being doubled.
TEST(RelaunchArgs, KeepsTheArgumentsAndAddsTheSwitchOnce) {
  EXPECT_EQ(relaunch_args({"prog", "--test-stream"}), (std::vector<std::string>{"--test-stream", "--just-updated"}));
  EXPECT_EQ(relaunch_args({"prog", "--just-updated", "a"}), (std::vector<std::string>{"a", "--just-updated"}));
}

}  // namespace
}  // namespace velmora_anime
