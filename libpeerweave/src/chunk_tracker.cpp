/*
 * Tracks which pieces are held, selected and still needed, which chunks are written, and the byte
 * totals that follow from these. Chunk writes fill a piece's bits until it is complete; the piece
 * is then marked as held, or marked broken, which clears its chunks and queues it again. Taking a
 * piece clears only its needed bit, so needed is narrower than "selected and not held".
 * `needed_floor_` caches the lowest needed piece, and code that edits the needed bits directly
 * must recompute it.
 */
#include "libpeerweave/detail/chunk_tracker.hpp"

#include <algorithm>

#include "rt/log.hpp"

namespace libpeerweave {

std::string_view record_form(ChunkMarkingResult r) {
  switch (r) {
    case ChunkMarkingResult::PreviouslyCompleted: return "PreviouslyCompleted";
    case ChunkMarkingResult::NotCompleted: return "NotCompleted";
    case ChunkMarkingResult::Completed: return "Completed";
  }
  return "NotCompleted";
}

namespace {

constexpr std::string_view kChunkTrackerLog = "libpeerweave::chunk_tracker";

// Bytes of the piece that belong to the file. For a piece covering 100 to 200, a file from 150 to
// 400 gives 50. Ranges that don't meet give 0, where a plain subtraction would wrap.
std::uint64_t overlap(const Lengths& l, PieceIndex p, const FileDetails& f) {
  const std::uint64_t ps = l.piece_offset(p);
  const std::uint64_t pe = ps + l.piece_length(p);
  const std::uint64_t fe = f.offset + f.length;
  const std::uint64_t s = std::max(ps, f.offset);
  const std::uint64_t e = std::min(pe, fe);
  return e > s ? e - s : 0;
}

void set_piece_chunks(BitVec& chunks, const Lengths& l, PieceIndex p, bool on) {
  const std::uint32_t first = l.first_chunk(p);
  for (std::uint32_t c = 0; c < l.chunks_per_piece(p); ++c) chunks.set(first + c, on);
}

}  // namespace

// A null `selected` takes every file except padding, while an empty list takes none. A piece
// shared by two files is selected as soon as either of them is.
BitVec compute_selected_pieces(const Lengths& lengths, const std::vector<FileDetails>& files,
                               const std::vector<std::size_t>* selected) {
  BitVec out = empty_piece_bitfield(lengths);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (f.padding) continue;
    if (selected && std::find(selected->begin(), selected->end(), i) == selected->end()) continue;
    // A file whose range runs past the bitfield is left out as a whole, which keeps the loop below
    // within bounds.
    if (f.end_piece.get() > out.size()) continue;
    for (std::uint32_t p = f.first_piece.get(); p < f.end_piece.get(); ++p) out.set(p);
  }
  return out;
}

// Both bitfields must have the same length and cover every piece, since the loops below index them
// without further checks.
EvResult<ChunkTracker> chunk_tracker_new(std::unique_ptr<HaveBitfield> have, BitVec selected, const Lengths& lengths,
                                         const std::vector<FileDetails>& files) {
  const std::size_t have_len = have->bits().size();
  if (have_len != selected.size())
    return unexpected(ErrorValue::msg(fmt::format("have_pieces.len() != selected_pieces.len(), {} != {}", have_len,
                                                  selected.size()))
                          .context("error computing needed pieces"));
  ChunkTracker t;
  t.needed_pieces_ = BitVec(selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i)
    if (selected.get(i) && !have->bits().get(i)) t.needed_pieces_.set(i);
  t.recompute_needed_floor();
  if (have_len < lengths.total_pieces())
    return unexpected(ErrorValue::msg(fmt::format("bug: have_pieces.len() < lengths.total_pieces(); {} < {}", have_len,
                                                  lengths.total_pieces()))
                          .context("error computing chunk status"));
  // Rounded up to whole bytes: 10 chunks give 16 bits.
  t.chunk_written_ = BitVec(((lengths.total_chunks() + 7) / 8) * 8);
  // All chunks of a held piece count as written, so a late chunk for it is reported as
  // PreviouslyCompleted.
  for (std::uint32_t p = 0; p < lengths.total_pieces(); ++p)
    if (have->bits().get(p)) set_piece_chunks(t.chunk_written_, lengths, PieceIndex(p), true);
  t.file_have_bytes_.assign(files.size(), 0);
  // A piece on a file boundary adds to each file only the bytes that lie in it.
  for (std::size_t i = 0; i < files.size(); ++i)
    for (std::uint32_t p = files[i].first_piece.get(); p < files[i].end_piece.get() && p < lengths.total_pieces(); ++p)
      if (have->bits().get(p)) t.file_have_bytes_[i] += overlap(lengths, PieceIndex(p), files[i]);
  t.have_pieces_ = std::move(have);
  t.selected_pieces_ = std::move(selected);
  t.lengths_ = lengths;
  // Has to come last, as it reads the members moved in just above.
  t.progress_ = t.compute_byte_progress();
  return t;
}

// Held pieces count whether selected or not. With three pieces of 100 bytes, the first two
// selected and the last two held, this gives 200 held, 100 needed and 200 selected.
ByteProgress ChunkTracker::compute_byte_progress() const {
  ByteProgress p;
  for (std::uint32_t i = 0; i < lengths_.total_pieces(); ++i) {
    const std::uint64_t len = lengths_.piece_length(PieceIndex(i));
    const bool sel = selected_pieces_.get(i);
    if (have_pieces_->bits().get(i)) p.have_bytes += len;
    else if (sel) p.needed_bytes += len;
    if (sel) p.selected_bytes += len;
  }
  return p;
}

