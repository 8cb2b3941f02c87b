#include "player/mpv_controller.hpp"

#include <cmath>
#include <utility>

#include "platform/local_pipe.hpp"
#include "player/json_reply.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"

namespace velmora_anime::player {

namespace {

// mpv's replies are short; a track list of a file with hundreds of tracks stays far below this.
constexpr std::size_t kMaxLineBytes = 16u << 20;
constexpr std::size_t kMpvControllerReadChunk = 8192;

}  // namespace

// The client end of mpv's endpoint with the buffered line reader on top.
struct MpvConnection {
  platform::LocalPipe pipe;
  std::string pending;     // bytes read after the last line handed out
  bool mid_write = false;  // a request line may be half written: the stream cannot be trusted
  bool starting = false;   // a launch's connection that mpv has not answered on yet

  // The next line without its line feed; none at the end of the stream.
  rt::Task<rt::Result<std::optional<std::string>>> read_line() {
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        co_return std::optional<std::string>(std::move(line));
      }
      if (pending.size() > kMaxLineBytes) co_return rt::Error("line too long");
      char buf[kMpvControllerReadChunk];
      auto n = co_await pipe.read_some(buf);
      if (!n) co_return std::move(n).error();
      if (*n == 0) co_return std::optional<std::string>();
      pending.append(buf, *n);
    }
  }
};

MpvController::MpvController(std::string pipe_name)
    : pipe_name_(std::move(pipe_name)), exit_events_(rt::broadcast::channel<uint64_t>(kMpvExitEventRoom).first) {}

MpvController::~MpvController() = default;

std::optional<MpvProcess>& MpvController::process(const rt::AsyncMutex::Guard&) { return process_; }

PlayerViewHandle MpvController::builtin_player_handle() const {
  std::lock_guard lock(builtin_mutex_);
  return builtin_player_;
}

bool MpvController::uses_builtin_player() const {
  std::lock_guard lock(builtin_mutex_);
  return builtin_player_ != nullptr;
}

void MpvController::set_builtin_player(PlayerViewHandle view) {
  PlayerViewHandle old;
  {
    std::lock_guard lock(builtin_mutex_);
    old = std::exchange(builtin_player_, std::move(view));
  }
  // `old` is released here, outside the slot's lock.
}

std::optional<std::string> MpvController::builtin_media_path() const {
  std::lock_guard lock(media_path_mutex_);
  return builtin_media_path_;
}

void MpvController::set_builtin_media_path(std::optional<std::string> path) {
  std::lock_guard lock(media_path_mutex_);
  builtin_media_path_ = std::move(path);
}

MpvFront mpv_controller_new(std::string pipe_name) { return std::make_shared<MpvController>(std::move(pipe_name)); }

std::string mpv_request_line(const MpvArgs& args, uint64_t id) {
  std::string out;
  out.reserve(128);
  out += "{\"command\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ',';
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            out += "null";
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, int64_t>) {
            out += std::to_string(v);
          } else if constexpr (std::is_same_v<T, double>) {
            if (std::isfinite(v)) {
              json::write_f64(out, v);
            } else {
              out += "null";
            }
          } else {
            json::write_string(out, v);
          }
        },
        args[i]);
  }
  out += "],\"request_id\":";
  out += std::to_string(id);
  out += "}\n";
  return out;
}

namespace {

// One exchange on the locked connection: write the line, then read lines until the reply with our
// id comes. Event lines and late replies to earlier requests are skipped.
rt::Task<rt::Result<json::Value>> mpv_ipc_request(MpvConnection& conn, std::string line, uint64_t id) {
  conn.mid_write = true;
  auto written = co_await conn.pipe.write_all(line);
  conn.mid_write = false;
  if (!written) co_return rt::Error("Failed to write command to mpv IPC").caused_by(std::move(written).error());
  for (;;) {
    auto read = co_await conn.read_line();
    if (!read) co_return rt::Error("Failed to read response from mpv IPC").caused_by(std::move(read).error());
    if (!*read) co_return rt::Error("mpv IPC connection closed");
    const std::string& text = **read;
    if (!rt::text::is_valid_utf8(text)) {
      co_return rt::Error("Failed to read response from mpv IPC").caused_by(rt::Error("stream did not contain valid UTF-8"));
    }
    auto reply = json::parse(text);
    if (!reply || reply->kind != json::Value::Kind::object) continue;
    const json::Value* rid = find_member(*reply, "request_id");
    if (rid == nullptr || rid->kind != json::Value::Kind::unsigned_int || rid->unsigned_int != id) continue;
    conn.starting = false;  // mpv's main thread runs commands now
    const json::Value* error = find_member(*reply, "error");
    if (error != nullptr && error->kind == json::Value::Kind::string && error->string != "success") {
      co_return rt::Error("mpv IPC error: " + error->string);
    }
    co_return std::move(reply).value();
  }
}

}  // namespace

