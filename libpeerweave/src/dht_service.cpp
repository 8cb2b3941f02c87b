/*
 * Adapts the DHT library to the session's interfaces. The provider starts a node, with saved state
 * or with plain options, and wraps the library handle in a shared DhtNode; the node forwards
 * lookups and hints to that handle, and each lookup's stream is wrapped in turn as a PeerSource.
 * Both ways of creating a node are coroutines that turn a library error into a message in the
 * session's own result type.
 */
#include "dht_service.hpp"

#include "libpeerweave-dht/dht.hpp"
#include "libpeerweave-dht/persistence.hpp"

namespace libpeerweave {

namespace {

class DhtPeers final : public PeerSource {
 public:
  explicit DhtPeers(dht::DhtPeerStream s) : s_(std::move(s)) {}
  rt::Task<std::optional<SocketAddr>> next() override { return s_.next(); }

 private:
  dht::DhtPeerStream s_;
};

class Node final : public DhtNode {
 public:
  explicit Node(dht::DhtHandle dht) : dht_(std::move(dht)) {}
  PeerStream get_peers(const InfoHash& info_hash, std::optional<std::uint16_t> announce_port) override {
    return std::make_unique<DhtPeers>(dht::dht_get_peers(dht_, info_hash, announce_port));
  }
  void add_node_hint(const SocketAddr& addr) override { dht::dht_add_node_hint(dht_, addr); }

 private:
  dht::DhtHandle dht_;
};

class Provider final : public DhtProvider {
 public:
  rt::Task<EvResult<std::shared_ptr<DhtNode>>> create_persistent(SessionDhtOptions options, bool ipv4_only,
                                                                rt::CancellationToken token) override {
    dht::DhtPersistenceSettings settings;
    // Without persistence options the settings keep the library's defaults.
    if (options.persistence) {
      settings.state_file = options.persistence->state_file;
      settings.save_interval = options.persistence->save_interval;
    }
    auto node = co_await dht::dht_create_persistent(std::move(settings), options.listen_port, ipv4_only,
                                                    std::move(options.bootstrap_routers), token.child_token(),
                                                    std::nullopt);
    if (!node) co_return fail_msg(node.error().chain());
    // Converted to the base pointer here, so the result is built from the type it holds.
    co_return std::shared_ptr<DhtNode>(std::make_shared<Node>(std::move(*node)));
  }

  rt::Task<EvResult<std::shared_ptr<DhtNode>>> create(std::optional<std::vector<std::string>> routers,
                                                     SocketAddr listen, rt::CancellationToken token) override {
    dht::DhtOptions o;
    // An absent router list is passed on as absent, not as an empty one, so the library can tell
    // the two apart.
    o.bootstrap_routers = std::move(routers);
    o.bind_addr = listen;
    o.cancel_token = std::move(token);
    auto node = co_await dht::dht_new(std::move(o));
    if (!node) co_return fail_msg(node.error().text());
    co_return std::shared_ptr<DhtNode>(std::make_shared<Node>(std::move(*node)));
  }
};

}  // namespace

std::shared_ptr<DhtProvider> dht_node_provider() { return std::make_shared<Provider>(); }

}  // namespace libpeerweave
