// The AniList and cache task bodies against a local AniList fixture: what they ask for and what
// they report.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>
#include <stb_image.h>
#include <stb_image_write.h>

#include "anilist/browse.hpp"
#include "anilist/client.hpp"
#include "net/http_clients.hpp"
#include "rt/runtime.hpp"
#include "support/anilist_fixture.hpp"
#include "support/files.hpp"
#include "support/fixture_server.hpp"
#include "tasks/anilist_tasks.hpp"
#include "tasks/cache_tasks.hpp"
#include "tasks/inbox.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::tasks;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AniListFixture;
using test_support::Reply;
namespace fs = std::filesystem;

// The tests give airing times as offsets from this value and compute the expected request windows
// from it, so both move together if it changes. Even the season expected by the section test is
// derived from it.
constexpr int64_t kNow = 1'800'000'000;  // the wall clock of every run time here

// The virtual clock starts at monotonic zero and at kNow on the wall, which makes the time bounds
// in request variables exact enough to compare as text. Tests that need time to pass by itself
// while a fixture answers create a run time with default options instead.
std::unique_ptr<rt::Runtime> anilist_tasks_runtime() {
  rt::RuntimeOptions o;
  o.flavor = rt::RuntimeOptions::Flavor::current_thread;
  o.clock = std::make_shared<rt::VirtualClock>(rt::Instant{}, rt::SystemTime{std::chrono::seconds(kNow)});
  return std::move(rt::Runtime::create(o)).value();
}

using test_tasks::Inbox;

// A minimal show record: media(7) is titled "Show 7" in romaji and has no other title. Pass
// `adult` as true for a show that the lists are expected to leave out.
json media(uint32_t id, bool adult = false) {
  return {{"id", id}, {"title", {{"romaji", fmt::format("Show {}", id)}}}, {"isAdult", adult}};
}

// `timeUntilAiring` is derived from `at`, so the two fields cannot disagree: an entry at kNow -
// 100 carries -100. Without a show the "media" key is still present and holds null, which is the
// case the tasks have to skip.
json airing(uint32_t episode, int64_t at, std::optional<json> show) {
  json e = {{"episode", episode}, {"airingAt", at}, {"timeUntilAiring", at - kNow}};
  e["media"] = show ? *show : json(nullptr);
  return e;
}

// Entries go out in the order given, and nothing here sorts them. A test of newest-first behaviour
// must therefore list them newest first itself.
Reply airing_page(std::vector<json> entries, bool has_next) {
  json page = {{"pageInfo", {{"hasNextPage", has_next}}}, {"airingSchedules", entries}};
  return Reply::json(json{{"data", {{"Page", page}}}}.dump());
}

anilist::AniListClient client_of(const AniListFixture& f) { return anilist::anilist_client_new(f.endpoint(), 0s); }

