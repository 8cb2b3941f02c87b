#pragma once
// Helpers shared by the record tests: a scratch folder, file access and a sample show.

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "records/types.hpp"

namespace velmora_anime::test {

inline std::filesystem::path fixture_dir() {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests" / "records" / "fixtures";
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A fresh folder under the temporary folder, removed with the object.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() /
           ("velmora-records-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

// Sets TZ for the process for the life of the object.
struct ScopedTz {
  std::string old;
  bool had;
  explicit ScopedTz(const char* tz) {
    const char* o = std::getenv("TZ");
    had = o != nullptr;
    if (had) old = o;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had) setenv("TZ", old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
};

// A show with every field set, texts that need escaping and non-ASCII titles.
inline Anime sample_anime(uint32_t id = 154587) {
  Anime a;
  a.id = id;
  a.id_mal = 52991;
  a.title = {"Sousou no Frieren", "Frieren: Beyond Journey\u2019s End", "\u846c\u9001\u306e\u30d5\u30ea\u30fc\u30ec\u30f3"};
  a.cover_image = "https://img.example/cover.jpg";
  a.banner_image = std::nullopt;
  a.description = "The mage <i>Frieren</i>\n\t\"quote\" \\ back&amp;slash \x01 ctrl";
  a.episodes = 28;
  a.status = "FINISHED";
  a.average_score = 91;
  a.genres = {"Adventure", "Drama", "Fantasy"};
  a.next_airing = AiringSchedule{29, 1700000000, -86400};
  a.synonyms = {"Frieren at the Funeral", "\u0424\u0440\u0438\u0440\u0435\u043d"};
  a.season = "FALL";
  a.season_year = 2023;
  a.format = "TV";
  return a;
}

inline TorrentSource sample_source() {
  return TorrentSource{"[SubsPlease] Sousou no Frieren - 01 (1080p) [ABCD1234].mkv",
                       "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567",
                       "1.4 GiB",
                       412,
                       17,
                       "Fri, 29 Sep 2023 16:31:02 -0000",
                       "0123456789abcdef0123456789abcdef01234567",
                       "1080p",
                       "Japanese (Sub)",
                       uint64_t{18446744073709551615ull},
                       std::nullopt};
}

}  // namespace velmora_anime::test
