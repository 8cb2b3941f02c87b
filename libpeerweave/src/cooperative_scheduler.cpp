/*
 * Finds work for one peer by trying a fixed sequence of sources and returning the first grant the
 * chunk table makes. A Coop lives for a single call: the constructor copies the peer's figures
 * into the assignment context, run() builds two lists of in-flight pieces and then goes through
 * the sources, and assign() is the one gate through which a grant leaves. The lists are snapshots,
 * so a piece reserved during the call does not appear in them. Reserving a piece and handing out
 * its chunks are separate steps on the shared bookkeeping.
 */
#include "cooperative_scheduler.hpp"

#include <algorithm>

namespace libpeerweave {

namespace {

bool in_any(const std::vector<PieceRange>& ranges, std::uint32_t p) {
  return std::any_of(ranges.begin(), ranges.end(), [p](const PieceRange& r) { return r.contains(p); });
}

bool contains(const std::vector<std::uint32_t>& v, std::uint32_t p) { return std::find(v.begin(), v.end(), p) != v.end(); }

class Coop {
 public:
  // Keeps references to all four arguments, so they must outlive the object; the entry point
  // builds it as a temporary and runs it at once.
  Coop(SchedulingContext& ctx, ChunkAssignmentTable& table, const PeerView& view, const CoopRequest& req)
      : ctx_(ctx), b_(ctx.b), table_(table), view_(view), req_(req) {
    actx_.peer = req.peer;
    actx_.peer_rate = req.peer_rate;
    actx_.peer_rtt = req.peer_rtt;
    actx_.best_rate = req.best_rate;
    actx_.queued = req.queued;
    actx_.inflight = view.inflight;
    actx_.now = ctx.now;
  }

  std::optional<CoopGrant> run() {
    build_lists();
    const bool slow = req_.slow;
    const std::uint32_t budget = req_.chunk_budget;
    if (!slow) {
      for (std::uint32_t p : req_.urgent) {
        if (!acceptable(p) || b_.has(p) || b_.verifying(p)) continue;
        // The result is ignored: the line above has ruled out had and verifying pieces, so a
        // refusal here means the piece is already in flight, and its free chunks can still be
        // shared with this peer.
        try_reserve_piece(b_, p, req_.peer, ctx_.now);
        if (auto g = assign(p, AssignMode::FreeOnly, req_.urgent_chunk_budget)) return g;
      }
      // Half the urgent budget, but at least 16, and never above the budget itself or 128: a
      // budget of 64 gives 32, 20 gives 16, 10 gives 10 and 400 gives 128.
      const std::uint32_t u1 = std::min({std::max<std::uint32_t>(16, req_.urgent_chunk_budget / 2),
                                         req_.urgent_chunk_budget, 128u});
      // Reached only when no urgent piece yielded a free chunk, so the stronger mode is not used
      // while plain work is left.
      for (std::uint32_t p : req_.urgent) {
        if (!acceptable(p) || b_.has(p) || b_.verifying(p)) continue;
        if (auto g = assign(p, AssignMode::Urgent, u1)) return g;
      }
    }
    // 1. In-flight pieces inside the stream windows.
    for (std::uint32_t p : in_windows_) {
      // A slow peer leaves the start of each stream window and the urgent pieces to others; a late
      // chunk there would be felt first.
      if (slow && (in_lookahead(p) || contains(req_.urgent, p))) continue;
      if (!acceptable(p) || b_.verifying(p) || b_.has(p)) continue;
      if (auto g = assign(p, AssignMode::FreeOnly, budget)) return g;
    }
    // 2. A new piece of the stream windows.
    if (b_.inflight_pieces.size() < req_.max_coop_pieces) {
      if (auto g = window_walk(slow)) return g;
    }
    // 3. Free chunks of any in-flight piece.
    bool tried = false;
    for (std::uint32_t p : inflight_) {
      if (!acceptable(p)) continue;
      // Set once the peer could serve some in-flight piece, whether or not it got chunks; the
      // piece cap below depends on it.
      tried = true;
      if (auto g = assign(p, AssignMode::FreeOnly, budget)) return g;
    }
    // 4. The next new piece: a suggestion, else the files in priority order.
    auto candidate = pick_candidate();
    // 5.
    if (!(tried && b_.inflight_pieces.size() >= req_.max_coop_pieces)) {
      std::optional<CoopGrant> g;
      // The cap binds only a peer that could serve a piece in flight. With a cap of 4 and 4 pieces
      // in flight, a peer that can serve one of them opens nothing new, while a peer that can
      // serve none may open a fifth instead of idling.
      if (candidate && try_reserve_piece(b_, *candidate, req_.peer, ctx_.now)) g = assign(*candidate, AssignMode::FreeOnly, budget);
      if (g) return g;
      if (!tried) {
        // Here a slow peer walks the windows without the skips of step 2, because it has no
        // in-flight piece to help with.
        if (auto w = window_walk(false)) return w;
      }
    }
    // 6, 7. Overdue chunks, stream pieces first.
    for (std::uint32_t p : in_windows_) {
      if (!acceptable(p) || b_.verifying(p) || b_.has(p)) continue;
      if (auto g = assign(p, AssignMode::Overdue, budget)) return g;
    }
    for (std::uint32_t p : inflight_) {
      if (!acceptable(p)) continue;
      if (auto g = assign(p, AssignMode::Overdue, budget)) return g;
    }
    // 8. Endgame.
    if (!candidate && b_.chunk_tracker.progress().needed_bytes <= 2ull * req_.piece_length && !walk_finds_new_piece()) {
      // Reached when this peer has no new piece to open and the needed bytes are at most two piece
      // lengths, for example 8 MiB with 4 MiB pieces. The 2ull makes the product 64 bits wide, so
      // large piece lengths do not wrap.
      for (std::uint32_t p : inflight_) {
        if (!acceptable(p)) continue;
        if (auto g = assign(p, AssignMode::Endgame, budget)) {
          g->endgame = true;
          return g;
        }
      }
    }
    return std::nullopt;
  }

