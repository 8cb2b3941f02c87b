// Two episodes in a row through one player: each Matroska file attaches its own font under the
// same family name, as fansubs ship a subset per episode. The second episode must draw with its own
// font, exactly as a player that opened it first does.
#include "vplayer/commands.hpp"
#include "vplayer/rig.hpp"
#include "vplayer/subtitles/sub_worker.hpp"
#include "vplayer/tick.hpp"

#include "vplayer/render/render_frame.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vplayer_test {
namespace {

namespace fs = std::filesystem;

uint32_t be(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}
void put_be(std::string& b, size_t at, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + i] = static_cast<char>(v & 0xFF);
}

// The font with a new name table that declares only `family` (family and full name, Windows
// platform): appended at the end, the directory entry pointed at it. Checksums go unchecked.
std::string with_family(std::string font, const std::string& family) {
  std::string utf16;
  for (char c : family) utf16 += std::string{'\0', c};
  std::string table(6 + 2 * 12, '\0');
  put_be(table, 2, 2, 2);                                         // two records
  put_be(table, 4, static_cast<uint32_t>(table.size()), 2);       // strings follow the records
  for (int i = 0; i < 2; ++i) {
    const size_t r = 6 + 12 * i;
    put_be(table, r, 3, 2);                                        // Windows
    put_be(table, r + 2, 1, 2);                                    // Unicode BMP
    put_be(table, r + 4, 0x409, 2);
    put_be(table, r + 6, i == 0 ? 1 : 4, 2);                       // family, full name
    put_be(table, r + 8, static_cast<uint32_t>(utf16.size()), 2);
    put_be(table, r + 10, 0, 2);                                   // both share one string
  }
  table += utf16;
  while (font.size() % 4 != 0) font += '\0';
  const uint32_t at = static_cast<uint32_t>(font.size());
  font += table;
  const uint32_t tables = be(font, 4, 2);
  for (uint32_t i = 0; i < tables; ++i) {
    const size_t rec = 12 + 16 * i;
    if (font.compare(rec, 4, "name") != 0) continue;
    put_be(font, rec + 8, at, 4);
    put_be(font, rec + 12, static_cast<uint32_t>(table.size()), 4);
  }
  return font;
}

constexpr const char* kScript =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 180\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,Velmora Probe,60,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,0,0,5,10,"
    "10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.00,0:00:03.00,Default,,0,0,0,,Wag\n";

// An episode whose one font, `source` renamed to "Velmora Probe", draws its line.
fs::path make_episode(const test_support::TempDir& dir, const std::string& name, const char* source) {
  const fs::path font = dir / (name + ".ttf");
  test_support::write_file(font, with_family(test_support::read_file(source), "Velmora Probe"));
  test_support::write_file(dir / (name + ".ass"), kScript);
  const fs::path out = dir / (name + ".mkv");
  EXPECT_EQ(run_program({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                         "-i", "color=c=black:s=320x180:r=10:d=3", "-i", (dir / (name + ".ass")).string(), "-map",
                         "0", "-map", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:s", "ass", "-attach",
                         font.string(), "-metadata:s:t", "mimetype=application/x-truetype-font", out.string()}),
            0);
  return out;
}

// Opens the file paused at 1 s on the rig's player, shows its subtitle track and returns the
// picture the raster worker draws for it. Each open takes about 2 s under ThreadSanitizer on two
// idle cores and several times that on busy ones, hence the long limits.
vp::SubtitleImage subtitle_of(PlayerRig& rig, const fs::path& media) {
  constexpr auto kLimit = 60s;
  rig.open(media.string(), 1.0, /*paused=*/true);
  rig.wait([&] { return rig.s().opened.load(); }, kLimit, "the file to open");
  rig.wait([&] { return !vp::subs_attached_fonts(*rig.s().subtitle_store).empty(); }, kLimit, "the attached font");
  vp::vp_select_subtitle_track(rig.player, 1);
  vp::SubtitleImage got;
  rig.wait(
      [&] {
        vp::vp_tick(rig.player, 640, 360);
        {
          std::lock_guard lock(rig.player.sub_slot->mu);
          const vp::SubRenderRequester& r = *rig.player.sub_slot->requester;
          if (r.shown != r.sequence || r.last_hash == 2 || r.last_hash == 0) return false;
        }
        std::lock_guard lock(rig.player.renderer->mu);
        const auto& sub = rig.player.renderer->r.pending_subtitle;
        if (!sub || sub->rgba.empty()) return false;
        got = *sub;
        return true;
      },
      kLimit, "the subtitle picture of " + media.filename().string());
  return got;
}

bool same_picture(const vp::SubtitleImage& a, const vp::SubtitleImage& b) {
  return a.rgba == b.rgba && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(EpisodeFonts, TheNextEpisodeDrawsWithItsOwnAttachedFont) {
  test_support::TempDir dir("velmora-episode-fonts");
  const fs::path first = make_episode(dir, "ep1", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
  const fs::path second = make_episode(dir, "ep2", "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf");

  vp::SubtitleImage alone;
  {
    PlayerRig rig;
    alone = subtitle_of(rig, second);
  }
  PlayerRig rig;
  const vp::SubtitleImage before = subtitle_of(rig, first);
  EXPECT_FALSE(same_picture(before, alone)) << "the two fonts draw the line differently";
  const vp::SubtitleImage after = subtitle_of(rig, second);
  EXPECT_TRUE(same_picture(after, alone)) << "the second episode drew with the first one's font";
}

}  // namespace
}  // namespace vplayer_test
