// The cue store: duplicates, the bitmap cut, active lookups and their hash, what a reopen keeps,
// and dialogue coverage.
#include "vplayer/subtitles/sub_store.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {
namespace vp = velmora_anime::vplayer;

// Drives the cue store with hand-made events, without a file, decoder or renderer. A stream has to
// be registered with subs_set_track_header before it accepts events; an event then carries a
// start, an end and a content number, and the start and that number decide whether it is a
// duplicate. line() and picture() build the text and bitmap payloads. subs_active_events answers
// that nothing is active, that the picture behind the given hash still holds, or with the events,
// their header and a new hash.
std::shared_ptr<const vp::AssEventLine> line(std::string text, std::string style = "default") {
  auto e = std::make_shared<vp::AssEventLine>();
  e->text = std::move(text);
  e->style_key = std::move(style);
  e->animated = vp::ass_text_animated(e->text);
  return e;
}

std::shared_ptr<const vp::SubBitmap> picture() {
  auto b = std::make_shared<vp::SubBitmap>();
  b->images.push_back({std::vector<uint8_t>(4, 255), 0, 0, 1, 1});
  return b;
}

// Passes 0 as the previous hash to get the events themselves and not Unchanged. An event without
// text is taken for a bitmap.
std::vector<std::string> active_texts(const vp::SubCueStore& store, int32_t stream, double t) {
  auto r = vp::subs_active_events(store, stream, t, 1920, 1080, 100, 0);
  std::vector<std::string> out;
  if (auto* a = std::get_if<vp::SubActive>(&r)) {
    for (const auto& e : a->events) out.push_back(e.text ? e.text->text : "<bitmap>");
  }
  return out;
}

using Texts = std::vector<std::string>;

TEST(SubCueStore, DuplicatesAndUnknownStreams) {
  vp::SubCueStore store;
  // Stream 3 is not registered yet, so the event is dropped.
  vp::subs_add_event(store, 3, 1, 2, 7, line("lost"));
  EXPECT_EQ(vp::subs_event_count(store, 3), 0u);
  vp::subs_set_track_header(store, 3, {}, false);
  vp::subs_add_event(store, 3, 1.001, 2, 7, line("a"));
  vp::subs_add_event(store, 3, 1.004, 2, 7, line("a again"));  // same 1/100 s, same content
  vp::subs_add_event(store, 3, 1.02, 2, 7, line("later"));
  vp::subs_add_event(store, 3, 1.001, 2, 8, line("other content"));
  vp::subs_add_event(store, 3, 0.5, 2, 9, line("earlier"));
  // Sorted by start, whatever the order of arrival. Equal starts stay in order of arrival, and the
  // first of two duplicates is kept.
  EXPECT_EQ(active_texts(store, 3, 1.5), (Texts{"earlier", "a", "other content", "later"}));
}

TEST(SubCueStore, ActiveBoundsAndLongestEvent) {
  vp::SubCueStore store;
  vp::subs_set_track_header(store, 0, {}, false);
  vp::subs_add_event(store, 0, 10, 12, 1, line("short"));
  vp::subs_add_event(store, 0, 0, 100, 2, line("long"));
  // Fifty short events start after the long one, so a lookup near 100 s that checked just the
  // latest starts would miss it.
  for (int i = 0; i < 50; ++i) vp::subs_add_event(store, 0, 20 + i, 20.5 + i, 100 + i, line("filler"));
  EXPECT_EQ(active_texts(store, 0, 10), (Texts{"long", "short"})) << "active from its start";
  EXPECT_EQ(active_texts(store, 0, 12), (Texts{"long"})) << "gone at its end";
  EXPECT_EQ(active_texts(store, 0, 99.99), (Texts{"long"}));
  EXPECT_EQ(active_texts(store, 0, 100), Texts{});
  // The search stays inside the given index range: without the limit, the first start at 2 s or
  // later would be index 1, the event at 10 s.
  EXPECT_EQ(vp::cue_lower_bound(store.tracks.at(0).events, 5, 50, 2), 5u);
}

