#pragma once
// The App's stream-service port over the real stream service, and the early-release probe over the
// real source discovery.

#include <memory>

#include "app/app_ports.hpp"
#include "app/tasks/discovery_tasks.hpp"
#include "torrent/engine/stream_registry.hpp"

namespace velmora_anime::tasks {

std::shared_ptr<StreamPort> make_engine_stream_port(torrent::engine::StreamServer streams);

// The probe of one show, holding one of the two probe permits when `probe.bounded`.
rt::Task<void> early_release_probe(EarlyProbe probe, std::shared_ptr<rt::Semaphore> permits, UiSender ui);

}  // namespace velmora_anime::tasks
