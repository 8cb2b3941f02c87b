/*
 * Builds the clips from synthetic sources (test pictures, sine tones, small text files), so no
 * media needs to be stored. The first call of media() runs make_media, which writes the side files
 * and then calls the command-line tool once per encoded clip through ffmpeg() and run_program. A
 * failed encode throws, so no test gets a half-made set. Two steps depend on earlier ones: the
 * video-only clip is copied out of the long clip, and the truncated file is cut from a whole one.
 */
#include "vplayer/media.hpp"

#include "vplayer/core/ffmpeg_api.hpp"

#include "support/child_process.hpp"
#include "support/files.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace vplayer_test {
namespace fs = std::filesystem;

int run_program(const std::vector<std::string>& argv) {
  // Reading the output to its end keeps the child from blocking on a full pipe, so the status is
  // asked for only after that.
  test_support::ChildProcess child(argv);
  // Its output closes when it exits.
  while (child.read_line(std::chrono::seconds(120))) {
  }
  return child.terminate(std::chrono::seconds(5)).value_or(-1);
}

// The variable must be set before the load: once FFmpeg is loaded, a later change of folder has no
// effect.
void load_system_ffmpeg() {
  ::setenv("VELMORA_FFMPEG_DIR", kSystemLibDir, 1);
  auto r = velmora_anime::vplayer::ffmpeg_load();
  if (!r) throw std::runtime_error("FFmpeg: " + r.error().message);
}

namespace {

// The output path goes last because the tool applies options to the file that follows them. With
// -nostdin it cannot wait for an answer, and -y lets it overwrite.
void ffmpeg(std::vector<std::string> args, const fs::path& out) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  if (run_program(argv) != 0 || !fs::exists(out)) throw std::runtime_error("ffmpeg could not make " + out.string());
}

const std::vector<std::string> kTinyH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                                            "-pix_fmt", "yuv420p"};

