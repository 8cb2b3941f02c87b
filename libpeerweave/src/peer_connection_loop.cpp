// The message loop of one connection: writer and reader halves in one task.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "libpeerweave-peer-protocol/with_timeout.hpp"
#include "peer_connection.hpp"
#include "rt/log.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kPeerConnectionLoopLog = "libpeerweave::peer_connection";
// A peer that sends only keep-alives (every 120 s) must not time out while we wait for nothing.
constexpr Duration kMinIdleReadTimeout = std::chrono::seconds(135);
// Each half gives other tasks a turn after this many messages.
constexpr std::uint64_t kYieldEvery = 256;
// Queued plain messages that may join one write, and the room that must be left to take one more.
constexpr int kMaxBatched = 256;
constexpr std::size_t kBatchRoom = 256;
constexpr std::size_t kRequestRoom = 32;
constexpr std::size_t kHaveNoneRoom = 16;
constexpr std::size_t kPiecePreamble = 13;

bool trace_on() { return rt::log::enabled(rt::log::Level::trace, kPeerConnectionLoopLog); }

rt::Task<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The peer's extension ids: replaced by the reader, read by the writer.
struct SharedIds {
  std::mutex m;
  PeerExtendedMessageIds ids;  // guarded by m
  PeerExtendedMessageIds get() {
    std::lock_guard l(m);
    return ids;
  }
  void set(const PeerExtendedMessageIds& v) {
    std::lock_guard l(m);
    ids = v;
  }
};

rt::Task<EngineResult<Ok>> write_step(PeerWriter& w, ByteSpan data) {
  auto ec = co_await write_all(w, data);
  if (ec) co_return unexpected(EngineError::write(IoError{ec, {}}));
  co_return Ok{};
}

// What the transport takes at once goes without a timer: arming and dropping one per 16 KiB block
// cost more than the write itself. Only a write that must wait runs under the time-out.
rt::Task<EngineResult<Ok>> write_labelled(PeerWriter& w, ByteSpan data, const char* label, Duration timeout) {
  if (auto ec = write_ready(w, data); ec) co_return unexpected(EngineError::write(IoError{ec, {}}));
  if (data.empty()) co_return Ok{};
  co_return co_await with_timeout<Ok>(label, timeout, write_step(w, data));
}

// The message a plain request kind stands for; none for the other kinds.
std::optional<PeerMessage> plain_message(const WriterRequest& r) {
  if (auto* m = std::get_if<WriterRequest::Message>(&r.v)) return m->msg->get();
  if (auto* m = std::get_if<WriterRequest::UtMetadataMsg>(&r.v)) return PeerMessage{ExtendedMessage{*m->msg}};
  if (auto* m = std::get_if<WriterRequest::UtPexMsg>(&r.v)) return PeerMessage{ExtendedMessage{*m->msg}};
  return std::nullopt;
}

class Writer {
 public:
  Writer(const PeerConnection& conn, PeerWriter& w, WriteBuf& buf, WriterQueue& queue, HaveBroadcast& haves,
         SharedIds& ids)
      : conn_(conn), w_(w), buf_(buf), queue_(queue), haves_(haves), ids_(ids),
        rw_(conn.options.rw_timeout_or_default()), keepalive_(conn.options.keepalive_interval_or_default()) {}

  rt::Task<EngineResult<Ok>> run(std::size_t pending, bool supports_fast) {
    auto r = co_await initial_frames(pending, supports_fast);
    if (!r) co_return r;
    for (;;) {
      auto req = co_await next_request();
      if (!req) co_return unexpected(std::move(req).error());
      if (++count_ % kYieldEvery == 0) co_await yield_now();
      if (trace_on()) rt::log::trace(kPeerConnectionLoopLog, "about to send: {}", req->text());
      auto r = co_await send(std::move(*req));
      if (!r) co_return r;
    }
  }

