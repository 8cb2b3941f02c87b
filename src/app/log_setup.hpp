#pragma once
// The program's log outputs. A normal run writes to the in-memory log buffer and to "velmora.log"
// in the data folder (truncated at every start) and never to the console; only the player test
// window logs to standard output.

#include <rt/log.hpp>

#include <spdlog/common.h>

#include <filesystem>
#include <optional>

namespace velmora_anime {

// INFO by default; the chatty engine targets (peer connections, DHT, trackers) from WARN.
rt::log::Filter app_log_filter();

// Standard output, every target from INFO, coloured unless NO_COLOR is set to a non-empty value.
void install_console_logging();

// The in-memory buffer plus the log file in `data_dir` (the per-user data folder by default). The
// file output is left out, silently, when the folder is unknown or the file cannot be opened.
void install_app_logging();
void install_app_logging(const std::optional<std::filesystem::path>& data_dir);

// The two outputs of a normal run, for tests and for install_app_logging.
spdlog::sink_ptr make_log_buffer_sink();
// Creates `data_dir` with its parents and opens "velmora.log" there, truncated; null on failure.
spdlog::sink_ptr open_log_file_sink(const std::optional<std::filesystem::path>& data_dir);

}  // namespace velmora_anime
