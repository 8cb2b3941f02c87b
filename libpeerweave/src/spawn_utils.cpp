/*
 * Adapts a task that returns a status to the named-task helper, which wants an optional error
 * text, and detaches the result.
 */
#include "spawn_utils.hpp"

#include "libpeerweave-core/named_task.hpp"

namespace libpeerweave {

namespace {

// Success becomes an empty optional. The body is taken by value so that this frame owns it while
// awaiting it.
rt::Task<NamedTaskError> one_line(rt::Task<EvStatus> body) {
  auto r = co_await std::move(body);
  if (r) co_return std::nullopt;
  co_return r.error().one_line();
}

}  // namespace

void spawn_cancellable(const rt::Executor& ex, std::string target, std::string name,
                       std::optional<rt::CancellationToken> token, rt::Task<EvStatus> body,
                       const rt::log::Span& span) {
  spawn_named_task(ex, std::move(target), std::move(name), std::move(token), one_line(std::move(body)), span).detach();
}

}  // namespace libpeerweave