TEST(SaveListEntry, ScoreAndStatusVariables) {
  struct Case {
    std::string status;
    std::optional<float> score;
    std::string variables;  // as sent, in order
  };
  // A score is sent as ten times its value, rounded to a whole number: 8.25 gives 82.5 and then
  // 83, while 10.04 gives 100.4 and then 100. Zero is a real score and is sent, but a negative one
  // is left out just like a missing one. An empty status is left out too.
  const Case cases[] = {
      {"COMPLETED", 8.25f, R"({"mediaId":7,"status":"COMPLETED","scoreRaw":83})"},
      {"CURRENT", 7.5f, R"({"mediaId":7,"status":"CURRENT","scoreRaw":75})"},
      {"", 10.04f, R"({"mediaId":7,"scoreRaw":100})"},
      {"PAUSED", 0.0f, R"({"mediaId":7,"status":"PAUSED","scoreRaw":0})"},
      {"PAUSED", -1.0f, R"({"mediaId":7,"status":"PAUSED"})"},
      {"PAUSED", std::nullopt, R"({"mediaId":7,"status":"PAUSED"})"},
  };
  // The fixture, run time and inbox are new for each row, so the count of one request below
  // belongs to that row alone.
  for (const auto& c : cases) {
    AniListFixture fixture;
    fixture.on("save_entry", Reply::json(R"({"data":{"SaveMediaListEntry":{"score":8.3}}})"));
    auto rt = anilist_tasks_runtime();
    Inbox inbox;
    rt->block_on(save_list_entry_task(client_of(fixture), "token", 7, c.status, c.score, inbox.ui));
    auto sent = fixture.requests("save_entry");
    ASSERT_EQ(sent.size(), 1u);
    // This compares the text of the body, so key order and number format count: 83.0 would not
    // match 83. The closing brace in the expected text also shows that nothing follows the last
    // variable, which is how the rows without a score prove that scoreRaw is absent.
    EXPECT_NE(sent[0].raw.body.find("\"variables\":" + c.variables), std::string::npos) << sent[0].raw.body;
    EXPECT_NE(sent[0].query.find("scoreRaw: $scoreRaw"), std::string::npos);
    // The expected entry is the same in every row, even where COMPLETED or PAUSED was sent. A
    // reply without a status is read as CURRENT and one without progress as 0; the values sent are
    // not echoed back.
    auto saved = inbox.only<msg::ListEntrySaved>();
    // Alternative 0 holds the saved entry and alternative 1 the error text. The index is asserted
    // first because std::get throws on the wrong alternative.
    ASSERT_EQ(saved.result.index(), 0u);
    // AniList left the status and the progress out.
    EXPECT_EQ(std::get<0>(saved.result), (msg::SavedListEntry{ListEntry{"CURRENT", 8.3f}, 0}));
  }
  // With a complete reply the message carries the reply's fields. The progress of 12 can have come
  // from nowhere else, since the task is given no progress.
  AniListFixture fixture;
  fixture.on("save_entry",
             Reply::json(R"({"data":{"SaveMediaListEntry":{"status":"COMPLETED","score":9,"progress":12}}})"));
  auto rt = anilist_tasks_runtime();
  Inbox inbox;
  rt->block_on(save_list_entry_task(client_of(fixture), "token", 7, "COMPLETED", 9.0f, inbox.ui));
  auto saved = inbox.only<msg::ListEntrySaved>();
  ASSERT_EQ(saved.result.index(), 0u);
  EXPECT_EQ(std::get<0>(saved.result), (msg::SavedListEntry{ListEntry{"COMPLETED", 9.0f}, 12}));
}

// The reply body has 500 characters but the reported text keeps 180 of them after the prefix, so a
// long error page cannot flood the message. The request count of one shows that a 401 is not tried
// again.
TEST(SaveListEntry, HttpFailureIsTheClientsText) {
  AniListFixture fixture;
  fixture.on("save_entry", Reply::with_status(401, std::string(500, 'x')));
  auto rt = anilist_tasks_runtime();
  Inbox inbox;
  rt->block_on(save_list_entry_task(client_of(fixture), "token", 7, "CURRENT", 5.0f, inbox.ui));
  auto saved = inbox.only<msg::ListEntrySaved>();
  ASSERT_EQ(saved.result.index(), 1u);
  EXPECT_EQ(std::get<1>(saved.result), "AniList HTTP 401: " + std::string(180, 'x'));
  EXPECT_EQ(fixture.requests("save_entry").size(), 1u);
}

