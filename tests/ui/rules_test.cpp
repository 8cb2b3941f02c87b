// The player, track, renderer and application rules, as tables.

#include "ui/app_rules.hpp"
#include "ui/player_rules.hpp"
#include "ui/shader_rules.hpp"
#include "ui/track_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace velmora_anime {
namespace {

// Stand-in for the player front's language rule: the tag equals the first three letters.
bool lang_is(const std::optional<std::string>& lang, const std::optional<std::string>&, std::string_view pref) {
  return lang && pref.size() >= 3 && lang->substr(0, 3) == pref.substr(0, 3);
}

MpvTrack track(const char* kind, std::optional<std::string> lang, std::optional<std::string> title, int64_t id,
               bool selected = false) {
  return MpvTrack{kind, std::move(lang), std::move(title), id, selected};
}

TEST(TrackRules, Scores) {
  struct Case {
    MpvTrack t;
    int32_t audio;
    std::optional<int32_t> sub;
  };
  const Case cases[] = {
      {track("audio", std::nullopt, std::nullopt, 1), 250, 200},
      {track("audio", "jpn", "Director's COMMENTARY", 2), -450, std::nullopt},
      {track("audio", "und", std::nullopt, 3, true), 260, 200},
      {track("sub", "eng", "Full Subtitles", 4), 1000, 1200},
      {track("sub", "eng", "Signs & Songs", 5), 1000, 500},
      {track("sub", "eng", "Full + signs", 6), 1000, 700},
      {track("sub", "fre", std::nullopt, 7), 50, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_track_score("english", c.t, lang_is).first, c.audio) << c.t.id;
    auto s = subtitle_track_score("english", c.t, lang_is);
    EXPECT_EQ(s ? std::optional<int32_t>(s->first) : std::nullopt, c.sub) << c.t.id;
  }
}

TEST(TrackRules, MpvConfAudioDevice) {
  EXPECT_FALSE(mpv_conf_sets_audio_device("#audio-device=alsa/default\n"));
  EXPECT_TRUE(mpv_conf_sets_audio_device("volume=50\n   audio-device=pulse\n"));
  EXPECT_FALSE(mpv_conf_sets_audio_device("audio-dev=x\n"));
  EXPECT_FALSE(mpv_conf_sets_audio_device("audio-devic\n"));
  EXPECT_TRUE(mpv_conf_sets_audio_device("audio-device"));
  EXPECT_FALSE(mpv_conf_sets_audio_device(""));
}

TEST(ShaderRules, ExpressionTokens) {
  auto t = expression_tokens("HOOKED.w 2 /");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(std::get<TextureDim>(t[0]), (TextureDim{"HOOKED", true}));
  EXPECT_EQ(std::get<double>(t[1]), 2.0);
  EXPECT_EQ(std::get<char>(t[2]), '/');
  EXPECT_EQ(expression_tokens("HOOKED.depth 2 /").size(), 2u);
  EXPECT_FALSE(expression_token("a.b.w"));
  EXPECT_EQ(std::get<char>(*expression_token("<=")), 'L');
  EXPECT_EQ(std::get<char>(*expression_token("==")), '=');
  EXPECT_EQ(number_tokens("8 +8 x -1 4294967296 1"), (std::vector<uint32_t>{8, 8, 1}));
  EXPECT_FALSE(hooks_other_than_main({"MAIN"}));
  EXPECT_FALSE(binds_other_than_main({"HOOKED"}));
  EXPECT_TRUE(binds_other_than_main({"HOOKED", "LUMA"}));
  std::vector<ShaderDirective> d = {{"HOOK", " MAIN "}, {"BIND", "HOOKED"}, {"SAVE1", " a "}, {"SAVE3", ""}};
  EXPECT_EQ(hook_names(d), std::vector<std::string>{"MAIN"});
  EXPECT_EQ(numbered_save_values(d, 1, 3), std::vector<std::string>{"a"});
}

#ifndef __FLT16_MAX__
float widen_half_bits(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  uint32_t out = sign;
  if (exp == 0x1f) {
    out |= 0x7f800000u | (mant << 13);
  } else if (exp != 0) {
    out |= ((exp + 112) << 23) | (mant << 13);
  } else if (mant != 0) {
    uint32_t e = 113;
    while ((mant & 0x400) == 0) {
      mant <<= 1;
      --e;
    }
    out |= (e << 23) | ((mant & 0x3ff) << 13);
  }
  float f;
  std::memcpy(&f, &out, 4);
  return f;
}
#endif

TEST(ShaderRules, HalfFloatsAndGroups) {
  EXPECT_EQ(half_to_float(0x7C00), INFINITY);
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(half_to_float(0x3C00), 1.0f);
  EXPECT_EQ(half_to_float(0xC000), -2.0f);
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
  // Every pattern matches the compiler's own binary16 where it has one, else a widening done on
  // the bits (the sign, the exponent rebiased, a subnormal normalised first).
  for (uint32_t h = 0; h < 0x10000; ++h) {
    auto bits = static_cast<uint16_t>(h);
#ifdef __FLT16_MAX__
    _Float16 ref;
    std::memcpy(&ref, &bits, 2);
    float want = static_cast<float>(ref);
#else
    float want = widen_half_bits(bits);
#endif
    float got = half_to_float(bits);
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got)) << h;
    } else {
      ASSERT_EQ(got, want) << h;
    }
  }
  const uint8_t blob[] = {0x00, 0x3C, 0xFF, 0xFF, 0x00, 0xC0, 0xAA, 0xAA};
  EXPECT_EQ(half_to_float(blob, 4), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(channel_groups(0, 4, 4, 10, 3), (std::vector<std::pair<size_t, size_t>>{{0, 4}, {4, 8}, {8, 10}}));
}

