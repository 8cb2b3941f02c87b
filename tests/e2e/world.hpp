#pragma once
// One local world in which the whole program runs without the internet: fixture services
// answering as AniList, the torrent index, AniZip, Jikan, AniSkip and the cover image host do (all
// https, through a TLS front that the HTTP client's test switches point every host at),
// opentracker, and python3-libtorrent seeders of ffmpeg-made episodes inside a network namespace
// of the world's own, joined to this one by a veth pair.
//
// Two shows. "Star Trail" (AniList 7001, MyAnimeList 9001) is finished: three episodes, of which
// the first two are out as releases. "Moon Harbor" (7002, 9002) is airing: episode 4 came out two
// hours ago, episode 5 airs in three days; it has no releases.
//
// Every episode of Star Trail that is out has two sources:
//   single 01  "[Velmora] Star Trail - 01 [1080p]": episode 1 with an English subtitle track;
//   batch      "[Velmora] Star Trail (01-02) [1080p]": episodes 1 (no subtitles) and 2, complete;
//   single 02  "[Velmora] Star Trail - 02 [1080p]": episode 2, but its only seeder holds just the
//              first 30 % of it, so a player of it runs dry there and has to fail over.
// Episode 2 has an English subtitle track wherever it is. The singles are listed with more seeders
// and rank first. The episodes show ffmpeg's test picture
// with its time stamp also in the middle of the left edge; episode 2's colours are turned, so that
// the two are told apart on screen. AniSkip knows an opening from 1 s to
// 4 s of episode 1; AniZip knows both shows' episodes; Jikan marks Star Trail's episode 3 a recap.
//
// A TorBox account (key kTorBoxKey, a paid plan) holds every release cached, whole: its links point
// at the world's file host, which serves the episode files with ranges. Any other key is refused as
// TorBox refuses one (401 with its JSON).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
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
inline constexpr uint32_t kAiringId = 7002;
inline constexpr uint32_t kAiringMalId = 9002;
inline constexpr const char* kAiringTitle = "Moon Harbor";
inline constexpr const char* kTorBoxKey = "world-torbox-key";

// The releases, in the order of World::seeder().
enum class Release { single1, batch, single2 };

// The covers' fill colours: a cover on screen is found by them.
struct Rgb {
  uint8_t r, g, b;
};
inline constexpr Rgb kShowCover{24, 180, 150};
inline constexpr Rgb kAiringCover{210, 150, 30};

class World {
 public:
  // Why this process cannot make a world at all (it needs root for the network namespace); none
  // when it can. The one reason a test may take for a skip: everything else the test command
  // installs, so any other failure is a fault.
  static std::optional<std::string> missing_rights();

  // Builds everything; ok() false (with why(), naming the part and its error) when a part is
  // missing on this machine or failed.
  // Episodes are `seconds` long (the program has no end-of-episode logic at 60 s or less).
  explicit World(int seconds = 150);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  [[nodiscard]] bool ok() const { return why_.empty(); }
  [[nodiscard]] const std::string& why() const { return why_; }
  [[nodiscard]] int seconds() const { return seconds_; }

  // The fixture server behind the TLS front: every https request of the program lands here.
  [[nodiscard]] test_support::FixtureServer& web() { return *web_; }
  [[nodiscard]] test_support::AniListFixture& anilist() { return anilist_; }
  [[nodiscard]] const test_support::TestNetwork& network() const { return *net_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return dir_.path; }
  // The complete file of an episode as ffmpeg made it (1 or 2), the reference for the picture.
  [[nodiscard]] std::filesystem::path episode_file(int episode) const;
  [[nodiscard]] const std::string& info_hash(Release r) const { return hashes_.at(static_cast<size_t>(r)); }
  [[nodiscard]] test_support::LibtorrentPeer& seeder(Release r) { return *seeders_.at(static_cast<size_t>(r)); }
  // Ends a release's seeder at once, as a crash would.
  void kill_seeder(Release r);
  // Ends every seeder at once.
  void kill_seeders();
  // How many bytes the release's seeder has sent to peers so far (0 once it is gone).
  uint64_t uploaded(Release r);
  // Paths of the service requests seen so far whose path starts with `prefix`.
  [[nodiscard]] std::vector<std::string> requests(const std::string& prefix) const;
  // A fresh home folder (config, cache, data, run below it) for one program run.
  [[nodiscard]] std::filesystem::path make_home(const std::string& name) const;

 private:
  void serve();
  void serve_torbox();
  void seed();
  // A release's files as TorBox lists them: the name below the release's folder and the path here.
  struct ReleaseFile {
    std::string name;
    std::filesystem::path path;
  };

  test_support::TempDir dir_{"velmora-world"};
  int seconds_;
  std::string why_;
  std::unique_ptr<test_support::TestNetwork> net_;
  test_support::AniListFixture anilist_;
  std::unique_ptr<test_support::FixtureServer> web_;
  std::unique_ptr<test_support::Opentracker> tracker_;
  std::vector<std::unique_ptr<test_support::LibtorrentPeer>> seeders_;
  std::vector<std::string> hashes_;
  std::vector<std::vector<ReleaseFile>> release_files_;  // by release, set before the seeders start
  mutable std::mutex files_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<const std::string>> file_bytes_;  // guarded by files_mutex_
  std::vector<std::string> covers_;  // PNG bytes of the two covers
  std::vector<bool> killed_;
};

// The shows as the AniList fixture serves them.
nlohmann::json show_media();
nlohmann::json airing_media();

}  // namespace e2e
