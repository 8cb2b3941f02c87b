/*
 * Verifies torrent data on disk by feeding file bytes through SHA-1 and comparing with the
 * metadata's piece hashes. The full walk keeps one file cursor across pieces, since pieces follow
 * each other through the concatenated files, and turns read errors into clear bits. The
 * single-piece check instead finds its starting file from the piece offset and returns read errors
 * to the caller. Both use one chunked routine that adds to a running hash, so a piece spanning
 * several files is hashed as one run of bytes.
 */
#include "initial_check.hpp"

#include <algorithm>

#include "rt/log.hpp"

namespace libpeerweave {

namespace {
constexpr std::string_view kInitialCheckLog = "libpeerweave::file_ops";

// Where the walk stands in the torrent's files.
struct FileCursor {
  std::size_t index = 0;
  std::uint64_t pos = 0;  // bytes of the current file already walked
  // Set after a failed read of this file; moving to the next file starts with a fresh cursor, so
  // the failure does not carry over.
  bool broken = false;
};

void log_read_error(std::size_t index, const FileDetails& f, std::uint64_t at, const ErrorValue& e) {
  rt::log::debug(kInitialCheckLog, "error reading from file {} ({}) at {}: {}", index, libpeerweave::quoted(f.relative_path), at, e.one_line());
}
}  // namespace

EvStatus read_and_hash(std::size_t file_index, const FileDetails& file, std::uint64_t offset, TorrentStorage& storage,
                       Sha1& hash, std::vector<std::uint8_t>& buf, std::uint64_t len) {
  std::uint64_t read = 0;
  while (read < len) {
    // `buf` must not be empty, or `read` would never advance. With a 65536-byte buffer and len
    // 100000 the chunks are 65536 and 34464.
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - read));
    if (file.padding) {
      std::fill_n(buf.begin(), chunk, std::uint8_t{0});
    } else if (auto st = storage.read_exact_at(file_index, offset + read, MutByteSpan(buf.data(), chunk)); !st) {
      return unexpected(std::move(st).error().context(fmt::format("failed reading chunk of size {}, read so far {}", chunk, read)));
    }
    hash.update(ByteSpan(buf.data(), chunk));
    read += chunk;
  }
  return {};
}

EvResult<BitVec> initial_check_pieces(const FileOps& ops, std::atomic<std::uint64_t>& progress,
                                      const std::atomic<bool>& pause, const BitVec* filter) {
  const auto& meta = ops.meta;
  const auto& lengths = meta.lengths();
  BitVec result = empty_piece_bitfield(lengths);
  std::vector<std::uint8_t> buf(kCheckReadBuf);
  if (meta.files.empty()) return fail_msg("empty input file list");
  FileCursor cur;
  Sha1 hash;
  for (std::uint32_t i = 0; i < lengths.total_pieces(); ++i) {
    if (pause.load(std::memory_order_relaxed)) return fail_msg("initial check paused");
    const PieceIndex piece(i);
    hash = Sha1();
    const std::uint32_t piece_len = lengths.piece_length(piece);
    // Counted before any read, so filtered, zero and unreadable pieces advance the progress too.
    progress.fetch_add(piece_len, std::memory_order_relaxed);
    bool skip = filter != nullptr && !filter->get(i);
    bool first = true;
    bool broken = false;
    std::uint64_t remaining = piece_len;
    while (remaining > 0) {
      // A loop rather than a single step, because zero-length files may follow one another;
      // running out of files means the pieces need more bytes than the files hold.
      while (cur.pos >= meta.files[cur.index].length) {
        if (cur.index + 1 >= meta.files.size()) return fail_msg("broken torrent metadata");
        cur = FileCursor{cur.index + 1, 0, false};
      }
      const auto& file = meta.files[cur.index];
      const std::uint64_t seg = std::min(remaining, file.length - cur.pos);
      const std::uint64_t at = cur.pos;
      // The cursor moves before the test below, so skipped pieces and broken files still leave it
      // where the next piece starts.
      cur.pos += seg;
      remaining -= seg;
      if (cur.broken || skip) continue;
      // Only the piece's first read is tested for zeros. For a 256 KiB piece inside one file the
      // head is 65536 bytes, and the other 196608 are read only if the head has a nonzero byte.
      if (first && !file.padding) {
        const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(seg, kCheckReadBuf));
        auto st = ops.storage.read_exact_at(cur.index, at, MutByteSpan(buf.data(), head));
        first = false;
        if (!st) {
          log_read_error(cur.index, file, at, st.error());
          cur.broken = true;
          broken = true;
          continue;
        }
        if (std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head), [](std::uint8_t b) { return b == 0; })) {
          skip = true;  // never written: the rest of the piece is not read
          continue;
        }
        hash.update(ByteSpan(buf.data(), head));
        if (seg > head) {
          if (auto r = read_and_hash(cur.index, file, at + head, ops.storage, hash, buf, seg - head); !r) {
            log_read_error(cur.index, file, at, r.error());
            cur.broken = true;
            broken = true;
          }
        }
        continue;
      }
      if (auto r = read_and_hash(cur.index, file, at, ops.storage, hash, buf, seg); !r) {
        log_read_error(cur.index, file, at, r.error());
        cur.broken = true;
        broken = true;
      }
      first = false;
    }
    if (skip) continue;
    if (broken) {
      rt::log::trace(kInitialCheckLog, "piece {} had errors, marking as needed", i);
      continue;
    }
    auto expected = meta.info.piece_hash(piece);
    if (!expected) return fail_msg("bug: either torrent info broken or we have a bug - piece index invalid");
    if (hash.finish() == *expected) result.set(i);
  }
  return result;
}