 private:
  // Tells whether this peer may be asked for the piece. Without a bitfield nothing is acceptable,
  // a choking peer serves only its allowed-fast pieces, and under the window filter the piece must
  // lie in a stream window of either priority.
  bool acceptable(std::uint32_t p) const {
    if (!view_.bitfield || !view_.bitfield->get(p)) return false;
    if (view_.choked && (!view_.allowed_fast || view_.allowed_fast->count(p) == 0)) return false;
    if (ctx_.window_filter && !in_any(req_.windows, p) && !in_any(req_.low_windows, p)) return false;
    return true;
  }

  // A: in-flight pieces neither verifying nor had, oldest first. B: those in a stream window,
  // foreground windows first, each group ascending.
  void build_lists() {
    auto cands = inflight_candidates(b_);
    // The table is hashed and yields pieces in no set order, so equal instants are settled by the
    // lower index.
    std::sort(cands.begin(), cands.end(), [](const auto& x, const auto& y) {
      return x.second < y.second || (x.second == y.second && x.first < y.first);
    });
    for (const auto& [p, _] : cands) inflight_.push_back(p);
    std::vector<std::uint32_t> fg;
    std::vector<std::uint32_t> bg;
    for (std::uint32_t p : inflight_) {
      // A piece covered by both kinds of window is listed once, with the foreground ones.
      if (in_any(req_.windows, p)) fg.push_back(p);
      else if (in_any(req_.low_windows, p)) bg.push_back(p);
    }
    std::sort(fg.begin(), fg.end());
    std::sort(bg.begin(), bg.end());
    in_windows_ = std::move(fg);
    in_windows_.insert(in_windows_.end(), bg.begin(), bg.end());
  }

  bool in_lookahead(std::uint32_t p) const {
    // With a window of [100, 140) and a lookahead of 4, pieces 100 to 103 match and 104 does not.
    // Testing p >= w.start first keeps the unsigned subtraction from wrapping.
    for (const auto& w : req_.windows)
      if (p >= w.start && p < w.end && p - w.start < req_.lookahead) return true;
    return false;
  }

  RoundRobin fresh_walk() const {
    return RoundRobin{req_.windows, req_.low_windows, ctx_.lengths.last_piece_id().get()};
  }

  std::optional<CoopGrant> window_walk(bool slow_skips) {
    auto walk = fresh_walk();
    std::uint32_t yielded = 0;
    while (auto p = next_piece_round_robin(walk)) {
      // The count runs over the whole walk, not per window: with a lookahead of 3 the first three
      // pieces yielded are skipped, whichever stream they belong to.
      if (slow_skips && (yielded++ < req_.lookahead || contains(req_.urgent, *p))) continue;
      if (!acceptable(*p)) continue;
      if (!try_reserve_piece(b_, *p, req_.peer, ctx_.now)) continue;
      if (auto g = assign(*p, AssignMode::FreeOnly, req_.chunk_budget)) return g;
    }
    return std::nullopt;
  }