// An empty range counts as complete, and so does reaching an index past the bitfield with no gap
// before it.
bool ChunkTracker::range_complete(const FileDetails& file) const {
  for (std::uint32_t p = file.first_piece.get(); p < file.end_piece.get(); ++p) {
    if (p >= have_pieces_->bits().size()) return true;
    if (!have_pieces_->bits().get(p)) return false;
  }
  return true;
}

// Does nothing for a held piece. Otherwise all its chunk bits are cleared, so the whole piece is
// fetched again.
void ChunkTracker::mark_piece_broken(PieceIndex p) {
  if (has_piece(p)) return;
  rt::log::debug(kChunkTrackerLog, "marking piece={} as broken", p.get());
  set_needed(p.get());
  set_piece_chunks(chunk_written_, lengths_, p, false);
}

// A repeated call leaves the totals alone. `needed_bytes` drops only for a selected piece, because
// only those were counted in it.
void ChunkTracker::mark_piece_have(PieceIndex p) {
  clear_needed(p.get());
  if (has_piece(p)) return;
  have_pieces_->bits_mut().set(p.get());
  const std::uint64_t len = lengths_.piece_length(p);
  progress_.have_bytes += len;
  if (selected_pieces_.get(p.get())) progress_.needed_bytes -= len;
}

// Returns the bytes the file still lacks. Each call adds the overlap again, so it must be made
// once per piece and file.
std::uint64_t ChunkTracker::add_file_have_bytes(PieceIndex p, std::size_t file_index, const FileDetails& file) {
  auto& have = file_have_bytes_.at(file_index);
  have += overlap(lengths_, p, file);
  return file.length > have ? file.length - have : 0;
}

void ChunkTracker::take_needed_piece(PieceIndex p) { clear_needed(p.get()); }

// Puts a taken piece back but keeps its written chunks, unlike mark_piece_broken. True means it is
// already held and nothing was queued.
bool ChunkTracker::requeue_piece_if_missing(PieceIndex p) {
  if (has_piece(p)) return true;
  set_needed(p.get());
  return false;
}

void ChunkTracker::set_needed(std::size_t p) {
  needed_pieces_.set(p);
  needed_floor_ = std::min(needed_floor_, p);
}

// With pieces 2 and 5 needed, clearing 2 moves the floor to 5, and clearing 5 then moves it to the
// bitfield's size.
void ChunkTracker::clear_needed(std::size_t p) {
  needed_pieces_.set(p, false);
  // The floor only moves up here, so its walks add up to one pass between two requeues below it.
  if (p == needed_floor_) needed_floor_ = first_needed_from(p);
}

void ChunkTracker::recompute_needed_floor() { needed_floor_ = first_needed_from(0); }

std::size_t ChunkTracker::first_needed_from(std::size_t p) const {
  const std::size_t n = needed_pieces_.size();
  return find_next_common(needed_pieces_.view(), nullptr, p, n).value_or(n);
}

std::optional<ChunkMarkingResult> ChunkTracker::mark_chunk_written(std::uint32_t piece, std::uint32_t begin,
                                                                   std::uint64_t length) {
  const auto p = lengths_.validate_piece_index(piece);
  // The length is checked before it is narrowed; 0x100004000 would otherwise pass as 0x4000.
  if (!p || length > 0xffffffffu) return std::nullopt;
  const auto chunk = lengths_.chunk_info_from_received(piece, begin, static_cast<std::uint32_t>(length));
  if (!chunk) return std::nullopt;
  const std::uint32_t first = lengths_.first_chunk(*p);
  const std::uint32_t n = lengths_.chunks_per_piece(*p);
  auto all_set = [&] {
    for (std::uint32_t c = 0; c < n; ++c)
      if (!chunk_written_.get(first + c)) return false;
    return true;
  };
  // Tested before the bit is set, so Completed is returned only by the write that fills the last
  // gap. A repeated chunk in an unfinished piece gives NotCompleted.
  if (all_set()) return ChunkMarkingResult::PreviouslyCompleted;
  chunk_written_.set(chunk->absolute_index);
  if (rt::log::enabled(rt::log::Level::trace, kChunkTrackerLog)) {
    std::string bits;
    for (std::uint32_t c = 0; c < n; ++c) bits += chunk_written_.get(first + c) ? '1' : '0';
    rt::log::trace(kChunkTrackerLog, "piece={}, chunk_info={}, bits={}", piece, chunk->record_form(), bits);
  }
  return all_set() ? ChunkMarkingResult::Completed : ChunkMarkingResult::NotCompleted;
}

ByteProgress chunk_tracker_update_selection(ChunkTracker& t, const std::vector<FileDetails>& files,
                                            const std::set<std::size_t>& selected) {
  std::vector<std::size_t> list(selected.begin(), selected.end());
  BitVec fresh = compute_selected_pieces(t.lengths_, files, &list);
  // Compares the old selection with the new one, so it must run before `selected_pieces_` is
  // replaced. Pieces selected in both keep their needed bit, so one already taken isn't queued a
  // second time.
  for (std::size_t i = 0; i < fresh.size() && i < t.lengths_.total_pieces(); ++i)
    if (fresh.get(i) && !t.selected_pieces_.get(i) && !t.have_pieces_->bits().get(i))
      t.mark_piece_broken(PieceIndex(static_cast<std::uint32_t>(i)));
  for (std::size_t i = 0; i < t.needed_pieces_.size(); ++i)
    if (t.needed_pieces_.get(i) && !fresh.get(i) && !t.have_pieces_->bits().get(i)) t.needed_pieces_.set(i, false);
  // The loop above clears bits without going through clear_needed, so the floor may be out of
  // date.
  t.recompute_needed_floor();
  t.selected_pieces_ = std::move(fresh);
  t.progress_ = t.compute_byte_progress();
  return t.progress_;
}

}  // namespace libpeerweave