 private:
  rt::Task<EngineResult<Ok>> initial_frames(std::size_t p, bool supports_fast) {
    auto& h = *conn_.handler;
    if (h.has_pieces_to_announce()) {
      auto n = h.write_bitfield(MutByteSpan(buf_).subspan(p));
      if (n) {
        p += *n;
        rt::log::trace(kPeerConnectionLoopLog, "batched bitfield");
      } else {
        if (p > 0) {
          auto r = co_await write_labelled(w_, ByteSpan(buf_).first(p), "writing extended handshake", rw_);
          if (!r)
            co_return r;
          p = 0;
        }
        // A torrent of more pieces than the buffer has bytes (about 132,000 with the usual buffer):
        // its bitfield goes out from a buffer of its own.
        std::vector<std::uint8_t> own;
        MutByteSpan out(buf_);
        if (const auto need = h.bitfield_message_len(); need > out.size()) {
          own.resize(need);
          out = own;
        }
        auto whole = h.write_bitfield(out);
        if (!whole) co_return unexpected(EngineError::error_value(std::move(whole).error()));
        auto r = co_await write_labelled(w_, ByteSpan(out).first(*whole), "writing bitfield", rw_);
        if (!r) co_return r;
        rt::log::trace(kPeerConnectionLoopLog, "sent bitfield");
      }
    } else if (supports_fast && buf_.size() - p >= kHaveNoneRoom) {
      p += serialize_peer_message(PeerMessage{msg::HaveNone{}}, MutByteSpan(buf_).subspan(p)).value();
      rt::log::trace(kPeerConnectionLoopLog, "batched have_none");
    }
    if (p > 0 && buf_.size() - p < kHaveNoneRoom) {
      auto r = co_await write_labelled(w_, ByteSpan(buf_).first(p), "writing initial frames", rw_);
      if (!r) co_return r;
      p = 0;
    }
    p += serialize_peer_message(PeerMessage{msg::Unchoke{}}, MutByteSpan(buf_).subspan(p)).value();
    auto r = co_await write_labelled(w_, ByteSpan(buf_).first(p), "writing initial frames", rw_);
    if (!r) co_return r;
    rt::log::trace(kPeerConnectionLoopLog, "sent initial handshake frames + unchoke");
    co_return Ok{};
  }

  // A Have for the broadcast index, when the peer should hear of it.
  std::optional<WriterRequest> have_for(rt::broadcast::RecvResult<std::uint32_t> r) {
    if (r.is_closed()) {
      rt::log::debug(kPeerConnectionLoopLog, "broadcast channel closed, will not poll it anymore");
      haves_open_ = false;
      return std::nullopt;
    }
    if (!r.ok()) return std::nullopt;  // lagged: the missed indexes are not announced
    std::uint32_t piece = r.value();
    if (!conn_.handler->announce_have(piece)) return std::nullopt;
    return WriterRequest::message(PeerMessage{msg::Have{piece}});
  }

  // The next thing to send: a held-back request, a queued one, a Have, or a keep-alive after a
  // whole interval with nothing to do.
  rt::Task<EngineResult<WriterRequest>> next_request() {
    if (held_) {
      auto r = std::move(*held_);
      held_.reset();
      co_return std::move(r);
    }
    for (;;) {
      // Ready values first, in alternating order, without starting any wait.
      prefer_queue_ = !prefer_queue_;
      for (int i = 0; i < 2; ++i) {
        if ((i == 0) == prefer_queue_) {
          if (auto v = queue_.try_recv()) co_return std::move(*v);
        } else if (haves_open_) {
          auto h = haves_.try_recv();
          if (!h.is_empty()) {
            if (auto req = have_for(std::move(h))) co_return std::move(*req);
          }
        }
      }
      if (queue_.is_closed()) co_return unexpected(EngineError(EngineError::Kind::TorrentIsNotLive));
      if (haves_open_) {
        auto won = co_await rt::select(queue_.recv(), haves_.recv(), rt::sleep(keepalive_));
        if (won.index() == 0) {
          auto& v = std::get<0>(won);
          if (!v) co_return unexpected(EngineError(EngineError::Kind::TorrentIsNotLive));
          co_return std::move(*v);
        }
        if (won.index() == 1) {
          if (auto req = have_for(std::move(std::get<1>(won)))) co_return std::move(*req);
          continue;
        }
      } else {
        auto won = co_await rt::select(queue_.recv(), rt::sleep(keepalive_));
        if (won.index() == 0) {
          auto& v = std::get<0>(won);
          if (!v) co_return unexpected(EngineError(EngineError::Kind::TorrentIsNotLive));
          co_return std::move(*v);
        }
      }
      co_return WriterRequest::message(PeerMessage{msg::KeepAlive{}});
    }
  }