TEST(PlayerRules, AdaptersStreamsAndWindows) {
  const uint64_t G = 1073741824ull;
  EXPECT_EQ(pick_dgpu_adapter({{8 * G, 2, 20}, {8 * G, 1, 10}})->index, 1u);
  EXPECT_EQ(pick_dgpu_adapter({{G, 0, 1}})->index, 0u);
  EXPECT_FALSE(pick_dgpu_adapter({{G - 1, 0, 1}}));
  EXPECT_EQ(pick_igpu_adapter({{512, 0, 1}, {256, 1, 2}, {256, 2, 3}, {100, 3, 9}}, 9)->index, 1u);

  EXPECT_EQ(split_preference_list(" jpn , ,eng,"), (std::vector<std::string>{"jpn", "eng"}));
  LanguageMatch first_pref = [](const std::optional<std::string>& lang, const std::vector<std::string>& prefs) -> std::optional<size_t> {
    for (size_t i = 0; i < prefs.size(); ++i) {
      if (lang && *lang == prefs[i]) return i;
    }
    return std::nullopt;
  };
  MediaStream plain{"aac", std::nullopt, std::nullopt, 1, 1, 1, false};
  MediaStream def{"aac", std::nullopt, std::nullopt, 2, 2, 1, true};
  MediaStream jpn{"aac", "jpn", std::nullopt, 3, 3, 1, false};
  EXPECT_EQ(pick_preferred_stream({plain, def}, {"jpn"}, first_pref)->id, 2);
  EXPECT_EQ(pick_preferred_stream({plain, def, jpn}, {"jpn"}, first_pref)->id, 3);

  auto w = stretch_crossfade_window(48000);
  ASSERT_EQ(w.size(), 576u);
  EXPECT_GT(w.front(), 0.0f);
  EXPECT_GT(w.back(), 0.0f);
  EXPECT_NEAR(w[10] + w[565], 1.0f, 1e-6f);  // a fade-in and its mirror add up to one
  EXPECT_EQ(best_face_style_match({{true, true}, {true, true}}, false, false), (std::pair<int, size_t>{3, 0}));
  EXPECT_FLOAT_EQ(ass_widest_line({{3, false}, {4, false}, {0, true}, {0, true}, {5, false}}, 0), 7.0f);
  EXPECT_EQ(safe_file_name_chars("Café-Ü 2/3", 20), "Caf_-_ 2_3");
  EXPECT_EQ(test_script_line("1.5 seek 30"), (std::pair<double, std::string>{1.5, "seek 30"}));
  EXPECT_FALSE(test_script_line("pause"));
  EXPECT_FALSE(test_script_line("x1 pause"));
  auto rows = test_episode_entries(2, 4);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].title, "Episode title 3");
  EXPECT_TRUE(rows[1].flagged);
  EXPECT_FLOAT_EQ(rows[1].progress, 0.4f);
}

