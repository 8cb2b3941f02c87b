#pragma once
// The player front: one per application, shared by reference counting with every task that drives
// playback. It hides which player plays: while its built-in slot holds the built-in player's view,
// the operations act on that; otherwise on an external mpv process, driven over mpv's JSON IPC
// (one JSON object per line over a local socket, requests tagged with ids).
//
// Locks, never two at once: the connection lock (one request and its reply on the socket at a
// time, held across that exchange only) and the process lock (the record of the running child).
// The built-in slot and the media path sit behind plain mutexes held only to read or write them;
// the view's own mutex is taken after the slot's is released.
//
// All coroutines here run on the calling task's executor; any number of tasks may call them at
// once. The front must outlive every call (callers hold a `MpvFront`). Errors are values with fixed
// English texts and the cause beneath; nothing here logs them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/json_strict.hpp"
#include "player/builtin_player.hpp"
#include "rt/async_mutex.hpp"
#include "rt/broadcast.hpp"
#include "rt/oneshot.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"

namespace velmora_anime::player {

// The longest wait for mpv's reply, from the moment the connection lock was taken: a hung mpv
// is noticed this soon.
inline constexpr std::chrono::seconds kMpvReplyLimit{2};
// The wait on the connection a launch made to the mpv it started, until mpv answered on it once.
// mpv runs commands on its main thread, which a start on busy cores keeps busy for seconds (it
// probes its video outputs and loads its scripts there): the short wait took such an mpv for a
// hung one, dropped the connection, and the file was never loaded. As long as the wait for its
// socket (mpv_launch.hpp).
inline constexpr std::chrono::seconds kMpvStartReplyLimit{10};
// Room of the exit broadcast: a listener further behind than this learns it lagged.
inline constexpr std::size_t kMpvExitEventRoom = 16;

// One element of a request's argument array.
using MpvArg = std::variant<std::nullptr_t, bool, int64_t, double, std::string>;
using MpvArgs = std::vector<MpvArg>;

// Who connects: the status monitor to an mpv that runs, or a launch to the mpv it just started,
// whose first reply may wait behind its start-up (kMpvStartReplyLimit).
enum class MpvConnectFor { running, launch };

// The record of one running mpv child (see mpv_launch.hpp for its wait task).
struct MpvProcess {
  rt::oneshot::Sender<bool> kill_request;   // sending or dropping it makes the wait task end the child
  rt::oneshot::Receiver<bool> exit_notice;  // resolves once the wait task saw the child end
  std::shared_ptr<std::atomic<bool>> running;         // cleared by the wait task at the end
  std::shared_ptr<std::atomic<bool>> stop_requested;  // set by the front before it ends the child
  uint64_t generation = 0;
  long pid = -1;
};

struct MpvConnection;

class MpvController {
 public:
  explicit MpvController(std::string pipe_name);
  ~MpvController();
  MpvController(const MpvController&) = delete;
  MpvController& operator=(const MpvController&) = delete;

  // The local endpoint mpv listens on (`--input-ipc-server`).
  [[nodiscard]] const std::string& pipe_name() const noexcept { return pipe_name_; }

  // Generations of mpv processes that ended without the front asking them to (see mpv_launch.hpp).
  [[nodiscard]] const rt::broadcast::Sender<uint64_t>& exit_events() const noexcept { return exit_events_; }
  // Launches take the next generation (the first is 1); `generation` is the newest one taken.
  uint64_t next_generation() noexcept { return generation_.fetch_add(1) + 1; }
  [[nodiscard]] uint64_t generation() const noexcept { return generation_.load(); }
  // The id of the next request (the first is 1), unique per front.
  uint64_t take_request_id() noexcept { return next_request_id_.fetch_add(1); }

  // The process slot, reached only with its lock: `process(guard)` needs the guard of
  // `lock_process()` as proof.
  rt::Task<rt::AsyncMutex::Guard> lock_process() { return process_lock_.lock(); }
  std::optional<MpvProcess>& process(const rt::AsyncMutex::Guard& proof);

