/*
 * Turns the settings into a running, connected mpv child, and ends it again. A launch drops the
 * old connection, ends the old child, builds a plan on the blocking pool, turns that plan into
 * arguments and filters them against the options this mpv lists. It then spawns the child, hands
 * it to a detached wait task, puts the record in the front's process slot and retries the
 * connection. The record and the wait task share two flags and two one-shot channels, through
 * which a launch or a quit ends the child and learns that it is gone. The stop flag has to be set
 * before the child is told to end, or its exit would be announced as unasked.
 */
#include "player/mpv_launch.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/spawned_process.hpp"
#include "player/anime4k_modes.hpp"
#include "player/player_ops.hpp"
#include "player/track_choice.hpp"
#include "ui/track_rules.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/log.hpp"
#include "rt/select.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"
#include "rt/text.hpp"

namespace velmora_anime::player {
namespace fs = std::filesystem;
namespace {

using rt::text::trim;

constexpr std::string_view kMpvLaunchLog = "velmora_anime::player::mpv";
constexpr std::string_view kBareName = "mpv";
// Probing an executable's options: a runaway wrapper must not hold a blocking thread for long.
constexpr std::chrono::seconds kProbeLimit{20};
constexpr std::size_t kProbeMaxBytes = 1u << 20;

// The error_code overload keeps this from throwing: a path that cannot be examined counts as no
// folder.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// None when the file cannot be opened or reading breaks off. An empty file gives an empty text,
// since only the input stream's bad state is tested.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// An unset, empty or relative value all count as absent, so a relative XDG_CONFIG_HOME falls back
// to HOME in the callers.
std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// A folder is prepared for Anime4K when it holds shader files or its mpv.conf loads shaders.
bool prepared_for_anime4k(const fs::path& dir) {
  if (mpv_dir_has_glsl_shaders(dir) > 0) return true;
  auto conf = read_text(dir / "mpv.conf");
  if (!conf) return false;
  // Lowered once so that spellings such as "Anime4K" match the lower-case needles below.
  const std::string lower = rt::text::unicode_lower(*conf);
  return lower.find("anime4k") != std::string::npos || lower.find("glsl-shaders") != std::string::npos;
}

// Discovery and the option probe touch the disk and start a process: off the run time's workers.
MpvLaunchPlan plan_launch(const MpvLaunchInputs& in, std::string ipc_path, bool buffer_whole_episode) {
  MpvLaunchPlan plan;
  plan.executable = find_mpv_exe(in.mpv_path);
  plan.ipc_path = std::move(ipc_path);
  plan.config_dir = find_mpv_config_dir(in.mpv_config_dir);
  if (plan.config_dir) {
    // Without a folder or a readable mpv.conf the flag keeps its default of false, and the
    // arguments then name the audio device themselves.
    if (auto conf = read_text(*plan.config_dir / "mpv.conf")) plan.conf_sets_audio_device = mpv_conf_sets_audio_device(*conf);
  }
  plan.shader_cache_dir = mpv_shader_cache_dir();
  plan.buffer_whole_episode = buffer_whole_episode;
  plan.audio_langs = in.audio_langs;
  plan.sub_langs = in.sub_langs;
  return plan;
}

std::mutex g_known_mu;
std::map<std::string, std::set<std::string>> g_known;  // guarded by g_known_mu: by executable path

// The lock is not held while the executable runs, so a slow probe never blocks a lookup of another
// path. Two first probes of one path may therefore both run; `emplace` keeps the result that was
// stored first.
std::set<std::string> probe_options(const std::string& executable) {
  {
    std::lock_guard lock(g_known_mu);
    if (auto it = g_known.find(executable); it != g_known.end()) return it->second;
  }
  auto out = platform::run_and_capture_stdout({executable, "--list-options"}, kProbeMaxBytes, kProbeLimit);
  if (!out) return {};  // not startable: the launch itself reports it
  auto known = parse_mpv_option_list(*out);
  // An empty list is not remembered, so the next launch asks again instead of going unfiltered for
  // the rest of the process.
  if (!known.empty()) {
    std::lock_guard lock(g_known_mu);
    g_known.emplace(executable, known);
  }
  return known;
}

// Owns the child until it ends. Never awaited; the run time's shutdown cancels it.
rt::Task<void> mpv_wait_task(platform::SpawnedProcess child, rt::oneshot::Receiver<bool> kill_request,
                             rt::oneshot::Sender<bool> exit_notice, std::shared_ptr<std::atomic<bool>> running,
                             std::shared_ptr<std::atomic<bool>> stop_requested, rt::broadcast::Sender<uint64_t> exits,
                             uint64_t generation) {
  // Index 0 means the child ended by itself, index 1 that a kill was asked for. Destroying a
  // record drops its sender, which counts as asking.
  auto first = co_await rt::select(child.wait(), kill_request.recv());
  if (first.index() == 1) {
    child.kill();
    co_await child.wait();
  }
  // Cleared before the notice and the event go out, so whoever they wake already reads false.
  running->store(false);
  exit_notice.send(true);
  // Read only now: a front that set it before the kill or the quit always silences the event.
  if (!stop_requested->load()) exits.send(generation);
}

// Ends the child of `record` (launch: it is being replaced), waiting up to `limit` for it.
rt::Task<void> end_process(MpvProcess& record, rt::Duration limit) {
  // The kill goes out at once, with no quit command first; `limit` bounds only the wait for the
  // end. If it passes, the wait task still owns the child.
  record.stop_requested->store(true);
  record.kill_request.send(true);
  (void)co_await rt::timeout(limit, record.exit_notice.recv());
}

}  // namespace

// Works from the plan alone, without touching the disk. The executable must stay first and every
// other element must start with "--", because keep_known_mpv_options relies on both.
std::vector<std::string> mpv_launch_arguments(const MpvLaunchPlan& p) {
  std::vector<std::string> a{p.executable};
  if (p.config_dir) a.push_back("--config-dir=" + p.config_dir->string());
  if (p.shader_cache_dir) a.push_back("--gpu-shader-cache-dir=" + p.shader_cache_dir->string());
  // `--idle=yes` matters most here: no file is on the command line, and without it mpv would exit
  // before one could be loaded over the socket.
  a.insert(a.end(), {
                        "--idle=yes",
                        "--force-window=immediate",
                        "--keep-open=yes",
                        "--no-resume-playback",
                        "--title=${?media-title:${media-title} \u2014 }Velmora Anime v2",
                        // Streams may come from Debrid and other HTTPS hosts: their certificates
                        // are checked (this mpv's default is not to).
                        "--tls-verify=yes",
                        "--cache=yes",
                        "--cache-pause-initial=yes",
                        "--cache-pause-wait=2",
                        "--demuxer-seekable-cache=yes",
                        "--force-seekable=yes",
                        p.buffer_whole_episode ? "--demuxer-max-bytes=1500MiB" : "--demuxer-max-bytes=160MiB",
                        "--demuxer-max-back-bytes=64MiB",
                        p.buffer_whole_episode ? "--demuxer-readahead-secs=3600" : "--demuxer-readahead-secs=60",
                        "--network-timeout=120",
                        "--aid=auto",
                        "--mute=no",
                        "--sub-ass=yes",
                        "--sub-auto=fuzzy",
                        "--input-ipc-server=" + p.ipc_path,
                    });
  // The command line wins over mpv.conf, so naming a device here would override the user's own
  // choice.
  if (!p.conf_sets_audio_device) a.push_back("--audio-device=auto");
  // Trimming only tests for a blank text; the languages themselves go in untrimmed.
  if (!trim(p.audio_langs).empty()) a.push_back("--alang=" + p.audio_langs);
  if (!trim(p.sub_langs).empty()) {
    // With the fallbacks off, automatic selection does not settle for a subtitle track in a
    // language that was not asked for.
    a.insert(a.end(), {"--sid=auto", "--sub-visibility=yes", "--subs-fallback=no", "--subs-fallback-forced=no",
                       "--slang=" + p.sub_langs});
  } else {
    a.push_back("--sid=no");
  }
  return a;
}

std::set<std::string> parse_mpv_option_list(std::string_view text) {
  std::set<std::string> names;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // The last line may lack a line feed; it then runs to the end of the text.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // " --name   Kind ..." (sub-options of lists are indented further and named in full too)
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!line.starts_with("--")) continue;
    line.remove_prefix(2);
    // For "--aid   Choice" the name is "aid". With no blank after it, `end` is npos and the whole
    // rest is the name.
    const std::size_t end = line.find_first_of(" \t");
    const std::string_view name = line.substr(0, end);
    if (!name.empty()) names.emplace(name);
  }
  return names;
}

