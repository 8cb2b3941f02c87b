// The player, track and application rules, as tables.

#include "records/user_data.hpp"
#include "support/files.hpp"
#include "ui/app_rules.hpp"
#include "ui/player_rules.hpp"
#include "ui/track_rules.hpp"
#include "vplayer/core/ffmpeg_libraries.hpp"
#include "vplayer/subtitles/sub_ass.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <unordered_map>

namespace velmora_anime {
namespace {

// Stand-in for the player front's language rule: the tag equals the first three letters.
bool lang_is(const std::optional<std::string>& lang, const std::optional<std::string>&, std::string_view pref) {
  // A tag and a preference match on their first three letters, so "eng" fits "english". A
  // preference under three letters matches nothing, and a two-letter tag such as "en" fails
  // because its substring stays shorter.
  return lang && pref.size() >= 3 && lang->substr(0, 3) == pref.substr(0, 3);
}

MpvTrack track(const char* kind, std::optional<std::string> lang, std::optional<std::string> title, int64_t id,
               bool selected = false) {
  return MpvTrack{kind, std::move(lang), std::move(title), id, selected};
}

TEST(TrackRules, Scores) {
  // Subtitle scoring can turn a track down, hence the optional; audio scoring gives a number for
  // each row, negative for commentary.
  struct Case {
    MpvTrack t;
    int32_t audio;
    std::optional<int32_t> sub;
  };
  // Both functions score each row whatever its kind. The subtitle numbers fit a base of 1000, plus
  // 200 for a full track and minus 500 for signs: 1200, 500, and 1000 + 200 - 500 = 700 when the
  // title names both.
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
    // The explicit optional gives both branches of the conditional one type, so a rejected track
    // compares equal to an expected nullopt.
    EXPECT_EQ(s ? std::optional<int32_t>(s->first) : std::nullopt, c.sub) << c.t.id;
  }
}

// A line counts when its key, after leading spaces, is the whole option name. A commented line and
// a shortened key do not, while a bare key with neither value nor newline does.
TEST(TrackRules, MpvConfAudioDevice) {
  EXPECT_FALSE(mpv_conf_sets_audio_device("#audio-device=alsa/default\n"));
  EXPECT_TRUE(mpv_conf_sets_audio_device("volume=50\n   audio-device=pulse\n"));
  EXPECT_FALSE(mpv_conf_sets_audio_device("audio-dev=x\n"));
  EXPECT_FALSE(mpv_conf_sets_audio_device("audio-devic\n"));
  EXPECT_TRUE(mpv_conf_sets_audio_device("audio-device"));
  EXPECT_FALSE(mpv_conf_sets_audio_device(""));
}

TEST(PlayerRules, StreamsAndWindows) {
  // Pieces are trimmed and blank ones dropped, so the lone space and the empty tail after the last
  // comma leave no entry.
  EXPECT_EQ(split_preference_list(" jpn , ,eng,"), (std::vector<std::string>{"jpn", "eng"}));

  // 576 samples at 48000 Hz are 12 ms. The size is asserted first because the lines below index
  // into the window.
  auto w = stretch_crossfade_window(48000);
  ASSERT_EQ(w.size(), 576u);
  EXPECT_GT(w.front(), 0.0f);
  EXPECT_GT(w.back(), 0.0f);
  // The last index is 575, so the mirror of 10 is 575 - 10 = 565.
  EXPECT_NEAR(w[10] + w[565], 1.0f, 1e-6f);  // a fade-in and its mirror add up to one
  // Neither face has the wanted style and both are equally far off, so the tie goes to the first,
  // index 0.
  EXPECT_EQ(best_face_style_match({{true, true}, {true, true}}, false, false), (std::pair<int, size_t>{3, 0}));
  // The flagged entries break the line: 3 + 4 = 7 on the first, nothing on the second, 5 on the
  // third.
  EXPECT_FLOAT_EQ(ass_widest_line({{3, false}, {4, false}, {0, true}, {0, true}, {5, false}}, 0), 7.0f);
  // Each accented letter becomes one underscore, not one for each of its two UTF-8 bytes; the
  // slash is replaced as well, the dash and the space stay.
  EXPECT_EQ(safe_file_name_chars("Café-Ü 2/3", 20), "Caf_-_ 2_3");
  EXPECT_EQ(test_script_line("1.5 seek 30"), (std::pair<double, std::string>{1.5, "seek 30"}));
  EXPECT_FALSE(test_script_line("pause"));
  EXPECT_FALSE(test_script_line("x1 pause"));
  // Number parsers commonly accept "inf" and "nan", so a time that is not finite has to be refused
  // as well as one that does not parse.
  EXPECT_FALSE(test_script_line("inf pause"));
  EXPECT_FALSE(test_script_line("nan pause"));
  // Both ends are included: 2 to 4 gives three rows, and row 1 is episode 3.
  auto rows = test_episode_entries(2, 4);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].title, "Episode title 3");
  EXPECT_TRUE(rows[1].flagged);
  EXPECT_FLOAT_EQ(rows[1].progress, 0.4f);
}

