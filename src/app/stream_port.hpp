#pragma once
// The App's stream-service port over the real stream service, and the early-release probe over the
// real source discovery.

#include <memory>
#include <optional>
#include <string>

#include "app/app_ports.hpp"
#include "tasks/discovery_tasks.hpp"
#include "torrent/engine/stream_registry.hpp"

namespace velmora_anime {

std::shared_ptr<StreamPort> make_engine_stream_port(torrent::engine::StreamServer streams);

// The engine kept inside a test world: no DHT, no local discovery, no port mapping, no built-in
// public trackers and no tracker list download; it listens on `listen_address` (any when none).
// The program uses it while the HTTP client's test host override is set, so a test that runs the
// program sends nothing beyond what it points the program at.
std::shared_ptr<const torrent::engine::StreamEngineSide> contained_engine_side(
    std::optional<std::string> listen_address = std::nullopt);
// The program's engine side: contained_engine_side() under the test host override, else the real one.
std::shared_ptr<const torrent::engine::StreamEngineSide> program_engine_side();

// The probe of one show, holding one of the two probe permits when `probe.bounded`.
rt::Task<void> early_release_probe(EarlyProbe probe, std::shared_ptr<rt::Semaphore> permits, UiSender ui);

}  // namespace velmora_anime
