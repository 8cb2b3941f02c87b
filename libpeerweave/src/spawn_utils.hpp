#pragma once
// The session's named-task helper: every long-running task of the engine starts through it. It
// logs the task's start (TRACE "started"), a TRACE "still running" every 5 s, and its end: TRACE
// "finished", DEBUG "task cancelled" when its token fires first (the body is dropped), or ERROR
// "<name> finished with error: <one-line error>". The task runs detached, inside `span` (all of
// these events too); an empty span leaves it in the span current where it is spawned.

#include <optional>
#include <string>
#include <string_view>

#include "libpeerweave/ev_result.hpp"
#include "rt/cancellation_token.hpp"
#include "rt/log.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

inline constexpr auto kStillRunningEvery = std::chrono::seconds(5);

// `target`: the log target of the task's events; `name` is written into each of them.
void spawn_cancellable(const rt::Executor& ex, std::string target, std::string name,
                       std::optional<rt::CancellationToken> token, rt::Task<EvStatus> body,
                       const rt::log::Span& span = {});

}  // namespace libpeerweave