TEST(LatestReleases, EachShowOnceWithItsNewestEpisode) {
  AniListFixture fixture;
  // Five entries become two rows. Show 1 keeps episode 5 from kNow - 100 and drops the older
  // episode 4; show 2 is adult and the entry with null media has no show, so both are skipped;
  // show 3 remains. Keeping the first entry met for a show yields its newest episode only because
  // the list is newest first, hence the check for TIME_DESC below.
  fixture.on("airing", airing_page({airing(5, kNow - 100, media(1)), airing(9, kNow - 200, media(2, true)),
                                    airing(4, kNow - 300, media(1)), airing(3, kNow - 400, std::nullopt),
                                    airing(2, kNow - 500, media(3))},
                                   false));
  auto rt = anilist_tasks_runtime();
  Inbox inbox;
  rt->block_on(latest_releases_task(client_of(fixture), inbox.ui));
  auto rows = inbox.only<msg::LatestReleases>().rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].anime.id, 1u);
  EXPECT_EQ(rows[0].episode, 5u);
  EXPECT_EQ(rows[0].dropped_at, kNow - 100);
  EXPECT_EQ(rows[1].anime.id, 3u);

  auto sent = fixture.requests("airing");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].query.find("sort: TIME_DESC"), std::string::npos);
  // The window reaches back 604800 seconds, which is seven days. Its upper end lies one second
  // past kNow, so an episode airing in this very second still passes a strict less-than. The
  // doubled braces are fmt's escape for literal ones.
  EXPECT_NE(sent[0].raw.body.find(fmt::format(R"("variables":{{"page":1,"perPage":36,"airingAtGreater":{},"airingAtLesser":{}}})",
                                              kNow - 604800, kNow + 1)),
            std::string::npos)
      << sent[0].raw.body;

  // The new reply replaces the earlier one for the same operation. A failed load must arrive as
  // its own message, so that it cannot be mistaken for a week without releases.
  fixture.on("airing", Reply::with_status(500, "down"));
  rt->block_on(latest_releases_task(client_of(fixture), inbox.ui));
  inbox.only<msg::LatestReleasesFailed>();
}