TEST(AppRules, DatesMarkersAndFolders) {
  // The day itself counts as aired and the time of day is ignored; compared as whole strings, the
  // longer one would sort after the plain date.
  EXPECT_TRUE(aired_by_date({1, "2026-12-01T10:00"}, "2026-12-01"));
  EXPECT_FALSE(aired_by_date({1, "2026/12/01"}, "2026-12-31"));
  // As a plain string "2026-12" sorts before "2026-12-31", so only a check of the date's shape can
  // refuse it.
  EXPECT_FALSE(aired_by_date({1, "2026-12"}, "2026-12-31"));
  // Episode 9 airs later and episode 4 has no date, so neither counts, though both numbers are
  // higher than 3.
  EXPECT_EQ(latest_aired_episode({{3, "2026-01-01"}, {9, "2027-01-01"}, {4, std::nullopt}}, "2026-06-01", 2), 3u);

  auto m = segment_markers({{std::nullopt, 0, 90, SkipKind::Recap}, {std::nullopt, 100, 190, SkipKind::MixedEd}});
  EXPECT_EQ(m[0].label, "Recap");
  EXPECT_EQ(m[1].label, "ED");
  SkipSegment op{std::nullopt, 0, 90, SkipKind::Op};
  // An opening is refused only when both limits are reached, 6 lines and 20.0 s of speech. Five
  // lines with 30 s pass, and so do nine lines with 19.9 s. Other kinds and absent coverage pass
  // too.
  EXPECT_TRUE(op_marker_speech_check(op, SpeechCoverage{5, 30}));
  EXPECT_TRUE(op_marker_speech_check(op, SpeechCoverage{9, 19.9}));
  EXPECT_FALSE(op_marker_speech_check(op, SpeechCoverage{6, 20.0}));
  EXPECT_TRUE(op_marker_speech_check({std::nullopt, 0, 90, SkipKind::Recap}, SpeechCoverage{60, 90}));
  EXPECT_TRUE(op_marker_speech_check(op, std::nullopt));

  namespace fs = std::filesystem;
  test_support::TempDir runtime("velmora-runtime");
  const fs::path& root = runtime.path;
  fs::create_directories(root / "partial");
  fs::create_directories(root / "full");
  fs::create_directories(root / "shaders");
  // The files hold a single byte, so the search can go only by their names. The partial folder
  // lacks one library, which is enough to rule it out.
  for (const auto& f : vplayer::kFfmpegLibraries) {
    std::ofstream(root / "full" / f) << "x";
    if (f != "libswscale.so.6") std::ofstream(root / "partial" / f) << "x";
  }
  std::ofstream(root / "shaders" / "Anime4K_Clamp_Highlights.glsl") << "x";
  // The incomplete folder comes first in the list and is passed over rather than ending the
  // search.
  EXPECT_EQ(find_ffmpeg_runtime_dir({root / "partial", root / "full"}), root / "full");
  EXPECT_FALSE(find_ffmpeg_runtime_dir({root / "partial"}));
  EXPECT_EQ(find_shader_runtime_dir({root / "full", root / "shaders"}), root / "shaders");

  EXPECT_TRUE(has_just_updated_flag({"prog", "--just-updated"}));
  EXPECT_TRUE(text_has_token_pt("Portuguese (pt-BR)"));
  // The letters must stand apart as a token: "pt-BR" has them before a dash, "ptbr" runs straight
  // on.
  EXPECT_FALSE(text_has_token_pt("ptbr"));
  // A numeric query matches digits inside the episode number, so "2" finds 12. Titles are looked
  // up by episode, which is why the title of episode 6 does not help episode 5 below.
  EXPECT_TRUE(episode_matches_query(12, "2", {}));
  EXPECT_TRUE(episode_matches_query(5, "beach", {{5, "The BEACH Episode"}}));
  EXPECT_FALSE(episode_matches_query(5, "x", {{6, "x"}}));
}

