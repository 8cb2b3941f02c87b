#pragma once
// The engine's named-task helper: every long-running task of the session and of the DHT starts
// through it. It logs the task's start (TRACE "started"), a TRACE "still running" every 5 s, and
// its end: TRACE "finished", DEBUG "task cancelled" when its token fires first (the body is
// dropped), or ERROR "<name> finished with error: <error with its causes>". Every event carries
// the task's name and goes to `target`; the task runs inside `span` (an empty span leaves it in the
// span current where it is spawned).

#include <chrono>
#include <optional>
#include <string>

#include "rt/cancellation_token.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

inline constexpr auto kStillRunningEvery = std::chrono::seconds(5);

// What a named task's body ends with: nothing on success, else its error with its causes on one line.
using NamedTaskError = std::optional<std::string>;

rt::JoinHandle<void> spawn_named_task(const rt::Executor& ex, std::string target, std::string name,
                                      std::optional<rt::CancellationToken> token, rt::Task<NamedTaskError> body,
                                      const rt::log::Span& span = {});

}  // namespace libpeerweave