EvResult<bool> compare_hash(const FileOps& ops, PieceIndex piece) {
  const auto& meta = ops.meta;
  const auto& lengths = meta.lengths();
  if (!lengths.validate_piece_index(piece.get())) {
    rt::log::warn(kInitialCheckLog, "compare_hash() did not find the piece");
    return fail_msg("compare_hash() did not find the piece");
  }
  Sha1 hash;
  std::uint64_t left = lengths.piece_length(piece);
  std::uint64_t offset = lengths.piece_offset(piece);
  std::vector<std::uint8_t> buf(std::min<std::size_t>(lengths.default_piece_length(), kCheckReadBuf));
  std::size_t fi = 0;
  // An offset equal to the file's length stops here too: with files of 100 and 50 bytes, offset
  // 100 stays at file 0, which gives a segment of 0, and the loop below goes on to file 1 at
  // offset 0.
  while (fi < meta.files.size() && offset > meta.files[fi].length) {
    offset -= meta.files[fi].length;
    ++fi;
  }
  for (; fi < meta.files.size() && left > 0; ++fi, offset = 0) {
    const auto& file = meta.files[fi];
    const std::uint64_t seg = std::min(left, file.length - std::min(offset, file.length));
    rt::log::trace(kInitialCheckLog, "piece={}, file_idx={}, seeking to {}", piece.get(), fi, offset);
    if (auto r = read_and_hash(fi, file, offset, ops.storage, hash, buf, seg); !r)
      return unexpected(std::move(r).error().context(
          fmt::format("error reading {} bytes, file_id: {} (\"{}\")", seg, fi, libpeerweave::quoted(file.relative_path))));
    left -= seg;
  }
  auto expected = meta.info.piece_hash(piece);
  if (!expected) {
    rt::log::warn(kInitialCheckLog, "compare_hash() did not find the piece");
    return fail_msg("compare_hash() did not find the piece");
  }
  // A mismatch is an ordinary result, not an error, unlike a failed read above.
  if (hash.finish() != *expected) {
    rt::log::warn(kInitialCheckLog, "the piece={} hash does not match piece_length={} absolute_offset={}", piece.get(),
                  lengths.piece_length(piece), lengths.piece_offset(piece));
    return false;
  }
  rt::log::trace(kInitialCheckLog, "piece={} hash matches", piece.get());
  return true;
}

}  // namespace libpeerweave