TEST(PlayerRules, NumberPrefixes) {
  struct Case {
    const char* text;
    std::optional<float> want;
  };
  // Reading stops at the first character that cannot continue the number, and an exponent is not
  // read, so "1e5" gives 1. A second dot voids the whole text instead of giving 1.2.
  const Case cases[] = {
      {"12px", 12.0f}, {"-3.5abc", -3.5f}, {"1e5", 1.0f},   {"  +.5 ", 0.5f}, {".", std::nullopt},
      {"-", std::nullopt}, {"1.2.3", std::nullopt}, {"px", std::nullopt}, {"", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(vplayer::parse_number_prefix(c.text), c.want) << c.text;
  // Texts without a number are left out, not replaced by zero, so the result can be shorter than
  // the input.
  EXPECT_EQ(parse_number_prefixes({"10", "x", "2.5em", ".."}, vplayer::parse_number_prefix), (std::vector<float>{10.0f, 2.5f}));
}

TEST(PlayerRules, DevicesFacesAndCues) {
  std::vector<platform::AudioDevice> devices = {{"b", "Speakers"}, {"a", std::nullopt}, {"c", "Headphones"}};
  EXPECT_EQ(output_device_names(devices), (std::vector<std::string>{"Speakers", "Headphones"}));

  std::vector<std::tuple<std::string, bool, bool>> asked;
  // Answers with the length of the family name, so the expected 4 and 6 show which families were
  // resolved and in what order.
  auto resolve = [&](const std::string& family, bool bold, bool italic) -> std::optional<int> {
    asked.emplace_back(family, bold, italic);
    if (family == "Missing") return std::nullopt;
    return static_cast<int>(family.size());
  };
  EXPECT_EQ(resolve_fallback_faces<int>({"Noto", "Missing", "DejaVu"}, resolve), (std::vector<int>{4, 6}));
  EXPECT_EQ(asked[0], std::make_tuple(std::string("Noto"), false, false));  // the regular face

  struct Cue {
    double end;
    std::shared_ptr<const std::string> payload;
  };
  auto text = std::make_shared<const std::string>("line");
  std::vector<Cue> cues = {{1.0, text}, {5.0, text}, {2.0, text}, {5.0, text}};
  // The comparison is strict, so the cue ending at exactly 2.0 is dropped. The cues are not sorted
  // by end, so the scan must go on past one that has ended.
  auto active = events_ending_after(cues, 2.0);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].payload.get(), text.get());  // shared, not copied
}

namespace {
// Global because the fake is a plain function and can capture nothing.
bool g_freed = false;
void fake_frame_free(AVFrame** f) {
  g_freed = true;
  *f = nullptr;
}
}  // namespace

TEST(PlayerRules, FrameFreeNeedsTheLoadedLibrary) {
  // A made-up address that is only passed along; reading through it would crash.
  auto* frame = reinterpret_cast<AVFrame*>(uintptr_t{0x1000});
  ffi_frame_free(nullptr, nullptr);  // a null frame is left alone, loaded or not
  ffi_frame_free(frame, fake_frame_free);
  EXPECT_TRUE(g_freed);
  // The death test runs the call in a child process, so the abort does not end the test run. The
  // frame is passed by value and is still not null here.
  EXPECT_DEATH(ffi_frame_free(frame, nullptr), "FFmpeg not initialised");
}

