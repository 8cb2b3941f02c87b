#pragma once
// What a torrent has, wants and has partly written: one bit per piece and one bit per 16 KiB
// chunk, with byte counters. Built by the initialization from the have bitfield and the file
// selection; owned by the paused or live state afterwards, which serialises every use.
//
// Events go to the log target "libpeerweave::chunk_tracker".

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "libpeerweave-core/bitvec.hpp"
#include "libpeerweave-core/lengths.hpp"
#include "libpeerweave/ev_result.hpp"
#include "libpeerweave/detail/have_bitfield.hpp"
#include "libpeerweave/torrent_metadata.hpp"

namespace libpeerweave {

// What the arrival of one chunk meant.
enum class ChunkMarkingResult {
  PreviouslyCompleted,  // every chunk of the piece was written already
  NotCompleted,         // recorded; the piece still lacks chunks
  Completed,            // recorded; it was the piece's last missing chunk
};
// "PreviouslyCompleted", "NotCompleted", "Completed".
std::string_view record_form(ChunkMarkingResult r);

struct ByteProgress {
  std::uint64_t have_bytes = 0;
  std::uint64_t needed_bytes = 0;    // selected and not had
  std::uint64_t selected_bytes = 0;
  friend bool operator==(const ByteProgress&, const ByteProgress&) = default;
};

class ChunkTracker {
 public:
  [[nodiscard]] const ByteProgress& progress() const { return progress_; }
  [[nodiscard]] const std::vector<std::uint64_t>& file_have_bytes() const { return file_have_bytes_; }
  [[nodiscard]] const BitVec& needed_pieces() const { return needed_pieces_; }
  // No piece below this one is needed (the bit count when none is). Pickers start their walks here:
  // a torrent downloaded in order would otherwise be walked over its finished start at every pick.
  [[nodiscard]] std::size_t needed_floor() const { return needed_floor_; }
  [[nodiscard]] const BitVec& selected_pieces() const { return selected_pieces_; }
  [[nodiscard]] const BitVec& chunk_written() const { return chunk_written_; }
  [[nodiscard]] HaveBitfield& have_pieces() { return *have_pieces_; }
  [[nodiscard]] const HaveBitfield& have_pieces() const { return *have_pieces_; }
  [[nodiscard]] const Lengths& lengths() const { return lengths_; }

  [[nodiscard]] bool has_piece(PieceIndex p) const { return have_pieces_->bits().get(p.get()); }
  // Every piece of the file is had (also when its range lies outside the bitfield).
  [[nodiscard]] bool range_complete(const FileDetails& file) const;
  // Queues the piece again with its chunks cleared, unless it is had.
  void mark_piece_broken(PieceIndex p);
  // Records a verified piece; nothing when it is had already.
  void mark_piece_have(PieceIndex p);
  // Adds the piece's overlap with the file to the file's have bytes; returns the file's missing bytes.
  std::uint64_t add_file_have_bytes(PieceIndex p, std::size_t file_index, const FileDetails& file);
  [[nodiscard]] ByteProgress compute_byte_progress() const;

  // The live torrent's bookkeeping (under its live lock).
  // The piece was handed to a peer: it leaves the queue of needed pieces.
  void take_needed_piece(PieceIndex p);
  // Queues the piece again unless it is had; chunks already written stay recorded. Returns
  // whether it is had.
  bool requeue_piece_if_missing(PieceIndex p);
  // Records one received chunk (piece, begin, block length); none when it names no chunk.
  std::optional<ChunkMarkingResult> mark_chunk_written(std::uint32_t piece, std::uint32_t begin, std::uint64_t length);

 private:
  void set_needed(std::size_t p);
  void clear_needed(std::size_t p);
  void recompute_needed_floor();
  [[nodiscard]] std::size_t first_needed_from(std::size_t p) const;

  friend EvResult<ChunkTracker> chunk_tracker_new(std::unique_ptr<HaveBitfield>, BitVec, const Lengths&,
                                                  const std::vector<FileDetails>&);
  friend ByteProgress chunk_tracker_update_selection(ChunkTracker&, const std::vector<FileDetails>&,
                                                     const std::set<std::size_t>&);

  std::vector<std::uint64_t> file_have_bytes_;
  BitVec needed_pieces_;
  BitVec chunk_written_;
  std::unique_ptr<HaveBitfield> have_pieces_;
  BitVec selected_pieces_;
  std::size_t needed_floor_ = 0;
  Lengths lengths_;
  ByteProgress progress_;
};

// Bits of every piece of every selected, non-padding file; `selected` none means every file.
BitVec compute_selected_pieces(const Lengths& lengths, const std::vector<FileDetails>& files,
                               const std::vector<std::size_t>* selected);

EvResult<ChunkTracker> chunk_tracker_new(std::unique_ptr<HaveBitfield> have, BitVec selected, const Lengths& lengths,
                                         const std::vector<FileDetails>& files);

// Applies a new file selection: newly wanted pieces are queued with their chunks cleared, pieces no
// longer selected leave the queue. Returns the new progress.
ByteProgress chunk_tracker_update_selection(ChunkTracker& t, const std::vector<FileDetails>& files,
                                            const std::set<std::size_t>& selected);

}  // namespace libpeerweave
