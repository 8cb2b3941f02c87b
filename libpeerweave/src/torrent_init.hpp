#pragma once
// The initialization of a torrent whose metadata is known: find which pieces are already on disk
// (trusting a stored bitfield that passes a spot check, checking only what it lacks, or checking
// everything), build the chunk tracker and size the files. The task that runs it and moves the
// torrent on is start_torrent's (torrent_start.hpp).
//
// Events go to "libpeerweave::torrent_state::initializing".

#include <memory>

#include "libpeerweave/managed_torrent.hpp"

namespace libpeerweave {

// The check proper; the paused state on success.
rt::Task<EvResult<PausedTorrentState>> initialize_torrent(std::shared_ptr<InitializingState> init);

// Whether a stored bitfield can be trusted: checks the lowest stored piece of every file and a
// random sample of the others (at most 64, thinned). Any mismatch or read error: false. Blocking.
bool spot_check_fastresume(InitializingState& init, const HaveBitfield& stored, const BitVec& selected);

// Gives every selected, non-padding file its length; failures are only logged. Blocking.
void preallocate_files(InitializingState& init);

// "512 B", "1.50 KiB", "3.00 GiB".
std::string human_size(std::uint64_t bytes);

}  // namespace libpeerweave