rt::Task<rt::Result<json::Value>> mpv_command(MpvFront front, MpvArgs args) {
  const uint64_t id = front->take_request_id();
  std::string line = mpv_request_line(args, id);
  auto guard = co_await front->connection_lock_.lock();
  if (!front->connection_) co_return rt::Error("Not connected to mpv IPC");
  MpvConnection& conn = *front->connection_;
  const rt::Duration limit = conn.starting ? rt::Duration(kMpvStartReplyLimit) : rt::Duration(kMpvReplyLimit);
  std::optional<rt::Result<rt::Result<json::Value>>> outcome;
  try {
    outcome.emplace(co_await rt::timeout(limit, mpv_ipc_request(conn, std::move(line), id)));
  } catch (...) {
    // Cancelled: a line cut in half would garble the next request.
    if (conn.mid_write) front->connection_.reset();
    throw;
  }
  if (!*outcome) {
    front->connection_.reset();
    co_return rt::Error("Timed out waiting for mpv IPC response");
  }
  auto result = std::move(*outcome).value();
  if (!result && !is_property_unavailable(result.error())) {
    const std::string& m = result.error().message;
    if (m.find("closed") != std::string::npos || m.find("Failed to") != std::string::npos) front->connection_.reset();
  }
  co_return result;
}

rt::Task<rt::Status> mpv_connect_pipe(MpvFront front, MpvConnectFor purpose) {
  if (front->uses_builtin_player()) co_return rt::Status{};
  auto pipe = co_await platform::LocalPipe::open(front->pipe_name_);
  if (!pipe) {
    co_return rt::Error("Failed to open mpv named pipe '" + front->pipe_name_ + "'").caused_by(std::move(pipe).error());
  }
  auto conn = std::make_unique<MpvConnection>();
  conn->pipe = std::move(pipe).value();
  conn->starting = purpose == MpvConnectFor::launch;
  auto guard = co_await front->connection_lock_.lock();
  front->connection_ = std::move(conn);
  co_return rt::Status{};
}

rt::Task<void> mpv_drop_connection(MpvFront front) {
  auto guard = co_await front->connection_lock_.lock();
  front->connection_.reset();
}

rt::Task<bool> mpv_is_connected(MpvFront front) {
  if (auto view = front->builtin_player_handle()) {
    co_return view->with([](BuiltinPlayerView& v) { return v.has_session(); });
  }
  auto guard = co_await front->lock_process();
  auto& slot = front->process(guard);
  if (!slot) co_return false;
  if (slot->running->load()) co_return true;
  slot.reset();
  co_return false;
}

rt::Task<bool> mpv_is_running(MpvFront front) {
  if (auto view = front->builtin_player_handle()) {
    co_return view->with([](BuiltinPlayerView& v) { return v.has_session(); });
  }
  // Awaited outside the if's condition, which GCC 12 resumes into a broken frame when the awaited
  // call takes a parameter of this coroutine.
  const bool connected = co_await mpv_is_connected(front);
  if (!connected) co_return false;
  auto guard = co_await front->connection_lock_.lock();
  co_return front->connection_ != nullptr;
}

bool is_property_unavailable(const rt::Error& e) { return e.message.find("property unavailable") != std::string::npos; }

MpvExitWatch::MpvExitWatch(MpvFront front) : front_(front), events_(front->exit_events().subscribe()) {}

rt::Task<std::optional<uint64_t>> MpvExitWatch::next_exit() {
  auto r = co_await events_.recv();
  if (r.ok()) co_return r.value();
  if (r.is_closed()) co_return std::nullopt;
  // Lagged: exits were lost. Report one; the watcher checks what still runs before it acts.
  auto front = front_.lock();
  if (!front) co_return std::nullopt;
  co_return front->generation();
}

}  // namespace velmora_anime::player
