/*
 * Plays the server end of a framed request and reply protocol so that tests can look at what a
 * client sent. The server calls on_data with a connection's unread bytes; it cuts whole frames
 * from them, stores each under the mutex, wakes waiting tests and sends a reply. Tests read copies
 * through frames(), or block in the wait functions on the same mutex and condition variable. A
 * reply of unusual length is armed beforehand and used up by the next frame recorded.
 */
#include "discord_ipc_fixture.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "unix_socket_server.hpp"

namespace player_test {
namespace {

// Lowest byte first: 258 is written as 02 01 00 00.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t get_u32(const std::string& s, std::size_t at) {
  uint32_t v = 0;
  // The step through unsigned char matters where char is signed: a byte of 0x80 would otherwise
  // widen to 0xFFFFFF80 and spoil the higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

}  // namespace

struct DiscordFixture::State {
  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<DiscordFrame> frames;                     // guarded by m
  std::optional<std::pair<uint32_t, bool>> next_reply;  // guarded by m
  std::unique_ptr<UnixSocketServer> server;

  // Records every complete frame and answers it; false when the answer cannot be sent.
  bool on_data(SocketConnection& c) {
    // A frame is 8 header bytes plus the length at offset 4, so a length of 20 needs 28 bytes
    // pending. Anything less stays in pending for a later call. The sum is done in size_t, where a
    // huge length does not wrap as it would in 32 bits.
    while (c.pending.size() >= 8 && c.pending.size() >= 8 + std::size_t{get_u32(c.pending, 4)}) {
      const uint32_t len = get_u32(c.pending, 4);
      DiscordFrame f;
      f.opcode = get_u32(c.pending, 0);
      // With exceptions off, malformed JSON gives a discarded value, and the frame is still
      // recorded and answered.
      f.payload = nlohmann::json::parse(c.pending.substr(8, len), nullptr, false);
      f.connection = c.number;
      c.pending.erase(0, 8 + len);
      // Taken with the frame: a reply set after the test saw this frame is for the next one.
      std::optional<std::pair<uint32_t, bool>> special;
      {
        std::lock_guard lock(m);
        frames.push_back(std::move(f));
        special = std::exchange(next_reply, std::nullopt);
      }
      cv.notify_all();
      std::string out;
      put_u32(out, 1);
      if (special) {
        put_u32(out, special->first);
        if (special->second) out.append(special->first, '\0');
      } else {
        const std::string body = R"({"cmd":"DISPATCH","evt":"READY","data":{}})";
        put_u32(out, static_cast<uint32_t>(body.size()));
        out += body;
      }
      if (!send_all(c.fd, out)) return false;
    }
    return true;
  }
};

DiscordFixture::DiscordFixture(std::filesystem::path socket_path) : state_(std::make_shared<State>()) {
  State* s = state_.get();
  state_->server = std::make_unique<UnixSocketServer>(
      socket_path, [s](SocketConnection& c) { return s->on_data(c); },
      [s] {
        std::lock_guard lock(s->m);  // pairs with the waiters' check
        s->cv.notify_all();
      });
}

// The server's callbacks hold a plain pointer to State, so the server goes while the mutex and
// condition variable still exist.
DiscordFixture::~DiscordFixture() { state_->server.reset(); }

void DiscordFixture::next_reply_length(uint32_t length, bool send_body) {
  std::lock_guard lock(state_->m);
  state_->next_reply = std::pair{length, send_body};
}

std::vector<DiscordFrame> DiscordFixture::frames() const {
  std::lock_guard lock(state_->m);
  return state_->frames;
}

std::size_t DiscordFixture::connections() const { return state_->server->accepted(); }
std::size_t DiscordFixture::closed_connections() const { return state_->server->closed(); }

bool DiscordFixture::wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, limit, [&] { return state_->frames.size() >= n; });
}

bool DiscordFixture::wait_for_closed(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  // The closed count belongs to the server and is not guarded by m. The close callback takes m
  // before notifying, so a close cannot slip unnoticed between this check and the sleep.
  return state_->cv.wait_for(lock, limit, [&] { return state_->server->closed() >= n; });
}

}  // namespace player_test
