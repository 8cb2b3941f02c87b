#pragma once
// Local service discovery (BEP 14): torrents announced to the local network by UDP multicast, and
// the peers that announce the same torrents there.

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/ids.hpp"
#include "rt/mpsc.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

inline constexpr std::uint16_t kLsdPort = 6771;
inline constexpr std::string_view kLsdGroupV4 = "239.192.152.143";
inline constexpr std::string_view kLsdGroupV6 = "ff15::efc0:988f";

struct LsdMessage {
  std::uint16_t port = 0;
  std::vector<InfoHash> info_hashes;
  std::string cookie;
};

// A BT-SEARCH announcement of one torrent, addressed to the group of `v6`'s family.
std::string lsd_format(bool v6, std::uint16_t lsd_port, std::uint16_t port, const InfoHash& info_hash,
                       std::string_view cookie);
// None when the datagram is no announcement, has no valid port or names no valid info hash.
std::optional<LsdMessage> lsd_parse(std::string_view datagram);

// The multicast sockets of one announcer (IPv4, and IPv6 unless `ipv4_only`), joined to the groups
// on every multicast interface of the machine. `run` receives until cancelled; each announcement
// from another announcer reaches the subscribers of its torrents. Any thread may subscribe.
class LsdNode : public std::enable_shared_from_this<LsdNode> {
 public:
  static rt::Result<std::shared_ptr<LsdNode>> bind(const rt::Executor& ex, bool ipv4_only,
                                                   std::uint16_t port = kLsdPort);
  ~LsdNode();

  // Announces `info_hash` with our `port` (unless 0) now and every 5 minutes while the receiver
  // lives; the receiver gets the addresses of the peers that announce it.
  rt::mpsc::UnboundedReceiver<SocketAddr> subscribe(const InfoHash& info_hash, std::uint16_t port);
  rt::Task<void> run();
  void close();

 private:
  struct Sub {
    std::uint16_t port;
    rt::mpsc::UnboundedSender<SocketAddr> tx;
  };
  struct Sock {
    boost::asio::ip::udp::socket s;
    // Announcements leave by a socket of their own: they are sent from any thread, under mu_, while
    // `s` has a receive pending on the run task's strand, and one Asio socket is not for two threads.
    boost::asio::ip::udp::socket tx;
    bool v6;
    std::vector<boost::asio::ip::address_v4> out;  // interfaces to announce on
    std::vector<unsigned> out_index;                // the same for IPv6, by interface index
  };
  LsdNode(std::string cookie, std::uint16_t port) : cookie_(std::move(cookie)), port_(port) {}
  void announce(const InfoHash& ih, std::uint16_t port);
  rt::Task<void> receive(Sock& sock);
  rt::Task<void> reannounce();
  void deliver(const LsdMessage& m, const boost::asio::ip::address& from);

  std::string cookie_;
  std::uint16_t port_;
  std::mutex mu_;  // the subscribers, and the choice of outgoing interface during a send
  std::vector<std::unique_ptr<Sock>> socks_;
  std::multimap<InfoHash, Sub> subs_;
};

}  // namespace libpeerweave
