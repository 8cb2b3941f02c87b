#include "updater/self_update.hpp"

#include "platform/detached_threads.hpp"
#include "platform/folders.hpp"
#include "ui/app_rules.hpp"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace velmora_anime {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// A second name for the running program: a hard link, or a copy where links are not possible.
std::error_code keep_backup(const fs::path& exe, const fs::path& backup) {
  std::error_code ec;
  fs::create_hard_link(exe, backup, ec);
  if (!ec) return ec;
  ec.clear();
  fs::copy_file(exe, backup, fs::copy_options::overwrite_existing, ec);
  return ec;
}

}  // namespace

UpdateFiles UpdateFiles::beside(const fs::path& exe) {
  UpdateFiles f;
  f.exe = exe;
  f.new_path = fs::path(exe).replace_filename("new.exe");
  f.old_path = fs::path(exe).replace_filename("old.exe");
  return f;
}

rt::Result<pid_t> start_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, ptrs.data(), environ);
  if (rc != 0) return rt::fail(errno_text(rc));
  return pid;
}

namespace {
constexpr std::string_view kRelaunchFailed = "relaunch failed: ";
}

std::optional<std::string> relaunch_error(const rt::Error& error) {
  if (!error.message.starts_with(kRelaunchFailed)) return std::nullopt;
  return error.message.substr(kRelaunchFailed.size());
}

rt::Result<pid_t> swap_and_start(const UpdateFiles& f, const SwapOptions& options) {
  std::error_code ec;
  fs::remove(f.old_path, ec);
  if (auto e = keep_backup(f.exe, f.old_path)) return rt::fail("backup exe: " + e.message());
  if (options.after_step) options.after_step(SwapStep::backed_up);

  // The download was written without the execute bit; the new program takes the old one's mode.
  struct stat st {};
  if (::stat(f.exe.c_str(), &st) == 0) ::chmod(f.new_path.c_str(), st.st_mode & 07777);
  if (::rename(f.new_path.c_str(), f.exe.c_str()) != 0) return rt::fail("swap exe: " + errno_text(errno));
  if (options.after_step) options.after_step(SwapStep::replaced);

  auto pid = start_program(f.exe, options.args);
  if (!pid) {
    // The new program back as "new.exe", the old one back under its name, each in one step.
    fs::create_hard_link(f.exe, f.new_path, ec);
    ::rename(f.old_path.c_str(), f.exe.c_str());
    return rt::fail(std::string(kRelaunchFailed) + pid.error().message);
  }
  return *pid;
}

std::vector<std::string> relaunch_args(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i] != kJustUpdatedFlag) out.push_back(argv[i]);
  out.emplace_back(kJustUpdatedFlag);
  return out;
}

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

rt::Status swap_exe_and_relaunch(const fs::path& new_path) {
  const auto& exe = platform::program_path();
  if (!exe) return rt::fail("current_exe: " + errno_text(ENOENT));
  UpdateFiles files = UpdateFiles::beside(*exe);
  files.new_path = new_path;
  auto pid = swap_and_start(files, SwapOptions{relaunch_args(process_args()), {}});
  if (!pid) return std::move(pid).error();
  return {};
}

void cleanup_update_leftovers() {
  const auto& exe = platform::program_path();
  if (!exe) return;
  cleanup_update_leftovers(UpdateFiles::beside(*exe), has_just_updated_flag(process_args()));
}

void cleanup_update_leftovers(const UpdateFiles& files, bool just_updated) {
  std::error_code ec;
  fs::remove(files.new_path, ec);
  if (!fs::exists(fs::symlink_status(files.old_path, ec))) return;
  if (just_updated) {
    spawn_detached([path = files.old_path] { delete_file_with_retry(path); });
    return;
  }
  fs::remove(files.old_path, ec);
}

void delete_file_with_retry(const fs::path& path) {
  // Runs on a thread of its own in a relaunched process, while the previous one may still hold the
  // file; there is no run time to wait on here.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return;
    if (fs::remove(path, ec)) return;
    // Given up once more than 14 whole seconds have passed.
    if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() > 14) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
}

}  // namespace velmora_anime