  // Repeats the test of window_walk() without reserving anything. Endgame needs it because step 2
  // may not have run at the cap, or may have skipped pieces for a slow peer.
  bool walk_finds_new_piece() const {
    auto walk = fresh_walk();
    while (auto p = next_piece_round_robin(walk))
      if (acceptable(*p) && !b_.inflight(*p) && !b_.has(*p) && !b_.verifying(*p)) return true;
    return false;
  }

  std::optional<std::uint32_t> pick_candidate() const {
    const auto& t = b_.chunk_tracker;
    if (view_.suggested) {
      for (std::uint32_t p : *view_.suggested) {
        // Suggested indices are checked against the last piece before any of them is used to look
        // up a bit.
        if (p > ctx_.lengths.last_piece_id().get()) continue;
        if (b_.verifying(p) || b_.inflight(p) || b_.has(p) || !t.selected_pieces().get(p) || !acceptable(p)) continue;
        return p;
      }
    }
    const std::uint32_t last = ctx_.lengths.last_piece_id().get();
    // The filter need not test for had or in-flight pieces, since only pieces still marked needed
    // reach it and a reservation takes the piece out of that set.
    return iter_needed_pieces(t, ctx_.file_order, ctx_.files, [&](std::uint32_t p) {
      return p <= last && !b_.verifying(p) && acceptable(p);
    }, view_.bitfield);
  }

  std::optional<CoopGrant> assign(std::uint32_t p, AssignMode mode, std::uint32_t budget) {
    const PieceIndex pi(p);
    // A piece that failed with chunks from several peers goes to one peer, whose chunks alone
    // then decide: it is the culprit, or its good piece shows who was. A fetcher that lets every
    // chunk it holds pass its deadline, or whose requests were given up, hands the piece on: a
    // peer that stops answering must not keep it from everyone else.
    auto suspect = b_.suspect_pieces.find(p);
    if (suspect != b_.suspect_pieces.end() && suspect->second.fetcher && *suspect->second.fetcher != req_.peer) {
      if (fetcher_on_time(pi, *suspect->second.fetcher)) return std::nullopt;
      // Raises a mode that ranks below Overdue and keeps one that ranks above it, so this depends
      // on the order in which the AssignMode enumerators are declared.
      mode = std::max(mode, AssignMode::Overdue);
    }
    auto chunks = table_.assign_chunks(pi, ctx_.lengths.chunks_per_piece(pi), actx_, budget, mode,
                                       [&] { return piece_written_chunks(b_.chunk_tracker, pi); });
    if (!chunks) return std::nullopt;
    // Recorded only after a grant, so a peer that got no chunks does not become the sole fetcher
    // of a suspect piece.
    if (suspect != b_.suspect_pieces.end()) suspect->second.fetcher = req_.peer;
    return CoopGrant{p, std::move(*chunks), piece_written_chunks(b_.chunk_tracker, pi), false};
  }

  // Whether `fetcher` holds a chunk of the piece whose deadline has not passed.
  bool fetcher_on_time(PieceIndex piece, const SocketAddr& fetcher) const {
    const auto cp = table_.get(piece);
    if (!cp) return false;
    return std::any_of(cp->slots.begin(), cp->slots.end(), [&](const std::optional<ChunkAssignment>& slot) {
      // A deadline equal to the current instant already counts as passed.
      return slot && slot->assignee == fetcher && slot->deadline > ctx_.now;
    });
  }

  SchedulingContext& ctx_;
  DownloadBookkeeping& b_;
  ChunkAssignmentTable& table_;
  const PeerView& view_;
  const CoopRequest& req_;
  AssignContext actx_;
  std::vector<std::uint32_t> inflight_;    // A
  std::vector<std::uint32_t> in_windows_;  // B
};

}  // namespace

std::optional<CoopGrant> acquire_cooperative_chunks_locked(SchedulingContext& ctx, ChunkAssignmentTable& table,
                                                           const PeerView& view, const CoopRequest& req) {
  return Coop(ctx, table, view, req).run();
}

}  // namespace libpeerweave
