#pragma once
// One local world in which the whole program road runs without the internet: fixture services
// answering as AniList, the torrent indexes, AniZip, Jikan and AniSkip do (all https, through a TLS
// front that the HTTP client's test switches point every host at), opentracker, and two
// python3-libtorrent seeders of ffmpeg-made episodes (a single-episode release and a two-episode
// batch) inside a network namespace of the world's own, joined to this one by a veth pair.
//
// The show: "Star Trail", AniList id 7001, MyAnimeList id 9001, three episodes. Searches for
// episode 1 find the single release and the batch, for episode 2 the batch.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/anilist_fixture.hpp"
#include "support/files.hpp"
#include "support/fixture_server.hpp"
#include "support/libtorrent_peer.hpp"
#include "support/opentracker.hpp"
#include "support/test_network.hpp"

namespace e2e {

inline constexpr uint32_t kShowId = 7001;
inline constexpr uint32_t kShowMalId = 9001;
inline constexpr const char* kShowTitle = "Star Trail";

class World {
 public:
  // Builds everything; ok() false (with why()) when a part is missing on this machine or failed.
  // Episodes are `seconds` long; the single release's seeder uploads at most
  // `single_upload_limit` bytes a second (0: no limit).
  explicit World(int seconds = 14, uint32_t single_upload_limit = 0);
  ~World();

  [[nodiscard]] bool ok() const { return why_.empty(); }
  [[nodiscard]] const std::string& why() const { return why_; }

  // The fixture server behind the TLS front: every https request of the program lands here.
  [[nodiscard]] test_support::FixtureServer& web() { return *web_; }
  [[nodiscard]] test_support::AniListFixture& anilist() { return anilist_; }
  [[nodiscard]] const test_support::TestNetwork& network() const { return *net_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return dir_.path; }
  // The info hashes of the single-episode release and of the batch.
  [[nodiscard]] const std::string& single_hash() const { return single_hash_; }
  [[nodiscard]] const std::string& batch_hash() const { return batch_hash_; }
  // A fresh home folder inside the world that this process's user folders (HOME, XDG_*) now
  // point at; returned.
  std::filesystem::path enter_home() const;
  // A script that runs mpv without video or audio output, for the program's player path.
  std::filesystem::path headless_mpv() const;
  // Ends the single release's seeder at once, as a crash would.
  void kill_single_seeder();
  // AniSkip lookups seen so far ("mal/episode").
  [[nodiscard]] std::vector<std::string> skip_lookups() const;

 private:
  void serve();
  void seed(int seconds, uint32_t single_upload_limit);

  test_support::TempDir dir_{"velmora-world"};
  std::string why_;
  std::unique_ptr<test_support::TestNetwork> net_;
  test_support::AniListFixture anilist_;
  std::unique_ptr<test_support::FixtureServer> web_;
  std::unique_ptr<test_support::Opentracker> tracker_;
  std::vector<std::unique_ptr<test_support::LibtorrentPeer>> seeders_;
  std::string single_hash_, batch_hash_;
  mutable std::mutex mutex_;
  std::vector<std::string> skip_lookups_;  // guarded by mutex_
};

// The show as the AniList fixture serves it.
nlohmann::json show_media();

}  // namespace e2e