TEST(SubCueStore, HashTellsEmptyUnchangedAndAnimated) {
  vp::SubCueStore store;
  vp::subs_set_track_header(store, 1, {}, false);
  vp::subs_add_event(store, 1, 0, 10, 1, line("still"));
  vp::subs_add_event(store, 1, 20, 30, 2, line("{\\fad(100,100)}moving"));
  // Nothing active gives Empty whatever hash is passed in.
  EXPECT_TRUE(std::holds_alternative<vp::SubActiveEmpty>(vp::subs_active_events(store, 1, 15, 10, 10, 100, 77)));
  EXPECT_TRUE(std::holds_alternative<vp::SubActiveEmpty>(vp::subs_active_events(store, 9, 5, 10, 10, 100, 0)));

  auto first = std::get<vp::SubActive>(vp::subs_active_events(store, 1, 1, 10, 10, 100, 0));
  // The low bit keeps a real hash from equalling the 0 passed when there is no previous picture.
  EXPECT_EQ(first.hash & 1, 1u);
  EXPECT_NE(first.header, nullptr);
  // Time does not enter the hash of still text, so a picture made at 1 s still holds at 9 s.
  EXPECT_TRUE(std::holds_alternative<vp::SubActiveUnchanged>(
      vp::subs_active_events(store, 1, 9, 10, 10, 100, first.hash)));
  // Size, scale and fonts force a new picture.
  EXPECT_TRUE(std::holds_alternative<vp::SubActive>(vp::subs_active_events(store, 1, 9, 11, 10, 100, first.hash)));
  EXPECT_TRUE(std::holds_alternative<vp::SubActive>(vp::subs_active_events(store, 1, 9, 10, 10, 110, first.hash)));
  vp::subs_add_attached_fonts(store, {{"a.ttf", std::make_shared<const std::vector<uint8_t>>(1, 0)}});
  EXPECT_TRUE(std::holds_alternative<vp::SubActive>(vp::subs_active_events(store, 1, 9, 10, 10, 100, first.hash)));

  // An animated event changes every 1/30 s of media time, not more often.
  auto a = std::get<vp::SubActive>(vp::subs_active_events(store, 1, 21.0, 10, 10, 100, 0));
  // In steps of 1/30 s, 21.0 is step 630 and 21.01 (630.3) is still in it; 21.04 (631.2) is in the
  // next.
  EXPECT_TRUE(std::holds_alternative<vp::SubActiveUnchanged>(
      vp::subs_active_events(store, 1, 21.01, 10, 10, 100, a.hash)));
  EXPECT_TRUE(std::holds_alternative<vp::SubActive>(vp::subs_active_events(store, 1, 21.04, 10, 10, 100, a.hash)));
}

TEST(SubCueStore, BitmapPicturesEndAtTheNextOfferEvenADuplicateOrAClear) {
  vp::SubCueStore store;
  vp::subs_set_track_header(store, 2, {}, true);
  vp::subs_add_event(store, 2, 10, 70, 1, picture());
  // The picture came with a far end, 60 s after its start. The clear has no picture of its own but
  // shortens 10-70 to 10-14.
  vp::subs_add_event(store, 2, 14, 74, 0, std::monostate{});  // clear marker
  EXPECT_EQ(vp::subs_event_count(store, 2), 1u) << "the clear itself is not stored";
  EXPECT_EQ(store.tracks.at(2).events[0].end, 14);

  // A picture that arrives after a later one (its stream was selected meanwhile) is stored uncut;
  // the later one's replay still ends it.
  vp::subs_add_event(store, 2, 20, 80, 2, picture());
  vp::subs_add_event(store, 2, 15, 75, 3, picture());
  vp::subs_add_event(store, 2, 10, 70, 1, picture());  // replayed after a seek
  const auto& ev = store.tracks.at(2).events;
  ASSERT_EQ(ev.size(), 3u);
  // The replay at 10 neither adds a copy nor brings back the old end of 70.
  EXPECT_EQ(ev[0].end, 14);
  EXPECT_EQ(ev[1].end, 75);
  // Dropped as a duplicate, but it still cuts the picture before it from 15-75 to 15-20.
  vp::subs_add_event(store, 2, 20, 80, 2, picture());
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].end, 20);
  EXPECT_EQ(ev[2].end, 80);
}

