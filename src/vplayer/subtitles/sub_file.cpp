/*
 * Reads subtitle scripts and cue lists into the cue store as ASS event lines. Control runs from
 * the file to its bytes, then to valid UTF-8 text, then to load_ass or load_cues. Both register
 * the track header first and hand each accepted cue to offer(), which settles its end and its key.
 * An entry with unreadable times is passed over and loading goes on; a total of zero cues is an
 * error. Nothing is kept here between calls.
 */
#include "vplayer/subtitles/sub_file.hpp"

#include "vplayer/subtitles/sub_text.hpp"

#include <rt/text.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace velmora_anime::vplayer {
namespace {
using rt::text::trim;

// Larger files are no subtitles; the cap keeps a mistaken pick from filling the memory.
constexpr uint64_t kMaxFileBytes = 64ull << 20;
// An event shorter than this would never be seen.
constexpr double kMinDuration = 0.05;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

rt::Result<std::string> read_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
  auto sys_error = [] { return std::system_category().message(errno); };
  if (!f) return rt::fail("Failed to read subtitle file: " + sys_error());
  std::string bytes;
  char buf[65536];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    bytes.append(buf, n);
    if (bytes.size() > kMaxFileBytes) return rt::fail("Failed to read subtitle file: File too large");
    // A short read means end of file or an error, and ferror below tells them apart. A file whose
    // size is a multiple of the buffer ends with a read of 0 bytes.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get()) != 0) return rt::fail("Failed to read subtitle file: " + sys_error());
  return bytes;
}

// The counter in the key keeps two cues with the same text apart, while loading the same file
// again gives the same keys. An end before the start is lifted: start 12 and end 10 are stored as
// 12 to 12.05.
void offer(SubCueStore& store, int32_t stream, double start, double end, uint64_t counter, AssEventLine ev) {
  SipFeed key;
  key.u64(counter);
  key.bytes(ev.text);
  key.byte(0xFF);
  subs_add_event(store, stream, start, std::max(end, start + kMinDuration), key.finish(),
                 std::make_shared<const AssEventLine>(std::move(ev)));
}

// Dialogue fields stand at their fixed places (Layer, Start, End, Style, Name, MarginL, MarginR,
// MarginV, Effect, Text) whatever the [Events] Format line says; the text keeps any further commas.
uint64_t load_ass(SubCueStore& store, int32_t stream, std::string_view text) {
  subs_set_track_header(store, stream, parse_ass_header(text), false);
  uint64_t count = 0;
  uint64_t number = 0;
  for (std::string_view raw : rt::text::split(text, '\n')) {
    // Counts every line, skipped ones too, so read order follows the position in the file.
    const uint64_t line_no = number++;
    std::string_view line = trim(raw);
    if (line.size() < 9 || !(line.starts_with("Dialogue:") || line.starts_with("dialogue:"))) continue;
    auto f = rt::text::split(rt::text::trim_start(line.substr(9)), ',', 10);
    if (f.size() < 10) continue;
    auto start = parse_sub_timestamp(trim(f[1]));
    auto end = parse_sub_timestamp(trim(f[2]));
    if (!start || !end) continue;
    AssEventLine ev;
    std::string_view style = trim(f[3]);
    while (!style.empty() && style.front() == '*') style.remove_prefix(1);
    ev.style = std::string(style);
    ev.style_key = rt::text::unicode_lower(ev.style);
    // Unlike the trimmed fields before it, the text keeps its leading spaces.
    std::string_view body = f[9];
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
    ev.text = std::string(body);
    ev.read_order = static_cast<int64_t>(line_no);
    ev.layer = parse_i32(trim(f[0])).value_or(0);
    ev.margin_l = parse_f32(trim(f[5])).value_or(0);
    ev.margin_r = parse_f32(trim(f[6])).value_or(0);
    ev.margin_v = parse_f32(trim(f[7])).value_or(0);
    ev.animated = ass_text_animated(ev.text);
    offer(store, stream, *start, *end, line_no, std::move(ev));
    ++count;
  }
  return count;
}

// One forward pass that never searches inserted text again. The searched text must not be empty,
// or the position would not advance.
void sub_file_replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  out.append(s, at);
  s = std::move(out);
}

