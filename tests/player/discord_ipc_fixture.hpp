#pragma once
// A stand-in for the Discord client's local IPC endpoint: a Unix socket server on its own thread
// that reads framed JSON (little-endian opcode and length, then the payload), records every frame
// with the connection it came on, and answers each with a reply frame.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace player_test {

struct DiscordFrame {
  uint32_t opcode = 0;
  nlohmann::json payload;
  std::size_t connection = 0;  // 1 for the first accepted connection
};

class DiscordFixture {
 public:
  explicit DiscordFixture(std::filesystem::path socket_path);
  ~DiscordFixture();
  DiscordFixture(const DiscordFixture&) = delete;
  DiscordFixture& operator=(const DiscordFixture&) = delete;

  // The reply to the next frame announces `length` payload bytes; with `send_body` they follow
  // (zeros), otherwise the header alone is sent. Later frames get the usual short reply.
  void next_reply_length(uint32_t length, bool send_body);

  [[nodiscard]] std::vector<DiscordFrame> frames() const;
  [[nodiscard]] std::size_t connections() const;
  [[nodiscard]] std::size_t closed_connections() const;
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool wait_for_closed(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace player_test
