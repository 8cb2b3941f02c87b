/*
 * Runs one monitor coroutine for each usable tracker URL and merges the peers they find into a
 * single stream. Nothing runs until the first next(), which spawns the monitors on the caller's
 * executor. From then on they send addresses through one channel and report their end through
 * another, while next() serves both and uses the count of live monitors to tell when the stream is
 * over. Destroying the stream cancels the monitors. The choice of announce event and the wait
 * between two announces are here as well.
 */
#include "libpeerweave-tracker-comms/tracker_comms.hpp"

#include "libpeerweave-tracker-comms/tracker_comms_http.hpp"
#include "libpeerweave-tracker-comms/udp_tracker_client.hpp"
#include "libpeerweave-tracker-comms/udp_tracker_monitor.hpp"
#include "tracker_log.hpp"

#include <rt/select.hpp>
#include <rt/span.hpp>
#include <rt/time.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace libpeerweave {

namespace {

namespace asio = boost::asio;
using Level = rt::log::Level;

// Longest wait while the torrent needs peers, unless the tracker's minimum interval is longer.
constexpr rt::Duration kShortIntervalCap = std::chrono::seconds(15);
// Upper limit of a single sleep, so the torrent's stats are looked at again at least this often
// during a long wait.
constexpr rt::Duration kStatsSlice = std::chrono::seconds(8);

struct MonitorSlot {
  asio::cancellation_signal signal;  // outlives the monitor: its completion handler holds the slot
  rt::log::Span span;  // the monitor runs in it
};

// How a monitor ended: none for cancellation (the stream is going away anyway).
struct MonitorDone {
  std::shared_ptr<MonitorSlot> slot;
  std::optional<std::string> error;  // outermost message only
};

rt::Task<rt::Status> run_monitor(std::shared_ptr<TrackerAnnounceContext> ctx, TrackerUrl url,
                                 std::shared_ptr<UdpTrackerClient> udp) {
  if (url.kind == TrackerUrl::Kind::Http) co_return co_await http_tracker_monitor(std::move(ctx), std::move(url));
  // Without a UDP client only the UDP monitors end with this error; the HTTP ones run on.
  if (!udp) co_return rt::fail("no UDP tracker client");
  co_return co_await udp_tracker_monitor(std::move(ctx), std::move(udp), std::move(url));
}

// The generator belongs to the thread, so it needs no lock. start() draws one key per stream,
// which gives all its trackers the same key.
std::uint32_t random_key() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng());
}

}  // namespace

// The order of the tests matters: a torrent already finished at its first announce is told as
// "started", and only a later call, with `announced_once` set, gives "completed". A paused torrent
// gives "stopped" whatever the history.
AnnounceEvent announce_event(const TrackerStats& stats, const AnnounceHistory& history) {
  switch (stats.state) {
    case TrackerTorrentState::initializing:
    case TrackerTorrentState::live:
      if (!history.announced_once) return AnnounceEvent::started;
      if (stats.state == TrackerTorrentState::live && stats.finished && !history.completed_sent)
        return AnnounceEvent::completed;
      return AnnounceEvent::none;
    case TrackerTorrentState::paused: return AnnounceEvent::stopped;
    case TrackerTorrentState::error: break;
  }
  return AnnounceEvent::none;
}

// Null for `none`, which callers take as a sign to leave the event out of the request.
const char* announce_event_text(AnnounceEvent e) {
  switch (e) {
    case AnnounceEvent::started: return "started";
    case AnnounceEvent::completed: return "completed";
    case AnnounceEvent::stopped: return "stopped";
    case AnnounceEvent::none: break;
  }
  return nullptr;
}

