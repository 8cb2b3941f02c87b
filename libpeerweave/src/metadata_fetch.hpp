#pragma once
// Fetching a torrent's info dictionary from one peer by the metadata exchange (ut_metadata) of the
// extension protocol, for torrents known only by their info hash. The received bytes must hash to
// the info hash.
//
// Memory a peer can make us spend is bounded twice: an announced size above 32 MiB is refused, and
// pieces are kept only as they arrive, counted against a budget shared by all fetches of one add.
// Events go to the log targets "libpeerweave::dht_utils" and "libpeerweave::peer_info_reader".

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "libpeerweave-core/metainfo.hpp"
#include "peer_connection.hpp"
#include "rt/oneshot.hpp"
#include "rt/semaphore.hpp"

namespace libpeerweave {

inline constexpr std::uint32_t kMaxMetadataSize = 33554432;  // 32 MiB
inline constexpr std::size_t kMetadataFetchesPerAdd = 128;
inline constexpr std::size_t kMetadataBudgetPerAdd = 64u << 20;

// Bytes of metadata pieces held at once by the fetches of one add.
class MetadataBudget {
 public:
  explicit MetadataBudget(std::size_t cap = kMetadataBudgetPerAdd) : cap_(cap) {}
  // Takes n bytes; false (taking nothing) when that would pass the cap.
  bool try_take(std::size_t n);
  void give_back(std::size_t n);
  [[nodiscard]] std::size_t held() const;
  [[nodiscard]] std::size_t cap() const { return cap_; }

 private:
  const std::size_t cap_;
  mutable std::mutex m_;
  std::size_t held_ = 0;  // guarded by m_
};

// What the fetches of one add share: at most 128 run at once, the addresses tried already and the
// memory budget.
struct MetadataFetchPool {
  explicit MetadataFetchPool(std::size_t budget = kMetadataBudgetPerAdd) : budget(budget) {}
  rt::Semaphore permits{kMetadataFetchesPerAdd};
  MetadataBudget budget;

  // True the first time an address is seen.
  bool first_sight(const SocketAddr& addr);

 private:
  std::mutex m_;
  std::unordered_set<SocketAddr, SocketAddrHash> seen_;  // guarded by m_
};

// An info dictionary whose bytes hash to the info hash, and those bytes. One that decodes but
// fails the torrent checks (a ".." in a path, ...) carries that failure instead of `info`: every
// peer would send the same bytes, so the add ends with it.
struct FetchedMetadata {
  InfoDict info;
  std::string info_bytes;
  std::optional<MetainfoError> invalid;
};
using MetadataResult = Expected<FetchedMetadata, ErrorValue>;

// The handler of one fetch's connection.
class MetadataReaderHandler final : public PeerConnectionHandler {
 public:
  MetadataReaderHandler(SocketAddr addr, InfoHash info_hash, WriterQueueSender tx,
                        rt::oneshot::Sender<MetadataResult> result, std::shared_ptr<MetadataFetchPool> pool);
  ~MetadataReaderHandler() override;

  void on_transport_connected(Duration) override {}
  HandlerResult on_peer_handshake(const Handshake& h, ConnectionKind kind) override;
  void build_extended_handshake(ExtendedHandshake&) override {}
  bool has_pieces_to_announce() override { return false; }
  Expected<std::size_t, ErrorValue> write_bitfield(MutByteSpan) override;
  bool awaits_data() override;
  HandlerResult on_extended_handshake(const ExtendedHandshake& h) override;
  rt::Task<HandlerResult> handle_message(const PeerMessage& m) override;
  bool announce_have(std::uint32_t) override { return false; }
  HandlerResult read_chunk(const ChunkInfo&, MutByteSpan) override;
  void count_uploaded(std::uint64_t) override {}

 private:
  struct Transfer {
    std::uint32_t size = 0;
    std::uint32_t piece_count = 0;
    std::vector<std::vector<std::uint8_t>> pieces;  // empty until received
    std::size_t received = 0;
    std::size_t held = 0;  // bytes counted against the pool's budget
  };

  HandlerResult on_piece(const UtMetadataData& d);
  // Checks a complete transfer against the info hash (an error ends the connection) and parses it
  // (the outcome is the fetch's result either way).
  Expected<MetadataResult, ErrorValue> finish(Transfer t);
  HandlerResult deliver(MetadataResult r);
  void release(Transfer& t);

  const SocketAddr addr_;
  const InfoHash info_hash_;
  WriterQueueSender tx_;
  // Unchoke, Interested and a request per piece of the largest info we accept.
  static constexpr std::uint64_t kMaxQueuedForPeer = 2 + kMaxMetadataSize / kUtMetadataPieceSize;
  QueuedAnswer::Count queued_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<MetadataFetchPool> pool_;
  std::mutex transfer_m_;
  std::optional<Transfer> transfer_;  // guarded by transfer_m_
  std::mutex result_m_;
  std::optional<rt::oneshot::Sender<MetadataResult>> result_;  // guarded by result_m_
};

struct MetadataFetchRequest {
  SocketAddr addr;
  PeerId peer_id;  // ours
  InfoHash info_hash;
  PeerConnectionOptions options;
  std::shared_ptr<const StreamConnector> connector;
  std::string client_name;
  // The add's pool; none for a fetch of its own (no concurrency or shared memory limit).
  std::shared_ptr<MetadataFetchPool> pool;
};

// Connects to the peer and fetches the metadata. Errors carry the context "error reading metainfo
// from {addr}". Waits for a permit of the pool first; dropping the await closes the connection.
rt::Task<MetadataResult> read_metainfo_from_peer(MetadataFetchRequest request);

}  // namespace libpeerweave