// Italic and bold become override tags; every other tag goes, its content stays.
std::string cue_markup_to_ass(std::string text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTags = {{
      {"<i>", "{\\i1}"}, {"</i>", "{\\i0}"}, {"<I>", "{\\i1}"}, {"</I>", "{\\i0}"},
      {"<b>", "{\\b1}"}, {"</b>", "{\\b0}"}, {"<B>", "{\\b1}"}, {"</B>", "{\\b0}"},
  }};
  // The known tags must be replaced before the loop below, which removes everything between angle
  // brackets. An italic Hi is {\i1}Hi{\i0} by then, and braces pass through the loop untouched.
  for (const auto& [from, to] : kTags) sub_file_replace_all(text, from, to);
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (in_tag) {
      in_tag = c != '>';
    } else if (c == '<') {
      in_tag = true;
    } else if (c != '>') {
      out += c;
    }
  }
  return out;
}

uint64_t load_cues(SubCueStore& store, int32_t stream, std::string_view text) {
  AssHeader header = parse_ass_header("");
  // Cues converted to ASS draw as FFmpeg's own conversion does: its script asks for scaled borders.
  header.scaled_border_and_shadow = true;
  subs_set_track_header(store, stream, std::move(header), false);
  const auto lines = rt::text::split(text, '\n');
  uint64_t counter = 0;
  size_t i = 0;
  while (i < lines.size()) {
    // Lines without an arrow are stepped over here, which takes care of cue numbers, blank lines
    // and a WEBVTT heading.
    const std::string_view timing = trim(lines[i++]);
    const size_t arrow = timing.find("-->");
    if (arrow == std::string_view::npos) continue;
    auto start = parse_sub_timestamp(trim(timing.substr(0, arrow)));
    std::optional<double> end;
    const std::string_view rest = trim(timing.substr(arrow + 3));
    if (!rest.empty()) {
      size_t word_end = 0;
      size_t len = 1;
      while (word_end < rest.size() && !is_space_at(rest, word_end, &len)) word_end += len;
      // Just the first word is the time, as WebVTT may put settings after it: "00:04.000
      // align:start" gives 4.
      end = parse_sub_timestamp(rest.substr(0, word_end));
    }
    std::string joined;
    bool any = false;
    while (i < lines.size()) {
      const std::string_view l = trim(lines[i]);
      if (l.empty()) break;
      if (any) joined += "\\N";
      joined += l;
      any = true;
      ++i;
    }
    // Tested after the text lines are consumed, so a cue with a bad time does not leave its text
    // to be searched for arrows. The counter moves only for offered cues and so has no gaps.
    if (!start || !end || !any) continue;
    AssEventLine ev;
    ev.style = "Default";
    ev.style_key = "default";
    ev.text = cue_markup_to_ass(std::move(joined));
    ev.read_order = static_cast<int64_t>(counter);
    offer(store, stream, *start, *end, counter, std::move(ev));
    ++counter;
  }
  return counter;
}

}  // namespace

std::optional<double> parse_sub_timestamp(std::string_view text) {
  std::string t(trim(text));
  std::replace(t.begin(), t.end(), ',', '.');
  const auto parts = rt::text::split(t, ':');
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  double total = 0;
  for (std::string_view p : parts) {
    auto v = parse_f64(p);
    // "nan" and "inf" read as numbers, but a cue at no time would break the store's order by start.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    // Each part multiplies the total so far by 60: "1:02:03,5" goes 1, 62, 3723.5, and a time
    // without hours needs no case of its own.
    total = total * 60 + *v;
  }
  return total;
}

rt::Result<uint64_t> load_subtitle_text(SubCueStore& store, int32_t stream, std::string_view bytes, bool ass) {
  std::string text = rt::text::utf8_lossy(bytes);
  // A mark is 3 bytes long and several in a row are removed; one left in place would become part
  // of the first line.
  size_t bom = 0;
  while (text.compare(bom, 3, "\xEF\xBB\xBF") == 0) bom += 3;
  const std::string_view body = std::string_view(text).substr(bom);
  const uint64_t count = ass ? load_ass(store, stream, body) : load_cues(store, stream, body);
  if (count == 0) return rt::fail("No subtitle cues found in file");
  return count;
}

rt::Result<uint64_t> load_subtitle_file(SubCueStore& store, int32_t stream, const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes.error();
  // The extension includes its dot, so "Show.ASS" gives ".ass"; a name without one is read as
  // cues.
  const std::string ext = rt::text::ascii_lower(path.extension().string());
  return load_subtitle_text(store, stream, *bytes, ext == ".ass" || ext == ".ssa");
}

}  // namespace velmora_anime::vplayer
