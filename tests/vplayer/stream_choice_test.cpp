/*
 * Checks how the demuxer picks its starting audio and subtitle streams, and the language
 * comparison that choice is tested against. Small builders make track lists in memory, so no media
 * file or FFmpeg call is needed. The first test numbers a list, passes it with two comma-separated
 * preference strings and compares the resulting pair of streams. The second calls the language
 * functions directly, with preferences already split into a list.
 */
#include "vplayer/demux/stream_choice.hpp"

#include <gtest/gtest.h>

namespace velmora_anime::vplayer {
namespace {

using Lang = std::optional<std::string>;

TrackInfo audio(int32_t index, Lang lang, bool is_default = false) {
  TrackInfo t;
  t.kind = TrackKind::audio;
  t.stream_index = index;
  t.language = std::move(lang);
  t.is_default = is_default;
  return t;
}

// The title and the forced flag are separate inputs because either can make a track count as
// signs: "Signs & Songs" does it by title, `forced` with no title at all.
TrackInfo sub(int32_t index, Lang lang, Lang title = std::nullopt, bool is_default = false, bool forced = false) {
  TrackInfo t;
  t.kind = TrackKind::subtitle;
  t.stream_index = index;
  t.language = std::move(lang);
  t.title = std::move(title);
  t.is_default = is_default;
  t.is_forced = forced;
  return t;
}

// Ordinals as the demuxer numbers them: 1-based within each kind, in list order.
std::vector<TrackInfo> numbered(std::vector<TrackInfo> tracks) {
  // Indexed by the numeric value of the kind, so a kind valued above 2 would write past the array.
  // An audio track followed by two subtitles gets ordinals 1, 1, 2.
  uint64_t n[3] = {0, 0, 0};
  for (auto& t : tracks) t.ordinal = ++n[static_cast<int>(t.kind)];
  return tracks;
}

TEST(StreamChoice, Table) {
  const std::string audio_prefs = "jpn,ja,eng,en";
  const std::string sub_prefs = "eng,en,enUS,en-US,und";
  struct Case {
    const char* what;
    std::vector<TrackInfo> tracks;
    // Held per row so that one case can pass " , ", whose items are all blank: track 2 is then not
    // chosen although it is the default.
    std::string audio_prefs, sub_prefs;
    // Audio first, then subtitle, as stream indices and not ordinals: a lone sub(2, "eng") has
    // ordinal 1, yet 2 is expected.
    StreamChoice expect;
  };
  // The subtitle fallback depends on the audio chosen: with no match and no default, English audio
  // gives no subtitle, while Japanese audio still gives one.
  const std::vector<Case> cases = {
      {"Japanese second beats an English default first",
       {audio(1, "eng", true), audio(2, "jpn")}, audio_prefs, sub_prefs, {2, std::nullopt}},
      {"two Japanese tracks: the default one",
       {audio(1, "jpn"), audio(2, "jpn", true)}, audio_prefs, sub_prefs, {2, std::nullopt}},
      {"two Japanese tracks, neither default: the earlier",
       {audio(1, "jpn"), audio(2, "jpn")}, audio_prefs, sub_prefs, {1, std::nullopt}},
      {"no language matches: the default, then the first",
       {audio(1, "fre"), audio(2, "ger", true)}, audio_prefs, sub_prefs, {2, std::nullopt}},
      {"full subtitles beat signs and songs in the same language, default or not",
       {audio(1, "jpn"), sub(2, "eng", "Signs & Songs", true), sub(3, "eng", "Full")}, audio_prefs, sub_prefs,
       {1, 3}},
      {"a forced track counts as signs",
       {audio(1, "jpn"), sub(2, "eng", std::nullopt, false, true), sub(3, "eng")}, audio_prefs, sub_prefs, {1, 3}},
      {"English audio, no matching or default subtitle: none",
       {audio(1, "eng"), sub(2, "fre"), sub(3, "ger")}, audio_prefs, sub_prefs, {1, std::nullopt}},
      {"Japanese audio, same subtitles: the first that is not signs",
       {audio(1, "jpn"), sub(2, "fre", "Signs"), sub(3, "ger")}, audio_prefs, sub_prefs, {1, 3}},
      {"all signs and nothing matches: the first subtitle",
       {audio(1, "jpn"), sub(2, "fre", "Signs"), sub(3, "ger", "songs")}, audio_prefs, sub_prefs, {1, 2}},
      {"no match: the default subtitle",
       {audio(1, "eng"), sub(2, "fre"), sub(3, "ger", std::nullopt, true)}, audio_prefs, sub_prefs, {1, 3}},
      {"empty subtitle preferences select nothing, even a default",
       {audio(1, "jpn"), sub(2, "eng", std::nullopt, true)}, audio_prefs, " , ", {1, std::nullopt}},
      {"without audio there is no audio choice", {sub(2, "eng")}, audio_prefs, sub_prefs, {std::nullopt, 2}},
      {"en-US audio is English: it ranks at the \"eng\" item",
       {audio(1, "fre", true), audio(2, "en-US")}, audio_prefs, sub_prefs, {2, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(demux_best_stream(numbered(c.tracks), c.audio_prefs, c.sub_prefs), c.expect) << c.what;
  }
}

TEST(StreamChoice, LanguageMatching) {
  const std::vector<std::string> prefs = {"jpn", "ja", "eng", "en"};
  struct Case {
    Lang lang;
    std::vector<std::string> prefs;
    bool matched;
    // Position of the first matching preference; without a match it equals the list's length, as 4
    // for "fre" against four items and 1 for "eng" against one.
    size_t index;
  };
  const std::vector<Case> cases = {
      {"en-US", prefs, true, 2},            // "eng" and "en-us" both normalise to "en"
      {"JA", prefs, true, 0},               // case is ignored
      {"english", prefs, true, 2},
      {std::nullopt, prefs, false, 0},      // absent never matches
      {"fre", prefs, false, 4},
      {"e", {"e"}, true, 0},                // a one-letter preference matches only an equal language
      {"eng", {"e"}, false, 1},
      {"pt-br", {"por"}, true, 0},
  };
  for (const auto& c : cases) {
    auto [m, i] = language_matches(c.lang, c.prefs);
    EXPECT_EQ(m, c.matched) << c.lang.value_or("(none)");
    EXPECT_EQ(i, c.index) << c.lang.value_or("(none)");
  }
  // A region after a hyphen is dropped, but the script in "zh-hans" stays, and an underscore does
  // not separate parts.
  EXPECT_EQ(normalize_language_tag("pt-br"), "pt");
  EXPECT_EQ(normalize_language_tag("zh-hans"), "zh-hans");
  EXPECT_EQ(normalize_language_tag("pt_br"), "pt_br");
}

}  // namespace
}  // namespace velmora_anime::vplayer
