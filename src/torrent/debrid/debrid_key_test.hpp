#pragma once
// The settings page's "Test Key": checks the entered key against the chosen service and reports the
// account's plan as one line of text.

#include <functional>
#include <string>

#include "rt/task.hpp"
#include "torrent/debrid/debrid_api.hpp"

namespace velmora_anime::torrent::debrid {

// The report for the current Debrid settings ("TorBox key OK — paid plan", "Debrid: HTTP 401
// Unauthorized bad token", ...), and whether the key passed. One request, within the client's own
// limits; a TorBox answer also refreshes the plan cache.
struct KeyTestReport {
  std::string text;
  bool ok = false;
  friend bool operator==(const KeyTestReport&, const KeyTestReport&) = default;
};
rt::Task<KeyTestReport> debrid_key_test(const DebridApi& api);

// The task body behind the action: sends the report with `send`, then asks for a repaint.
rt::Task<void> debrid_key_test_task(std::function<void(KeyTestReport)> send, std::function<void()> repaint);

}  // namespace velmora_anime::torrent::debrid