TEST(AppRules, PersistenceBackupsAndSpeechLog) {
  struct Early {
    Anime anime;
    int64_t dropped_at, checked_unix;
    uint32_t max_episode;
  };
  std::map<uint32_t, Early> early;
  // Show 1 has a highest episode of 0 and is therefore not kept.
  early[1] = {Anime{}, 100, 200, 0};
  early[2] = {Anime{}, 300, 400, 7};
  auto kept = early_releases_to_persist(early);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].max_episode, 7u);
  EXPECT_EQ(kept[0].dropped_at, 300);
  EXPECT_EQ(kept[0].checked_unix, 400);

  namespace fs = std::filesystem;
  test_support::TempDir backups("velmora-backups");
  const fs::path& dir = backups.path;
  // Only a lower-case .json extension counts. The filesystem library treats ".json" as a name
  // without an extension.
  for (const char* f : {"a.json", "b.JSON", "c.json.bak", ".json", "d.jsonx"}) std::ofstream(dir / f) << "{}";
  EXPECT_EQ(backup_json_files(dir), std::vector<fs::path>{dir / "a.json"});
  EXPECT_TRUE(backup_json_files(dir / "missing").empty());

  SkipSegment op{std::nullopt, 12.34, 101.0, SkipKind::Op};
  EXPECT_EQ(speech_check_log_line(op, {6, 20.0}, SpeechCheckPlace::Marker),
            "Rejected misaligned OP marker 12.3..101.0s (6 spoken lines, 20.0s speech)");
  EXPECT_EQ(speech_check_log_line(op, {9, 33.26}, SpeechCheckPlace::LiveSubtitles),
            "Dropped misaligned OP marker 12.3..101.0s after live subtitle check (9 spoken lines, 33.3s speech)");
}

TEST(AppRules, PageListsAndFilters) {
  // Shows without a value keep their order after those with one.
  std::vector<uint32_t> ids = {1, 2, 3, 4};
  const std::unordered_map<uint32_t, int64_t> watched = {{3, 50}, {4, 90}};
  // The comparison must be false both ways for two shows without a value, or the order would be
  // invalid. Show 4 (90) precedes 3 (50), then 1 and 2 as they stood.
  std::stable_sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return home_card_order_cmp(a, b, watched); });
  EXPECT_EQ(ids, (std::vector<uint32_t>{4, 3, 1, 2}));
  EXPECT_FALSE(home_card_order_cmp(1, 2, {}));

  std::vector<Anime> shows(3);
  shows[0].title.english = "Zom 100";
  shows[1].title.romaji = "Ao no Hako";
  shows[2].title.romaji = "ŌKAMI ŁAD";  // letters past Latin-1 lower-case too
  // The given 10 is added to each index, and a show without an English title falls back to its
  // romaji one.
  EXPECT_EQ(title_sort_keys(shows, "English", 10),
            (std::vector<std::pair<std::string, size_t>>{{"zom 100", 10}, {"ao no hako", 11}, {"ōkami ład", 12}}));

  const std::vector<std::optional<std::string>> names = {"Isekai", std::nullopt, "Time Skip", "Magic"};
  // The view points into the element of names, so the list must outlive it.
  auto name = [](const std::optional<std::string>& n) -> std::optional<std::string_view> { return n; };
  EXPECT_EQ(name_contains_query(names, "i", name), (std::vector<std::optional<std::string>>{"Isekai", "Time Skip", "Magic"}));
  EXPECT_EQ(name_contains_query(names, "skip", name), (std::vector<std::optional<std::string>>{"Time Skip"}));

  // Each column starts one width and one gap after the last: 5, 5 + 110 = 115, 115 + 110 = 225.
  EXPECT_EQ(column_text_jobs(3, 100, 10, 5, 7), (std::vector<ColumnJob>{{5, 7, 100}, {115, 7, 100}, {225, 7, 100}}));
}

}  // namespace
}  // namespace velmora_anime
