/*
 * Turns an address into the first reason not to dial it, or None. The checks stop at the first
 * hit, so an address that is both junk and on the block list is reported as junk and leaves
 * blocked_outgoing unchanged. The lists and the counter belong to the session view passed in.
 */
#include "outgoing_filter.hpp"

#include <algorithm>

#include "peer_messages.hpp"
#include "rt/log.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kOutgoingFilterLog = "libpeerweave::torrent_state::live";

}  // namespace

bool is_junk_peer_addr(const SocketAddr& a, const std::vector<SocketAddr>& initial_peers) {
  if (a.port() == 0) return true;
  if (!is_junk_peer_ip(a.address())) return false;
  return !(a.address().is_loopback() && std::find(initial_peers.begin(), initial_peers.end(), a) != initial_peers.end());
}

OutgoingRefusal outgoing_refusal(const SessionView& session, const SocketAddr& addr,
                                 const std::vector<SocketAddr>& initial_peers, bool ours) {
  const IpAddr ip = addr.address();
  if (session.ipv4_only && ip.is_v6()) {
    rt::log::debug(kOutgoingFilterLog, "skipping ipv6 peer (ipv4_only=true) addr={}", addr);
    return OutgoingRefusal::Ipv6Off;
  }
  if (is_junk_peer_addr(addr, initial_peers)) {
    rt::log::debug(kOutgoingFilterLog, "skipping junk peer address addr={}", addr);
    return OutgoingRefusal::Junk;
  }
  if (ours || session.own_addresses->contains(ip)) {
    rt::log::debug(kOutgoingFilterLog, "skipping our own address addr={}", addr);
    return OutgoingRefusal::OwnAddress;
  }
  if (session.blocklist && session.blocklist->contains(ip)) {
    session.stats->blocked_outgoing.fetch_add(1);
    rt::log::debug(kOutgoingFilterLog, "blocked outgoing connection (by the blacklist) addr={}", addr);
    return OutgoingRefusal::Blocklisted;
  }
  // Without an allow list nothing is refused here; once one is set, an address it does not contain
  // is refused.
  if (session.allowlist && !session.allowlist->contains(ip)) {
    session.stats->blocked_outgoing.fetch_add(1);
    rt::log::debug(kOutgoingFilterLog, "blocked outgoing connection (by the allowlist) addr={}", addr);
    return OutgoingRefusal::NotAllowlisted;
  }
  return OutgoingRefusal::None;
}

}  // namespace libpeerweave