// After hibernation the decoder registers the stream again and the demuxer replays the packets
// around the resume point: the stored events stay and their replays are recognised, so the
// already decoded subtitles still show.
TEST(SubCueStore, ReopenKeepsEventsAndRecognisesReplays) {
  vp::SubCueStore store;
  vp::AssHeader h1;
  h1.play_res_x = 640;
  vp::subs_set_track_header(store, 0, h1, false);
  vp::subs_add_event(store, 0, 5, 8, 11, line("before"));
  vp::subs_add_attached_fonts(store, {{"f.ttf", std::make_shared<const std::vector<uint8_t>>(1, 0)}});
  const uint64_t fonts = store.font_generation.load();

  vp::subs_clear_attached_fonts(store);  // hibernation
  EXPECT_EQ(store.font_generation.load(), fonts + 1);
  vp::subs_clear_attached_fonts(store);
  EXPECT_EQ(store.font_generation.load(), fonts + 1) << "clearing nothing changes nothing";

  vp::AssHeader h2;
  h2.play_res_x = 1280;
  // Registering a known stream replaces its header and keeps its events, so the replay at 5 s with
  // content 11 meets its stored copy.
  vp::subs_set_track_header(store, 0, h2, false);  // the decoder after the wake
  vp::subs_add_event(store, 0, 5, 8, 11, line("before"));
  vp::subs_add_event(store, 0, 9, 10, 12, line("after"));
  EXPECT_EQ(vp::subs_event_count(store, 0), 2u);
  EXPECT_EQ(active_texts(store, 0, 6), Texts{"before"});
  auto r = std::get<vp::SubActive>(vp::subs_active_events(store, 0, 6, 1, 1, 100, 0));
  EXPECT_EQ(r.header->play_res_x, 1280);
}

TEST(SubCueStore, DialogueCoverage) {
  vp::SubCueStore store;
  EXPECT_EQ(vp::sub_dialogue_coverage(store, 0, 0, 10), (std::pair<uint64_t, double>{0, 0}));
  vp::subs_set_track_header(store, 0, {}, false);
  // None of these six counts as dialogue, be it for the style key, the tags or the text. They lie
  // inside the window, so one counted by mistake would show in the result.
  vp::subs_add_event(store, 0, 0, 5, 1, line("Sign text", "sign"));
  vp::subs_add_event(store, 0, 0, 5, 2, line("{\\k20}ka{\\k30}ra"));
  vp::subs_add_event(store, 0, 0, 5, 3, line("\u266A la la"));
  vp::subs_add_event(store, 0, 0, 5, 4, line("{\\pos(1,2)}Typeset"));
  vp::subs_add_event(store, 0, 0, 5, 5, line("A1!"));
  vp::subs_add_event(store, 0, 0, 5, 6, line("Desk", "desktop"));
  EXPECT_EQ(vp::sub_dialogue_coverage(store, 0, 0, 10), (std::pair<uint64_t, double>{0, 0}));

  vp::subs_add_event(store, 0, 1, 3, 10, line("Hello there"));
  vp::subs_add_event(store, 0, 2, 4, 11, line("\\N{\\i1}なに"));
  vp::subs_add_event(store, 0, 6, 6.1, 12, line("Too short"));
  vp::subs_add_event(store, 0, 8, 12, 13, line("Cut at the window"));
  vp::subs_add_event(store, 0, 20, 22, 14, line("Past the window"));
  // 1-3 and 2-4 overlap and count as 1-4, so 3 s and not 4; 8-12 is cut at 10 and gives 2 s. The
  // 0.1 s line and the one at 20 s are left out, which makes 3 pieces and 5 s.
  auto [pieces, seconds] = vp::sub_dialogue_coverage(store, 0, 0, 10);
  EXPECT_EQ(pieces, 3u);
  EXPECT_DOUBLE_EQ(seconds, 3 + 2);
  // An empty window gives zero, and so does a NaN bound.
  EXPECT_EQ(vp::sub_dialogue_coverage(store, 0, 5, 5).first, 0u);
  EXPECT_EQ(vp::sub_dialogue_coverage(store, 0, NAN, 5).first, 0u);
  EXPECT_EQ(vp::sub_dialogue_coverage(store, 42, 0, 10).first, 3u) << "an unknown stream falls back to the first text one";
}

}  // namespace