TEST(Calendar, PagesDeduplicatedAndAllOrNothing) {
  // Duplicates are judged by show and episode together: episodes 1 and 2 of show 1 both stay,
  // while episode 2 comes again on the second page and is dropped there. The adult show 2 and the
  // entry without media are left out.
  const std::vector<json> page1 = {airing(1, kNow + 10, media(1)), airing(2, kNow + 20, media(1)),
                                   airing(1, kNow + 30, media(2, true)), airing(6, kNow + 40, std::nullopt)};
  const std::vector<json> page2 = {airing(2, kNow + 20, media(1)), airing(1, kNow + 50, media(3))};
  struct Case {
    const char* name;
    bool first_has_next;
    bool second_fails;
    size_t requests;
    std::vector<std::pair<uint32_t, uint32_t>> shows;  // (id, episode)
  };
  // In the last row the first page arrives intact, yet no shows are expected: a failure on the
  // second page fails the whole calendar instead of showing half of it.
  const Case cases[] = {
      {"two pages", true, false, 2, {{1, 1}, {1, 2}, {3, 1}}},
      {"one page", false, false, 1, {{1, 1}, {1, 2}}},
      {"second page fails", true, true, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AniListFixture fixture;
    // The handler picks its page by the request's index, 0 being the first. It captures the pages
    // and the row by reference, which holds because they outlive the fixture made inside the loop.
    fixture.on("airing", [&](const test_support::GraphQlRequest& r) {
      if (r.index == 0) return airing_page(page1, c.first_has_next);
      if (c.second_fails) return Reply::with_status(500, "down");
      return airing_page(page2, true);  // a third page is never asked for
    });
    auto rt = anilist_tasks_runtime();
    Inbox inbox;
    rt->block_on(calendar_task(client_of(fixture), inbox.ui));
    auto sent = fixture.requests("airing");
    // The second page also claims to have a successor, so a count of two proves that the task
    // stops by its own limit and not because the pages ran out.
    ASSERT_EQ(sent.size(), c.requests);
    // The calendar window opens 21600 seconds (six hours) before kNow, so episodes that aired
    // shortly before still show, and closes seven days after it.
    EXPECT_NE(sent[0].raw.body.find(fmt::format(R"("variables":{{"page":1,"perPage":50,"airingAtGreater":{},"airingAtLesser":{}}})",
                                                kNow - 21600, kNow + 604800)),
              std::string::npos)
        << sent[0].raw.body;
    auto loaded = inbox.only<msg::CalendarLoaded>();
    if (c.second_fails) {
      ASSERT_EQ(loaded.result.index(), 1u);
      EXPECT_TRUE(std::get<1>(loaded.result).starts_with("AniList API returned HTTP 500")) << std::get<1>(loaded.result);
      continue;
    }
    ASSERT_EQ(loaded.result.index(), 0u);
    const auto& shows = std::get<0>(loaded.result);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    // A show appears once for each of its airings, with that airing in `next_airing`. Comparing
    // the pairs in sequence also checks that page order is kept.
    for (const auto& a : shows) {
      ASSERT_TRUE(a.next_airing.has_value());
      got.emplace_back(a.id, a.next_airing->episode);
    }
    EXPECT_EQ(got, c.shows);
  }
}

TEST(SectionPage, RequestsAndReportPerSection) {
  struct Case {
    ui::HomeSection section;
    const char* operation;
    std::string variables;
  };
  // The expected season comes from the same function and instant as the run time's wall clock, so
  // the seasonal row needs no edit when kNow changes.
  const auto season = anilist::media_season_at(rt::SystemTime{std::chrono::seconds(kNow)});
  // Sections 0 and 3 share the airing operation and differ in their window: section 0 looks back
  // 2592000 seconds (30 days) and ends just past kNow, while section 3 starts at kNow and sends no
  // upper bound.
  const Case cases[] = {
      {0, "airing", fmt::format(R"({{"page":1,"perPage":24,"airingAtGreater":{},"airingAtLesser":{}}})", kNow - 2592000, kNow + 1)},
      {1, "trending", R"({"page":1,"perPage":24})"},
      {2, "seasonal", fmt::format(R"({{"season":"{}","seasonYear":{},"page":1,"perPage":24}})", season.season, season.year)},
      {3, "airing", fmt::format(R"({{"page":1,"perPage":24,"airingAtGreater":{}}})", kNow)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    AniListFixture fixture;
    // Both entries are for show 4, episodes 3 and 2, so that the sizes checked below tell a list
    // that drops repeats from one that keeps them. The other two operations answer with that show
    // once.
    fixture.on("airing", airing_page({airing(3, kNow - 50, media(4)), airing(2, kNow - 60, media(4))}, true));
    json media_page = {{"pageInfo", {{"hasNextPage", true}}}, {"media", {media(4)}}};
    fixture.on("trending", Reply::json(json{{"data", {{"Page", media_page}}}}.dump()));
    fixture.on("seasonal", Reply::json(json{{"data", {{"Page", media_page}}}}.dump()));
    auto rt = anilist_tasks_runtime();
    Inbox inbox;
    // Page 0 is read as page 1.
    rt->block_on(home_sections_task(client_of(fixture), c.section, 0, 42, inbox.ui));
    auto sent = fixture.requests(c.operation);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].raw.body.find("\"variables\":" + c.variables), std::string::npos) << sent[0].raw.body;
    auto page = inbox.only<msg::SectionPage>();
    // The generation passed in comes back unchanged, whereas the page reported is the one really
    // requested, 1, and not the 0 passed in.
    EXPECT_EQ(page.generation, 42u);
    EXPECT_EQ(page.page, 1u);
    EXPECT_EQ(page.section, c.section);
    EXPECT_TRUE(page.has_next_page);
    // The latest list holds each show once; the airing list keeps every entry.
    EXPECT_EQ(page.latest.size(), c.section == 0 ? 1u : 0u);
    EXPECT_EQ(page.anime.size(), c.section == 0 ? 0u : c.section == 3 ? 2u : 1u);
  }

  // The failure case loads page 2 of section 1 under generation 7, a number different from the 42
  // above.
  AniListFixture fixture;
  fixture.on("trending", Reply::with_status(500, "down"));
  auto rt = anilist_tasks_runtime();
  Inbox inbox;
  rt->block_on(home_sections_task(client_of(fixture), 1, 2, 7, inbox.ui));
  const auto failed = inbox.only<msg::Error>();
  EXPECT_TRUE(failed.text.starts_with("Failed to load page: AniList API returned HTTP 500"));
  ASSERT_TRUE(failed.load);  // the failure names its load, so that only that one ends
  EXPECT_EQ(failed.load->kind, msg::FailedLoad::Kind::Section);
  EXPECT_EQ(failed.load->generation, 7u);
}