// Waits in slices and works out the target anew after each. With an interval of 1800 s and a
// minimum of 60 s the short interval is 15 s raised to 60 s; if the torrent begins to need peers
// after 100 s, the check at 104 s finds more than 60 s elapsed and returns. A null `history` means
// that a finished download does not cut the wait short.
rt::Task<void> tracker_wait_next_announce(rt::Duration interval, std::optional<rt::Duration> min_interval,
                                          TrackerAnnounceContext& ctx, const AnnounceHistory* history) {
  rt::Duration short_interval = std::min(interval, kShortIntervalCap);
  if (min_interval && *min_interval > short_interval) short_interval = *min_interval;
  const rt::Instant start = co_await rt::now();
  for (;;) {
    const rt::Instant now = co_await rt::now();
    const rt::Duration elapsed = now - start;
    rt::Duration target = interval;
    // With a forced interval and no history the stats could change nothing, so they are not
    // fetched.
    if (history || !ctx.forced_interval) {
      const TrackerStats stats = ctx.stats->get_stats();
      // A finished download is told at once, not an interval later.
      if (history && announce_event(stats, *history) == AnnounceEvent::completed) co_return;
      if (!ctx.forced_interval && stats.needs_peers) target = short_interval;
    }
    if (elapsed >= target) co_return;
    // The smaller of the two, so the last slice ends at the target and not up to 8 s after it.
    co_await rt::sleep(std::min(target - elapsed, kStatsSlice));
  }
}

// Held through a pointer, so moving the stream leaves this object, and the reference to it inside
// a running next(), where they are.
struct TrackerPeerStream::State {
  TrackerStartArgs args;  // moved into the context on the first poll
  std::vector<TrackerUrl> urls;
  rt::mpsc::Sender<SocketAddr> peer_tx;
  rt::mpsc::Receiver<SocketAddr> peers;
  rt::mpsc::UnboundedSender<MonitorDone> done_tx;
  rt::mpsc::Receiver<MonitorDone> done_rx;

  bool started = false;
  // Empty until start(); the destructor takes that to mean there is nothing to cancel.
  std::optional<rt::Executor> ex;
  std::vector<std::shared_ptr<MonitorSlot>> slots;
  // Monitors whose end has not been handled yet. It falls in on_done(), not at the moment a
  // monitor finishes, so a queued end message still counts as live.
  std::size_t live = 0;
  std::mt19937 rng{std::random_device{}()};

  ~State() {
    // The slots move into the dispatched handler, so the signals still exist if it runs after this
    // object is gone.
    if (!ex) return;
    // On the monitors' own strand; inline when the owner drops the stream from its task.
    asio::dispatch(*ex, [slots = std::move(slots)] {
      for (const auto& s : slots) s->signal.emit(asio::cancellation_type::terminal);
    });
  }

  void start(const rt::Executor& executor) {
    started = true;
    ex = executor;
    // One context shared by all monitors, so the semaphore limits the announces of the whole
    // stream and not of each tracker. The peer sender is moved in and goes away with the context.
    auto ctx = std::make_shared<TrackerAnnounceContext>();
    ctx->forced_interval = args.forced_interval;
    ctx->stats = std::move(args.stats);
    ctx->peer_sender = std::move(peer_tx);
    ctx->http = std::move(args.http);
    ctx->announce_semaphore = std::make_shared<rt::Semaphore>(kTrackerAnnouncePermits);
    ctx->info_hash = args.info_hash;
    ctx->peer_id = args.peer_id;
    ctx->key = random_key();
    ctx->port = args.port;
    // The setting comes from the UDP client but holds for HTTP trackers too; without a client it
    // is false.
    ctx->ipv4_only = args.udp && args.udp->ipv4_only();

    for (auto& url : urls) {
      auto slot = std::make_shared<MonitorSlot>();
      const char* name = url.kind == TrackerUrl::Kind::Http ? "http_tracker" : "udp_tracker";
      slot->span = tracker_span(name, url.url, ctx->info_hash);
      // Holding `slot` keeps the cancellation signal alive until the monitor has ended.
      auto on_end = [slot, tx = done_tx](std::exception_ptr e, rt::Status st) {
        MonitorDone done{slot, std::nullopt};
        // A cancelled monitor reports its end with no error text: the live count still falls, but
        // nothing is logged.
        if (e && !rt::is_cancellation(e)) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            done.error = ex.what();
          } catch (...) {
            done.error = "unknown exception";
          }
        } else if (!e && !st) {
          done.error = st.error().message;
        }
        tx.send(std::move(done));
      };
      // Not a task of its own: on the stream's strand, inside the monitor's span.
      asio::co_spawn(rt::detail::with_span(slot->span, executor), run_monitor(ctx, url, args.udp),
                     asio::bind_cancellation_slot(slot->signal.slot(), std::move(on_end)));
      slots.push_back(std::move(slot));
      ++live;
    }
  }

  void on_done(const MonitorDone& d) {
    --live;
    if (!d.error) return;
    // on_done() runs inside next(), so the monitor's span is entered again to give the log line
    // its tracker.
    rt::log::SpanScope scope(d.slot->span);
    rt::log::debug(detail::kTrackerTarget, "error: {}", *d.error);
  }
};

