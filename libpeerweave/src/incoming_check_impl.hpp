/*
 * Finds a torrent by hashing each info hash in turn, and gives a torrent's live state after a
 * bounded wait.
 */
#pragma once
// Template parts of incoming_check.hpp.

#include "libpeerweave-peer-protocol/mse.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

template <class Range>
std::optional<InfoHash> find_req2(const Range& info_hashes, const Id20& req2) {
  for (const InfoHash& ih : info_hashes)
    if (mse_req2_hash(ih) == req2) return ih;
  return std::nullopt;
}

template <class Live>
rt::Task<Expected<std::shared_ptr<Live>, ErrorValue>> wait_for_live_torrent(IncomingTorrent<Live>& torrent) {
  auto not_live = [&] {
    return ErrorValue::msg(fmt::format("torrent {} is not live, ignoring connection", torrent.id()));
  };
  auto waited = co_await rt::timeout(kIncomingLiveWait, torrent.wait_until_initialized());
  // Timeout and failed initialisation end in the same message.
  if (!waited || !*waited) co_return unexpected(not_live());
  // Leaving the initialising state does not imply being live, so null is refused too.
  auto live = torrent.live();
  if (!live) co_return unexpected(not_live());
  co_return live;
}

}  // namespace libpeerweave
