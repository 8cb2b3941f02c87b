/*
 * Builds the log sinks and the level filter and hands them to rt::log::install. The app variant
 * starts with the buffer sink, which formats each message and passes it to log_buffer_append, and
 * adds a file sink if one could be opened. The console variant installs a single standard output
 * sink instead.
 */
#include "app/log_setup.hpp"

#include "app/log_buffer.hpp"
#include "records/paths.hpp"
#include "rt/text.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace velmora_anime {
namespace fs = std::filesystem;

namespace {

class LogBufferSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatted.reserve(128);
    formatter_->format(msg, formatted);
    std::string text;
    text.reserve(formatted.size());
    rt::text::append_utf8_lossy(text, std::string_view(formatted.data(), formatted.size()));
    // A line break inside a message is split there, so one message can become several buffer
    // lines.
    log_buffer_append(text);
  }
  // Nothing is held back here: sink_it_ has already handed the message to the buffer when it
  // returns.
  void flush_() override {}
};

}  // namespace

rt::log::Filter app_log_filter() {
  using rt::log::Level;
  rt::log::Filter f(Level::info);
  f.add("libpeerweave::peer_connection", Level::warn)
      .add("libpeerweave_dht", Level::warn)
      .add("libpeerweave::tracker_comms", Level::warn)
      .add("tracker_comms", Level::warn);
  return f;
}

void install_console_logging() {
  const char* no_color = std::getenv("NO_COLOR");
  // The mode `always` writes colour codes even when the output goes to a pipe or a file.
  auto mode = no_color != nullptr && no_color[0] != '\0' ? spdlog::color_mode::never
                                                          : spdlog::color_mode::always;
  try {
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
    rt::log::install(rt::log::Filter(rt::log::Level::info), {sink});
  } catch (...) {
    // Logging is optional for the test window.
  }
}

spdlog::sink_ptr make_log_buffer_sink() { return std::make_shared<LogBufferSink>(); }

spdlog::sink_ptr open_log_file_sink(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return nullptr;
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  // create_directories also returns false for a folder that already exists, so the error code
  // decides, not the return value.
  if (ec) return nullptr;
  // The sink's constructor throws when the file cannot be opened; turning that into null lets
  // logging go on with the buffer alone.
  try {
    return std::make_shared<spdlog::sinks::basic_file_sink_mt>((*data_dir / "velmora.log").string(),
                                                                /*truncate=*/true);
  } catch (...) {
    return nullptr;
  }
}

void install_app_logging() { install_app_logging(data_dir()); }

void install_app_logging(const std::optional<fs::path>& dir) {
  std::vector<spdlog::sink_ptr> sinks{make_log_buffer_sink()};
  if (auto file = open_log_file_sink(dir)) sinks.push_back(std::move(file));
  rt::log::install(app_log_filter(), std::move(sinks));
}

}  // namespace velmora_anime
