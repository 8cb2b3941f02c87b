// Saving the playing episode offline: the names, the refusals, one save at a time, and the
// library after a failed save.

#include <gtest/gtest.h>

#include "app_object/app_fakes.hpp"
#include "records/paths.hpp"

namespace app_test {
namespace {

// Each row runs the whole path from the player's fields through save_episode_offline() to the
// request the task fake recorded, so title cleaning, episode padding and extension choice are
// checked together.
TEST(OfflineSave, NamesTheFileAfterTheTitleAndTheStream) {
  struct Case {
    std::string title;
    uint32_t episode;
    std::string url;
    std::string name;
  };
  // Colon and apostrophe turn into underscores while spaces stay. The episode is padded to two
  // digits but never cut, so 7 gives Ep07 and 123 gives Ep123. The extension comes from the URL
  // path in lower case, without query or fragment: EP.WEBM gives webm, a.mp4#t gives mp4, and a
  // path with no extension falls back to mkv.
  const std::vector<Case> cases{
      {"Frieren: Beyond Journey's End", 7, "http://127.0.0.1:8/stream?id=3", "Frieren_ Beyond Journey_s End_Ep07.mkv"},
      {"Frieren: Beyond Journey's End", 123, "http://127.0.0.1:8/stream", "Frieren_ Beyond Journey_s End_Ep123.mkv"},
      {"Show", 2, "http://127.0.0.1:8/EP.WEBM", "Show_Ep02.webm"},
      {"", 1, "http://127.0.0.1:8/a.mp4#t", "Velmora Anime_Ep01.mp4"},
      {"   ", 1, "http://127.0.0.1:8/a", "anime_Ep01.mkv"},
      {"\u30d5\u30ea\u30fc\u30ec\u30f3", 1, "http://127.0.0.1:8/a", "anime_Ep01.mkv"},  // all mapped, all trimmed
  };
  for (const auto& c : cases) {
    Rig rig;
    App& app = *rig.app;
    app.player.title = c.title;
    app.player.episode = c.episode;
    app.player.stream_url = c.url;
    app.save_episode_offline();
    // The request is recorded by the task, so it can be read only after the tasks have settled.
    rig.settle();
    ASSERT_TRUE(rig.tasks->last_offline) << c.title;
    const auto& s = *rig.tasks->last_offline;
    EXPECT_EQ(s.final_path.filename().string(), c.name);
    // The suffix is appended to the full name rather than replacing the extension, as in
    // Show_Ep02.webm.part.
    EXPECT_EQ(s.part_path.string(), s.final_path.string() + ".part");
    EXPECT_EQ(s.final_path.parent_path(), s.offline_dir);
    EXPECT_EQ(s.source_url, c.url);
    EXPECT_FALSE(app.status_is_error);
    // Only a truly empty title gets the default name. The title of three spaces is shown unchanged
    // in the status, though its file name falls back to "anime".
    const std::string shown = c.title.empty() ? "Velmora Anime" : c.title;
    EXPECT_EQ(app.status_text, fmt::format("Saving {} Ep {} offline\u2026", shown, c.episode));
  }
}

TEST(OfflineSave, RefusesWithoutAStreamOrForHlsAndStartsOneSaveAtATime) {
  Rig rig;
  App& app = *rig.app;
  app.save_episode_offline();
  EXPECT_EQ(app.status_text, "No active stream to save offline");
  EXPECT_TRUE(app.status_is_error);

  // Upper case and a query string together check that neither hides a playlist from the HLS test.
  app.player.stream_url = "http://127.0.0.1:8/list.M3U8?token=abc";
  app.save_episode_offline();
  EXPECT_TRUE(app.status_is_error);
  EXPECT_NE(app.status_text->find("not supported for HLS (.m3u8)"), std::string::npos);
  // A refusal must leave this flag clear, or the valid save below would be turned away.
  EXPECT_FALSE(app.player.offline_saving);

  app.player.stream_url = "http://127.0.0.1:8/stream";
  app.save_episode_offline();
  app.save_episode_offline();
  rig.settle();
  EXPECT_EQ(rig.log->count("keep offline"), 1u);
  // No OfflineSaved message has been sent, so the save still counts as running.
  EXPECT_TRUE(app.player.offline_saving);
}

// A failed save reports the error and keeps the library (and the earlier file it names); a later
// save is allowed again.
TEST(OfflineSave, FailureKeepsTheEarlierCopyInTheLibrary) {
  OfflineEpisode earlier;
  earlier.anime_id = 5;
  earlier.anime_title = "Show";
  earlier.episode = 2;
  earlier.file_path = "/offline/Show_Ep02.mkv";
  AppStartData data;
  data.offline_library = {earlier};
  Rig rig({}, data);
  App& app = *rig.app;
  app.player.anime = show(5);
  app.player.title = "Show";
  app.player.episode = 2;
  app.player.stream_url = "http://127.0.0.1:8/stream";
  app.save_episode_offline();
  rig.settle();
  // A string in OfflineSaved is the error text, which the status repeats after its own prefix.
  rig.send(msg::OfflineSaved{std::string("The download ended after 1048576 of 3145745 bytes")});
  rig.frame();
  EXPECT_EQ(app.status_text, "Offline save failed: The download ended after 1048576 of 3145745 bytes");
  EXPECT_TRUE(app.status_is_error);
  EXPECT_FALSE(app.player.offline_saving);
  ASSERT_EQ(app.offline_library.size(), 1u);
  EXPECT_EQ(app.offline_library[0], earlier);
  // The library is not written to disk either.
  EXPECT_EQ(rig.log->count("save offline"), 0u);
}

// Another show whose title begins the same would overwrite this show's file: its id joins the name.
TEST(OfflineSave, AnotherShowsFileIsNeverTheTarget) {
  Rig rig;
  App& app = *rig.app;
  // The file name keeps only these 56 characters and loses " Season 2", which is how two different
  // shows can end up with one name.
  const std::string long_title = std::string(56, 'x');
  app.player.stream_url = "http://127.0.0.1:8/stream";
  app.player.title = long_title + " Season 2";
  app.player.episode = 1;
  app.player.anime = show(9);
  OfflineEpisode other;
  other.anime_id = 8;
  // Built from offline_dir() so that it equals the path the save would otherwise choose.
  other.file_path = (offline_dir() / (long_title + "_Ep01.mkv")).string();
  app.offline_library = {other};
  app.save_episode_offline();
  rig.settle();
  ASSERT_TRUE(rig.tasks->last_offline);
  EXPECT_EQ(rig.tasks->last_offline->final_path.filename().string(), long_title + "_9_Ep01.mkv");

  // The same show saving again replaces its own copy under the plain name.
  app.player.offline_saving = false;
  // With the entry now owned by show 9 the path is no longer a clash. The running flag was cleared
  // by hand because no result message arrives here, and a refused second save would leave the old
  // request in last_offline.
  other.anime_id = 9;
  app.offline_library = {other};
  app.save_episode_offline();
  rig.settle();
  EXPECT_EQ(rig.tasks->last_offline->final_path.filename().string(), long_title + "_Ep01.mkv");
}

}  // namespace
}  // namespace app_test
