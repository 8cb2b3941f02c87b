// Any bytes as an ASS script and as SRT/WebVTT cues: every line is also an event line whose text is
// tokenised at two subtitle scales and drawn (laid out, shaped, ordered and painted) on a small
// picture with Latin, Arabic and Devanagari faces. Nothing may crash, and what the store keeps must
// hold its invariants: events sorted by start, no end before its start in a text track, text in
// UTF-8 whatever the file's encoding. Byte order marks before the text change nothing.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "rt/text.hpp"
#include "vplayer/subtitles/sub_ass.hpp"
#include "vplayer/subtitles/sub_file.hpp"
#include "vplayer/subtitles/sub_layout.hpp"

namespace vp = velmora_anime::vplayer;

namespace {

void check_store(const vp::SubCueStore& store, int32_t stream) {
  std::lock_guard lock(store.tracks_mu);
  auto it = store.tracks.find(stream);
  if (it == store.tracks.end()) std::abort();
  double last = -HUGE_VAL;
  for (const auto& e : it->second.events) {
    if (e.start < last || !e.text) std::abort();
    if (!rt::text::is_valid_utf8(e.text->text) ||
        !rt::text::is_valid_utf8(e.text->style))
      std::abort();
    if (!(e.end >= e.start + 0.05) && std::isfinite(e.start)) std::abort();
    last = e.start;
  }
}

// The installed faces the drawing uses, read once; a missing file is left out.
const std::vector<vp::FontAttachment>& fonts() {
  static const std::vector<vp::FontAttachment> list = [] {
    std::vector<vp::FontAttachment> out;
    for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                             "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf",
                             "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf"}) {
      std::ifstream in(path, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!bytes.empty()) out.push_back({path, std::make_shared<const std::vector<uint8_t>>(std::move(bytes))});
    }
    return out;
  }();
  return list;
}

// A renderer of its own per input, so that no cache grows over the run.
void draw(const vp::AssHeader& header, const std::vector<vp::TimedAssEvent>& events) {
  if (events.empty()) return;
  vp::FontTable table = vp::font_table_from_attachments(fonts());
  static const vp::SystemFontIndex none;
  static const std::vector<std::string> fallbacks = {"dejavu sans", "noto sans arabic", "noto sans devanagari"};
  table.system_index = []() -> const vp::SystemFontIndex& { return none; };
  table.fallback_names = []() -> const std::vector<std::string>& { return fallbacks; };
  auto renderer = vp::sub_raster_caches_new(std::move(table));
  vp::RgbaCanvas canvas;
  canvas.reset(192, 108);
  for (double t : {0.0, 0.5, 1.0}) (void)vp::ass_render_frame(*renderer, header, events, t, canvas, 1.0f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vp::AssHeader header = vp::parse_ass_header(text);
  std::vector<vp::TimedAssEvent> events;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto ev = vp::parse_ass_event_line(text.substr(start, end - start))) {
      const vp::AssStyle& style = vp::ass_event_style(header, *ev);
      for (float scale : {1.0f, 2.5f}) {
        auto tokens = vp::ass_tokenise(ev->text, style, header, scale);
        if (tokens.runs.empty()) std::abort();
        for (const auto& item : tokens.items) {
          if (item.run >= tokens.runs.size()) std::abort();
        }
      }
      if (events.size() < 8) events.push_back({std::make_shared<const vp::AssEventLine>(*ev), 0, 1});
    }
    start = end + 1;
  }
  draw(header, events);
  (void)vp::ass_parse_drawing(text, 0.5f);
  (void)vp::ass_parse_paren_args(text);

  vp::SubCueStore store;
  (void)vp::load_subtitle_text(store, 10000, text, true);
  (void)vp::load_subtitle_text(store, 10001, text, false);
  check_store(store, 10000);
  check_store(store, 10001);
  // The same file saved with byte order marks in front reads the same.
  const std::string marked = "\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(text);
  for (bool ass : {true, false}) {
    const int32_t plain = ass ? 10000 : 10001;
    const int32_t with_marks = ass ? 10002 : 10003;
    (void)vp::load_subtitle_text(store, with_marks, marked, ass);
    std::lock_guard lock(store.tracks_mu);
    const auto& a = store.tracks.at(plain).events;
    const auto& b = store.tracks.at(with_marks).events;
    if (a.size() != b.size()) std::abort();
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].text->text != b[i].text->text || a[i].text->style != b[i].text->style) std::abort();
    }
  }
  (void)vp::subs_active_events(store, 10001, 1.0, 1920, 1080, 100, 0);
  (void)vp::sub_dialogue_coverage(store, 10000, 0, 3600);
  return 0;
}
