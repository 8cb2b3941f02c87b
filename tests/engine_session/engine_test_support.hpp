/*
 * Takes a list of TestFile entries along the path a real torrent follows. build_torrent hashes and
 * encodes the contents and parses its own output back, metadata_of turns that parse into the
 * metadata storage needs, and write_files puts the same contents on disk so that their pieces
 * match the hashes. start_session then runs a session over such a folder on a run time from
 * make_runtime. The helpers share no state; they meet only in the values a test passes between
 * them.
 */
#pragma once
// Shared pieces of the engine session tests: run times, torrents built in memory from file
// contents, and a session that starts without network services.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "libpeerweave-core/bencode.hpp"
#include "libpeerweave-core/digest.hpp"
#include "libpeerweave-core/metainfo.hpp"
#include "libpeerweave/session.hpp"
#include "libpeerweave/torrent_metadata.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/log_capture.hpp"
#include "support/random_bytes.hpp"
#include "support/files.hpp"

namespace engine_test {

using namespace libpeerweave;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// With `virtual_clock`, sleeps and timeouts count the clock's own time, so a 60s limit in a test
// need not take a minute. That clock is paired with the current_thread flavor; the four workers
// are for real time only.
inline std::unique_ptr<rt::Runtime> make_runtime(bool virtual_clock = false) {
  rt::RuntimeOptions o;
  if (virtual_clock) {
    o.flavor = rt::RuntimeOptions::Flavor::current_thread;
    o.clock = std::make_shared<rt::VirtualClock>();
  } else {
    o.worker_threads = 4;
  }
  o.shutdown_grace = 500ms;
  auto r = rt::Runtime::create(std::move(o));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

using test_support::LogCapture;
using test_support::random_bytes;
using test_support::read_file;
using test_support::TempDir;

struct TestFile {
  std::vector<std::string> path;
  std::string data;
  // Only the size of a pad's `data` matters: it is hashed as zeros and write_files skips it.
  bool pad = false;
};

struct BuiltTorrent {
  std::string bytes;
  TorrentFile parsed;
};

// A v1 torrent of `files` (multi-file unless there is one file and `single`), hashes over the
// files' bytes with pads as zeros.
inline BuiltTorrent build_torrent(const std::string& name, const std::vector<TestFile>& files, std::uint32_t piece_len,
                                  bool single = false, bool is_private = false,
                                  const std::vector<std::string>& trackers = {}) {
  std::string all;
  // Pads keep their length here, so the files after them stay at the right offsets.
  for (const auto& f : files) all += f.pad ? std::string(f.data.size(), '\0') : f.data;
  std::string pieces;
  // Pieces run across file boundaries. 50000 bytes with a `piece_len` of 16384 give offsets 0,
  // 16384, 32768 and 49152, and substr cuts the last piece to 848 bytes. `piece_len` must not be
  // 0, or the loop never ends.
  for (std::size_t off = 0; off < all.size(); off += piece_len) {
    auto h = sha1(as_bytes(std::string_view(all).substr(off, piece_len)));
    pieces.append(reinterpret_cast<const char*>(h.bytes.data()), 20);
  }
  bencode::Dict info;
  // The length comes from the first file alone while the hashes cover all of them, so pass exactly
  // one file with `single`.
  if (single) {
    info["length"] = static_cast<std::int64_t>(files.at(0).data.size());
  } else {
    bencode::List list;
    for (const auto& f : files) {
      bencode::Dict d;
      if (f.pad) d["attr"] = "p";
      d["length"] = static_cast<std::int64_t>(f.data.size());
      bencode::List path;
      for (const auto& p : f.path) path.emplace_back(p);
      d["path"] = std::move(path);
      list.emplace_back(std::move(d));
    }
    info["files"] = std::move(list);
  }
  info["name"] = name;
  info["piece length"] = static_cast<std::int64_t>(piece_len);
  info["pieces"] = pieces;
  if (is_private) info["private"] = 1;
  bencode::Dict top;
  if (!trackers.empty()) {
    top["announce"] = trackers.front();
    bencode::List tiers;
    // Every tracker gets a tier of its own.
    for (const auto& t : trackers) tiers.emplace_back(bencode::List{bencode::Value(t)});
    top["announce-list"] = std::move(tiers);
  }
  top["info"] = std::move(info);
  BuiltTorrent b;
  b.bytes = bencode::encode(top);
  // Parsing the encoded bytes gives the info hash and info bytes the way a loaded torrent would.
  // If it fails, `parsed` stays empty and the test is marked failed.
  auto p = parse_torrent_file(as_bytes(b.bytes));
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  if (p.ok()) b.parsed = std::move(*p);
  return b;
}

// Null when the metadata cannot be made; the failure is already recorded, but the test runs on.
inline std::shared_ptr<const TorrentMetadata> metadata_of(const BuiltTorrent& b) {
  auto m = make_torrent_metadata(b.parsed.info_hash, b.parsed.info, b.parsed.info_bytes, b.bytes);
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : nullptr;
}

// Writes the non-padding files below `root` (a multi-file torrent's files sit in a folder of its
// own name).
inline void write_files(const fs::path& root, const std::vector<TestFile>& files) {
  for (const auto& f : files) {
    if (f.pad) continue;
    fs::path p = root;
    for (const auto& c : f.path) p /= c;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is closed and complete when this statement ends. A
    // file already there is replaced.
    std::ofstream(p, std::ios::binary) << f.data;
  }
}

// Options of a session with no listener, no DHT, no local discovery and a bitfield folder.
inline SessionOptions quiet_options(const fs::path& bitv_folder) {
  SessionOptions o;
  o.disable_local_service_discovery = true;
  o.bitv_folder = bitv_folder;
  return o;
}

// Null when the session does not start, so callers check the handle before using it.
inline SessionHandle start_session(rt::Runtime& rt, const fs::path& out, SessionOptions o,
                                   SessionServices services = default_session_services()) {
  auto r = rt.block_on(session_new(out, std::move(o), std::move(services)));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
  return r.ok() ? *r : nullptr;
}

}  // namespace engine_test
