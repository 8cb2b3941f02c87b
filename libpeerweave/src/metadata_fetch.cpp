/*
 * Fetches a torrent's info dictionary over one peer connection and hands back the parsed result or
 * an error. fetch_metainfo builds the handler and races a oneshot receiver against the connection
 * runner. The peer's extended handshake sets up a transfer and queues one request per piece; each
 * arriving piece fills its slot, and the last one leads to hashing, parsing and delivery through
 * the oneshot. Transfer state and result sender have separate mutexes, while the optional pool is
 * shared with other fetches, so bytes charged to its budget must be returned however a transfer
 * ends.
 */
#include "metadata_fetch.hpp"

#include "libpeerweave-core/digest.hpp"
#include "rt/broadcast.hpp"
#include "rt/log.hpp"
#include "rt/select.hpp"
#include "rt/span.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kMetadataFetchFetchLog = "libpeerweave::dht_utils";
constexpr std::string_view kReaderLog = "libpeerweave::peer_info_reader";

ErrorValue fail(std::string text) { return ErrorValue::msg(std::move(text)); }

// Full pieces have the fixed length and the last one gets the rest: for a size of 2 *
// kUtMetadataPieceSize + 100, piece 2 gives 100. The index must be checked first, since a start
// beyond the size would wrap the unsigned subtraction.
std::uint32_t piece_len(std::uint32_t size, std::uint32_t piece) {
  const std::uint32_t start = piece * kUtMetadataPieceSize;
  return std::min(kUtMetadataPieceSize, size - start);
}

}  // namespace

bool MetadataBudget::try_take(std::size_t n) {
  std::lock_guard l(m_);
  // Compares with the room left instead of adding, so a huge n cannot overflow. held_ never passes
  // cap_, hence no wrap here: with a cap of 100 and 90 held, 10 is taken and 11 refused.
  if (n > cap_ - held_) return false;
  held_ += n;
  return true;
}

void MetadataBudget::give_back(std::size_t n) {
  std::lock_guard l(m_);
  // Clamped, so returning more than is held ends at 0 instead of wrapping to a huge count that
  // would block every later take.
  held_ -= std::min(n, held_);
}

std::size_t MetadataBudget::held() const {
  std::lock_guard l(m_);
  return held_;
}

bool MetadataFetchPool::first_sight(const SocketAddr& addr) {
  std::lock_guard l(m_);
  // The lookup and the insert are one step under the lock, so of two threads asking about the same
  // address just one gets true.
  return seen_.insert(addr).second;
}

MetadataReaderHandler::MetadataReaderHandler(SocketAddr addr, InfoHash info_hash, WriterQueueSender tx,
                                             rt::oneshot::Sender<MetadataResult> result,
                                             std::shared_ptr<MetadataFetchPool> pool)
    : addr_(addr), info_hash_(info_hash), tx_(std::move(tx)), pool_(std::move(pool)), result_(std::move(result)) {}

MetadataReaderHandler::~MetadataReaderHandler() {
  std::lock_guard l(transfer_m_);
  // Covers a connection that ends in the middle of a transfer. After the last piece transfer_ is
  // empty and finish has already returned the bytes.
  if (transfer_) release(*transfer_);
}

void MetadataReaderHandler::release(Transfer& t) {
  if (pool_ && t.held > 0) pool_->budget.give_back(t.held);
  // Zeroed so that a second release of the same transfer returns nothing. Without a pool, held
  // stays 0 throughout.
  t.held = 0;
}

HandlerResult MetadataReaderHandler::on_peer_handshake(const Handshake& h, ConnectionKind) {
  if (!h.supports_extended())
    return unexpected(fail("this peer does not support extended handshaking, which is a prerequisite to download metadata"));
  return Ok{};
}

Expected<std::size_t, ErrorValue> MetadataReaderHandler::write_bitfield(MutByteSpan) {
  return unexpected(fail("the metadata reader has no bitfield"));
}

bool MetadataReaderHandler::awaits_data() {
  std::lock_guard l(transfer_m_);
  // True from the moment an extended handshake is accepted until the last piece arrives, which
  // empties transfer_.
  return transfer_.has_value();
}

HandlerResult MetadataReaderHandler::read_chunk(const ChunkInfo&, MutByteSpan) {
  return unexpected(fail("the peer is not supposed to be requesting chunks"));
}

