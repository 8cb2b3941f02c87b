#pragma once
// Discord Rich Presence: the Discord desktop client on this machine shows what the user watches.
// One worker ("discord-rpc") owns the connection to the client's local IPC endpoint and all its
// state; the application only sends commands over a channel, so the interface never waits on the
// endpoint. Frames are an 8-byte little-endian header (opcode, payload length) and JSON.
//
// Failures (no Discord running, a broken connection, an oversized reply) are dropped silently;
// the next command, or a retry every 30 s while an unpaused activity waits, connects again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/thread_start.hpp"
#include "rt/mpsc.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"

namespace velmora_anime::platform {
class LocalPipe;
}

namespace velmora_anime::player {

struct DiscordActivity {
  std::optional<std::pair<int64_t, int64_t>> timestamps;  // start, end in Unix seconds
  std::string details;                                     // first line
  std::string state;                                       // second line
  std::optional<std::string> large_image;
  std::optional<std::string> large_text;

  bool operator==(const DiscordActivity&) const = default;
};

struct DiscordCommand {
  struct Enable {
    bool on = false;
  };
  struct Update {
    DiscordActivity activity;
  };
  struct Clear {};
  std::variant<Enable, Update, Clear> value;
};

using DiscordSender = rt::mpsc::UnboundedSender<DiscordCommand>;

// The program's registration with Discord.
inline constexpr std::string_view kDiscordClientId = "1218371957384249405";
inline constexpr std::chrono::seconds kDiscordRetry{30};
// A reply longer than this is not Discord's: the connection is closed.
inline constexpr uint32_t kDiscordMaxReply = 1u << 20;
// The longest wait for a frame's exchange: Discord answers at once, and an endpoint that took the
// frame and never answers would otherwise hold the worker, and every later command, for good.
inline constexpr std::chrono::seconds kDiscordReplyLimit{5};

struct DiscordOptions {
  std::vector<std::filesystem::path> pipes;  // the client's endpoints, tried in order
  std::string client_id = std::string(kDiscordClientId);
  int64_t pid = 0;  // sent with every activity
};

// Endpoints 0 to 9 under $XDG_RUNTIME_DIR and this process's id.
DiscordOptions discord_default_options();

// The SET_ACTIVITY payload: {"cmd":"SET_ACTIVITY","args":{"pid":..,"activity":..},"nonce":"velmora-N"};
// a null activity clears what Discord shows.
std::string discord_set_activity_payload(const std::optional<DiscordActivity>& activity, uint64_t nonce, int64_t pid);

// Writes one frame, then reads Discord's reply frame and discards it. Fails on a write or read
// error, with "oversized Discord IPC reply" when the reply announces more than 1 MiB, or with
// "no Discord IPC reply in time" after kDiscordReplyLimit (the pipe is then of no further use).
rt::Task<rt::Status> discord_send_frame(platform::LocalPipe& pipe, uint32_t opcode, std::string_view payload);

// Whether the worker wakes up by itself to connect again: an activity waits, presence is on, no
// connection is open, and the activity is not a paused one (the next update or enable will do).
bool discord_should_retry(const std::optional<DiscordActivity>& current, bool enabled, bool connected);

// The worker's body: handles the commands in order until every sender is gone. Timers on the
// calling task's run time.
rt::Task<void> discord_presence_loop(rt::mpsc::Receiver<DiscordCommand> commands, bool enabled, DiscordOptions options);

// Runs the worker on the calling thread (a run time of its own) until every sender is gone.
void discord_presence_thread(rt::mpsc::Receiver<DiscordCommand> commands, bool enabled, DiscordOptions options);

// Makes the command channel and starts the "discord-rpc" thread through `start` with `enabled`
// (the presence setting) and the default options; returns the sender. When the system refuses
// the thread, presence is off for the run: the commands sent are dropped.
DiscordSender start_discord_worker(bool enabled, const platform::ThreadStarter& start = platform::start_std_thread);

}  // namespace velmora_anime::player
