/*
 * Builds the default options, with DHT and its persistence present, and aborts the process with a
 * message when a semaphore would get more permits than the limit.
 */
#include "libpeerweave/session_options.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace libpeerweave {

SessionOptions session_options_default() {
  SessionOptions o;
  o.dht.emplace();
  o.dht->persistence.emplace();
  return o;
}

void check_semaphore_permits(std::uint64_t permits) {
  if (permits <= kMaxSemaphorePermits) return;
  auto msg = fmt::format("a semaphore may not have more than MAX_PERMITS permits ({})", kMaxSemaphorePermits);
  std::fputs(msg.c_str(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace libpeerweave