HandlerResult MetadataReaderHandler::on_extended_handshake(const ExtendedHandshake& h) {
  if (!h.metadata_size) return unexpected(fail("peer does not have metadata_size"));
  if (!h.m.ut_metadata) return unexpected(fail("peer does not support ut_metadata"));
  const auto closed = [] { return unexpected(fail("error queueing a message to the peer: writer channel closed")); };
  // A peer that repeats its handshake and does not read would have us queue the same messages
  // again and again: what waits for its writer stays within what one handshake queues, and what
  // finds no place is not queued (the same messages wait already).
  const auto queue = [&](auto make) {
    // A full queue counts as success and skips the message; false means only that the channel is
    // closed. The place travels with the message it was taken for.
    auto place = QueuedAnswer::take(queued_, kMaxQueuedForPeer);
    return !place || tx_.send(make(std::move(*place)));
  };
  if (!queue([](QueuedAnswer p) { return WriterRequest::message(PeerMessage{msg::Unchoke{}}, std::move(p)); })) return closed();
  if (!queue([](QueuedAnswer p) { return WriterRequest::message(PeerMessage{msg::Interested{}}, std::move(p)); }))
    return closed();
  const std::uint32_t size = *h.metadata_size;
  // Both size checks come before the piece count is worked out, which bounds the number of slots
  // and requests and keeps the rounding sum below from overflowing.
  if (size > kMaxMetadataSize) return unexpected(fail(fmt::format("metadata size {} is too big", size)));
  // An info dictionary is never empty; with no piece to ask for the fetch could never end.
  if (size == 0) return unexpected(fail("peer announced an empty metadata_size"));

  Transfer t;
  t.size = size;
  // Rounds up: a size of exactly kUtMetadataPieceSize gives 1 piece, one byte more gives 2.
  t.piece_count = (size + kUtMetadataPieceSize - 1) / kUtMetadataPieceSize;
  // One slot per piece, filled as pieces arrive: an unverified peer's announcement allocates
  // nothing large.
  t.pieces.resize(t.piece_count);
  {
    std::lock_guard l(transfer_m_);
    // A repeated handshake starts over and drops the pieces received so far, so their bytes go
    // back to the budget before the old transfer is overwritten.
    if (transfer_) release(*transfer_);
    transfer_ = std::move(t);
  }
  // Worked out again from the local size, because t has been moved away and transfer_ may be read
  // only under its lock. The requests go out after the transfer is stored, so that an early answer
  // finds it.
  const std::uint32_t count = (size + kUtMetadataPieceSize - 1) / kUtMetadataPieceSize;
  for (std::uint32_t i = 0; i < count; ++i)
    if (!queue([i](QueuedAnswer p) { return WriterRequest::ut_metadata(UtMetadata{UtMetadata::Request{i}}, {}, std::move(p)); }))
      return closed();
  return Ok{};
}

rt::Task<HandlerResult> MetadataReaderHandler::handle_message(const PeerMessage& m) {
  if (rt::log::enabled(rt::log::Level::trace, kReaderLog))
    rt::log::trace(kReaderLog, "{}: received message: {}", addr_, m.record_form());
  const auto* ext = std::get_if<ExtendedMessage>(&m.v);
  // A ut_metadata message sits two variants deep. Anything else gets Ok, so other traffic from the
  // peer does not end the connection.
  const auto* ut = ext ? std::get_if<UtMetadata>(&ext->v) : nullptr;
  if (!ut) co_return Ok{};
  if (const auto* d = std::get_if<UtMetadataData>(&ut->v)) co_return on_piece(*d);
  co_return Ok{};  // a peer's own requests and its rejects: we serve no metadata and ask nothing again
}

// Checks, charges and stores one piece under the lock. The last piece moves the whole transfer
// out, so hashing and parsing run without holding transfer_m_.
HandlerResult MetadataReaderHandler::on_piece(const UtMetadataData& d) {
  std::optional<Transfer> complete;
  {
    std::lock_guard l(transfer_m_);
    if (!transfer_) return unexpected(fail(fmt::format("received metadata piece {} that was not requested", d.piece)));
    Transfer& t = *transfer_;
    // Has to precede piece_len and the slot access, which both rely on a valid index.
    if (d.piece >= t.piece_count) return unexpected(fail("wrong index"));
    const std::uint32_t expected = piece_len(t.size, d.piece);
    if (d.len() != expected)
      return unexpected(fail(fmt::format("expected length of piece {} to be {}, but got {}", d.piece, expected, d.len())));
    // An empty slot means not yet received. This holds because a size of 0 was refused, so an
    // expected length is at least 1.
    if (!t.pieces[d.piece].empty()) return unexpected(fail(fmt::format("already received piece {}", d.piece)));
    // Charged after the duplicate check and before the allocation: a repeated piece costs nothing,
    // and memory is not taken without room in the budget. A full budget fails this fetch instead
    // of making it wait.
    if (pool_ && !pool_->budget.try_take(expected))
      return unexpected(fail(fmt::format("metadata being fetched exceeds the memory limit of {} bytes", pool_->budget.cap())));
    if (pool_) t.held += expected;
    t.pieces[d.piece].resize(expected);
    d.copy_to(t.pieces[d.piece]);
    if (++t.received < t.piece_count) return Ok{};
    complete = std::move(t);
    // Moving out of the optional leaves it engaged with its old held count. Without the reset the
    // destructor would give the same bytes back a second time.
    transfer_.reset();
  }
  auto result = finish(std::move(*complete));
  if (!result) return unexpected(std::move(result).error());
  return deliver(std::move(result).value());
}

