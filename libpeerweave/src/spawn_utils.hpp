#pragma once
// The session's form of the engine's named-task helper (libpeerweave-core/named_task.hpp): the
// task runs detached, and its error line shows the error on one line.

#include <optional>
#include <string>
#include <string_view>

#include "libpeerweave-core/named_task.hpp"
#include "libpeerweave/ev_result.hpp"
#include "rt/cancellation_token.hpp"
#include "rt/log.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

// `target`: the log target of the task's events; `name` is written into each of them.
void spawn_cancellable(const rt::Executor& ex, std::string target, std::string name,
                       std::optional<rt::CancellationToken> token, rt::Task<EvStatus> body,
                       const rt::log::Span& span = {});

}  // namespace libpeerweave
