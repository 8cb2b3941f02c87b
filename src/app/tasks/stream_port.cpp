/*
 * Connects the App's StreamPort interface to the engine's tasks. The port holds the stream server
 * and passes it to the tasks that need it, while the debrid calls go to the debrid module without
 * it. Prewarming and the early-release probe first build a search from the request's preferences
 * and then hand it to the task that does the work.
 */
#include "app/tasks/stream_port.hpp"

#include <utility>

#include "app/tasks/stream_tasks.hpp"
#include "torrent/debrid/debrid_key_test.hpp"
#include "torrent/debrid/debrid_settings.hpp"
#include "torrent/engine/stream_linger.hpp"

namespace velmora_anime::tasks {
namespace {

class EngineStreamPort final : public StreamPort {
 public:
  explicit EngineStreamPort(torrent::engine::StreamServer streams) : streams_(std::move(streams)) {}

  rt::Task<void> stop_all_streams(bool linger) override { return torrent::engine::stop_all_streams(streams_, linger); }
  void set_debrid_settings(std::string service, std::string api_key) override {
    torrent::debrid::set_debrid_config(service, api_key);
  }
  rt::Task<void> test_debrid_key(UiSender ui) override {
    // Captures its own copy of the sender, so the callback does not refer to `ui`, which is gone
    // once this function returns.
    return torrent::debrid::debrid_key_test_task([tx = ui.tx](std::string text) { tx.send(msg::StatusNotice{std::move(text)}); },
                                                 ui.repaint);
  }
  rt::Task<void> warm_up(std::optional<std::string> download_dir) override {
    return engine_warmup_task(streams_, std::move(download_dir));
  }
  rt::Task<void> prewarm(PrewarmRequest request, std::shared_ptr<std::atomic<uint64_t>> latest) override {
    // Built first, because the next statement moves `request` away.
    auto find = program_source_finder({request.preferred_quality, request.preferred_sub_type, request.language});
    return details_prewarm_task(streams_, std::move(find), std::move(request), std::move(latest), slot_);
  }

 private:
  torrent::engine::StreamServer streams_;
  // One slot for the port's lifetime, shared by its prewarm tasks; the shared pointer keeps it
  // alive for a task that outlasts the port.
  std::shared_ptr<PrewarmSlot> slot_ = std::make_shared<PrewarmSlot>();
};

}  // namespace

std::shared_ptr<StreamPort> make_engine_stream_port(torrent::engine::StreamServer streams) {
  return std::make_shared<EngineStreamPort>(std::move(streams));
}

rt::Task<void> early_release_probe(EarlyProbe probe, std::shared_ptr<rt::Semaphore> permits, UiSender ui) {
  auto search = program_probe_search({probe.preferred_quality, probe.preferred_sub_type, probe.language});
  ProbeRequest request{std::move(probe.anime), probe.episode, probe.episode_count};
  // An unbounded probe gets a null semaphore and so takes no permit.
  co_await early_release_probe_task(std::move(search), std::move(request), probe.bounded ? std::move(permits) : nullptr,
                                    std::move(ui));
}

}  // namespace velmora_anime::tasks
