/*
 * Gives the record tests inputs that stay the same on every run: a fixture path, two fully known
 * records and a time zone held by scope. The environment is process-wide, so a ScopedTz affects
 * code on other threads too while it lives.
 */
#pragma once
// Helpers shared by the record tests: fixture files, the time zone and a sample show.

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "records/types.hpp"
#include "support/files.hpp"

namespace velmora_anime::test {

// Without VELMORA_SOURCE_DIR the path is relative, so the tests must then be started from the
// source root.
inline std::filesystem::path fixture_dir() {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests" / "records" / "fixtures";
}

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Sets TZ for the process for the life of the object.
struct ScopedTz {
  std::string old;
  bool had;
  explicit ScopedTz(const char* tz) {
    const char* o = std::getenv("TZ");
    had = o != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (had) old = o;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    // An unset TZ and an empty one mean different things, so the former state is restored exactly;
    // nested objects unwind in reverse order.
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
  // The space after \x01 ends the hex escape; without it the c of ctrl would count as another hex
  // digit.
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
