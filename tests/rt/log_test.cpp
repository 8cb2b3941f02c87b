/*
 * Checks two parts of the logger by calling them directly, with no sink installed: how a filter
 * picks the least level for a target from its prefix rules, and how time, level, target and
 * message are laid out in a line.
 */
#include "rt/log.hpp"

#include <gtest/gtest.h>

namespace {

using rt::log::Level;

TEST(LogFilter, LongestPrefixDecides) {
  // This level applies where no prefix matches, as for "libpeerweave::torrent" or an empty target.
  rt::log::Filter f(Level::info);
  f.add("libpeerweave::peer_connection", Level::warn)
      .add("libpeerweave_dht", Level::warn)
      .add("libpeerweave::tracker_comms", Level::warn)
      .add("tracker_comms", Level::warn)
      .add("libpeerweave::peer_connection::noisy", Level::error);
  struct Case {
    const char* target;
    Level least;
  };
  const Case cases[] = {
      {"velmora_anime::ui", Level::info},
      {"libpeerweave::peer_connection", Level::warn},
      {"libpeerweave::peer_connection::mse", Level::warn},
      {"libpeerweave::peer_connection::noisy::x", Level::error},
      {"libpeerweave_dht::routing", Level::warn},
      {"libpeerweave::torrent", Level::info},
      {"tracker_comms_udp", Level::warn},  // a plain text prefix, not a module boundary
      {"", Level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.least) << c.target;
  // The least level is inclusive: under a warn rule, info is held back and warn passes.
  EXPECT_FALSE(f.enabled(Level::info, "libpeerweave::peer_connection"));
  EXPECT_TRUE(f.enabled(Level::warn, "libpeerweave::peer_connection"));
}

TEST(LogLine, Format) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1714557600) + microseconds(123456));
  // Levels are right-aligned to five characters, hence two spaces before INFO but one before
  // ERROR.
  EXPECT_EQ(rt::log::format_line(t, Level::info, "velmora_anime::ui", "hello x=1"),
            "2024-05-01T10:00:00.123456Z  INFO velmora_anime::ui: hello x=1");
  EXPECT_EQ(rt::log::format_line(t, Level::error, "a", "b"), "2024-05-01T10:00:00.123456Z ERROR a: b");
  // A zero fraction still prints six digits, and an empty message keeps the space after the colon.
  EXPECT_EQ(rt::log::format_line(system_clock::time_point(seconds(0)), Level::trace, "a", ""),
            "1970-01-01T00:00:00.000000Z TRACE a: ");
}

}  // namespace