TEST(RefreshDetails, DetailsAndCatalogueEachMayFail) {
  torrent::provider::EpisodeCatalog catalogue;
  // Episode 2 has no date and must be missing from the dated rows, yet stay in the catalogue that
  // is passed along. The latest episode is 12 although two are listed, so the total can be seen to
  // come from that field and not from the list's length.
  catalogue.episodes = {{1, "One", "2026-01-05", false, false}, {2, std::nullopt, std::nullopt, false, false}};
  catalogue.latest_episode = 12;
  struct Case {
    const char* name;
    bool details_ok;
    bool catalogue_ok;
  };
  const Case cases[] = {{"both", true, true}, {"details only", true, false}, {"catalogue only", false, true}, {"neither", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AniListFixture fixture;
    fixture.on("details", c.details_ok ? Reply::json(json{{"data", {{"Media", media(9)}}}}.dump()) : Reply::with_status(500, "down"));
    std::vector<bool> asked;
    // The captures live in the lambda object and not in the coroutine's frame, so the callable
    // must stay alive until the coroutine has finished.
    CatalogueLoader loader = [&](bool load, uint32_t id) -> rt::Task<std::optional<torrent::provider::EpisodeCatalog>> {
      asked.push_back(load);
      // EXPECT is needed here: ASSERT leaves through a plain `return`, which a coroutine may not
      // contain.
      EXPECT_EQ(id, 9u);
      if (!c.catalogue_ok) co_return std::nullopt;
      co_return catalogue;
    };
    auto rt = anilist_tasks_runtime();
    Inbox inbox;
    rt->block_on(refresh_details_task(client_of(fixture), loader, 9, true, inbox.ui));
    // The loader runs exactly once and receives the `true` given to the task, including in the
    // rows where the details request fails.
    EXPECT_EQ(asked, std::vector<bool>{true});
    auto all = inbox.drain();
    // Both outcomes are merged into a single message. One half failing still produces AnimeDetails
    // with what the other half brought; AnimeDetailsFailed is sent when neither succeeded.
    ASSERT_EQ(all.size(), 1u);
    if (!c.details_ok && !c.catalogue_ok) {
      ASSERT_TRUE(std::holds_alternative<msg::AnimeDetailsFailed>(all[0]));
      EXPECT_EQ(std::get<msg::AnimeDetailsFailed>(all[0]).anime_id, 9u);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<msg::AnimeDetails>(all[0]));
    const auto& d = std::get<msg::AnimeDetails>(all[0]);
    EXPECT_EQ(d.anime.id, 9u);
    // Without the details the record is blank but for its id, so the page keeps its own.
    EXPECT_EQ(d.anime.title.romaji.has_value(), c.details_ok);
    ASSERT_EQ(d.dates.has_value(), c.catalogue_ok);
    if (c.catalogue_ok) {
      // One row remains from two episodes, pairing the date with episode number 1.
      EXPECT_EQ(d.dates->rows, (std::vector<DatedEpisode>{{"2026-01-05", 1}}));
      EXPECT_EQ(d.dates->total, 12u);
      EXPECT_EQ(d.dates->catalogue, catalogue.episodes) << "titles and marks go along for the Details page";
    }
  }
}

TEST(CoverImages, StalledDownloadFailsAtTheClientsLimit) {
  test_support::FixtureServer server;
  Reply stall;
  stall.stall = true;
  server.route("/cover.jpg", stall);
  // The App's client, with its whole-request limit shortened for the test.
  auto config = app_client_config();
  // The configuration must already have a limit. Otherwise the next line would add one that the
  // App's client lacks, and the test would pass without showing anything about the App.
  ASSERT_TRUE(config.timeout);
  config.timeout = 300ms;
  auto http = rt::http::Client::create(config).value();
  // With a single permit, one that was not returned would show as a count of zero at the end.
  auto permits = std::make_shared<rt::Semaphore>(1);
  auto rt = anilist_tasks_runtime();
  Inbox inbox;
  // The elapsed time is taken from the real steady clock, because the run time's own clock is
  // virtual. Just a lower bound is checked, so a slow machine cannot fail the test.
  const auto start = std::chrono::steady_clock::now();
  rt->block_on(cover_images_task(http, permits, server.url("/cover.jpg"), std::nullopt, 240, inbox.ui));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(inbox.only<msg::CoverFailed>().url, server.url("/cover.jpg"));
  // The permit came back.
  EXPECT_EQ(permits->available_permits(), 1u);
}

// A PNG of `w` x `h` grey pixels.
std::string png(int w, int h) {
  // There are three bytes for each pixel, which is also why the row stride below is w * 3.
  // Widening `w` first keeps the product out of int arithmetic.
  std::vector<uint8_t> px(size_t(w) * h * 3, 128);
  std::string out;
  // The lambda captures nothing so that it converts to the plain function pointer stb expects; the
  // string travels through the context pointer. It appends because the writer may hand over its
  // output in pieces.
  auto sink = [](void* ctx, void* data, int n) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), n); };
  EXPECT_NE(stbi_write_png_to_func(sink, &out, w, h, 3, px.data(), w * 3), 0);
  return out;
}