TrackerPeerStream::TrackerPeerStream(TrackerStartArgs args, std::vector<TrackerUrl> urls) : s_(std::make_unique<State>()) {
  s_->args = std::move(args);
  s_->urls = std::move(urls);
  std::tie(s_->peer_tx, s_->peers) = rt::mpsc::channel<SocketAddr>(kTrackerPeerChannelCapacity);
  std::tie(s_->done_tx, s_->done_rx) = rt::mpsc::unbounded_channel<MonitorDone>();
}

TrackerPeerStream::TrackerPeerStream(TrackerPeerStream&&) noexcept = default;
TrackerPeerStream& TrackerPeerStream::operator=(TrackerPeerStream&&) noexcept = default;
TrackerPeerStream::~TrackerPeerStream() = default;

// Zero before the first next() and for a stream that has been moved from.
std::size_t TrackerPeerStream::live_monitors() const { return s_ ? s_->live : 0; }

// Gives the next peer address; an empty result means that the monitors have ended and no address
// is left.
rt::Task<std::optional<SocketAddr>> TrackerPeerStream::next() {
  State& s = *s_;
  if (!s.started) {
    const rt::Executor executor = co_await asio::this_coro::executor;
    s.start(executor);
  }
  for (;;) {
    // Addresses sent before the last monitor ended are still handed out.
    if (s.live == 0) co_return s.peers.try_recv();
    // Checked in a random order each time, so neither side is always served first.
    const bool peers_first = (s.rng() & 1) != 0;
    if (peers_first) {
      if (auto a = s.peers.try_recv()) co_return a;
    }
    if (auto d = s.done_rx.try_recv()) {
      s.on_done(*d);
      // Back to the top, because this end may have brought the live count to zero.
      continue;
    }
    if (!peers_first) {
      if (auto a = s.peers.try_recv()) co_return a;
    }
    // Both queues were just found empty, so wait for whichever fills first. The end of a monitor
    // loops back to the live check, as others may still be running.
    auto got = co_await rt::select(s.peers.recv(), s.done_rx.recv());
    if (got.index() == 0) co_return std::get<0>(std::move(got));
    if (auto& d = std::get<1>(got)) s.on_done(*d);
  }
}

// Tracker strings that do not parse are dropped without an error. When none is left there is no
// stream at all, so callers must handle nullopt.
std::optional<TrackerPeerStream> tracker_comms_start(TrackerStartArgs args) {
  std::vector<TrackerUrl> urls;
  for (const auto& t : args.trackers) {
    if (auto u = parse_tracker_url(t)) urls.push_back(std::move(*u));
  }
  if (urls.empty()) {
    rt::log::debug(detail::kTrackerTarget, "trackers list is empty info_hash={}", args.info_hash.to_hex());
    return std::nullopt;
  }
  // The list is built only when a trace line would be written.
  if (rt::log::enabled(Level::trace, detail::kTrackerTarget)) {
    std::string list;
    for (const auto& u : urls) {
      if (!list.empty()) list += ", ";
      list += tracker_url_for_log(u.url);
    }
    rt::log::trace(detail::kTrackerTarget, "trackers=[{}]", list);
  }
  return TrackerPeerStream(std::move(args), std::move(urls));
}

}  // namespace libpeerweave
