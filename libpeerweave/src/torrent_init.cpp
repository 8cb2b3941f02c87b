/*
 * Turns an InitializingState into a PausedTorrentState by finding out which selected pieces the
 * disk already holds. initialize_torrent drives the steps: it loads the stored bitfield, has
 * spot_check_fastresume test it, checks the pieces still in doubt, builds the chunk tracker, has
 * preallocate_files size the files and at last takes the storage. The disk work runs as jobs on
 * the spawner, each awaited before the next step, so they use init->storage and
 * init->check_progress one after another. A bitfield that fails the spot check is cleared from the
 * store, and the full check then replaces it.
 */
#include "torrent_init.hpp"

#include <algorithm>
#include <random>

#include "initial_check.hpp"
#include "rt/log.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kInitLog = "libpeerweave::torrent_state::initializing";
constexpr std::size_t kSpotSample = 64;

}  // namespace

std::string human_size(std::uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes);
  // Starts below the first unit because the loop runs at least once for 1024 bytes or more, so u
  // is a valid index afterwards: 1536 becomes 1.5 with u = 0, "1.50 KiB". The limit of 5 keeps u
  // on the last unit.
  int u = -1;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.2f} {}", v, units[u]);
}

bool spot_check_fastresume(InitializingState& init, const HaveBitfield& stored, const BitVec& selected) {
  const auto& meta = *init.metadata;
  const std::size_t n = std::min<std::size_t>(stored.bits().size(), selected.size());
  std::vector<bool> candidate(n);
  // Only pieces both stored and selected are worth testing. The shorter of the two bit lengths
  // bounds every index used below.
  for (std::size_t i = 0; i < n; ++i) candidate[i] = stored.bits().get(i) && selected.get(i);
  std::vector<std::uint32_t> to_check;
  for (const auto& f : meta.files) {
    for (std::uint32_t p = f.first_piece.get(); p < f.end_piece.get() && p < n; ++p) {
      if (candidate[p]) {
        to_check.push_back(p);
        // A piece that spans two files is taken once: the second file then moves on to its next
        // candidate, and the random sample below skips it too.
        candidate[p] = false;
        break;
      }
    }
  }
  std::random_device rd;
  std::mt19937_64 rng(rd());
  std::vector<std::uint32_t> sample;
  std::size_t k = 0;
  // Reservoir sampling over the remaining candidates: the first 64 are kept, and the k-th after
  // them replaces a random entry with probability 64/k, so the 128th gets in half the time. Every
  // candidate ends up equally likely without counting them beforehand.
  for (std::uint32_t p = 0; p < n; ++p) {
    if (!candidate[p]) continue;
    ++k;
    if (sample.size() < kSpotSample) {
      sample.push_back(p);
    } else {
      std::uniform_int_distribution<std::size_t> pick(0, k - 1);
      const std::size_t at = pick(rng);
      if (at < kSpotSample) sample[at] = p;
    }
  }
  for (std::size_t i = 0; i < sample.size(); ++i) {
    // Entry i stays with a chance of 1 in min(i + 1, 50): the first always, the second half the
    // time, those from the 50th on 1 in 50. A full sample of 64 thus adds about five pieces on
    // average.
    std::uniform_int_distribution<std::size_t> chance(1, std::min<std::size_t>(i + 1, 50));
    if (chance(rng) == 1) to_check.push_back(sample[i]);
  }
  std::sort(to_check.begin(), to_check.end());
  to_check.erase(std::unique(to_check.begin(), to_check.end()), to_check.end());
  const double total = static_cast<double>(meta.total_length());
  const double c = static_cast<double>(to_check.size());
  FileOps ops{meta, *init.storage};
  std::size_t good = 0;
  // With nothing to check the loop is skipped, so c = 0 is never divided by and the bitfield
  // counts as good.
  for (std::uint32_t p : to_check) {
    auto r = compare_hash(ops, PieceIndex(p));
    if (!r || !*r) return false;
    ++good;
    // Progress is scaled to the whole torrent's length, not to the bytes read: with 4 pieces to
    // check, the first one done reports a quarter of the total.
    init.check_progress.store(static_cast<std::uint64_t>(std::min(total, static_cast<double>(good) * (total / c))));
  }
  return true;
}