  // The built-in slot: filled while the built-in player is the backend.
  [[nodiscard]] PlayerViewHandle builtin_player_handle() const;
  [[nodiscard]] bool uses_builtin_player() const;
  void set_builtin_player(PlayerViewHandle view);
  // The URL or path last opened in the built-in player through the front.
  [[nodiscard]] std::optional<std::string> builtin_media_path() const;
  void set_builtin_media_path(std::optional<std::string> path);
  // Written from the settings; read by the launch to size mpv's caches.
  [[nodiscard]] bool buffer_whole_episode() const noexcept { return buffer_whole_episode_.load(); }
  void set_buffer_whole_episode(bool on) noexcept { buffer_whole_episode_.store(on); }

 private:
  friend rt::Task<rt::Result<json::Value>> mpv_command(std::shared_ptr<MpvController> front, MpvArgs args);
  friend rt::Task<rt::Status> mpv_connect_pipe(std::shared_ptr<MpvController> front, MpvConnectFor purpose);
  friend rt::Task<void> mpv_drop_connection(std::shared_ptr<MpvController> front);
  friend rt::Task<bool> mpv_is_running(std::shared_ptr<MpvController> front);

  const std::string pipe_name_;
  rt::broadcast::Sender<uint64_t> exit_events_;
  rt::AsyncMutex connection_lock_;
  std::unique_ptr<MpvConnection> connection_;  // guarded by connection_lock_
  rt::AsyncMutex process_lock_;
  std::optional<MpvProcess> process_;  // guarded by process_lock_
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> next_request_id_{1};
  mutable std::mutex builtin_mutex_;
  PlayerViewHandle builtin_player_;  // guarded by builtin_mutex_
  mutable std::mutex media_path_mutex_;
  std::optional<std::string> builtin_media_path_;  // guarded by media_path_mutex_
  std::atomic<bool> buffer_whole_episode_{false};
};

using MpvFront = std::shared_ptr<MpvController>;

// The front for mpv listening on `pipe_name` (platform::mpv_ipc_socket_path gives the program's).
MpvFront mpv_controller_new(std::string pipe_name);

// The request line of `args` with `id`: {"command":[...],"request_id":id} and a line feed. Numbers
// from floats keep a fraction ("75.0"); a float that is not finite is null.
std::string mpv_request_line(const MpvArgs& args, uint64_t id);

// Sends one request and returns mpv's whole reply object (getters read its "data"). Does not look
// at the built-in slot. Fails with "Not connected to mpv IPC", "Timed out waiting for mpv IPC
// response" (after kMpvReplyLimit, or kMpvStartReplyLimit while a launch's connection waits for
// its first reply; the connection is dropped), "Failed to write command to mpv
// IPC", "Failed to read response from mpv IPC", "mpv IPC connection closed" or "mpv IPC error: "
// with mpv's text. A failure whose text holds "closed" or "Failed to" drops the connection, except
// "property unavailable", which never does. Cancellation while the request was half written drops
// the connection too.
rt::Task<rt::Result<json::Value>> mpv_command(MpvFront front, MpvArgs args);

// Opens the front's endpoint and installs the connection (replacing and closing an older one); a
// no-op success while the built-in player is the backend. No retry. Fails with "Failed to open mpv
// named pipe '<name>'" and the system's error beneath.
rt::Task<rt::Status> mpv_connect_pipe(MpvFront front, MpvConnectFor purpose = MpvConnectFor::running);
// Drops the connection, if any.
rt::Task<void> mpv_drop_connection(MpvFront front);

// The active backend is alive: the built-in player has a session, or the mpv child runs (a record
// of an ended child is dropped here).
rt::Task<bool> mpv_is_connected(MpvFront front);
// As mpv_is_connected, and for mpv also connected to its endpoint.
rt::Task<bool> mpv_is_running(MpvFront front);

// mpv's answer for a property without a value right now (the position while nothing is loaded).
bool is_property_unavailable(const rt::Error& e);

// A listener of the front's exit events for the life of the application. Unlike a bare
// subscription it never gives up: when it fell so far behind that events were lost, it reports an
// exit (the newest generation) and carries on, so a burst of exits cannot end the watch for good.
class MpvExitWatch {
 public:
  explicit MpvExitWatch(MpvFront front);
  // The generation of the next process that ended unasked; none only once the front is gone.
  rt::Task<std::optional<uint64_t>> next_exit();

 private:
  std::weak_ptr<MpvController> front_;
  rt::broadcast::Receiver<uint64_t> events_;
};

}  // namespace velmora_anime::player
