/*
 * Connects the application to the torrent engine and the debrid code through one port object, and
 * chooses how the engine reaches the network. The port holds the stream server and passes it to
 * the engine's tasks, while debrid calls go past it. Results come back as messages through the
 * interface sender. The engine side is either the program's shared one or a contained copy that
 * cuts peer discovery, and a test switch decides which.
 */
#include "app/stream_port.hpp"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "libpeerweave/session.hpp"
#include "rt/test_switches.hpp"

#include "tasks/stream_tasks.hpp"
#include "torrent/debrid/debrid_key_test.hpp"
#include "torrent/debrid/debrid_settings.hpp"
#include "torrent/engine/engine_session.hpp"
#include "torrent/engine/stream_linger.hpp"

namespace velmora_anime {
namespace {

class EngineStreamPort final : public StreamPort {
 public:
  explicit EngineStreamPort(torrent::engine::StreamServer streams) : streams_(std::move(streams)) {}

  rt::Task<void> stop_all_streams(bool linger) override { return torrent::engine::stop_all_streams(streams_, linger); }
  rt::Task<void> stop_engine() override { return torrent::engine::stop_torrent_session(streams_); }
  void set_debrid_settings(std::string service, std::string api_key) override {
    torrent::debrid::set_debrid_config(service, api_key);
  }
  // The callback holds its own copy of the sender, because the task can outlive this call's
  // parameter. The message's second field is the error flag, hence the negated result.
  rt::Task<void> test_debrid_key(UiSender ui) override {
    // A refused key shows as an error, a passed one as a notice.
    return torrent::debrid::debrid_key_test_task(
        [tx = ui.tx](torrent::debrid::KeyTestReport r) { tx.send(msg::StatusNotice{std::move(r.text), !r.ok}); },
        ui.repaint);
  }
  rt::Task<void> warm_up(std::optional<std::string> download_dir) override {
    return tasks::engine_warmup_task(streams_, std::move(download_dir));
  }
  rt::Task<void> prewarm(PrewarmRequest request, std::shared_ptr<std::atomic<uint64_t>> latest) override {
    // Built in its own statement because the next one moves the request away; within one call the
    // order of the arguments would not be fixed.
    auto find = tasks::program_source_finder({request.preferred_quality, request.preferred_sub_type, request.language});
    return tasks::details_prewarm_task(streams_, std::move(find), std::move(request), std::move(latest), slot_);
  }
  rt::Task<void> pause_all_torrents() override { return torrent::engine::pause_all_session_torrents(streams_); }

 private:
  torrent::engine::StreamServer streams_;
  // One slot serves all prewarms of this port, so successive requests meet in the same state.
  std::shared_ptr<tasks::PrewarmSlot> slot_ = std::make_shared<tasks::PrewarmSlot>();
};

}  // namespace

std::shared_ptr<const torrent::engine::StreamEngineSide> contained_engine_side(std::optional<std::string> listen_address) {
  // Works on a copy, so the changes below do not reach the side that the rest of the program
  // shares.
  auto s = std::make_shared<torrent::engine::StreamEngineSide>(*torrent::engine::engine_stream_side());
  // The address is captured by value, since sessions start after this function has returned.
  s->start_session = [listen_address](std::filesystem::path folder, libpeerweave::SessionOptions o) {
    o.dht.reset();
    o.disable_local_service_discovery = true;
    o.trackers.clear();
    // A session without listen options stays that way, and the address is then ignored.
    if (o.listen) {
      o.listen->enable_upnp_port_forwarding = false;
      // Port 0 lets the system pick a free port. An address that does not parse throws when a
      // session starts, not here.
      if (listen_address)
        o.listen->listen_addr = libpeerweave::SocketAddr(boost::asio::ip::make_address(*listen_address), 0);
    }
    return libpeerweave::session_new(std::move(folder), std::move(o));
  };
  s->tracker_list_url = "http://127.0.0.1:9/trackers_all.txt";  // nobody listens there
  return s;
}

std::shared_ptr<const torrent::engine::StreamEngineSide> program_engine_side() {
  if (rt::test_switch("VELMORA_TEST_CONNECT_TO")) return contained_engine_side();
  return torrent::engine::engine_stream_side();
}

std::shared_ptr<StreamPort> make_engine_stream_port(torrent::engine::StreamServer streams) {
  return std::make_shared<EngineStreamPort>(std::move(streams));
}

rt::Task<void> early_release_probe(EarlyProbe probe, std::shared_ptr<rt::Semaphore> permits, UiSender ui) {
  auto search = tasks::program_probe_search({probe.preferred_quality, probe.preferred_sub_type, probe.language});
  // Only the anime is moved out; the probe's other fields remain readable below.
  tasks::ProbeRequest request{std::move(probe.anime), probe.episode, probe.episode_count};
  // Not chosen by ?: inside the co_await: GCC 12 destroys a class temporary of a conditional in an
  // awaited expression twice, which released a reference the caller still owned.
  if (!probe.bounded) permits.reset();
  co_await tasks::early_release_probe_task(std::move(search), std::move(request), std::move(permits), std::move(ui));
}

}  // namespace velmora_anime
