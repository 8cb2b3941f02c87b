#pragma once
// The session's tracker client with a record of every announcer it starts: the torrent, the
// trackers it was given and whether it still runs. An announcer that has ended sends nothing more,
// so a test waits for that end instead of watching a tracker for a while to see nothing come.
//
//   auto trackers = std::make_shared<TrackerRecord>();
//   auto services = default_session_services();
//   services.trackers = trackers->wrap(services.trackers);

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libpeerweave/session_services.hpp"

namespace engine_test {

class TrackerRecord : public std::enable_shared_from_this<TrackerRecord> {
 public:
  struct Announcer {
    libpeerweave::InfoHash info_hash;
    std::vector<std::string> trackers;
    bool running = true;
  };

  // `inner` with every announcer it starts noted here.
  std::shared_ptr<libpeerweave::TrackerProvider> wrap(std::shared_ptr<libpeerweave::TrackerProvider> inner) {
    return std::make_shared<Provider>(std::move(inner), shared_from_this());
  }

  [[nodiscard]] std::vector<Announcer> announcers() const {
    std::lock_guard l(m_);
    return list_;
  }
  [[nodiscard]] std::size_t running() const {
    std::lock_guard l(m_);
    std::size_t n = 0;
    for (const auto& a : list_) n += a.running;
    return n;
  }

 private:
  // Owns the announcer's stream; dropping it ends the announcer.
  class Stream final : public libpeerweave::PeerSource {
   public:
    Stream(libpeerweave::PeerStream inner, std::shared_ptr<TrackerRecord> record, std::size_t index)
        : inner_(std::move(inner)), record_(std::move(record)), index_(index) {}
    ~Stream() override {
      inner_.reset();
      std::lock_guard l(record_->m_);
      record_->list_[index_].running = false;
    }
    rt::Task<std::optional<libpeerweave::SocketAddr>> next() override { return inner_->next(); }

   private:
    libpeerweave::PeerStream inner_;
    std::shared_ptr<TrackerRecord> record_;
    std::size_t index_;
  };

  class Client final : public libpeerweave::TrackerClient {
   public:
    Client(std::shared_ptr<libpeerweave::TrackerClient> inner, std::shared_ptr<TrackerRecord> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}
    libpeerweave::PeerStream announce(libpeerweave::TrackerAnnounce request) override {
      Announcer a{request.info_hash, request.trackers};
      auto stream = inner_->announce(std::move(request));
      if (!stream) return nullptr;  // no usable tracker: nothing announces
      std::size_t index;
      {
        std::lock_guard l(record_->m_);
        index = record_->list_.size();
        record_->list_.push_back(std::move(a));
      }
      return std::make_unique<Stream>(std::move(stream), record_, index);
    }

   private:
    std::shared_ptr<libpeerweave::TrackerClient> inner_;
    std::shared_ptr<TrackerRecord> record_;
  };

  class Provider final : public libpeerweave::TrackerProvider {
   public:
    Provider(std::shared_ptr<libpeerweave::TrackerProvider> inner, std::shared_ptr<TrackerRecord> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}
    libpeerweave::EvResult<std::shared_ptr<libpeerweave::TrackerClient>> create(const rt::Executor& ex, bool ipv4_only,
                                                                              rt::CancellationToken token,
                                                                              const rt::log::Span& root) override {
      auto client = inner_->create(ex, ipv4_only, std::move(token), root);
      if (!client) return client;
      return std::shared_ptr<libpeerweave::TrackerClient>(std::make_shared<Client>(std::move(client).value(), record_));
    }

   private:
    std::shared_ptr<libpeerweave::TrackerProvider> inner_;
    std::shared_ptr<TrackerRecord> record_;
  };

  mutable std::mutex m_;
  std::vector<Announcer> list_;  // guarded by m_; in the order they started
};

}  // namespace engine_test