Expected<MetadataResult, ErrorValue> MetadataReaderHandler::finish(Transfer t) {
  Sha1 sha;
  // Hashes in index order, whatever order the pieces arrived in, and needs no joined copy before
  // the hash has matched.
  for (const auto& p : t.pieces) sha.update(p);
  if (sha.finish() != info_hash_) {
    release(t);
    return unexpected(fail("info checksum invalid"));
  }
  std::string bytes;
  bytes.reserve(t.size);
  for (auto& p : t.pieces) {
    bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
    // Swapping with an empty vector frees the piece's memory right after its copy, where clear()
    // would keep the capacity.
    std::vector<std::uint8_t>().swap(p);
  }
  release(t);
  auto info = parse_info_dict(as_bytes(bytes));
  if (!info) {
    rt::log::trace(kReaderLog, "error deserializing torrent info: {}", info.error().message());
    // A dictionary that reads but fails the torrent checks goes to the add, which ends with the check's text.
    if (info.error().kind() != MetainfoError::Kind::Malformed)
      return MetadataResult(FetchedMetadata{InfoDict{}, std::move(bytes), std::move(info).error()});
    // The error is wrapped as a value, so on_piece still delivers it to the waiting fetch instead
    // of treating it as a failure of the connection.
    return MetadataResult(unexpected(EngineError::core(info.error()).into_value()));
  }
  return MetadataResult(FetchedMetadata{std::move(info).value(), std::move(bytes), std::nullopt});
}

HandlerResult MetadataReaderHandler::deliver(MetadataResult r) {
  std::optional<rt::oneshot::Sender<MetadataResult>> sender;
  {
    std::lock_guard l(result_m_);
    // Taking the sender out under the lock lets one call at most send a result; a later one finds
    // it empty. The send itself runs outside the lock.
    sender.swap(result_);
  }
  if (!sender) return unexpected(fail("oneshot is consumed"));
  if (!sender->send(std::move(r))) return unexpected(fail("torrent info deserialized, but consumer closed"));
  return Ok{};
}

namespace {

rt::Task<MetadataResult> fetch_metainfo(MetadataFetchRequest req) {
  auto with_context = [&](ErrorValue e) { return std::move(e).context(fmt::format("error reading metainfo from {}", req.addr)); };

  std::optional<rt::SemaphorePermit> permit;
  if (req.pool) {
    // Acquired before anything is dialled and kept in the coroutine's frame, so the slot stays
    // taken until this fetch ends.
    permit = co_await req.pool->permits.acquire();
    if (!permit) co_return unexpected(with_context(fail("metadata fetch pool closed")));
  }

  // No structured bindings in coroutines: g++ 12 miscompiles them.
  auto queue_pair = rt::mpsc::unbounded_channel<WriterRequest>();
  auto result_pair = rt::oneshot::channel<MetadataResult>();
  auto& result_rx = result_pair.second;
  // Nothing is ever verified here: the sender goes at once, so the writer finds it closed.
  auto haves = rt::broadcast::channel<std::uint32_t>(1).second;

  PeerConnection conn;
  // The handler gets the sending ends of both channels. The writer queue's receiving end goes to
  // the runner, the result's stays here.
  conn.handler = std::make_shared<MetadataReaderHandler>(req.addr, req.info_hash, std::move(queue_pair.first),
                                                          std::move(result_pair.first), req.pool);
  conn.addr = req.addr;
  conn.info_hash = req.info_hash;
  conn.peer_id = req.peer_id;
  conn.options = req.options;
  conn.connector = req.connector;
  conn.spawner = BlockingSpawner(1, false);
  conn.client_name = req.client_name;

  // conn is passed by reference and lives in this frame, which outlasts the runner. Index 0 is the
  // handler's result, index 1 the end of the connection.
  auto won = co_await rt::select(result_rx.recv(), connect_with_mse_fallback(conn, std::move(queue_pair.second), std::move(haves)));
  if (won.index() == 0) {
    auto& r = std::get<0>(won);
    // Two layers to unwrap: an empty r means the sender vanished without sending, while an error
    // inside it is the outcome the handler delivered.
    if (!r) co_return unexpected(with_context(fail("metadata reader went away without a result")));
    if (!*r) co_return unexpected(with_context(std::move(*r).error()));
    co_return std::move(*r);
  }
  auto& road = std::get<1>(won);
  // Even a runner that ended without an error is a failure here, as no metadata came first.
  if (road) co_return unexpected(with_context(fail("connection runner completed first")));
  co_return unexpected(with_context(std::move(road).error().into_value()));
}

}  // namespace

rt::Task<MetadataResult> read_metainfo_from_peer(MetadataFetchRequest req) {
  rt::log::Span span(rt::log::Level::debug, std::string(kMetadataFetchFetchLog), "read_metainfo_from_peer",
                     fmt::format("addr={}", req.addr));
  // Not a coroutine itself: the request is moved into the task, so the caller's copy need not
  // outlive the call.
  return rt::in_span(std::move(span), fetch_metainfo(std::move(req)));
}

}  // namespace libpeerweave