Media make_media(const fs::path& dir) {
  Media m;
  m.dir = dir;

  fs::path srt = m.dir / "subs.srt";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // tool reads it.
  std::ofstream(srt) << "1\n00:00:00,500 --> 00:00:02,000\nHello\n\n2\n00:00:02,500 --> 00:00:03,500\nThere\n";

  // Chapters: an untitled one at 0, "Part B" at 1 s, and one in the last half second (left out).
  fs::path chapters = m.dir / "chapters.txt";
  std::ofstream(chapters) << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\n"
                             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=3800\ntitle=Part B\n"
                             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=3800\nEND=4000\ntitle=Tail\n";

  // The demuxer only reads an attachment's name, type and bytes: these need not make a real font.
  fs::path font = m.dir / "Test Font.TTF";
  std::ofstream(font, std::ios::binary) << std::string(150000, 'f');

  m.two_tracks = m.dir / "two_tracks.mkv";
  // Inputs count from 0: video, 440 Hz, 660 Hz, the same subtitles twice (3 and 4), chapters (5).
  // The order of the -map options sets the output streams: video 0, audio 1 and 2, subtitles 3 and
  // 4.
  std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=24:duration=4",
                                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4",
                                "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100:duration=4",
                                "-i", srt.string(), "-i", srt.string(), "-i", chapters.string(),
                                "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s", "-map", "4:s",
                                "-map_chapters", "5", "-attach", font.string(), "-metadata:s:t",
                                "mimetype=application/x-truetype-font"};
  a.insert(a.end(), kTinyH264.begin(), kTinyH264.end());
  // Specifiers count within a type, so s:a:1 is the second audio track. Both subtitle tracks are
  // English and differ only by title; neither is marked default.
  for (std::string s : {"-c:a", "aac", "-ac", "2", "-c:s", "ass",
                        "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=jpn",
                        "-metadata:s:s:0", "language=eng", "-metadata:s:s:0", "title=Signs & Songs",
                        "-metadata:s:s:1", "language=eng", "-metadata:s:s:1", "title=Full",
                        "-disposition:a:0", "default", "-disposition:a:1", "0",
                        "-disposition:s:0", "0", "-disposition:s:1", "0"}) {
    a.push_back(s);
  }
  ffmpeg(a, m.two_tracks);

  // Seven or more subtitle tracks: the demuxer then reads only the selected one.
  m.many_subs = m.dir / "many_subs.mkv";
  std::vector<std::string> ms = {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=24:duration=4", "-f", "lavfi",
                                 "-i", "sine=frequency=440:sample_rate=48000:duration=4", "-i", srt.string(),
                                 "-map", "0:v", "-map", "1:a"};
  // Mapping one input stream repeatedly gives a separate output track each time.
  for (int i = 0; i < 8; ++i) {
    ms.push_back("-map");
    ms.push_back("2:s");
  }
  ms.insert(ms.end(), kTinyH264.begin(), kTinyH264.end());
  for (std::string s : {"-c:a", "aac", "-c:s", "ass"}) ms.push_back(s);
  ffmpeg(ms, m.many_subs);

  m.hevc_opus = m.dir / "hevc_opus.mkv";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=24:duration=3", "-f", "lavfi", "-i",
          "sine=frequency=330:sample_rate=48000:duration=3", "-c:v", "libx265", "-preset", "ultrafast",
          "-x265-params", "log-level=none", "-pix_fmt", "yuv420p", "-c:a", "libopus", "-ac", "6",
          "-mapping_family", "1"},
         m.hevc_opus);

  m.vfr = m.dir / "vfr.mkv";
  // Frames 0 to 23 are all kept, then every third one (24, 27, ... 69): 40 of 72, spaced 1/24 s
  // and then 1/8 s. Without -vsync vfr the gaps could be filled with duplicates.
  std::vector<std::string> v = {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=24:duration=3", "-f", "lavfi",
                                "-i", "sine=frequency=440:sample_rate=48000:duration=3",
                                "-vf", "select='not(mod(n\\,3))+lt(n\\,24)'", "-vsync", "vfr"};
  v.insert(v.end(), kTinyH264.begin(), kTinyH264.end());
  for (std::string s : {"-c:a", "aac"}) v.push_back(s);
  ffmpeg(v, m.vfr);

  m.audio_past_video = m.dir / "audio_past_video.mkv";
  std::vector<std::string> apv = {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=24:duration=2", "-f", "lavfi",
                                  "-i", "sine=frequency=440:sample_rate=48000:duration=8"};
  apv.insert(apv.end(), kTinyH264.begin(), kTinyH264.end());
  for (std::string s : {"-c:a", "aac"}) apv.push_back(s);
  ffmpeg(apv, m.audio_past_video);

  m.long_clip = m.dir / "long.mkv";
  std::vector<std::string> l = {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=24:duration=30", "-f", "lavfi",
                                "-i", "sine=frequency=440:sample_rate=48000:duration=30"};
  l.insert(l.end(), kTinyH264.begin(), kTinyH264.end());
  // At 24 frames per second, -g 24 puts at most one second between keyframes, so a seek lands
  // close to its target.
  for (std::string s : {"-g", "24", "-c:a", "aac"}) l.push_back(s);
  ffmpeg(l, m.long_clip);
  m.long_video = m.dir / "long_video.mkv";
  ffmpeg({"-i", m.long_clip.string(), "-map", "0:v", "-c", "copy"}, m.long_video);

  fs::path whole = m.dir / "whole12.mkv";
  std::vector<std::string> w = {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=24:duration=12", "-f", "lavfi",
                                "-i", "sine=frequency=440:sample_rate=48000:duration=12"};
  w.insert(w.end(), kTinyH264.begin(), kTinyH264.end());
  for (std::string s : {"-c:a", "aac"}) w.push_back(s);
  ffmpeg(w, whole);
  m.truncated = m.dir / "truncated.mkv";
  fs::copy_file(whole, m.truncated, fs::copy_options::overwrite_existing);
  // Multiplying first matters in integer arithmetic: 1000 bytes give 600, while 6 / 10 alone would
  // be 0.
  fs::resize_file(m.truncated, fs::file_size(whole) * 6 / 10);

  m.damaged = m.dir / "damaged.mkv";
  {
    std::ofstream out(m.damaged, std::ios::binary);
    uint32_t x = 12345;
    for (int i = 0; i < 200000; ++i) {
      // The fixed seed gives the same bytes on every run, and unsigned overflow wraps by
      // definition. The top byte is taken because the low bits of such a generator repeat quickly;
      // the first one written is 5.
      x = x * 1664525u + 1013904223u;
      out.put(static_cast<char>(x >> 24));
    }
  }

  m.drift = m.dir / "drift.mkv";
  // Second 3 gets 0.2 + 0.6 * 1 = 0.8 and second 4 gets 0.2, either side of the 0.5 threshold in
  // drift_test.cpp. PCM adds no encoder delay that would shift the steps.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=12:duration=60", "-f", "lavfi", "-i",
          "aevalsrc=exprs='(0.2+0.6*mod(floor(t)\\,2))*sin(2*PI*440*t)':channel_layout=stereo:sample_rate=48000:"
          "duration=60",
          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "pcm_f32le"},
         m.drift);
  return m;
}

}  // namespace

const Media& media() {
  struct Holder {
    // Must stay declared before m, whose initializer uses its path.
    test_support::TempDir dir{"vplayer-media"};
    Media m = make_media(dir.path);
  };
  // Initialized once even with concurrent callers; if make_media throws, the next call tries
  // again.
  static const Holder h;
  return h.m;
}

}  // namespace vplayer_test
