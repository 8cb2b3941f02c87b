/*
 * Sends the current activity to a local Discord client and keeps trying while an unpaused one
 * waits to be shown. Commands from the channel reach one loop, which hands them in turn to a
 * worker state holding the pipe, the last activity and the on/off switch, so no lock is needed. A
 * handler that has something to show turns it into a JSON payload, wraps that in a frame and waits
 * for the reply before the next command is taken. A failed send closes the pipe, and the loop then
 * chooses between a timed and an open-ended wait.
 */
#include "player/discord_presence.hpp"

#include <pthread.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <thread>

#include "platform/local_pipe.hpp"
#include "platform/thread_start.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace velmora_anime::player {
namespace {

constexpr std::string_view kDiscordPresenceLog = "velmora_anime::player::discord";
constexpr uint32_t kOpHandshake = 0;
constexpr uint32_t kOpFrame = 1;
constexpr std::size_t kDiscordPresenceReadChunk = 4096;

// Writes the lowest byte first whatever the machine's own order: 300 gives 2C 01 00 00. `out` must
// have room for four bytes.
void put_u32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t get_u32(const char* in) {
  uint32_t v = 0;
  // The step through unsigned char matters where char is signed: a byte FF would otherwise widen
  // to FFFFFFFF and fill the higher bytes too.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

std::string handshake_payload(const std::string& client_id) {
  nlohmann::ordered_json hello{{"v", 1}, {"client_id", client_id}};
  return hello.dump();
}

// The worker's state: owned by its one task.
struct Presence {
  DiscordOptions options;
  bool enabled = false;
  std::optional<platform::LocalPipe> pipe;
  std::optional<DiscordActivity> current;
  uint64_t nonce = 1;

  void close() {
    if (pipe) pipe->close();
    pipe.reset();
  }

  // Takes the first endpoint that opens. `pipe` is set only after a successful handshake, so a set
  // `pipe` means that activity frames may follow; a failed handshake ends the attempt without
  // trying the later paths.
  rt::Task<void> connect() {
    for (const auto& path : options.pipes) {
      auto p = co_await platform::LocalPipe::open(path);
      if (!p) continue;
      auto shake = co_await discord_send_frame(*p, kOpHandshake, handshake_payload(options.client_id));
      if (!shake) {
        p->close();
        co_return;
      }
      pipe.emplace(std::move(p).value());
      co_return;
    }
  }

  // Connects when needed, then sends one SET_ACTIVITY frame; every failure leaves it closed.
  rt::Task<void> connect_and_send(std::optional<DiscordActivity> activity) {
    if (!pipe) co_await connect();
    if (!pipe) co_return;
    ++nonce;
    auto sent = co_await discord_send_frame(*pipe, kOpFrame, discord_set_activity_payload(activity, nonce, options.pid));
    // Silently: without a Discord client every send fails, and the next one reconnects.
    if (!sent) close();
  }

  [[nodiscard]] bool retry_pending() const { return discord_should_retry(current, enabled, pipe.has_value()); }

  rt::Task<void> handle(DiscordCommand::Update u) {
    // An unchanged activity is skipped only while connected; with the pipe closed and presence on,
    // the same update serves as a reconnect attempt.
    if (current && pipe && u.activity == *current) co_return;
    current = std::move(u.activity);
    if (enabled) co_await connect_and_send(current);
  }
  rt::Task<void> handle(DiscordCommand::Enable e) {
    if (!e.on) {
      if (pipe) {
        // A null activity goes out before the pipe closes; its result does not matter, as the pipe
        // is dropped either way. `current` stays for the next Enable to show.
        ++nonce;
        (void)co_await discord_send_frame(*pipe, kOpFrame, discord_set_activity_payload(std::nullopt, nonce, options.pid));
        close();
      }
      enabled = false;
      co_return;
    }
    if (current) co_await connect_and_send(current);
    enabled = true;
  }
  rt::Task<void> handle(DiscordCommand::Clear) {
    // Reset first, so that no retry brings the activity back if the clearing frame fails. No
    // connection is opened just to clear.
    current.reset();
    if (enabled && pipe) co_await connect_and_send(std::nullopt);
  }
};

}  // namespace

bool discord_should_retry(const std::optional<DiscordActivity>& current, bool enabled, bool connected) {
  // The test reads the displayed text: a paused activity has to keep a state that begins with
  // "Paused", or the worker goes on reconnecting for it.
  return current && enabled && !connected && !current->state.starts_with("Paused");
}

DiscordOptions discord_default_options() {
  DiscordOptions o;
  for (unsigned i = 0; i < 10; ++i) {
    if (auto p = platform::discord_ipc_path(i)) o.pipes.push_back(*p);
  }
  o.pid = static_cast<int64_t>(::getpid());
  return o;
}

std::string discord_set_activity_payload(const std::optional<DiscordActivity>& activity, uint64_t nonce, int64_t pid) {
  nlohmann::ordered_json act = nullptr;
  if (activity) {
    act = nlohmann::ordered_json{{"details", activity->details}, {"state", activity->state}, {"type", 3}};
    if (activity->timestamps) {
      act["timestamps"] = {{"start", activity->timestamps->first}, {"end", activity->timestamps->second}};
    }
    nlohmann::ordered_json assets = nlohmann::ordered_json::object();
    if (activity->large_image) assets["large_image"] = *activity->large_image;
    if (activity->large_text) assets["large_text"] = *activity->large_text;
    if (!assets.empty()) act["assets"] = std::move(assets);
  }
  nlohmann::ordered_json payload{{"cmd", "SET_ACTIVITY"},
                                 {"args", {{"pid", pid}, {"activity", std::move(act)}}},
                                 {"nonce", "velmora-" + std::to_string(nonce)}};
  // Texts from outside (titles) may hold invalid UTF-8: replaced, never a throw.
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

rt::Task<rt::Status> exchange_frame(platform::LocalPipe& pipe, uint32_t opcode, std::string_view payload) {
  std::array<char, 8> header;
  put_u32(header.data(), opcode);
  put_u32(header.data() + 4, static_cast<uint32_t>(payload.size()));
  if (auto w = co_await pipe.write_all(std::string_view(header.data(), header.size())); !w) co_return w;
  if (auto w = co_await pipe.write_all(payload); !w) co_return w;
  if (auto r = co_await pipe.read_exact(header); !r) co_return r;
  uint32_t left = get_u32(header.data() + 4);
  if (left > kDiscordMaxReply) {
    co_return rt::Error("oversized Discord IPC reply", std::make_error_code(std::errc::invalid_argument));
  }
  std::array<char, kDiscordPresenceReadChunk> sink;
  // The body is read to its end though nothing uses it, since leftover bytes would be taken for
  // the next reply's header. A reply of 10000 bytes takes reads of 4096, 4096 and 1808.
  while (left > 0) {
    const std::size_t n = std::min<std::size_t>(left, sink.size());
    if (auto r = co_await pipe.read_exact(std::span<char>(sink.data(), n)); !r) co_return r;
    left -= static_cast<uint32_t>(n);
  }
  co_return rt::Status{};
}

}  // namespace

rt::Task<rt::Status> discord_send_frame(platform::LocalPipe& pipe, uint32_t opcode, std::string_view payload) {
  auto done = co_await rt::timeout(kDiscordReplyLimit, exchange_frame(pipe, opcode, payload));
  if (!done) co_return rt::Error("no Discord IPC reply in time", std::make_error_code(std::errc::timed_out));
  // Two results are nested: the outer one tells whether the time sufficed, the inner one how the
  // exchange went.
  co_return std::move(done).value();
}

rt::Task<void> discord_presence_loop(rt::mpsc::Receiver<DiscordCommand> commands, bool enabled, DiscordOptions options) {
  Presence p;
  p.options = std::move(options);
  p.enabled = enabled;
  for (;;) {
    std::optional<DiscordCommand> cmd;
    // Decided anew on each pass, so a failed retry leads to another timed wait, and a command
    // arriving meanwhile restarts the 30 s.
    if (p.retry_pending()) {
      auto r = co_await rt::timeout(kDiscordRetry, commands.recv());
      if (!r) {
        co_await p.connect_and_send(p.current);
        continue;
      }
      cmd = std::move(r).value();
    } else {
      cmd = co_await commands.recv();
    }
    if (!cmd) break;
    // The type held by the variant picks the `handle` overload. Each overload takes its command by
    // value, so the coroutine owns it across its suspensions.
    auto handle = [&](auto c) { return p.handle(std::move(c)); };
    co_await std::visit(handle, std::move(cmd->value));
  }
  p.close();
}

void discord_presence_thread(rt::mpsc::Receiver<DiscordCommand> commands, bool enabled, DiscordOptions options) {
  rt::RuntimeOptions o;
  o.flavor = rt::RuntimeOptions::Flavor::current_thread;
  o.thread_name = "discord-rpc";
  auto runtime = rt::Runtime::create(std::move(o));
  if (!runtime) {
    rt::log::warn(kDiscordPresenceLog, "Discord presence off: {}", runtime.error().message);
    return;
  }
  (*runtime)->block_on(discord_presence_loop(std::move(commands), enabled, std::move(options)));
}

DiscordSender start_discord_worker(bool enabled, const platform::ThreadStarter& start) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<DiscordCommand>();
  // Shared by this frame and the thread's lambda, which can then be copied whatever the receiver
  // itself allows; the thread moves the receiver out.
  auto receiver = std::make_shared<rt::mpsc::Receiver<DiscordCommand>>(std::move(rx));
  auto worker = platform::try_start_thread(start, [receiver, enabled] {
    pthread_setname_np(pthread_self(), "discord-rpc");
    discord_presence_thread(std::move(*receiver), enabled, discord_default_options());
  });
  // Refused by the system: presence is off for the run, without a word; the receiver goes with
  // this frame, so every send fails, which the senders ignore.
  if (!worker) return tx;
  worker->detach();
  return tx;
}

}  // namespace velmora_anime::player