void preallocate_files(InitializingState& init) {
  const auto& meta = *init.metadata;
  for (std::size_t i = 0; i < meta.files.size(); ++i) {
    const auto& f = meta.files[i];
    if (init.only_files && std::find(init.only_files->begin(), init.only_files->end(), i) == init.only_files->end()) continue;
    if (f.padding) continue;
    const auto started = std::chrono::steady_clock::now();
    if (auto st = init.storage->ensure_file_length(i, f.length); !st) {
      rt::log::warn(kInitLog, "Error setting length for file {} to {}: {}", f.relative_path, f.length,
                    st.error().one_line());
      continue;
    }
    rt::log::trace(kInitLog, "Set length for file {} to {} in {}", f.relative_path, f.length,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}

rt::Task<EvResult<PausedTorrentState>> initialize_torrent(std::shared_ptr<InitializingState> init) {
  if (init->shared->session.expired()) co_return fail_msg("session is dead");
  auto store = init->shared->bitfield_store;
  auto spawner = init->shared->spawner;
  // These references stay valid across the awaits because the coroutine holds init by value.
  const auto& shared = *init->shared;
  const auto& meta = *init->metadata;
  const TorrentKey key = shared.info_hash;
  const auto id = shared.id;
  const auto ih = shared.info_hash.to_hex();

  std::unique_ptr<HaveBitfield> stored;
  // After an error the stored bitfield is not even loaded, so stored stays null and the full check
  // below runs. That is why a failed clear is only logged.
  if (init->restarted_from_error) {
    auto clear = store->clear(key);
    auto cleared = co_await std::move(clear);
    if (!cleared)
      rt::log::warn(kInitLog, "error clearing bitfield id={} info_hash={} error={}", id, ih, cleared.error().one_line());
  } else {
    auto load = store->load(key);
    auto loaded = co_await std::move(load);
    // A load error ends the initialization, whereas a null bitfield merely leads to the full
    // check.
    if (!loaded) co_return unexpected(std::move(loaded).error().context("error loading have_pieces"));
    stored = std::move(loaded).value();
  }

  auto selected = std::make_shared<BitVec>(
      compute_selected_pieces(meta.lengths(), meta.files, init->only_files ? &*init->only_files : nullptr));
  const std::size_t expected_bytes = meta.lengths().piece_bitfield_bytes();
  if (stored && stored->bytes().size() != expected_bytes) {
    rt::log::warn(kInitLog, "the bitfield loaded isn't of correct length, ignoring it, will do full check actual={} expected={}",
                  stored->bytes().size(), expected_bytes);
    stored.reset();
  }

  if (stored) {
    // The job owns the bitfield while it runs: at the run time's shutdown this task can be dropped
    // under a job that cannot be stopped.
    auto lent = std::make_shared<std::unique_ptr<HaveBitfield>>(std::move(stored));
    auto spot_job = [init, lent, selected] { return spot_check_fastresume(*init, **lent, *selected); };
    auto spot_task = spawner.run(std::move(spot_job));
    const bool trusted = co_await std::move(spot_task);
    // Taken back only once the job has ended and no longer reads it.
    stored = std::move(*lent);
    if (!trusted) {
      rt::log::warn(kInitLog, "data corrupted, ignoring fastresume data id={} info_hash={}", id, ih);
      auto clear = store->clear(key);
      auto cleared = co_await std::move(clear);
      if (!cleared)
        rt::log::warn(kInitLog, "error clearing bitfield: {} id={} info_hash={}", cleared.error().one_line(), id, ih);
      // The spot check has already moved the progress, and the full check counts from zero.
      init->check_progress.store(0);
      stored.reset();
    }
  }

  std::unique_ptr<HaveBitfield> have;
  if (stored) {
    // Selected pieces that the stored bitfield lacks: with selected 1110 and stored 1000, needed
    // is 0110. If none are missing, no further check runs.
    auto needed = std::make_shared<BitVec>(selected->size());
    std::size_t need_count = 0;
    const auto sbits = stored->bits();
    for (std::size_t i = 0; i < selected->size() && i < sbits.size(); ++i)
      if (selected->get(i) && !sbits.get(i)) {
        needed->set(i);
        ++need_count;
      }
    if (need_count > 0) {
      rt::log::info(kInitLog, "checking selected pieces missing from stored bitfield need_count={}", need_count);
      init->check_progress.store(0);
      // The job shares ownership of init and needed, so both outlive this coroutine if it is
      // dropped while the job runs.
      auto check_job = [init, needed] {
        FileOps ops{*init->metadata, *init->storage};
        return initial_check_pieces(ops, init->check_progress, init->pause_requested, needed.get());
      };
      auto check_task = spawner.run(std::move(check_job));
      auto found = co_await std::move(check_task);
      // A check stopped through pause_requested also leaves here as an error; initialize_and_start
      // tells it apart and may call this function again from the start.
      if (!found) co_return unexpected(std::move(found).error());
      bool any = false;
      auto out = stored->bits_mut();
      found->for_each_one([&](std::size_t i) {
        if (i < out.size() && !out.get(i)) {
          out.set(i);
          any = true;
        }
      });
      // Writes the bitfield only if the check found new pieces. A failed flush is just logged,
      // since the bits are already set in the bitfield handed to the tracker.
      if (any)
        if (auto st = stored->flush(true); !st)
          rt::log::warn(kInitLog, "error flushing bitfield: {}", st.error().one_line());
    }
    have = std::move(stored);
  } else {
    rt::log::info(kInitLog, "Doing initial checksum validation of selected files...");
    init->check_progress.store(0);
    auto check_job = [init, selected] {
      FileOps ops{*init->metadata, *init->storage};
      return initial_check_pieces(ops, init->check_progress, init->pause_requested, selected.get());
    };
    auto check_task = spawner.run(std::move(check_job));
    auto found = co_await std::move(check_task);
    if (!found) co_return unexpected(std::move(found).error());
    // Reached only after a complete check, so a paused or failed one stores no partial result.
    // Unlike the flush above, a failure here ends the initialization, because the store returns
    // the bitfield the tracker needs.
    auto store_task = store->store_initial_check(key, std::move(found).value());
    auto kept = co_await std::move(store_task);
    if (!kept) co_return unexpected(std::move(kept).error().context("error storing initial check bitfield"));
    have = std::move(kept).value();
  }

  auto tracker = chunk_tracker_new(std::move(have), *selected, meta.lengths(), meta.files);
  if (!tracker) co_return unexpected(std::move(tracker).error().context("error creating chunk tracker"));
  const auto& pr = tracker->progress();
  rt::log::info(kInitLog, "Initial check results: have {}, needed {}, total selected {} torrent={}", human_size(pr.have_bytes),
                human_size(pr.needed_bytes), human_size(pr.selected_bytes), id);

  auto prealloc_job = [init] { preallocate_files(*init); };
  auto prealloc_task = spawner.run(std::move(prealloc_job));
  co_await std::move(prealloc_task);

  // Comes after every job that goes through init->storage, preallocation included, because the
  // storage now passes to the paused state.
  auto taken = init->storage->take();
  if (!taken) co_return unexpected(std::move(taken).error());
  // From now on a stored bitfield is written only after the data it claims is on the disk.
  tracker->have_pieces().set_data_sync((*taken)->data_sync());
  PausedTorrentState paused{std::move(tracker).value(), init->shared, init->metadata, std::move(taken).value()};
  co_return paused;
}

}  // namespace libpeerweave
