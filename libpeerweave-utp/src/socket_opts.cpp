// Option validation and the sizing of the kernel receive buffer.
#include <sys/socket.h>

#include <algorithm>

#include "libpeerweave-utp/socket.hpp"
#include "rt/log.hpp"

namespace libpeerweave::utp {
namespace {
constexpr std::string_view kSocketOptsTarget = "libpeerweave_utp::socket";
constexpr std::uint64_t kMiB = 1024 * 1024;

// A size the kernel may not have told: "None" as the structured field shows an absent value.
std::string opt_str(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "None"; }
}  // namespace

// Checks the MTU and lays the caller's options over the defaults that ValidatedOpts starts with.
// An option that is absent or zero leaves its default standing, so a caller can't set a buffer
// size or a count to zero here.
rt::Result<ValidatedOpts> utp_validate_opts(const SocketOpts& o) {
  ValidatedOpts v;
  const std::uint64_t mtu = o.link_mtu == 0 ? 1500 : o.link_mtu;
  // Must come before the cast to 16 bits below: 65535 passes, while 65536 would wrap to 0.
  if (mtu >= 65536) return UtpError(UtpError::Kind::ValidateLinkMtuExceedsU16).to_error();
  if (mtu < 49) return UtpError(UtpError::Kind::ValidateMtuTooLow, mtu, 49).to_error();
  v.link_mtu = static_cast<std::uint16_t>(mtu);
  if (o.mtu_probe_max_retransmissions) v.mtu_probe_max_retransmissions = *o.mtu_probe_max_retransmissions;
  if (o.remote_inactivity_timeout) v.remote_inactivity_timeout = *o.remote_inactivity_timeout;
  if (o.vsock_rx_bufsize) v.vsock_rx_bufsize = o.vsock_rx_bufsize;
  if (o.vsock_tx_bufsize) v.vsock_tx_bufsize = o.vsock_tx_bufsize;
  if (o.vsock_tx_bufsize_max) v.vsock_tx_bufsize_max = o.vsock_tx_bufsize_max;
  if (o.max_retransmissions) v.max_retransmissions = o.max_retransmissions;
  if (o.max_active_streams) v.max_active_streams = o.max_active_streams;
  v.nagle = !o.disable_nagle;
  v.congestion_tracing = o.congestion_tracing;
  v.linger_last_ack = !o.dont_wait_for_last_ack;
  return v;
}

// Asks for room for all streams at once, with a quarter on top of each stream's buffer, and at
// most 16 MiB. With nothing set, 128 streams of 10 MiB end at the 16 MiB cap; 16 streams of 65536
// bytes give 16 * 81920 = 1310720.
std::uint64_t utp_rcvbuf_request(const SocketOpts& o) {
  const std::uint64_t streams = o.max_active_streams ? o.max_active_streams : 128;
  const std::uint64_t per = o.vsock_rx_bufsize ? o.vsock_rx_bufsize * 10 / 8 : 10 * kMiB;
  // Dividing first keeps streams * per from overflowing on a huge stream count. A product slightly
  // above the cap can still come through, such as 2 * 10 MiB, and the min below trims it.
  const std::uint64_t r = per != 0 && streams > (16 * kMiB) / per + 1 ? 16 * kMiB : streams * per;
  return std::min<std::uint64_t>(r, 16 * kMiB);
}

// Shrinks the per-stream buffer when the kernel granted less than 2 MiB. The grant is held between
// 256 KiB and 512 KiB and never raises the configured size: a grant of 212992 gives 262144, a
// grant of 1 MiB gives 524288.
std::uint64_t utp_rx_bufsize_for_grant(const SocketOpts& o, std::optional<std::uint64_t> g) {
  const std::uint64_t prev = o.vsock_rx_bufsize ? o.vsock_rx_bufsize : 8 * kMiB;
  // A configured 0 goes back as 0 here, which still means "not given" to utp_validate_opts.
  if (!g || *g >= 2 * kMiB) return o.vsock_rx_bufsize;
  const std::uint64_t capped = std::min({std::max<std::uint64_t>(*g, 256 * 1024), prev, std::uint64_t{512 * 1024}});
  if (capped < prev) {
    rt::log::info(kSocketOptsTarget,
                  "capping uTP per-stream vsock_rx_bufsize to fit kernel UDP SO_RCVBUF prev={} capped={} "
                  "actual_rcvbuf={}",
                  prev, capped, *g);
  }
  return capped;
}

// Returns the size in force as far as it is known: the reread value after a successful set,
// otherwise the value read beforehand, which may itself be absent.
std::optional<std::uint64_t> utp_set_udp_rcvbuf(const RcvbufCalls& calls, std::uint64_t requested) {
  // The figures are the kernel's own, as it reports them (Linux reports twice the size set, but not
  // twice its default).
  const auto prev = calls.read();
  if (const int err = calls.set(requested); err != 0) {
    rt::log::warn(kSocketOptsTarget, "error setting UDP socket rcv buf size: {} current={}",
                  std::error_code(err, std::system_category()).message(), opt_str(prev));
    return prev;
  }
  const auto cur = calls.read();
  if (!cur) {
    rt::log::warn(kSocketOptsTarget,
                  "updated UDP rcv buf size, but got error reading the current value: {} prev={} expected={}",
                  std::error_code(errno, std::system_category()).message(), opt_str(prev), requested);
    return prev;
  }
  const std::uint64_t c = *cur;
  if (c < requested) {
    rt::log::warn(kSocketOptsTarget,
                  "couldn't set UDP rcv buf size to requested value. There might be packet loss, try increasing "
                  "rmem_max or equivalent. prev={} current={} expected={}",
                  opt_str(prev), c, requested);
  } else {
    rt::log::info(kSocketOptsTarget, "successfully set UDP rcv buf size prev={} current={}", opt_str(prev), c);
  }
  return c;
}

std::optional<std::uint64_t> utp_set_udp_rcvbuf(int fd, std::uint64_t requested) {
  RcvbufCalls calls;
  calls.read = [fd]() -> std::optional<std::uint64_t> {
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  };
  calls.set = [fd](std::uint64_t n) {
    // The socket option takes an int, so a larger request is held at the int maximum instead of
    // turning negative.
    const int want = static_cast<int>(std::min<std::uint64_t>(n, 0x7FFFFFFF));
    // Hands back errno itself, with 0 for success, as the caller above expects from set.
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0 ? errno : 0;
  };
  return utp_set_udp_rcvbuf(calls, requested);
}

}  // namespace libpeerweave::utp
