/*
 * Events enter through subs_add_event, which ends running pictures, filters repeats by a hashed
 * key and inserts in start order; the binary searches and the early exits of the scans rely on
 * that order. subs_active_events narrows the list to a window bounded by the track's longest
 * duration, hashes the active events with the output settings, and copies them out only when the
 * hash differs from the caller's. A stream must be registered with subs_set_track_header before
 * its events are accepted. Fonts touch this path only through their generation counter, which is
 * part of the hash.
 */
#include "vplayer/subtitles/sub_store.hpp"

#include "vplayer/core/player_rules.hpp"

#include "platform/siphash.hpp"

#include <rt/text.hpp>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

namespace velmora_anime::vplayer {
namespace {

// How far back (seconds) a new bitmap picture still ends an earlier one.
constexpr double kBitmapCutReach = 120;

// Starts of 12.3401 and 12.344 both round to 1234, so a replayed event with slight timing jitter
// still gives the same key.
uint64_t duplicate_key(double start, uint64_t content_key) {
  SipFeed f;
  f.u64(static_cast<uint64_t>(saturating_i64(std::round(start * 100))));
  f.u64(content_key);
  return f.finish();
}

// Walks back from the latest start. The strict comparison spares pictures with the same start, so
// several can be shown together; later ones are untouched.
void cut_bitmaps(SubTrack& t, double start) {
  for (auto it = t.events.rbegin(); it != t.events.rend(); ++it) {
    if (start > it->start && start < it->end) it->end = start;
    if (start - kBitmapCutReach > it->start) break;
  }
}

// Style words of signs, songs and credits.
constexpr std::array<std::string_view, 19> kNonDialogueStyles = {
    "op",    "ed",    "song",  "lyric",   "kara",   "romaji", "kanji",    "theme",   "sign", "title",
    "credit", "staff", "caption", "note", "eyecatch", "preview", "next", "top", "insert"};
// A plain "\k" is absent here because has_two_letters tests it together with its digit.
constexpr std::array<std::string_view, 14> kNonDialogueText = {
    "\u266A", "\u266B", "\u266C", "\u2669", "\\pos(", "\\move(", "\\org(", "\\an8", "\\kf", "\\ko", "\\K",
    "\\p1",   "\\p2",   "\\p4"};

// False for karaoke lines (a "\k" with a digit) and lines with fewer than two letters.
bool has_two_letters(std::string_view text) {
  // Only text outside braces counts: "{\i1}A!" has one letter and fails, "{\i1}No" has two and
  // passes.
  size_t letters = 0;
  bool in_block = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '{') {
      in_block = true;
      ++i;
      continue;
    }
    if (c == '}') {
      in_block = false;
      ++i;
      continue;
    }
    if (in_block) {
      if (c == '\\' && i + 2 < text.size() && text[i + 1] == 'k' && text[i + 2] >= '0' && text[i + 2] <= '9') {
        return false;
      }
      ++i;
      continue;
    }
    // Skips both characters of a line break or hard space escape, or its N, n or h would count as
    // a letter.
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'N' || text[i + 1] == 'n' || text[i + 1] == 'h')) {
      i += 2;
      continue;
    }
    const auto d = rt::text::decode_utf8(text.substr(i));
    const char32_t cp = d.code_point;
    // isalpha sees ASCII only, since larger values are outside its domain; U+00AA is the first
    // alphabetic character beyond ASCII.
    if ((cp < 0x80 && std::isalpha(static_cast<int>(cp)) != 0) ||
        (cp >= 0xAA && d.valid && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC))) {
      ++letters;
    }
    i += d.length;
  }
  return letters >= 2;
}

// The words match anywhere in the style key, so "songs" is caught by "song". The comparison is
// case-sensitive.
bool is_dialogue(const AssEventLine& ev) {
  for (auto w : kNonDialogueStyles) {
    if (ev.style_key.find(w) != std::string::npos) return false;
  }
  for (auto w : kNonDialogueText) {
    if (ev.text.find(w) != std::string::npos) return false;
  }
  return !ev.text.empty() && has_two_letters(ev.text);
}

}  // namespace

