/*
 * Checks the rules for opening and reading media by calling each one directly, with no file,
 * thread or network behind it. Durations pass through two of them: the text of a tag is parsed
 * into seconds, and such candidates are then weighed against the container's own figure. The table
 * cases are independent of each other. The interrupt test is not: it sets flags on one session
 * step by step, and each check relies on the flags left by the ones before.
 */
#include "vplayer/demux/demux_input.hpp"
#include "vplayer/demux/demux_thread.hpp"
#include "vplayer/core/ffmpeg_util.hpp"
#include "vplayer/vplayer.hpp"

#include <gtest/gtest.h>

namespace velmora_anime::vplayer {
namespace {

TEST(DemuxRules, TagDurations) {
  struct Case {
    const char* text;
    std::optional<double> expect;
  };
  // Fields count from the right, with at most three of them: " 1:02:03.5 " is 3600 + 120 + 3.5 =
  // 3723.5, spaces at the ends being ignored. "0" gives no value rather than a duration of zero.
  const std::vector<Case> cases = {
      {"00:24:00.000000000", 1440.0}, {" 1:02:03.5 ", 3723.5}, {"02:03", 123.0}, {"42.25", 42.25},
      {"1:2:3:4", std::nullopt},      {"abc", std::nullopt},   {"", std::nullopt}, {"0", std::nullopt},
      {"1::2", std::nullopt},
      // Whole hours and minutes, no exponent, no space inside.
      {"1.5:00", std::nullopt},       {"1e1", std::nullopt},   {"1: 02", std::nullopt}, {"02:03.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tag_duration(c.text), c.expect) << c.text;
}

TEST(DemuxRules, DurationDecision) {
  struct Case {
    const char* what;
    double container;
    DurationCandidates c;
    double expect;
  };
  // The container gives way only to evidence that it is far too long: video and audio both well
  // short, a video tag backed by the frame count, or the video stream's own duration in a file
  // without audio. Where both are short the longer wins, so 1440 and 1400 give 1440. Fields not
  // named in a case stay unset.
  const std::vector<Case> cases = {
      {"a 50 min container over 24 min stream tags and a 50 min subtitle tag",
       3000, {.video_tag = 1440, .audio_tag = 1440, .sub_tag = 3000}, 1440},
      {"3 s longer container is kept", 1443, {.video_stream = 1440, .audio_stream = 1440}, 1443},
      {"both streams well short", 3000, {.video_tag = 1440, .audio_stream = 1400}, 1440},
      {"video tag and frame count agree (audio absent)", 3000, {.video_tag = 1440, .video_frames = 1441}, 1440},
      {"one tag alone does not overrule the container", 3000, {.video_tag = 1440}, 3000},
      {"video stream duration backs a video-only file", 3000, {.video_stream = 1440}, 1440},
      {"unknown container: the estimate", 0, {.audio_tag = 61}, 61},
      {"unknown container and no estimate", 0, {}, 0},
      {"an estimate of 1 s or less never replaces", 3000, {.video_stream = 1, .audio_stream = 1}, 3000},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(decide_duration(c.container, c.c), c.expect) << c.what;
}

TEST(DemuxRules, InputOptions) {
  using Options = std::vector<std::pair<std::string, std::string>>;
  // Returns no value for an absent key, which keeps a missing option apart from an empty one.
  auto get = [](const Options& o, const std::string& k) -> std::optional<std::string> {
    for (const auto& [key, v] : o) {
      if (key == k) return v;
    }
    return std::nullopt;
  };
  const Options local = demux_input_options("/media/ep1.mkv", std::nullopt);
  // Comparing the whole list pins the order and the absence of further options, not just the
  // values.
  EXPECT_EQ(local, (Options{{"protocol_whitelist", "file,crypto,data"},
                            {"probesize", "524288"},
                            {"analyzeduration", "500000"},
                            {"fpsprobesize", "2"}}));
  EXPECT_EQ(demux_input_options("http://", std::nullopt).size(), 4u);

  // The player's own name goes only to plain http on a loopback host with an explicit port; the
  // loop below drops the port, switches to https and changes the host in turn, and each gets the
  // browser-like string.
  EXPECT_EQ(get(demux_input_options("http://localhost:8080/a", std::nullopt), "user_agent"), "Velmora Built-in Player");
  EXPECT_EQ(get(demux_input_options("http://[::1]:9/a", std::nullopt), "user_agent"), "Velmora Built-in Player");
  for (const char* url : {"http://localhost/a", "https://127.0.0.1:8080/a", "http://example.org/a"}) {
    EXPECT_EQ(get(demux_input_options(url, std::nullopt), "user_agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) VelmoraPlayer/1.0")
        << url;
  }
  const Options net = demux_input_options("https://cdn.example/v.mp4", "Referer: x\r\n");
  EXPECT_EQ(net.size(), 12u);
  // With this option FFmpeg would treat the normal end of a file as a lost connection and connect
  // again.
  EXPECT_FALSE(get(net, "reconnect_at_eof"));
  EXPECT_EQ(net.front().first, "reconnect");
  EXPECT_EQ(get(net, "headers"), "Referer: x\r\n");
  EXPECT_EQ(get(net, "reconnect_on_http_error"), "408,500,502,503,504");
  EXPECT_EQ(get(net, "protocol_whitelist"), "http,https,tcp,tls,crypto,data,httpproxy");
}

// Titles, languages and tags from the container: an overlong form, a surrogate or a value past
// U+10FFFF never reaches the interface as such, each ill-formed piece becoming one U+FFFD.
TEST(DemuxRules, MetadataTextIsDecodedStrictly) {
  const std::string r = "\xEF\xBF\xBD";
  // The number of replacements follows the bytes that can begin a valid sequence. C0 never can,
  // and A0 may not follow ED nor 90 follow F4, so each of those bytes is replaced singly. E3 81 is
  // a proper start that lacks its last byte and becomes one replacement. The literal before "b" is
  // split because the hex escape would otherwise swallow the letter.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Episode 1", "Episode 1"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xAC"},
      {"a\xC0\x80" "b", "a" + r + r + "b"},                  // overlong NUL
      {"\xED\xA0\x80", r + r + r},                          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},                 // past U+10FFFF
      {"cut \xE3\x81", "cut " + r},                          // a sequence cut off at the end
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ffi_opt_string(in), want) << in;
  // A missing tag stays distinct from an empty one.
  EXPECT_EQ(ffi_opt_string(nullptr), std::nullopt);
}

TEST(DemuxRules, InterruptCallback) {
  auto s = player_session_new("x", PlayerPrefsDefault());
  // FFmpeg polls this callback during blocking calls: 0 lets the call go on, 1 aborts it.
  EXPECT_EQ(demux_interrupt_cb(s.get()), 0);
  s->seek_pending = true;
  EXPECT_EQ(demux_interrupt_cb(s.get()), 1);
  s->opening = true;  // a seek never cuts an open short
  EXPECT_EQ(demux_interrupt_cb(s.get()), 0);
  s->hibernated = true;  // hibernation does
  EXPECT_EQ(demux_interrupt_cb(s.get()), 1);
  // Cleared so that the last check can only pass through the stop: opening is still set and holds
  // back the pending seek.
  s->hibernated = false;
  s->stopped = true;
  EXPECT_EQ(demux_interrupt_cb(s.get()), 1);
}

}  // namespace
}  // namespace velmora_anime::vplayer