// This reads the dimensions from the image's header without decoding the pixels. The channel count
// is required by the call and then ignored.
std::pair<int, int> image_size(const std::string& bytes) {
  int w = 0, h = 0, n = 0;
  stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &w, &h, &n);
  return {w, h};
}

// Cache file and network: an oversized cached cover is scaled and stored again like a download (a
// banner into its 960 x 340 box), a cached file that is no image is deleted without asking the
// network, an empty one is downloaded; nothing is read without a permit.
TEST(CoverImages, CacheFileAndNetwork) {
  test_support::FixtureServer server;
  const std::string small = png(200, 300);
  server.route("/cover.png", Reply::text(small, "image/png"));
  auto http = rt::http::Client::create(default_client_config()).value();
  auto permits = std::make_shared<rt::Semaphore>(6);
  test_support::TempDir dir;
  const fs::path file = dir / "0123456789abcdef.img";
  // Each call resets the cache file and makes a new run time and inbox, but the server and the
  // permits are shared. Request counts therefore add up from one call to the next, and the checks
  // below depend on the order of the calls. An empty string writes an empty file, which is not the
  // same as having no file.
  auto load = [&](std::optional<std::string> cached, uint32_t box = 240) {
    fs::remove(file);
    if (cached) test_support::write_file(file, *cached);
    // Real time: the download's time limit must not pass while the fixture answers.
    auto rt = std::move(rt::Runtime::create({})).value();
    Inbox inbox;
    rt->block_on(cover_images_task(http, permits, server.url("/cover.png"), file, box, inbox.ui));
    auto all = inbox.drain();
    EXPECT_EQ(all.size(), 1u);
    // EXPECT does not stop the lambda when no message came, so `at` is used to throw instead of
    // reading past the end.
    return all.at(0);
  };

  // Width is the limit that binds here: 460 shrinks to 240, and 650 x 240 / 460 = 339.1 gives a
  // height of 339.
  auto m = load(png(460, 650));
  ASSERT_TRUE(std::holds_alternative<msg::CoverDecoded>(m));
  EXPECT_EQ(std::get<msg::CoverDecoded>(m).image.width, 240u);
  EXPECT_EQ(std::get<msg::CoverDecoded>(m).image.height, 339u);
  const std::string rewritten = test_support::read_file(file);
  // These are the opening bytes of a JPEG. The file held a PNG before, so they prove that the
  // scaled picture was encoded anew and written over it.
  EXPECT_EQ(rewritten.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(image_size(rewritten), std::make_pair(240, 339));

  // For the banner the height binds. Scaling 1920 to 960 would leave 540 rows, too many for 340,
  // so the factor is 340 / 1080 and the width becomes 604.4, cut to 604.
  m = load(png(1920, 1080), 960);
  ASSERT_TRUE(std::holds_alternative<msg::CoverDecoded>(m));
  EXPECT_EQ(std::get<msg::CoverDecoded>(m).image.width, 604u);
  EXPECT_EQ(std::get<msg::CoverDecoded>(m).image.height, 340u);
  EXPECT_EQ(image_size(test_support::read_file(file)), std::make_pair(604, 340));

  m = load("not an image");
  EXPECT_TRUE(std::holds_alternative<msg::CoverFailed>(m));
  EXPECT_FALSE(fs::exists(file));
  // No request has been made by any of the three loads so far, so the two scaled pictures came
  // from the cache file as well.
  EXPECT_TRUE(server.requests().empty());

  m = load("");
  ASSERT_TRUE(std::holds_alternative<msg::CoverDecoded>(m));
  EXPECT_EQ(std::get<msg::CoverDecoded>(m).image.width, 200u);
  // At 200 x 300 the download already fits its box, so its bytes are stored exactly as received
  // and not encoded again.
  EXPECT_EQ(test_support::read_file(file), small);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(permits->available_permits(), 6u);

  // Closing the semaphore makes it impossible to obtain a permit. The cached picture is valid and
  // would decode, so the failure can only come from the missing permit. This has to be the last
  // step, as later loads would fail too.
  permits->close();
  m = load(png(200, 300));
  EXPECT_TRUE(std::holds_alternative<msg::CoverFailed>(m)) << "the cache file is read under a permit too";
}

// A decode job that throws fails the load like one that finds no picture: the App hears of it and
// may ask again later, and the permit comes back.
TEST(CoverImages, ADecodeJobThatThrowsIsAFailure) {
  test_support::FixtureServer server;
  server.route("/cover.png", Reply::text(png(20, 30), "image/png"));
  auto http = rt::http::Client::create(default_client_config()).value();
  auto permits = std::make_shared<rt::Semaphore>(1);
  auto rt = std::move(rt::Runtime::create({})).value();
  Inbox inbox;
  // The return type must be spelled out, since a body that does nothing but throw would be deduced
  // as void. The download itself succeeds, which leaves the decoder as the one source of the
  // failure.
  CoverDecoder throws = [](std::string, std::optional<fs::path>, uint32_t, uint32_t, bool) -> rt::Result<CoverImage> {
    throw std::bad_alloc();
  };
  rt->block_on(cover_images_task(http, permits, server.url("/cover.png"), std::nullopt, 240, inbox.ui, throws));
  EXPECT_EQ(inbox.only<msg::CoverFailed>().url, server.url("/cover.png"));
  EXPECT_EQ(permits->available_permits(), 1u);
}

TEST(ClearCaches, EmptiesTheRefillableCachesOnly) {
  test_support::TempDir dir;
  const fs::path covers = dir.path / "covers1";
  const fs::path offline = dir.path / "offline";
  fs::create_directories(covers);
  fs::create_directories(offline);
  // The list mixes what must go (the cover and two JSON caches) with what must stay (the offline
  // library's index and its video). The index lies right beside the caches, so clearing the folder
  // wholesale would be caught.
  for (const fs::path& f : {covers / "0123456789abcdef.img", dir.path / "anilist_home.json",
                            dir.path / "early_releases.json", dir.path / "offline_library.json",
                            offline / "Show_Ep01.mkv"}) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // task runs.
    std::ofstream(f) << "x";
  }
  AniListFixture fixture;
  auto rt = anilist_tasks_runtime();
  Inbox inbox;
  rt->block_on(clear_caches_task(client_of(fixture), covers, dir.path, inbox.ui));
  // The cover folder itself must survive and just lose its contents.
  EXPECT_TRUE(fs::is_directory(covers));
  EXPECT_TRUE(fs::is_empty(covers));
  EXPECT_FALSE(fs::exists(dir.path / "anilist_home.json"));
  EXPECT_FALSE(fs::exists(dir.path / "early_releases.json"));
  EXPECT_TRUE(fs::exists(dir.path / "offline_library.json"));
  EXPECT_TRUE(fs::exists(offline / "Show_Ep01.mkv"));

  // Without either folder the report is the same.
  rt->block_on(clear_caches_task(client_of(fixture), std::nullopt, std::nullopt, inbox.ui));
  auto all = inbox.drain();
  ASSERT_EQ(all.size(), 4u);
  // Each run sends a usage figure followed by a notice, so the first run fills positions 0 and 1
  // and the second 2 and 3. The loop visits the start of each pair.
  for (size_t i : {0u, 2u}) {
    ASSERT_TRUE(std::holds_alternative<msg::OfflineUsage>(all[i]));
    EXPECT_EQ(std::get<msg::OfflineUsage>(all[i]).bytes, 0u);
    ASSERT_TRUE(std::holds_alternative<msg::StatusNotice>(all[i + 1]));
    EXPECT_EQ(std::get<msg::StatusNotice>(all[i + 1]).text, "Feed & cover caches cleared (Offline Library kept safe)");
  }
}

}  // namespace