uint64_t SipFeed::finish() const { return siphash13(buf_); }

int64_t saturating_i64(double v) {
  // Casting NaN or an out-of-range double to an integer is undefined, hence the tests first. The
  // upper literal rounds to 2^63 as a double, so >= is needed to catch that value too.
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

void subs_set_track_header(SubCueStore& store, int32_t stream, AssHeader header, bool bitmap) {
  // Built before locking, so only a pointer changes under the mutex; a reader still holding the
  // old header keeps it alive.
  auto shared = std::make_shared<const AssHeader>(std::move(header));
  std::lock_guard lock(store.tracks_mu);
  SubTrack& t = store.tracks[stream];
  t.header = std::move(shared);
  t.bitmap = bitmap;
}

void subs_add_event(SubCueStore& store, int32_t stream, double start, double end, uint64_t content_key,
                    SubPayload payload) {
  std::lock_guard lock(store.tracks_mu);
  auto it = store.tracks.find(stream);
  if (it == store.tracks.end()) return;
  SubTrack& t = it->second;
  // Comes before the duplicate and empty-payload returns, because clear markers and repeats must
  // end running pictures too.
  if (t.bitmap) cut_bitmaps(t, start);
  const bool fresh = t.keys.insert(duplicate_key(start, content_key)).second;
  if (!fresh || std::holds_alternative<std::monostate>(payload)) return;
  SubEvent ev;
  if (auto* text = std::get_if<std::shared_ptr<const AssEventLine>>(&payload)) ev.text = std::move(*text);
  if (auto* bmp = std::get_if<std::shared_ptr<const SubBitmap>>(&payload)) ev.bitmap = std::move(*bmp);
  if (!ev.text && !ev.bitmap) return;
  ev.start = start;
  ev.end = end;
  const double duration = std::max(end - start, 0.0);
  // Cutting a picture short later does not lower this value, so it can only widen the lookup
  // window, never lose an event from it.
  if (duration != HUGE_VAL && duration > t.longest) t.longest = duration;
  ev.serial = store.event_serial.fetch_add(1);
  // upper_bound places an event after those with an equal start, which keeps arrival order.
  auto at = std::upper_bound(t.events.begin(), t.events.end(), start,
                             [](double s, const SubEvent& e) { return s < e.start; });
  t.events.insert(at, std::move(ev));
}

size_t cue_lower_bound(const std::vector<SubEvent>& events, size_t upper, double time, double longest) {
  // With time 100 and longest 8, the search begins at 91.99: a start of 91 would have ended by 99.
  // The extra 0.01 absorbs rounding.
  const double from = time - longest - 0.01;
  auto end = events.begin() + static_cast<std::ptrdiff_t>(std::min(upper, events.size()));
  return static_cast<size_t>(
      std::partition_point(events.begin(), end, [from](const SubEvent& e) { return e.start < from; }) -
      events.begin());
}

SubActiveResult subs_active_events(const SubCueStore& store, int32_t stream, double time, uint32_t width,
                                   uint32_t height, int32_t scale_percent, uint64_t previous_hash) {
  std::lock_guard lock(store.tracks_mu);
  auto it = store.tracks.find(stream);
  if (it == store.tracks.end()) return SubActiveEmpty{};
  const SubTrack& t = it->second;
  // Everything before this index has started; events from it on are still to come.
  const size_t upper = static_cast<size_t>(
      std::partition_point(t.events.begin(), t.events.end(), [time](const SubEvent& e) { return e.start <= time; }) -
      t.events.begin());
  const size_t lower = t.longest > 0 ? cue_lower_bound(t.events, upper, time, t.longest) : 0;
  SipFeed f;
  bool any = false;
  bool animated = false;
  for (size_t i = lower; i < upper; ++i) {
    const SubEvent& e = t.events[i];
    if (!(e.end > time)) continue;
    any = true;
    f.u64(e.serial);
    if (e.text && e.text->animated) animated = true;
  }
  if (!any) return SubActiveEmpty{};
  f.u32(width);
  f.u32(height);
  f.u32(static_cast<uint32_t>(scale_percent));
  // New or dropped fonts change the hash, so a picture made with the earlier set is not reported
  // as unchanged.
  f.u64(store.font_generation.load());
  f.u32(static_cast<uint32_t>(stream));
  // At 10.02 s the step is 300 and at 10.04 s it is 301, so an animated line gets a new hash about
  // 30 times a second while static text keeps its own.
  if (animated) f.u64(static_cast<uint64_t>(saturating_i64(time * 30)));
  const uint64_t hash = f.finish() | 1;
  if (hash == previous_hash) return SubActiveUnchanged{};
  SubActive out;
  out.header = t.header;
  out.hash = hash;
  out.events = events_ending_after(std::span(t.events).subspan(lower, upper - lower), time);
  return out;
}

uint64_t subs_event_count(const SubCueStore& store, int32_t stream) {
  std::lock_guard lock(store.tracks_mu);
  auto it = store.tracks.find(stream);
  return it == store.tracks.end() ? 0 : it->second.events.size();
}

void subs_add_attached_fonts(SubCueStore& store, std::vector<FontAttachment> fonts) {
  if (fonts.empty()) return;
  {
    std::lock_guard lock(store.attachments_mu);
    for (auto& f : fonts) store.attachments.push_back(std::move(f));
  }
  // Advanced after the list is filled, so whoever sees the new generation also finds the new
  // fonts.
  store.font_generation.fetch_add(1);
}

std::vector<FontAttachment> subs_attached_fonts(const SubCueStore& store) {
  std::lock_guard lock(store.attachments_mu);
  return store.attachments;
}

void subs_clear_attached_fonts(SubCueStore& store) {
  {
    std::lock_guard lock(store.attachments_mu);
    // Returning here leaves the generation alone, so clearing an empty list does not invalidate
    // hashes.
    if (store.attachments.empty()) return;
    store.attachments.clear();
  }
  store.font_generation.fetch_add(1);
}

std::pair<uint64_t, double> sub_dialogue_coverage(const SubCueStore& store, int32_t stream, double from,
                                                  double to) {
  if (!std::isfinite(from) || !std::isfinite(to) || from >= to) return {0, 0};
  std::vector<std::pair<double, double>> pieces;
  {
    std::lock_guard lock(store.tracks_mu);
    auto usable = [](const SubTrack& t) { return !t.bitmap && !t.events.empty(); };
    const SubTrack* track = nullptr;
    if (auto it = store.tracks.find(stream); it != store.tracks.end() && usable(it->second)) {
      track = &it->second;
    } else {
      // The requested stream has no usable text events, so the lowest-numbered track that has some
      // stands in.
      for (const auto& [key, t] : store.tracks) {
        if (usable(t)) {
          track = &t;
          break;
        }
      }
    }
    if (track == nullptr) return {0, 0};
    for (const SubEvent& e : track->events) {
      if (!(e.start < to)) break;
      if (from >= e.end || !e.text || !is_dialogue(*e.text)) continue;
      const double a = std::max(e.start, from);
      const double b = std::min(e.end, to);
      if (b - a > 0.15) pieces.emplace_back(a, b);
    }
  }
  // The lock is already released: the pieces are plain numbers and need nothing from the store.
  std::sort(pieces.begin(), pieces.end(),
            [](const auto& x, const auto& y) { return std::strong_order(x.first, y.first) < 0; });
  double total = 0;
  std::optional<std::pair<double, double>> cur;
  for (const auto& p : pieces) {
    // Overlapping or touching pieces merge so shared time counts once: 1-4, 3-6 and 8-9 give 5 + 1
    // = 6 seconds from three pieces.
    if (cur && p.first <= cur->second) {
      cur->second = std::max(cur->second, p.second);
    } else {
      if (cur) total += cur->second - cur->first;
      cur = p;
    }
  }
  if (cur) total += cur->second - cur->first;
  return {pieces.size(), total};
}

}  // namespace velmora_anime::vplayer