std::vector<std::string> keep_known_mpv_options(std::vector<std::string> command, const std::set<std::string>& known) {
  // An empty `known` means the probe failed; filtering against it would strip every option, the
  // socket's included.
  if (known.empty() || command.empty()) return command;
  std::vector<std::string> out{std::move(command[0])};
  for (std::size_t i = 1; i < command.size(); ++i) {
    std::string_view opt = command[i];
    // Takes the text between "--" and the first "=": "--cache=yes" has it at index 7, so 5
    // characters give "cache". "--no-resume-playback" has none, stays whole, and is also looked up
    // as "resume-playback". The name is a copy, so moving the element below does not disturb it.
    std::string name(opt.substr(2, opt.find('=') == std::string_view::npos ? std::string_view::npos : opt.find('=') - 2));
    const bool listed = known.count(name) > 0 || (name.starts_with("no-") && known.count(name.substr(3)) > 0);
    if (listed) {
      out.push_back(std::move(command[i]));
    } else {
      rt::log::info(kMpvLaunchLog, "mpv does not know {}; started without it", command[i]);
    }
  }
  return out;
}

rt::Task<std::set<std::string>> mpv_known_options(std::string executable) {
  // The job's task is made before the co_await: g++ 12 mishandles a closure argument that lives
  // across the suspension (its captured texts came back pointing into this frame).
  auto probe = [executable] { return probe_options(executable); };
  auto job = rt::spawn_blocking(std::move(probe));
  co_return co_await std::move(job);
}