  Expected<std::size_t, MessageSerializeError> serialize(const PeerMessage& m, std::size_t at) {
    return serialize_peer_message(m, MutByteSpan(buf_).subspan(at), ids_.get());
  }

  rt::Task<EngineResult<Ok>> send(WriterRequest req) {
    std::size_t len = 0;
    if (auto m = plain_message(req)) {
      auto n = serialize(*m, 0);
      if (!n) co_return unexpected(EngineError::proto_serialize(n.error()));
      len = *n;
      batch(len);
    } else if (auto* batch = std::get_if<WriterRequest::RequestBatch>(&req.v)) {
      for (const auto& r : batch->requests) {
        if (buf_.size() - len < kRequestRoom) {
          auto w = co_await write_labelled(w_, ByteSpan(buf_).first(len), "writing", rw_);
          if (!w) co_return w;
          len = 0;
        }
        len += serialize(PeerMessage{msg::RequestMsg{r}}, len).value();
      }
    } else if (auto* chunk = std::get_if<WriterRequest::ReadChunkRequest>(&req.v)) {
      co_return co_await serve_chunk(chunk->chunk);
    } else if (auto* d = std::get_if<WriterRequest::Disconnect>(&req.v)) {
      rt::log::trace(kPeerConnectionLoopLog, "disconnect requested, closing writer");
      if (d->reason) co_return unexpected(EngineError::disconnect_with_source(*d->reason));
      co_return unexpected(EngineError(EngineError::Kind::Disconnect));
    }
    if (len > 0) {
      auto w = co_await write_labelled(w_, ByteSpan(buf_).first(len), "writing", rw_);
      if (!w) co_return w;
    }
    co_return Ok{};
  }

  // Packs queued plain messages behind the first. Another kind (or one that does not serialise)
  // waits for the next pass.
  void batch(std::size_t& len) {
    for (int i = 0; i < kMaxBatched && buf_.size() - len >= kBatchRoom; ++i) {
      auto next = queue_.try_recv();
      if (!next) return;
      auto m = plain_message(*next);
      auto n = m ? serialize(*m, len) : Expected<std::size_t, MessageSerializeError>(0);
      if (!m || !n) {
        held_ = std::move(next);
        return;
      }
      len += *n;
    }
  }

  // The chunk is read straight into the write buffer behind its Piece header.
  rt::Task<EngineResult<Ok>> serve_chunk(const ChunkInfo& chunk) {
    const std::size_t total = kPiecePreamble + chunk.size;
    if (total > buf_.size())
      co_return unexpected(
          EngineError::read_chunk(ErrorValue::msg(fmt::format("chunk of {} bytes does not fit", chunk.size))));
    write_piece_preamble(chunk, buf_);
    auto read = [handler = conn_.handler, chunk, out = MutByteSpan(buf_).subspan(kPiecePreamble, chunk.size)] {
      return handler->read_chunk(chunk, out);
    };
    auto r = co_await conn_.spawner.run_in_place(std::move(read));
    if (!r) co_return unexpected(EngineError::read_chunk(std::move(r).error()));
    ByteSpan data = ByteSpan(buf_).first(total);
    if (auto ec = write_ready(w_, data); ec) co_return unexpected(EngineError::write(IoError{ec, {}}));
    if (data.empty()) {
      conn_.handler->count_uploaded(chunk.size);
      co_return Ok{};
    }
    co_return co_await with_timeout<Ok>("writing", rw_, write_piece(data, chunk.size));
  }

