#include "upload.hpp"

#include "libpeerweave-peer-protocol/limits.hpp"
#include "storage_writes.hpp"
#include "rt/log.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kUploadLog = "libpeerweave::torrent_state::live";
constexpr std::string_view kUploadFileOps = "libpeerweave::file_ops";
// Rejects waiting for one peer's writer, at most.
constexpr std::uint64_t kMaxWaitingRejects = 64;

// Waits on one level's upload limit; false when the requesting peer's writer closed first.
rt::Task<EngineResult<bool>> upload_wait(const RateLimits& limits, const UploadRequest& req) {
  auto granted = co_await limits_prepare_upload(limits, req.chunk.size, req.writer);
  if (!granted) co_return unexpected(std::move(granted).error());
  co_return *granted == UploadGrant::Granted;
}

}  // namespace

Expected<std::size_t, ErrorValue> write_bitfield(const LiveTorrentState& live, MutByteSpan out) {
  auto r = live.read_bookkeeping([&](const DownloadBookkeeping& b) -> Expected<std::size_t, ErrorValue> {
    const PeerMessage m{msg::Bitfield{b.chunk_tracker.have_pieces().bytes()}};
    auto n = serialize_peer_message(m, out);
    if (!n) return unexpected(ErrorValue::from(n.error()));
    rt::log::trace(kUploadLog, "sending: {}, length={}", m.record_form(), *n);
    return *n;
  });
  if (!r) return unexpected(r.error().into_value());
  return std::move(*r);
}

EvStatus on_download_request(PeerContext& ctx, const Request& r) {
  auto& live = *ctx.live;
  if (!live.lengths.validate_piece_index(r.index))
    return fail_msg(fmt::format("received {}, but it is not a valid chunk request (piece index is invalid). Ignoring.",
                                r.record_form()));
  auto chunk = live.lengths.chunk_info_from_received(r.index, r.begin, r.length);
  if (!chunk)
    return fail_msg(fmt::format("received {}, but it is not a valid chunk request (chunk data is invalid). Ignoring.",
                                r.record_form()));
  auto had = live.read_bookkeeping([&](const DownloadBookkeeping& b) { return b.has(r.index); });
  if (!had) return unexpected(had.error().into_value());
  if (!*had) return fail_msg(fmt::format("got request for a chunk that is not ready to upload. chunk {}", chunk->record_form()));
  // The peer never has more answers waiting than the request queue length we announce: a peer
  // that asks faster than it reads would grow them without end. Past it a fast-extension peer is
  // told by a reject (a few may wait: a peer that respects our queue length never meets one);
  // other requests go unanswered.
  const std::uint64_t cap = request_limit(live.max_requests_per_peer());
  auto held = QueuedAnswer::take(ctx.queued_answers, cap);
  if (!held) {
    if (!ctx.told_request_cap.exchange(true))
      rt::log::debug(kUploadLog, "peer asks past our request queue length of {}, dropping the excess peer={} request={}",
                     cap, ctx.addr, r.record_form());
    if (!ctx.peer_fast) return {};
    auto reject = QueuedAnswer::take(ctx.queued_rejects, std::min<std::uint64_t>(cap, kMaxWaitingRejects));
    if (reject)
      ctx.writer.send(WriterRequest::message(PeerMessage{msg::RejectRequest{r}}, std::move(*reject)));
    return {};
  }
  if (!live.upload_queue.send(UploadRequest{ctx.writer, *chunk, std::move(*held)})) return fail_msg("upload queue closed");
  return {};
}

rt::Task<EvStatus> upload_scheduler_loop(LiveHandle live, rt::mpsc::UnboundedReceiver<UploadRequest> rx) {
  for (;;) {
    // What is queued already is taken without a wait of its own: without limits the scheduler
    // only relays, and a suspension per 16 KiB block would cost more than the relay.
    auto next = rx.try_recv();
    if (!next) next = co_await rx.recv();
    if (!next) co_return EvStatus{};
    UploadRequest req = std::move(*next);
    // A level without a rate passes at once, without a wait to set up.
    if (live->limits->upload.rate() != 0) {
      auto torrent = co_await upload_wait(*live->limits, req);
      if (!torrent) co_return unexpected(std::move(torrent).error().into_value());
      if (!*torrent) continue;  // the peer left while its request waited
    }
    if (live->session.rate_limits->upload.rate() != 0 && live->session.session_alive()) {
      auto session = co_await upload_wait(*live->session.rate_limits, req);
      if (!session) co_return unexpected(std::move(session).error().into_value());
      if (!*session) continue;
    }
    req.writer.send(WriterRequest{WriterRequest::ReadChunkRequest{req.chunk, std::move(req.held)}});
  }
}

EvStatus read_chunk(const LiveTorrentState& live, const SocketAddr& peer, const ChunkInfo& chunk, MutByteSpan out) {
  if (out.size() < chunk.size) return fail_msg("read_chunk(): not enough capacity in the provided buffer");
  const std::uint64_t offset = live.lengths.piece_offset(chunk.piece_index) + chunk.offset;
  const bool trace = rt::log::enabled(rt::log::Level::trace, kUploadFileOps);
  return for_each_file_part(
      *live.metadata, offset, chunk.size,
      [&](std::size_t fi, std::uint64_t in_file, std::uint64_t from, std::uint64_t n) -> EvStatus {
        if (trace)
          rt::log::trace(kUploadFileOps, "piece={}, handle={}, file_idx={}, seeking to {}. To read chunk: {}",
                         chunk.piece_index.get(), peer, fi, in_file, chunk.record_form());
        auto part = out.subspan(from, n);
        if (live.metadata->files[fi].padding) {
          std::fill(part.begin(), part.end(), std::uint8_t{0});
          return {};
        }
        auto r = live.storage->read_exact_at(fi, in_file, part);
        if (!r) return unexpected(std::move(r).error().context(fmt::format("error reading {} bytes, file_id: {}", n, fi)));
        return {};
      },
      /*with_padding=*/true);
}

EvStatus on_ut_metadata_request(PeerContext& ctx, std::uint32_t piece) {
  auto& live = *ctx.live;
  const auto meta = live.metadata;
  const std::uint64_t total = meta->info_bytes.size();
  if (total == 0) return fail_msg("peer requested for info metadata but we don't have it");
  const std::uint64_t pieces = (total + kUtMetadataPieceSize - 1) / kUtMetadataPieceSize;
  if (piece >= pieces) return fail_msg("piece out of bounds");
  if (total > 0xffffffffu) return fail_msg("out of range integral type conversion attempted");
  // Bounded like chunk answers; the excess goes unanswered (we send no metadata rejects).
  auto held = QueuedAnswer::take(ctx.queued_answers, request_limit(live.max_requests_per_peer()));
  if (!held) return {};
  const std::uint64_t start = std::uint64_t{piece} * kUtMetadataPieceSize;
  const std::uint64_t len = std::min<std::uint64_t>(kUtMetadataPieceSize, total - start);
  UtMetadataData data;
  data.piece = piece;
  data.total_size = static_cast<std::uint32_t>(total);
  data.data_0 = as_bytes(std::string_view(meta->info_bytes).substr(start, len));
  if (!ctx.writer.send(WriterRequest::ut_metadata(UtMetadata{data}, meta, std::move(*held))))
    return fail_msg("error sending UtMetadata: channel closed");
  return {};
}

}  // namespace libpeerweave