std::string find_mpv_exe(std::string_view configured) {
  const std::string_view trimmed = trim(configured);
  // A wrong configured path is returned all the same, so the spawn fails with that path in its
  // error rather than another mpv starting unnoticed.
  if (!trimmed.empty()) return std::string(trimmed);
  for (const char* p : {"/usr/local/bin/mpv", "/usr/bin/mpv", "/snap/bin/mpv"}) {
    if (is_file(p)) return p;
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      // For "/opt/bin:/usr/games" the first turn takes 8 characters and removes 9; the second
      // finds no colon, takes the rest and ends the loop.
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // An empty entry means the current folder; a player is never started from there.
      if (!dir.empty() && fs::path(dir).is_absolute()) {
        const fs::path candidate = fs::path(dir) / kBareName;
        if (is_file(candidate)) return candidate.string();
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::string(kBareName);
}

std::optional<fs::path> find_mpv_config_dir(std::string_view configured) {
  const std::string_view trimmed = trim(configured);
  // A configured folder that does not exist is passed over silently and the search goes on.
  if (!trimmed.empty() && is_dir(fs::path(trimmed))) return fs::path(trimmed);
  const auto home = env_dir("HOME");
  std::optional<fs::path> a;
  if (auto xdg = env_dir("XDG_CONFIG_HOME")) {
    a = *xdg / "mpv";
  } else if (home) {
    a = *home / ".config" / "mpv";
  }
  const std::optional<fs::path> b = home ? std::optional<fs::path>(*home / ".mpv") : std::nullopt;
  if (!a && !b) return std::nullopt;
  if (a && prepared_for_anime4k(*a)) return a;
  if (b && prepared_for_anime4k(*b)) return b;
  // An mpv.conf in ~/.mpv wins here even when the newer folder has one too, as long as neither is
  // prepared for Anime4K.
  if (b && is_file(*b / "mpv.conf")) return b;
  if (a && is_dir(*a)) return a;
  return std::nullopt;
}

// When XDG_CACHE_HOME is usable but holds no mpv folder the result is none; HOME is not tried
// then.
std::optional<fs::path> mpv_shader_cache_dir() {
  std::optional<fs::path> dir;
  if (auto xdg = env_dir("XDG_CACHE_HOME")) {
    dir = *xdg / "mpv";
  } else if (auto home = env_dir("HOME")) {
    dir = *home / ".cache" / "mpv";
  }
  if (dir && is_dir(*dir)) return dir;
  return std::nullopt;
}

std::size_t mpv_dir_has_glsl_shaders(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir / "shaders", ec);
  if (ec) return 0;
  std::size_t n = 0;
  // Advancing with `ec` avoids an exception; if the listing breaks off, the files counted so far
  // are returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (rt::text::unicode_lower(it->path().extension().string()) == ".glsl") ++n;
  }
  return n;
}