  // Counted inside the timed step: when the peer closes as soon as it has the last bytes, the
  // connection's end can beat the write's completion to the time-out, and bytes already sent
  // would go uncounted.
  rt::Task<EngineResult<Ok>> write_piece(ByteSpan data, std::uint32_t chunk_size) {
    auto w = co_await write_step(w_, data);
    if (w) conn_.handler->count_uploaded(chunk_size);
    co_return w;
  }

  const PeerConnection& conn_;
  PeerWriter& w_;
  WriteBuf& buf_;
  WriterQueue& queue_;
  HaveBroadcast& haves_;
  SharedIds& ids_;
  const Duration rw_;
  const Duration keepalive_;
  bool haves_open_ = true;
  bool prefer_queue_ = false;
  std::uint64_t count_ = 0;
  std::optional<WriterRequest> held_;
};

rt::Task<EngineResult<Ok>> run_reader(const PeerConnection& conn, PeerReader& r, ReadBuf& buf, SharedIds& ids) {
  auto& h = *conn.handler;
  const Duration busy = conn.options.rw_timeout_or_default();
  const Duration idle = std::max(busy, kMinIdleReadTimeout);
  for (std::uint64_t count = 1;; ++count) {
    auto m = co_await read_next_message(buf, r, h.awaits_data() ? busy : idle);
    if (!m) co_return unexpected(std::move(m).error());
    if (trace_on()) rt::log::trace(kPeerConnectionLoopLog, "received: {}", m->record_form());
    if (count % kYieldEvery == 0) co_await yield_now();
    const bool choke = std::holds_alternative<msg::Choke>(m->v);
    HandlerResult handled = Ok{};
    const auto* ext = std::get_if<ExtendedMessage>(&m->v);
    if (const auto* hs = ext ? std::get_if<ExtendedHandshake>(&ext->v) : nullptr) {
      ids.set(hs->m);
      handled = h.on_extended_handshake(*hs);
    } else {
      handled = co_await h.handle_message(*m);
    }
    if (!handled) co_return unexpected(EngineError::error_value(std::move(handled).error()));
    if (choke || !h.awaits_data()) buf.shrink_if_idle();
  }
}

}  // namespace

rt::Task<EngineResult<Ok>> run_peer_connection(const PeerConnection& conn, PeerHalves halves, ReadBuf read_buf,
                                               WriteBuf write_buf, bool supports_extended, bool supports_fast,
                                               WriterQueue queue, HaveBroadcast haves) {
  std::size_t pending = 0;
  if (supports_extended) {
    ExtendedHandshake hs = ExtendedHandshake::make();
    hs.yourip = conn.addr.address();
    hs.v = as_bytes(conn.client_name);
    conn.handler->build_extended_handshake(hs);
    if (trace_on()) rt::log::trace(kPeerConnectionLoopLog, "sending extended handshake: {}", hs.record_form());
    auto n = serialize_peer_message(PeerMessage{ExtendedMessage{hs}}, write_buf);
    if (!n) co_return unexpected(EngineError::proto_serialize(n.error()));
    pending = *n;
  }

  SharedIds ids;
  Writer writer(conn, *halves.writer, write_buf, queue, haves, ids);
  auto won = co_await rt::select(writer.run(pending, supports_fast), run_reader(conn, *halves.reader, read_buf, ids));
  const bool reader_won = won.index() == 1;
  auto& result = reader_won ? std::get<1>(won) : std::get<0>(won);
  const char* half = reader_won ? "reader" : "writer";
  if (result) rt::log::trace(kPeerConnectionLoopLog, "{} finished without error", half);
  else rt::log::trace(kPeerConnectionLoopLog, "{} finished with error: {}", half, result.error().text(true));
  co_return std::move(result);
}

}  // namespace libpeerweave
