// Anime4K mode texts, the language match of tracks, their scores and the pickers, and the mpv.conf
// audio-device test.

#include <gtest/gtest.h>

#include "player/anime4k_modes.hpp"
#include "player/track_choice.hpp"
#include "ui/track_rules.hpp"

namespace player_test {
namespace {

using namespace velmora_anime::player;

TEST(Anime4kModes, CodesListsAndLabels) {
  // `code` is what the parser returns, with no value for a text it does not accept; `shaders` is
  // the list for the same text, which is empty when the mode is off.
  struct Case {
    const char* text;
    std::optional<std::string> code;
    const char* shaders;
  };
  const char* aa = "~~/shaders/Velmora_A4K_Mode4_AA.glsl";
  const char* lite = "~~/shaders/Velmora_A4K_Mode4_AA_Lite.glsl";
  // Codes 1, 2 and 3 share one shader file and 4 has the lite one, so "Mode Max Lite" still gets
  // the full file. Unknown texts such as "7" or "Ultra" fall back to mode 1. "medium" has no code,
  // yet its shader list is that of the fallback.
  const Case cases[] = {
      {"  Mode A+A Lite (Ctrl+4) ", "4", lite}, {"Mode Max (Ctrl+2)", "2", aa}, {"Mode Max Lite (Ctrl+3)", "3", aa},
      {"Mode A+A (Ctrl+1)", "1", aa},           {"Off (Disabled)", "off", ""},  {"", "off", ""},
      {"OFF", "off", ""},                        {"7", "1", aa},                 {"Ultra", "1", aa},
      {"test", "1", aa},                          {"medium", std::nullopt, aa},  {"max", "1", aa},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_anime4k_mode(c.text), c.code) << c.text;
    EXPECT_EQ(anime4k_mode_shader_list(c.text), c.shaders) << c.text;
  }
  // A code becomes its label and an empty text becomes the label of the off state. "Off" stays as
  // written, and a text without a known mode comes back trimmed.
  EXPECT_EQ(anime4k_mode_labels("2"), "Mode Max (Ctrl+2)");
  EXPECT_EQ(anime4k_mode_labels("Off"), "Off");
  EXPECT_EQ(anime4k_mode_labels(" test "), "Mode A+A (Ctrl+1)");
  EXPECT_EQ(anime4k_mode_labels(""), "Off (Disabled)");
  EXPECT_EQ(anime4k_mode_labels(" Mode X "), "Mode X");
  // Every label reads back as its own code.
  for (const char* code : {"1", "2", "3", "4", "off"}) EXPECT_EQ(parse_anime4k_mode(anime4k_mode_labels(code)), code);
}

TEST(TrackLanguage, Matches) {
  // `lang` and `title` are the two texts a track may carry; either may be missing, and a match in
  // one is enough.
  struct Case {
    std::optional<std::string_view> lang;
    std::optional<std::string_view> title;
    const char* keyword;
    bool match;
  };
  // Language codes match with a region after "-" or "_", but not by their first letters alone:
  // "enm" is not English. Titles are compared by words, so "[ENG]" matches while "Engrish" and
  // "spita" do not. "tagalog" is looser and is found inside a longer word, yet the code "tl" does
  // not match it. The keywords "sub" and "dual" stand for Japanese audio, and an empty keyword
  // accepts English.
  const Case cases[] = {
      {"en-GB", std::nullopt, "english", true},
      {"eng", std::nullopt, "english", true},
      {"enm", std::nullopt, "english", false},
      {std::nullopt, "English Dub", "english", true},
      {std::nullopt, "Signs [ENG]", "english", true},
      {std::nullopt, "Engrish", "english", false},
      {"ja", std::nullopt, "sub", true},
      {"jpn", std::nullopt, "dual", true},
      {"es-419", std::nullopt, "latino", true},
      {std::nullopt, "Spanish (Latin America)", "latino", true},
      {"pt_BR", std::nullopt, "portuguese", true},
      {"tagalog", std::nullopt, "tagalog", true},
      {"tagalog-ph", std::nullopt, "tagalog", true},
      {std::nullopt, "Tagalog subs", "tagalog", true},
      {std::nullopt, "xtagalogx", "tagalog", true},
      {"tl", std::nullopt, "tagalog", false},
      {std::nullopt, "English", "", true},
      {"en", std::nullopt, "", true},
      {"EN-US", std::nullopt, "en-us", true},
      {std::nullopt, "ENG US", "en-us", true},
      {std::nullopt, "ita", "ita", true},
      {std::nullopt, "spita", "ita", false},
      {std::nullopt, "\u0420\u0423\u0421\u0421\u041A\u0418\u0419 (AniLibria)", "\u0440\u0443\u0441\u0441\u043A\u0438\u0439", true},  // РУССКИЙ, in any case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(track_lang_matches(c.lang, c.title, c.keyword), c.match)
        << c.lang.value_or("-") << " / " << c.title.value_or("-") << " / " << c.keyword;
  }
}

// Takes the id right after the kind, while MpvTrack stores it after language and title; the
// reordering happens here.
MpvTrack track(const char* kind, int64_t id, std::optional<std::string> lang, std::optional<std::string> title,
               bool selected = false) {
  return MpvTrack{kind, std::move(lang), std::move(title), id, selected};
}

// The interface's scorers, with this front's language match.
std::pair<int32_t, int64_t> audio_track_score(std::string_view pref, const MpvTrack& t) {
  // The scorer passes optional strings and the matcher wants optional views. The views point into
  // the track's own texts, which outlive the call.
  return velmora_anime::audio_track_score(pref, t, [](const auto& lang, const auto& title, std::string_view k) {
    return track_lang_matches(lang ? std::optional<std::string_view>(*lang) : std::nullopt,
                              title ? std::optional<std::string_view>(*title) : std::nullopt, k);
  });
}
// Unlike the audio score, this one can be missing altogether, which rules the track out instead of
// ranking it low.
std::optional<std::pair<int32_t, int64_t>> subtitle_track_score(std::string_view pref, const MpvTrack& t) {
  return velmora_anime::subtitle_track_score(pref, t, [](const auto& lang, const auto& title, std::string_view k) {
    return track_lang_matches(lang ? std::optional<std::string_view>(*lang) : std::nullopt,
                              title ? std::optional<std::string_view>(*title) : std::nullopt, k);
  });
}

TEST(TrackScores, AudioAndSubtitles) {
  // The second half of the pair is the track id, which the pickers need to settle equal scores. A
  // track with no language and no title still gets 250, above one known to be in the wrong
  // language.
  EXPECT_EQ(audio_track_score("english", track("audio", 3, std::nullopt, std::nullopt)), std::pair(250, int64_t{3}));
  // The commentary mark is found in any letter case, and together with the wrong language it takes
  // the score below zero.
  EXPECT_EQ(audio_track_score("english", track("audio", 1, "jpn", "Director COMMENTARY")).first, -450);
  EXPECT_EQ(audio_track_score("english", track("audio", 1, "eng", std::nullopt, true)).first, 1010);
  EXPECT_EQ(subtitle_track_score("english", track("sub", 2, std::nullopt, std::nullopt)), std::pair(200, int64_t{2}));
  // A subtitle in a known other language is no candidate, while the one without any label above
  // still gets 200.
  EXPECT_EQ(subtitle_track_score("english", track("sub", 2, "fre", std::nullopt)), std::nullopt);
  // The three titles show the weights: adding "Signs" to a full track lowers 1200 to 700, and
  // adding "Full" to a signs track raises 500 to 700. A mixed title therefore ranks between the
  // two.
  EXPECT_EQ(subtitle_track_score("english", track("sub", 2, "eng", "Full Subtitles"))->first, 1200);
  EXPECT_EQ(subtitle_track_score("english", track("sub", 2, "eng", "Signs & Songs"))->first, 500);
  EXPECT_EQ(subtitle_track_score("english", track("sub", 2, "eng", "Full + Signs"))->first, 700);
}

TEST(TrackPickers, BestOfEachKind) {
  const std::vector<MpvTrack> list{
      track("audio", 1, "jpn", std::nullopt, true),   track("audio", 2, "eng", std::nullopt),
      track("audio", 3, "eng", "Commentary"),         track("sub", 1, "eng", "Signs & Songs"),
      track("sub", 2, "eng", "Full Dialogue"),        track("sub", 3, "und", std::nullopt),
      track("sub", 4, "spa", "Latino"),
  };
  // The preference is trimmed and its case ignored. Tracks 2 and 3 are both English, but the
  // commentary title costs track 3 the choice.
  EXPECT_EQ(pick_audio_track(list, " English "), 2);
  // "sub" asks for subtitled viewing, so the audio picker takes the Japanese track.
  EXPECT_EQ(pick_audio_track(list, "sub"), 1);
  // Subtitle 1 comes first in the list and is English too, but full dialogue outranks signs and
  // songs.
  EXPECT_EQ(pick_sub_track(list, "english"), 2);
  EXPECT_EQ(pick_sub_track(list, "latino"), 4);
  EXPECT_EQ(pick_sub_track(list, "disabled"), std::nullopt);
  EXPECT_EQ(pick_sub_track(list, "off"), std::nullopt);
  // No subtitle is better than one in a language that was not asked for.
  EXPECT_EQ(pick_sub_track({track("sub", 1, "fre", std::nullopt)}, "english"), std::nullopt);
  EXPECT_EQ(pick_audio_track({track("audio", 5, "eng", std::nullopt), track("audio", 4, "eng", std::nullopt)}, "english"), 4);
  // Both pickers fold with one rule: an equal score with a lower id wins.
  EXPECT_EQ(pick_sub_track({track("sub", 5, "eng", std::nullopt), track("sub", 4, "eng", std::nullopt)}, "english"), 4);
  // The same two tracks in the other order, which shows that the id decides and not the place in
  // the list.
  EXPECT_EQ(pick_sub_track({track("sub", 4, "eng", std::nullopt), track("sub", 5, "eng", std::nullopt)}, "english"), 4);
  // A matching language does not help a track of the wrong kind.
  EXPECT_EQ(pick_audio_track({track("sub", 1, "eng", std::nullopt)}, "english"), std::nullopt);

  // The preference "none" is met even by an empty list.
  EXPECT_TRUE(track_list_has_audio_lang({}, "none"));
  EXPECT_TRUE(track_list_has_audio_lang(list, "jpn"));
  // A Japanese track exists, but the English one is selected, so the question is about the audio
  // in use and not about what the file offers.
  EXPECT_FALSE(track_list_has_audio_lang({track("audio", 1, "eng", std::nullopt, true), track("audio", 2, "jpn", std::nullopt)},
                                         "jpn"));
}

}  // namespace
}  // namespace player_test