rt::Task<rt::Status> mpv_launch(MpvFront front, MpvLaunchInputs in) {
  if (auto view = front->builtin_player_handle()) {
    // A mode text that does not parse leaves the view's present mode as it is, while the languages
    // are still set.
    const auto code = parse_anime4k_mode(in.anime4k_mode);
    view->with([&](BuiltinPlayerView& v) {
      v.vp_set_audio_langs(in.audio_langs);
      v.vp_set_sub_langs(in.sub_langs);
      if (code) v.vp_set_anime4k_mode_osd(*code);
    });
    co_return rt::Status{};
  }
  // No folder of this user closed to others could hold the socket: mpv is not started at all, as
  // it could not be reached.
  if (front->pipe_name().empty()) {
    co_return rt::Error("Failed to open mpv named pipe ''").caused_by(rt::Error("No private folder for the socket"));
  }

  co_await mpv_drop_connection(front);
  {
    auto guard = co_await front->lock_process();
    // The slot is emptied before the wait, so no one finds the dying child there. The process lock
    // stays held meanwhile, up to kMpvEndWait.
    if (auto old = std::exchange(front->process(guard), std::nullopt)) co_await end_process(*old, kMpvEndWait);
  }

  const bool whole = front->buffer_whole_episode();
  // Captures copies, since the job runs on another thread; it needs neither the front nor this
  // frame.
  auto discover = [in, ipc = front->pipe_name(), whole] { return plan_launch(in, ipc, whole); };
  auto job = rt::spawn_blocking(std::move(discover));  // made outside the co_await, as above
  const MpvLaunchPlan plan = co_await std::move(job);
  if (plan.config_dir) rt::log::info(kMpvLaunchLog, "Loading mpv config & Anime4K mods from '{}'", plan.config_dir->string());
  const auto known = co_await mpv_known_options(plan.executable);
  const std::vector<std::string> command = keep_known_mpv_options(mpv_launch_arguments(plan), known);

  auto ex = co_await boost::asio::this_coro::executor;
  auto child = platform::SpawnedProcess::spawn(command, ex);
  if (!child) {
    co_return rt::Error("Failed to spawn mpv binary '" + plan.executable + "'").caused_by(std::move(child).error());
  }
  MpvProcess record;
  record.generation = front->next_generation();
  record.pid = child->pid();
  record.running = std::make_shared<std::atomic<bool>>(true);
  // Kept apart because `record` is moved into the slot below, where another launch may replace it
  // while this one is still connecting.
  const std::shared_ptr<const std::atomic<bool>> running = record.running;
  record.stop_requested = std::make_shared<std::atomic<bool>>(false);
  auto [kill_tx, kill_rx] = rt::oneshot::channel<bool>();
  auto [exit_tx, exit_rx] = rt::oneshot::channel<bool>();
  record.kill_request = std::move(kill_tx);
  record.exit_notice = std::move(exit_rx);
  // Started before the record is installed, so even an immediate exit is noticed. The task gets
  // the flags and a copy of the event sender, not the front, and so does not keep the front alive.
  rt::spawn_detached(ex, mpv_wait_task(std::move(child).value(), std::move(kill_rx), std::move(exit_tx), record.running,
                                       record.stop_requested, front->exit_events(), record.generation));
  {
    auto guard = co_await front->lock_process();
    auto& slot = front->process(guard);
    // A record that appeared meanwhile is dropped, which ends its child: the front's own doing.
    if (slot) slot->stop_requested->store(true);
    slot = std::move(record);
  }

  rt::Error last("Failed to open mpv named pipe '" + front->pipe_name() + "'");
  bool connected = false;
  // 125 pauses of 80 ms make 10 seconds, plus the time the attempts themselves take.
  for (int attempt = 0; attempt < kMpvConnectAttempts; ++attempt) {
    auto c = co_await mpv_connect_pipe(front, MpvConnectFor::launch);
    if (c) {
      connected = true;
      break;
    }
    last = std::move(c).error();
    if (!running->load()) break;  // it ended without making its socket
    co_await rt::sleep(kMpvConnectPause);
  }
  if (!connected) co_return last;
  co_await mpv_apply_anime4k_mode(front, in.anime4k_mode);
  co_return rt::Status{};
}

rt::Task<void> mpv_quit(MpvFront front) {
  std::optional<MpvProcess> record;
  {
    auto guard = co_await front->lock_process();
    // Taken out under the lock but awaited after its release, so other tasks can reach the slot
    // during the waits below.
    record = std::exchange(front->process(guard), std::nullopt);
  }
  if (!record && front->uses_builtin_player()) co_return;
  // Set before the command is sent: mpv may end at once, and the wait task reads the flag right
  // after that.
  if (record) record->stop_requested->store(true);
  MpvArgs quit;
  quit.emplace_back(std::string("quit"));
  (void)co_await mpv_command(front, std::move(quit));
  co_await mpv_drop_connection(front);
  if (!record) co_return;
  // The outcome of the quit command is ignored, because a hung or unreachable mpv shows up here:
  // no notice within 2 seconds leads to the kill and up to 1 second more.
  auto gone = co_await rt::timeout(kMpvEndWait, record->exit_notice.recv());
  if (!gone) {
    record->kill_request.send(true);
    (void)co_await rt::timeout(kMpvKillWait, record->exit_notice.recv());
  }
}

}  // namespace velmora_anime::player