TEST(AppRules, DatesMarkersAndFolders) {
  EXPECT_TRUE(aired_by_date({1, "2026-12-01T10:00"}, "2026-12-01"));
  EXPECT_FALSE(aired_by_date({1, "2026/12/01"}, "2026-12-31"));
  EXPECT_FALSE(aired_by_date({1, "2026-12"}, "2026-12-31"));
  EXPECT_EQ(latest_aired_episode({{3, "2026-01-01"}, {9, "2027-01-01"}, {4, std::nullopt}}, "2026-06-01", 2), 3u);

  auto m = segment_markers({{0, 90, SkipKind::Recap}, {100, 190, SkipKind::MixedEnding}});
  EXPECT_EQ(m[0].label, "Recap");
  EXPECT_EQ(m[1].label, "ED");
  SkipSegment op{0, 90, SkipKind::Opening};
  EXPECT_TRUE(op_marker_speech_check(op, SpeechCoverage{5, 30}));
  EXPECT_TRUE(op_marker_speech_check(op, SpeechCoverage{9, 19.9}));
  EXPECT_FALSE(op_marker_speech_check(op, SpeechCoverage{6, 20.0}));
  EXPECT_TRUE(op_marker_speech_check({0, 90, SkipKind::Recap}, SpeechCoverage{60, 90}));
  EXPECT_TRUE(op_marker_speech_check(op, std::nullopt));

  namespace fs = std::filesystem;
  fs::path root = fs::path(::testing::TempDir()) / "velmora-runtime";
  fs::remove_all(root);
  fs::create_directories(root / "partial");
  fs::create_directories(root / "full");
  fs::create_directories(root / "shaders");
  for (const auto& f : ffmpeg_runtime_files()) {
    std::ofstream(root / "full" / f) << "x";
    if (f != "libswscale.so.6") std::ofstream(root / "partial" / f) << "x";
  }
  std::ofstream(root / "shaders" / "Anime4K_Clamp_Highlights.glsl") << "x";
  EXPECT_EQ(find_ffmpeg_runtime_dir({root / "partial", root / "full"}), root / "full");
  EXPECT_FALSE(find_ffmpeg_runtime_dir({root / "partial"}));
  EXPECT_EQ(find_shader_runtime_dir({root / "full", root / "shaders"}), root / "shaders");

  EXPECT_TRUE(has_just_updated_flag({"prog", "--just-updated"}));
  const uint8_t bytes[] = {0x00, 0xab, 0x0f};
  EXPECT_EQ(hex_digest_text(bytes), "00ab0f");
  EXPECT_TRUE(text_has_token_pt("Portuguese (pt-BR)"));
  EXPECT_FALSE(text_has_token_pt("ptbr"));
  EXPECT_TRUE(episode_matches_query(12, "2", {}));
  EXPECT_TRUE(episode_matches_query(5, "beach", {{5, "The BEACH Episode"}}));
  EXPECT_FALSE(episode_matches_query(5, "x", {{6, "x"}}));
  EXPECT_EQ(fonts_without_hack({"Hack", "Sans"}), std::vector<std::string>{"Sans"});
}

}  // namespace
}  // namespace velmora_anime
