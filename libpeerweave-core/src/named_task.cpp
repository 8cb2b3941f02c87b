/*
 * Spawns a body under a name and logs its start, its end and a regular trace while it runs.
 * spawn_named_task moves everything into run_named, which races the body against the optional
 * cancellation token and the endless still_running loop. The outcome goes to the log, not to the
 * holder of the JoinHandle<void>.
 */
#include "libpeerweave-core/named_task.hpp"

#include <exception>

#include "rt/select.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

namespace {

rt::Task<void> still_running(std::string target, std::string name) {
  for (;;) {
    co_await rt::sleep(kStillRunningEvery);
    rt::log::trace(target, "still running name={}", name);
  }
}

void log_end(const std::string& target, const std::string& name, const NamedTaskError& error) {
  if (!error) rt::log::trace(target, "finished name={}", name);
  else rt::log::error(target, "{} finished with error: {}", name, *error);
}

// The strings and the token are taken by value so that the coroutine frame owns them after the
// spawning call has returned.
rt::Task<void> run_named(std::string target, std::string name, std::optional<rt::CancellationToken> token,
                         rt::Task<NamedTaskError> body) {
  rt::log::trace(target, "started name={}", name);
  try {
    if (token) {
      auto cancelled = token->cancelled();
      auto beat = still_running(target, name);
      auto r = co_await rt::select(std::move(body), std::move(cancelled), std::move(beat));
      // The index follows the argument order of select: 0 is the body, and since still_running
      // loops forever, another index here means the token fired.
      if (r.index() == 0) log_end(target, name, std::get<0>(r));
      else rt::log::debug(target, "task cancelled name={}", name);
    } else {
      auto beat = still_running(target, name);
      auto r = co_await rt::select(std::move(body), std::move(beat));
      if (r.index() == 0) log_end(target, name, std::get<0>(r));
    }
  } catch (const std::exception& e) {
    // A cancellation that arrives as an exception is logged like a fired token, not as an error.
    if (rt::is_cancellation(e)) rt::log::debug(target, "task cancelled name={}", name);
    else rt::log::error(target, "{} finished with error: {}", name, e.what());
  }
}

}  // namespace

rt::JoinHandle<void> spawn_named_task(const rt::Executor& ex, std::string target, std::string name,
                                      std::optional<rt::CancellationToken> token, rt::Task<NamedTaskError> body,
                                      const rt::log::Span& span) {
  auto task = run_named(std::move(target), std::move(name), std::move(token), std::move(body));
  if (span.empty()) return rt::spawn(ex, std::move(task));
  return rt::spawn(ex, std::move(task), span);
}

}  // namespace libpeerweave
