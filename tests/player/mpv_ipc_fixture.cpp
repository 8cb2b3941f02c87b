/*
 * Turns a byte stream into logged requests and scripted replies. The socket server hands received
 * data to State::on_data, which cuts it into lines, logs each one, asks the handler for an answer
 * and writes that back. The log and the handler are shared with the test's thread under one mutex.
 */
#include "mpv_ipc_fixture.hpp"

#include <condition_variable>
#include <mutex>

#include "unix_socket_server.hpp"

namespace player_test {

std::string mpv_ok(uint64_t id, const nlohmann::json& data) {
  return nlohmann::json{{"data", data}, {"request_id", id}, {"error", "success"}}.dump();
}

std::string mpv_error(uint64_t id, const std::string& text) {
  return nlohmann::json{{"request_id", id}, {"error", text}}.dump();
}

struct FakeMpv::State {
  mutable std::mutex m;
  std::condition_variable cv;
  MpvHandler handler;                // guarded by m
  std::vector<MpvRequest> requests;  // guarded by m
  std::unique_ptr<UnixSocketServer> server;

  // Answers every complete line; false when the handler closes the connection.
  bool on_data(SocketConnection& c) {
    std::size_t nl;
    // An unfinished line stays in pending until its line feed arrives; two lines received together
    // are answered one after the other.
    while ((nl = c.pending.find('\n')) != std::string::npos) {
      MpvRequest req;
      req.line = c.pending.substr(0, nl);
      c.pending.erase(0, nl + 1);
      req.connection = c.number;
      auto j = nlohmann::json::parse(req.line, nullptr, false);
      if (!j.is_discarded() && j.is_object()) {
        req.command = j.value("command", nlohmann::json());
        req.id = j.value("request_id", uint64_t{0});
      }
      MpvAnswer answer;
      {
        // The handler runs with m held: it must not call requests(), clear() or set_handler(), and
        // while it blocks those calls wait as well.
        std::lock_guard lock(m);
        requests.push_back(req);
        answer = handler ? handler(req) : MpvAnswer{{mpv_ok(req.id)}};
      }
      // Waiters wake before the answer is written, so wait_for_requests proves arrival, not a
      // reply.
      cv.notify_all();
      std::string out;
      for (const auto& l : answer.lines) out += l + "\n";
      send_all(c.fd, out);
      if (answer.close) return false;
    }
    return true;
  }
};

FakeMpv::FakeMpv(std::filesystem::path socket_path) : state_(std::make_shared<State>()) {
  state_->server = std::make_unique<UnixSocketServer>(socket_path,
                                                      [s = state_.get()](SocketConnection& c) { return s->on_data(c); });
}

// The server's callback holds a bare State pointer, so the server goes first, while the mutex, log
// and handler still exist.
FakeMpv::~FakeMpv() { state_->server.reset(); }

void FakeMpv::set_handler(MpvHandler handler) {
  std::lock_guard lock(state_->m);
  state_->handler = std::move(handler);
}

std::vector<MpvRequest> FakeMpv::requests() const {
  std::lock_guard lock(state_->m);
  return state_->requests;
}

std::vector<std::string> FakeMpv::commands() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.command.dump());
  return out;
}

std::size_t FakeMpv::connections() const { return state_->server->accepted(); }

bool FakeMpv::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  // Counts what is in the log now, so after clear() n starts again from zero.
  return state_->cv.wait_for(lock, limit, [&] { return state_->requests.size() >= n; });
}

void FakeMpv::clear() {
  std::lock_guard lock(state_->m);
  state_->requests.clear();
}

}  // namespace player_test
