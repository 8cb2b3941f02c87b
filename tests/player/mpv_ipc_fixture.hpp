#pragma once
// A scripted stand-in for mpv's JSON IPC endpoint: a Unix socket server on its own thread that
// records every request line and answers each with the lines its handler returns (replies, event
// lines, stale replies, nothing at all), or closes the connection.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace player_test {

struct MpvRequest {
  std::string line;               // as received, without the line feed
  nlohmann::json command;         // the "command" array (null when the line was no JSON)
  uint64_t id = 0;                // "request_id"
  std::size_t connection = 0;     // 1 for the first accepted connection
};

struct MpvAnswer {
  std::vector<std::string> lines;  // written in order, each with a line feed
  bool close = false;              // close the connection after writing them
};

using MpvHandler = std::function<MpvAnswer(const MpvRequest&)>;

// {"request_id":id,"error":"success","data":data} and {"request_id":id,"error":text}.
std::string mpv_ok(uint64_t id, const nlohmann::json& data = nullptr);
std::string mpv_error(uint64_t id, const std::string& text);

class FakeMpv {
 public:
  // Listens on `socket_path`; the default handler answers every request with success and null.
  explicit FakeMpv(std::filesystem::path socket_path);
  ~FakeMpv();
  FakeMpv(const FakeMpv&) = delete;
  FakeMpv& operator=(const FakeMpv&) = delete;

  void set_handler(MpvHandler handler);
  [[nodiscard]] std::vector<MpvRequest> requests() const;
  // The "command" arrays of the requests, compact JSON, in order.
  [[nodiscard]] std::vector<std::string> commands() const;
  [[nodiscard]] std::size_t connections() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace player_test
