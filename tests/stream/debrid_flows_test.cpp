// The Debrid services against fixture servers of ours that answer as the services do: the request
// sequence of each flow byte for byte, its failure texts, the plan lookup and its cache, the key
// test and discovery's cached-release check through the installed hook.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <rt/clock.hpp>
#include <rt/runtime.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_clients.hpp"
#include "support/fixture_server.hpp"
#include "test_runtime.hpp"
#include "torrent/debrid/debrid_api.hpp"
#include "torrent/debrid/debrid_key_test.hpp"
#include "torrent/debrid/debrid_resolve.hpp"
#include "torrent/debrid/debrid_settings.hpp"
#include "torrent/debrid/discovery_hook.hpp"
#include "torrent/provider/debrid_check.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velmora_anime;
using namespace velmora_anime::torrent::debrid;
using test_support::FixtureServer;
using test_support::RecordedRequest;
using test_support::Reply;

// Forty hex digits in lower case, the form the requests are expected to carry. Fixtures also
// return it through upper() to show that a match does not depend on case.
constexpr std::string_view kHash = "30638fadda33e71e4cbc526bf501fc76eaee7776";
// The delimiter as it stands in the body: two dashes followed by the boundary that the
// Content-Type header announces, which itself starts with four.
constexpr std::string_view kBoundary = "------velmora5f1c9e7a3b";

rt::Runtime& debrid_flows_runtime() { return stream_test::shared_runtime(); }

// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF.
std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Rebuilds the expected upload body independently of the code under test. Fields keep the order
// given, since the comparison is byte for byte, and the last delimiter carries two more dashes to
// end the form.
std::string multipart(std::vector<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (auto& [name, value] : fields)
    out +=
        std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  return out + std::string(kBoundary) + "--\r\n";
}

// One Debrid test: a fixture standing in for all three services, the api pointed at it with short
// polls, the settings set for the test and cleared after it.
struct DebridTest : ::testing::Test {
  // Declared before api, whose endpoints are built from this server's URLs during construction.
  FixtureServer server;
  // The lambda is called on the spot to yield limits with 1 ms waits, so flows that poll until
  // they give up still finish quickly. The three path prefixes let one server tell the services
  // apart.
  DebridApi api{debrid_client(), DebridEndpoints{server.url("/tb"), server.url("/rd"), server.url("/ad")}, [] {
                  velmora_anime::torrent::engine::StreamLimits l;
                  l.torbox_poll_wait = 1ms;
                  l.realdebrid_poll_wait = 1ms;
                  return l;
                }()};
  // The plan cache goes by key, so taking the key from the test's name keeps a plan learnt in one
  // test from answering in another.
  std::string key = "KEY-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());

  // The blanks around the key are deliberate: sent() compares with the bare key, so a request
  // shows whether they were trimmed.
  void use(std::string_view service) { set_debrid_config(service, "  " + key + "  "); }
  // The settings outlive the fixture, so they are cleared here; tests that start unconfigured rely
  // on it.
  ~DebridTest() override { set_debrid_config("None", ""); }

  // A handler answering the replies in turn (the last one again once they run out).
  static test_support::Handler in_turn(std::vector<Reply> replies) {
    // The counter sits behind a shared pointer because a mutex cannot be copied and all copies of
    // the handler must advance the same position.
    auto state = std::make_shared<std::pair<std::mutex, size_t>>();
    return [state, replies = std::move(replies)](const RecordedRequest&) {
      std::lock_guard lock(state->first);
      // With two replies the indexes run 0, 1, 1, 1. The list must hold at least one reply, since
      // size() - 1 would wrap around on an empty one.
      return replies[std::min(state->second++, replies.size() - 1)];
    };
  }

  // Each request as "METHOD target" followed by " bearer" when it carried our key, then its body.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      std::string line = r.method + " " + r.target;
      // A wrong key becomes visible text and so fails the comparison, while a request without the
      // header gets no mark at all.
      if (auto auth = r.headers.get("Authorization")) line += *auth == "Bearer " + key ? " bearer" : " WRONG-AUTH";
      if (!r.body.empty()) line += " | " + r.body;
      out.push_back(line);
    }
    return out;
  }

  // The defaults describe a seeded release of episode 2. Tests vary the seeders, which decide
  // whether an uncached torrent may be queued or left in the account, and the size text, which the
  // free-tier limit reads.
  TorrentSource source(uint32_t seeders = 3, std::string size = "1.2 GiB") const {
    TorrentSource s;
    s.title = "[Group] Show - 02 [1080p]";
    s.magnet = "magnet:?xt=urn:btih:" + std::string(kHash) + "&dn=Show";
    s.seeders = seeders;
    s.size = std::move(size);
    return s;
  }

  // Blocks until the flow ends. The default episode 2 matches the second video in the file lists
  // below, so picking the first file by mistake would show.
  rt::Result<std::string> resolve(TorrentSource s, std::optional<uint32_t> episode = 2) {
    return debrid_flows_runtime().block_on(resolve_via_debrid(api, std::move(s), episode));
  }
};

// Ids start at 0 here, so episode 2 has file id 1.
const std::string kTorboxFiles = R"([{"id":0,"name":"Show/[Group] Show - 01 [1080p].mkv","size":734003200},)"
                                 R"({"id":1,"name":"Show/[Group] Show - 02 [1080p].mkv","size":734003200}])";

// The full path on a paid plan: plan lookup, cache check, upload limited to cached torrents,
// polling until the files are there, then the link request.
TEST_F(DebridTest, TorBoxCachedTorrentOnAPaidPlan) {
  use("TorBox");
  server.route("/tb/user/me", Reply::json(R"({"success":true,"data":{"plan":2}})"));
  server.route("/tb/torrents/checkcached", Reply::json(R"({"success":true,"data":[{"hash":"x","size":5}]})"));
  server.route("/tb/torrents/createtorrent", Reply::json(R"({"success":true,"data":{"torrent_id":77}})"));
  // The first poll is not ready. The second wraps the torrent in an array and sets only
  // download_present, so either shape of data and either flag must be enough to go on.
  server.route(
      "/tb/torrents/mylist",
      in_turn({Reply::json(R"({"success":true,"data":{"download_finished":false,"files":[]}})"),
               Reply::json(R"({"success":true,"data":[{"download_finished":false,"download_present":true,"files":)" +
                           kTorboxFiles + "}]}")}));
  server.route("/tb/torrents/requestdl", Reply::json(R"({"success":true,"data":"https://cdn.tb/dl/2"})"));

  EXPECT_EQ(resolve(source()).value(), "https://cdn.tb/dl/2");
  const std::string magnet = "magnet:?xt=urn:btih:" + std::string(kHash) + "&dn=Show";
  // The last request has no bearer mark because its key travels in the token parameter. Its
  // file_id=1 is the file of episode 2.
  EXPECT_EQ(
      sent(),
      (std::vector<std::string>{
          "GET /tb/user/me bearer",
          "GET /tb/torrents/checkcached?hash=" + std::string(kHash) + "&format=list&list_files=true bearer",
          "POST /tb/torrents/createtorrent bearer | " +
              multipart({{"magnet", magnet}, {"seed", "3"}, {"allow_zip", "false"}, {"add_only_if_cached", "true"}}),
          "GET /tb/torrents/mylist?id=77&bypass_cache=true bearer",
          "GET /tb/torrents/mylist?id=77&bypass_cache=true bearer",
          "GET /tb/torrents/requestdl?token=" + key + "&torrent_id=77&file_id=1&redirect=false",
      }));
  // The header names the boundary without the two leading dashes that each delimiter in the body
  // adds.
  EXPECT_EQ(server.requests().at(2).headers.get("Content-Type").value_or(""),
            "multipart/form-data; boundary=----velmora5f1c9e7a3b");
}

TEST_F(DebridTest, TorBoxFindsTheTorrentInTheAccountWhenTheUploadNamesNone) {
  use("TorBox");
  server.route("/tb/user/me", Reply::json(R"({"data":{"plan":1}})"));
  // Here data is an object instead of a list. It counts as cached because it is not empty,
  // although its one name is not the hash asked for.
  server.route("/tb/torrents/checkcached", Reply::json(R"({"data":{"abc":{"size":1}}})"));
  // torrent_id is a string, not a number, and the flow does not fall back to the id 5 beside it.
  // It looks the torrent up in the account instead.
  server.route("/tb/torrents/createtorrent", Reply::json(R"({"success":true,"data":{"torrent_id":"77","id":5}})"));
  server.route("/tb/torrents/mylist", [&](const RecordedRequest& r) {
    // A request without id= asks for the whole account, where the hash stands in upper case under
    // id 9; one with id= is the poll for that torrent.
    if (r.target.find("id=") == std::string::npos)
      return Reply::json(R"({"data":[{"hash":"other","id":1},{"hash":")" + upper(kHash) + R"(","id":9}]})");
    return Reply::json(R"({"data":{"download_finished":true,"files":)" + kTorboxFiles + "}}");
  });
  server.route("/tb/torrents/requestdl", Reply::json(R"({"data":"http://cdn.tb/9"})"));
  EXPECT_EQ(resolve(source()).value(), "http://cdn.tb/9");
  const auto lines = sent();
  // Plan, cache check, upload, account listing, one poll and the link request.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "GET /tb/torrents/mylist?bypass_cache=true bearer");
  EXPECT_EQ(lines[4], "GET /tb/torrents/mylist?id=9&bypass_cache=true bearer");
}

// Plan 0 is the free tier. The flow must stop before an upload, because queueing would use up the
// account's daily slot.
TEST_F(DebridTest, TorBoxFreeTierAndUncachedTorrents) {
  use("TorBox");
  server.route("/tb/user/me", Reply::json(R"({"data":{"plan":0}})"));
  server.route("/tb/torrents/checkcached", Reply::json(R"({"data":[]})"));
  EXPECT_EQ(resolve(source(3, "10.1 GiB")).error().message,
            "TorBox Free: torrent exceeds 10 GiB free-tier limit (using P2P)");
  // The limit is exclusive: exactly 10 GiB passes the size check and fails only for not being
  // cached. A size text that cannot be read, such as "big" below, passes it as well.
  EXPECT_EQ(resolve(source(3, "10 GiB")).error().message,
            "TorBox Free: not cached (skipping queue to preserve 1/day free slot)");
  EXPECT_EQ(resolve(source(3, "big")).error().message,
            "TorBox Free: not cached (skipping queue to preserve 1/day free slot)");
  for (const auto& line : sent()) EXPECT_EQ(line.find("createtorrent"), std::string::npos) << "nothing is queued";

  // A cached batch over the limit is no use to a free account either.
  server.route("/tb/torrents/checkcached",
               Reply::json(R"({"data":[{"files":[{"size":6000000000},{"size":6000000000},{"size":"x"}]}]})"));
  // The source claims 1.2 GiB, so the sum of the cached files decides: 6000000000 + 6000000000 is
  // 12000000000 bytes, above the 10737418240 of 10 GiB, though neither file exceeds it alone. The
  // size given as text does not upset the sum.
  EXPECT_EQ(resolve(source()).error().message, "TorBox Free: cached batch exceeds 10 GiB free-tier limit (using P2P)");
}

TEST_F(DebridTest, TorBoxPaidUncachedIsQueuedOnlyWithSeeders) {
  use("TorBox");
  server.route("/tb/user/me", Reply::json(R"({"data":{"plan":3}})"));
  server.route("/tb/torrents/checkcached", Reply::json(R"({"data":{}})"));
  server.route("/tb/torrents/createtorrent", Reply::with_status(500));
  // With no seeders the flow ends after the cache check, as TorBox would have nobody to download
  // from.
  EXPECT_EQ(resolve(source(0)).error().message, "TorBox: not cached");
  // With seeders the upload is sent, and the outcome reads as queued even though the server
  // answers it with 500.
  EXPECT_EQ(resolve(source(5)).error().message, "TorBox: not cached yet (queued on TorBox)");
  const auto lines = sent();
  // The first resolution sends the plan lookup and the cache check, the second the cache check and
  // the upload. A fourth line that is the upload therefore also shows that the plan was not asked
  // for again.
  ASSERT_EQ(lines.size(), 4u);  // the plan was cached by the first resolution
  EXPECT_NE(lines[3].find("name=\"add_only_if_cached\"\r\n\r\nfalse"), std::string::npos);
}

// A failed plan lookup does not end the flow. The free-tier refusals are not applied, so an
// uncached torrent with seeders is still queued.
TEST_F(DebridTest, TorBoxWithAnUnknownPlanCountsAsPaid) {
  use("TorBox");
  server.route("/tb/user/me", Reply::with_status(503));
  server.route("/tb/torrents/checkcached", Reply::json(R"({"data":[]})"));
  server.route("/tb/torrents/createtorrent", Reply::with_status(500));
  EXPECT_EQ(resolve(source(5)).error().message, "TorBox: not cached yet (queued on TorBox)");
  const auto lines = sent();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("name=\"add_only_if_cached\"\r\n\r\nfalse"), std::string::npos);
}

TEST_F(DebridTest, TorBoxGivesUpWhenNotReadyAndKeepsTheKeyOutOfErrors) {
  use("TorBox");
  server.route("/tb/user/me", Reply::json(R"({"data":{"plan":1}})"));
  // One entry is enough to count as cached, even with no fields in it.
  server.route("/tb/torrents/checkcached", Reply::json(R"({"data":[{}]})"));
  // Without a torrent_id field the numeric id is taken, so the polls follow directly and the
  // account is not searched.
  server.route("/tb/torrents/createtorrent", Reply::json(R"({"data":{"id":4}})"));
  server.route("/tb/torrents/mylist", Reply::json(R"({"data":{"download_present":false,"files":[]}})"));
  EXPECT_EQ(resolve(source()).error().message, "TorBox: not ready");
  // Plan, cache check and upload, then eight polls before the flow gives up.
  EXPECT_EQ(sent().size(), 3u + 8u);

  server.route("/tb/torrents/mylist",
               Reply::json(R"({"data":{"download_present":true,"files":)" + kTorboxFiles + "}}"));
  // The reply repeats the key twice, once in its text and once inside the request target, so
  // replacing only the first occurrence would not be enough.
  server.route("/tb/torrents/requestdl", [&](const RecordedRequest& r) {
    return Reply::with_status(403, R"({"detail":"token )" + key + R"( is not allowed for )" + r.target + "\"}");
  });
  const auto failed = resolve(source());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.find(key), std::string::npos) << failed.error().message;
  EXPECT_TRUE(failed.error().message.starts_with("HTTP 403 Forbidden token *** is not allowed"))
      << failed.error().message;

  // A string that is not an http or https address is a bad link, whereas an object in place of the
  // string, as in the next case, counts as no link at all.
  server.route("/tb/torrents/requestdl", Reply::json(R"({"data":"ftp://cdn.tb/1"})"));
  EXPECT_EQ(resolve(source()).error().message, "TorBox: bad link");
  server.route("/tb/torrents/requestdl", Reply::json(R"({"data":{"url":"https://x"}})"));
  EXPECT_EQ(resolve(source()).error().message, "TorBox: no download link");
}

// Two videos and one text file. Links in a Real-Debrid reply belong to the selected files in
// order, so the unselected third entry must not be counted when a file is paired with its link.
const std::string kRdFiles = R"([{"id":1,"path":"/Show/[Group] Show - 01 [1080p].mkv","bytes":734003200,"selected":1},)"
                             R"({"id":2,"path":"/Show/[Group] Show - 02 [1080p].mkv","bytes":734003200,"selected":1},)"
                             R"({"id":3,"path":"/Show/notes.TXT","bytes":10,"selected":0}])";

// The account holds only another hash, so the magnet is added, its videos are selected, the
// torrent is polled until downloaded and the link of the wanted file is unrestricted.
TEST_F(DebridTest, RealDebridAddsSelectsAndUnrestricts) {
  use("Real-Debrid");
  server.route("/rd/torrents", Reply::json(R"([{"id":"OLD","hash":"ffff","status":"downloaded"}])"));
  server.route("/rd/torrents/addMagnet", Reply::json(R"({"id":"NEW1","uri":"x"})"));
  // Each status drives one step: the first triggers the selection, the second only another poll,
  // the third ends the wait. The number 5 among the links is dropped, which leaves two links for
  // two selected files and pairs episode 2 with l2.
  server.route("/rd/torrents/info/NEW1",
               in_turn({Reply::json(R"({"status":"waiting_files_selection","files":)" + kRdFiles + "}"),
                        Reply::json(R"({"status":"queued"})"),
                        Reply::json(R"({"status":"downloaded","files":)" + kRdFiles +
                                    R"(,"links":["https://rd/l1",5,"https://rd/l2"]})")}));
  server.route("/rd/torrents/selectFiles/NEW1", Reply::with_status(204));
  server.route("/rd/unrestrict/link", Reply::json(R"({"download":"https://dl.rd/2.mkv"})"));
  EXPECT_EQ(resolve(source()).value(), "https://dl.rd/2.mkv");
  const std::string magnet_form = "magnet=magnet%3A%3Fxt%3Durn%3Abtih%3A" + std::string(kHash) + "%26dn%3DShow";
  // The selection sends ids 1 and 2 only, leaving out the text file, and the comma between them is
  // form-encoded.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET /rd/torrents?limit=100 bearer",
                        "POST /rd/torrents/addMagnet bearer | " + magnet_form,
                        "GET /rd/torrents/info/NEW1 bearer",
                        "POST /rd/torrents/selectFiles/NEW1 bearer | files=1%2C2",
                        "GET /rd/torrents/info/NEW1 bearer",
                        "GET /rd/torrents/info/NEW1 bearer",
                        "POST /rd/unrestrict/link bearer | link=https%3A%2F%2Frd%2Fl2",
                    }));
  EXPECT_EQ(server.requests().at(1).headers.get("Content-Type").value_or(""), "application/x-www-form-urlencoded");
}

TEST_F(DebridTest, RealDebridReusesAndRemovesOnlyWhatItAddedForAnUnseededSource) {
  // The short name selects the same service as "Real-Debrid".
  use("rd");
  // A downloaded torrent of the hash in the account is used as it is.
  server.route("/rd/torrents", Reply::json(R"([{"id":"Q","hash":")" + upper(kHash) +
                                           R"(","status":"downloading"},)"
                                           R"({"id":"D","hash":")" +
                                           std::string(kHash) + R"(","status":"downloaded"}])"));
  // Entry Q has the same hash but is still downloading, so D is taken. Its two selected files come
  // with a single link, so no pairing can be relied on and the flow fails instead of guessing.
  server.route("/rd/torrents/info/D",
               Reply::json(R"({"status":"downloaded","files":)" + kRdFiles + R"(,"links":["https://rd/l1"]})"));
  EXPECT_EQ(resolve(source(0)).error().message, "Real-Debrid: file/link mismatch (archived?)");
  EXPECT_EQ(sent().size(), 2u) << "no add, and nothing removed that the account already held";

  // One that it adds for a source nobody seeds goes again when the flow fails.
  server.route("/rd/torrents", Reply::with_status(500));
  // The account listing now answers 500. That is not fatal: the flow goes on as if nothing were
  // held and adds the magnet.
  server.route("/rd/torrents/addMagnet", Reply::json(R"({"id":"N"})"));
  server.route("/rd/torrents/info/N", Reply::json(R"({"status":"downloading"})"));
  server.route("/rd/torrents/delete/N", Reply::with_status(204));
  EXPECT_EQ(resolve(source(0)).error().message, "Real-Debrid: not cached (downloading on RD)");
  auto lines = sent();
  EXPECT_EQ(lines.back(), "DELETE /rd/torrents/delete/N bearer");
  // A torrent that stays in downloading is asked about three times before the flow gives up and
  // deletes it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("info/N") != std::string::npos; }),
            3);

  server.route("/rd/torrents/info/N", Reply::json(R"({"status":"virus"})"));
  const size_t before = sent().size();
  EXPECT_EQ(resolve(source(4)).error().message, "Real-Debrid: torrent virus");
  // Listing, upload and one status request: a status outside the waiting ones ends the flow at
  // once, without further polls.
  EXPECT_EQ(sent().size(), before + 3) << "with seeders the torrent stays";

  // A torrent still queued when the polls run out gets a shorter text than one that was seen
  // downloading.
  server.route("/rd/torrents/info/N", Reply::json(R"({"status":"queued"})"));
  EXPECT_EQ(resolve(source(4)).error().message, "Real-Debrid: not cached");
  server.route("/rd/torrents/addMagnet", Reply::json(R"({"uri":"x"})"));
  EXPECT_EQ(resolve(source(4)).error().message, "Real-Debrid: no torrent id");
}

TEST_F(DebridTest, RealDebridSelectsAllWithoutVideosAndCountsALaterSelectionWaitAsQueued) {
  use("Real-Debrid");
  server.route("/rd/torrents", Reply::json("[]"));
  server.route("/rd/torrents/addMagnet", Reply::json(R"({"id":"Z"})"));
  // This reply never changes, so the torrent still seems to wait for a selection after one was
  // made. The flow must not select again on each poll.
  server.route("/rd/torrents/info/Z",
               Reply::json(R"({"status":"waiting_files_selection","files":[{"id":1,"path":"/a.rar"}]})"));
  server.route("/rd/torrents/selectFiles/Z", Reply::with_status(204));
  EXPECT_EQ(resolve(source(2)).error().message, "Real-Debrid: not cached");
  const auto lines = sent();
  // Listing, upload and the first status request come before it. With no video among the files
  // there is nothing to choose by, so all are selected.
  EXPECT_EQ(lines.at(3), "POST /rd/torrents/selectFiles/Z bearer | files=all");
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("selectFiles") != std::string::npos; }), 1)
      << "one selection; the waits after it count as queued";
  // A missing status reads as empty text, which is why the expected message ends in a blank.
  server.route("/rd/torrents/info/Z", Reply::json(R"({"files":[]})"));
  EXPECT_EQ(resolve(source(2)).error().message, "Real-Debrid: torrent ");
}

// AllDebrid needs no plan or cache lookup first: the upload reply itself says whether the magnet
// is ready, and three requests lead to the link.
TEST_F(DebridTest, AllDebridUnlocksTheNamedFile) {
  use("AllDebrid");
  server.route("/ad/v4/magnet/upload",
               Reply::json(R"({"status":"success","data":{"magnets":[{"id":31,"ready":true}]}})"));
  // The files form a tree in which a folder keeps its children under e, so the search has to
  // descend to find the links.
  server.route("/ad/v4/magnet/files", Reply::json(R"({"status":"success","data":{"magnets":[{"files":[)"
                                                  R"({"n":"Show","e":[{"n":"Show - 01.mkv","l":"https://ad/1","s":7},)"
                                                  R"({"n":"Show - 02.mkv","l":"https://ad/2","s":7}]}]}]}})"));
  server.route("/ad/v4/link/unlock", Reply::json(R"({"status":"success","data":{"link":"https://dl.ad/2"}})"));
  auto s = source();
  // The title ends in the name of the second file, in upper case. No episode is passed below, so
  // the choice rests on that name and must ignore case.
  s.title = "Show batch \xE2\x80\x94 SHOW - 02.MKV";
  EXPECT_EQ(resolve(s, std::nullopt).value(), "https://dl.ad/2");
  const std::string magnet = "magnet%3A%3Fxt%3Durn%3Abtih%3A" + std::string(kHash) + "%26dn%3DShow";
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "POST /ad/v4/magnet/upload?agent=VelmoraAnime bearer | magnets%5B%5D=" + magnet,
                        "POST /ad/v4/magnet/files?agent=VelmoraAnime bearer | id%5B%5D=31",
                        "POST /ad/v4/link/unlock?agent=VelmoraAnime bearer | link=https%3A%2F%2Fad%2F2",
                    }));
}

TEST_F(DebridTest, AllDebridNotReadyAndStatusFallback) {
  use("AllDebrid");
  server.route("/ad/v4/magnet/upload", Reply::json(R"({"data":{"magnets":[{"id":8,"ready":false}]}})"));
  server.route("/ad/v4/magnet/delete", Reply::json("{}"));
  EXPECT_EQ(resolve(source(2)).error().message, "AllDebrid: not cached");
  EXPECT_EQ(sent().size(), 1u) << "a seeded magnet stays in the account";
  // Only a magnet that nobody seeds is deleted after the failure, using the id from the upload
  // reply.
  EXPECT_EQ(resolve(source(0)).error().message, "AllDebrid: not cached");
  EXPECT_EQ(sent().back(), "POST /ad/v4/magnet/delete?agent=VelmoraAnime bearer | id=8");

  server.route("/ad/v4/magnet/upload", Reply::json(R"({"data":{"magnets":[{"id":8,"ready":true}]}})"));
  server.route("/ad/v4/magnet/files", Reply::with_status(500));
  // When the files request fails, the file tree is taken from the status request instead, where
  // magnets is a single object and not a list.
  server.route("/ad/v4.1/magnet/status",
               Reply::json(R"({"data":{"magnets":{"files":[{"n":"[Group] Show - 02.mkv","l":"https://ad/x"}]}}})"));
  // The failure is stated in the body, and its message becomes the error text after the service's
  // name.
  server.route("/ad/v4/link/unlock", Reply::json(R"({"status":"error","error":{"message":"LINK_DOWN"}})"));
  EXPECT_EQ(resolve(source(2)).error().message, "AllDebrid: LINK_DOWN");
  // The status request is the last but one; the unlock that fails comes after it.
  EXPECT_EQ(sent().at(sent().size() - 2), "POST /ad/v4.1/magnet/status?agent=VelmoraAnime bearer | id=8");

  // An error can also sit on the single magnet, within a reply that otherwise has the usual shape.
  server.route("/ad/v4/magnet/upload", Reply::json(R"({"data":{"magnets":[{"error":{"message":"MAGNET_INVALID"}}]}})"));
  EXPECT_EQ(resolve(source(2)).error().message, "AllDebrid: MAGNET_INVALID");
  server.route("/ad/v4/magnet/upload", Reply::json(R"({"data":{"magnets":[]}})"));
  EXPECT_EQ(resolve(source(2)).error().message, "AllDebrid: no magnet in reply");
}

TEST_F(DebridTest, ResolutionNeedsSettingsAndATorrent) {
  EXPECT_EQ(resolve(source()).error().message, "debrid not configured");
  use("TorBox");
  auto direct = source();
  // The web address decides, despite the leading blank and although an info hash is set, so the
  // source is not sent to the service.
  direct.magnet = " https://cdn.example/a.mkv";
  direct.info_hash = std::string(kHash);
  EXPECT_EQ(resolve(direct).error().message, "already a direct stream");
  auto nameless = source();
  nameless.magnet = "magnet:?dn=x";
  EXPECT_EQ(resolve(nameless).error().message, "no info-hash");
  // All three refusals above happen before the first request, so a wrong source costs no call to
  // the service.
  EXPECT_TRUE(server.requests().empty());
  // A magnet text that would inject form fields never reaches TorBox's upload.
  server.route("/tb/user/me", Reply::json(R"({"data":{"plan":1}})"));
  server.route("/tb/torrents/checkcached", Reply::json(R"({"data":[{}]})"));
  server.route("/tb/torrents/mylist", Reply::json(R"({"data":[]})"));
  auto hostile = source();
  // The hash in front is still valid, so the flow gets past the plan and the cache check. Written
  // into the form as it is, the rest would end the magnet field and add a second seed field.
  hostile.magnet += "\r\n" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"seed\"\r\n\r\n0";
  // With the upload skipped, the flow looks for the torrent in the account, whose list is empty
  // here, and that gives this text.
  EXPECT_EQ(resolve(hostile).error().message, "TorBox: torrent not in account");
  for (const auto& line : sent()) EXPECT_EQ(line.find("createtorrent"), std::string::npos);
}

TEST_F(DebridTest, RepliesBecomeJsonOrTheProgramsErrors) {
  auto with_status = [](unsigned status, std::string json) {
    auto r = Reply::json(std::move(json));
    r.status = status;
    return r;
  };
  server.route("/empty-ok", Reply::with_status(204));
  server.route("/empty-bad", Reply::with_status(502, " \n"));
  server.route("/html", Reply::with_status(500, "<html>oops</html>"));
  server.route("/numeric", with_status(403, R"({"error":{"message":5},"detail":"d"})"));
  server.route("/detail", with_status(401, R"({"detail":"Bad token"})"));
  auto send = [&](std::string path) {
    return debrid_flows_runtime().block_on(debrid_send_json(api, rt::http::Request::get(server.url(path))));
  };
  // An empty body with a success status is a valid reply and becomes a JSON null, so calls that
  // return nothing need no special case.
  EXPECT_EQ(send("/empty-ok")->kind, json::Value::Kind::null);
  // A body of blanks counts as empty too, but with a failing status the error is the status line
  // alone.
  EXPECT_EQ(send("/empty-bad").error().message, "HTTP 502 Bad Gateway");
  // The standard reason phrases, also where older names were common.
  for (const auto& [status, phrase] : std::vector<std::pair<unsigned, std::string>>{
           {203, "Non-Authoritative Information"},
           {413, "Content Too Large"},
           {422, "Unprocessable Content"},
           {599, "<unknown status code>"}}) {
    // All of these bodies are HTML, so the parse error is reported whatever the status, even for
    // the successful 203. Only the phrase differs, and 599, which has none, gets the placeholder.
    server.route(fmt::format("/status-{}", status), Reply::with_status(status, "<html></html>"));
    const auto got = send(fmt::format("/status-{}", status));
    ASSERT_FALSE(got.ok()) << status;
    EXPECT_TRUE(got.error().message.starts_with(fmt::format("reply is not JSON (HTTP {} {}): ", status, phrase)))
        << got.error().message;
  }
  // A page that is not JSON: the reader's error, naming the status and without the reader's tag.
  const auto html = send("/html");
  ASSERT_FALSE(html.ok());
  EXPECT_TRUE(html.error().message.starts_with("reply is not JSON (HTTP 500 Internal Server Error): "))
      << html.error().message;
  EXPECT_EQ(html.error().message.find("json.exception"), std::string::npos) << html.error().message;
  // error.message exists but is a number, so it yields empty text and detail is not consulted. The
  // blank after the phrase remains.
  EXPECT_EQ(send("/numeric").error().message, "HTTP 403 Forbidden ") << "the first field that exists decides";
  EXPECT_EQ(send("/detail").error().message, "HTTP 401 Unauthorized Bad token");
}

TEST_F(DebridTest, KeyTestReportsEachService) {
  std::optional<bool> passed;
  // Returns the text and leaves the verdict in passed, so a check of passed refers to the latest
  // report() call.
  auto report = [&] {
    auto r = debrid_flows_runtime().block_on(debrid_key_test(api));
    passed = r.ok;
    return r.text;
  };
  EXPECT_EQ(report(), "Debrid: Pick a debrid service and paste its API key first");
  EXPECT_EQ(passed, false);
  use("TorBox");
  // A service that answers with a page, not JSON: a failure that names the status.
  server.route("/tb/user/me", Reply::with_status(404, "<html><body>Not Found</body></html>"));
  EXPECT_TRUE(report().starts_with("Debrid: reply is not JSON (HTTP 404 Not Found): "));
  EXPECT_EQ(passed, false);
  // The account data has no plan. The key test reports that as the free tier, whereas the lookup
  // used by the flows takes it as paid.
  server.route("/tb/user/me", Reply::json(R"({"success":true,"data":{}})"));
  EXPECT_EQ(report(), "TorBox key OK — Free tier (cached ≤10 GiB guardrails active)");
  EXPECT_EQ(passed, true);
  // The plan learnt there is reused; a lookup of its own reads a missing plan as paid.
  EXPECT_TRUE(debrid_flows_runtime().block_on(torbox_plan(api, key)));
  // True means free. The first call is answered from what the key test stored; the other key has
  // nothing stored and sends its own request.
  EXPECT_FALSE(debrid_flows_runtime().block_on(torbox_plan(api, key + "-other")));
  // Two key tests and the lookup for the other key; the lookup for the known key added none.
  EXPECT_EQ(server.requests().size(), 3u);
  server.route("/tb/user/me", Reply::json(R"({"data":{"plan":2}})"));
  // The key test asks the service again even though a plan is stored for this key; otherwise it
  // would still say free.
  EXPECT_EQ(report(), "TorBox key OK — paid plan");

  use("Real-Debrid");
  server.route("/rd/user", Reply::json(R"({"type":"premium","expiration":"2031-01-02T03:04:05.000Z"})"));
  // Only the date part of the expiry is shown, without the time.
  EXPECT_EQ(report(), "Real-Debrid key OK — premium until 2031-01-02");
  server.route("/rd/user", Reply::json(R"({"type":"free"})"));
  EXPECT_EQ(report(), "Debrid: Real-Debrid key valid but account is 'free' (premium needed)");
  server.route("/rd/user", [](const RecordedRequest&) {
    // Here error is plain text and not an object with a message, and that text is used as it is.
    auto r = Reply::json(R"({"error":"bad_token","error_code":8})");
    r.status = 401;
    return r;
  });
  EXPECT_EQ(report(), "Debrid: HTTP 401 Unauthorized bad_token");

  use("AllDebrid");
  server.route("/ad/v4/user", Reply::json(R"({"status":"success","data":{"user":{"isPremium":true}}})"));
  EXPECT_EQ(report(), "AllDebrid key OK — premium");
  // A missing isPremium counts as not premium, so an incomplete reply cannot pass the test.
  server.route("/ad/v4/user", Reply::json(R"({"status":"success","data":{"user":{}}})"));
  EXPECT_EQ(report(), "Debrid: AllDebrid key valid but account is not premium");
  EXPECT_EQ(server.requests().back().target, "/ad/v4/user?agent=VelmoraAnime");
}

TEST(DebridPlan, CachedForTenMinutesPerKey) {
  FixtureServer server;
  // Atomic because the handler reads it while the test changes it between lookups.
  std::atomic<int> plan{0};
  server.route("/tb/user/me", [&](const RecordedRequest&) {
    return Reply::json(R"({"data":{"plan":)" + std::to_string(plan.load()) + "}}");
  });
  const DebridApi api{debrid_client(), DebridEndpoints{server.url("/tb"), "", ""}, {}};
  // The runtime takes its time from this clock, so ten minutes pass by calling advance() and the
  // test never waits.
  auto clock = std::make_shared<rt::VirtualClock>();
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  o.clock = clock;
  auto virtual_rt = std::move(rt::Runtime::create(o)).value();
  // True stands for the free tier, that is plan 0.
  auto free = [&](std::string k) { return virtual_rt->block_on(torbox_plan(api, std::move(k))); };

  EXPECT_TRUE(free("plan-key"));
  plan = 1;
  clock->advance(599s);
  EXPECT_TRUE(free("plan-key")) << "still cached";
  EXPECT_EQ(server.requests().size(), 1u);
  // 599 s + 1 s reaches exactly 600 s, at which the stored plan has already expired.
  clock->advance(1s);
  EXPECT_FALSE(free("plan-key")) << "asked again after 600 s";
  server.route("/tb/user/me", Reply::with_status(500));
  clock->advance(600s);
  EXPECT_FALSE(free("plan-key")) << "a failed lookup reads as paid";
  plan = 0;
  server.route("/tb/user/me", [&](const RecordedRequest&) { return Reply::json(R"({"data":{"plan":0}})"); });
  EXPECT_TRUE(free("plan-key2"));
  // One request each at 0 s, 600 s and 1200 s for the first key, and one for the second. The count
  // also shows that the last lookup of the first key really asked and did not reuse the stored
  // paid plan.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(DebridTest, DiscoveryPromotesWhatTorBoxHolds) {
  install_discovery_debrid_hook(api);
  use("TorBox");
  server.route("/tb/user/me", Reply::json(R"({"data":{"plan":1}})"));
  const std::string held = "1111111111111111111111111111111111111111";
  // The hash comes back in upper case while digits have no case, so this reply matches either way.
  server.route("/tb/torrents/checkcached", Reply::json(R"({"data":[{"hash":")" + upper(held) + R"("}]})"));
  std::vector<TorrentSource> ranked(3);
  for (size_t i = 0; i < ranked.size(); ++i) {
    ranked[i].title = "[G] Show - 01 [1080p]";
    ranked[i].quality = "1080p";
    // Gives the sources hashes of forty times a, b and c; the third is then replaced by the held
    // one, which puts the cached release last in the ranking.
    ranked[i].magnet = "magnet:?xt=urn:btih:" + std::string(40, static_cast<char>('a' + i));
  }
  ranked[2].magnet = "magnet:?xt=urn:btih:" + held;
  auto promoted = debrid_flows_runtime().block_on(torrent::provider::promote_debrid_cached(ranked));
  ASSERT_EQ(promoted.size(), 3u);
  // The cached source moves from last to first, and the size check above shows that the others are
  // kept.
  EXPECT_EQ(promoted[0].magnet, ranked[2].magnet);
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // Looked up by path, so the test does not depend on how many requests come before the cache
  // check.
  const auto check =
      std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.path == "/tb/torrents/checkcached"; });
  ASSERT_NE(check, requests.end());
  // All hashes go out in one request, joined by encoded commas. The held one comes first although
  // it is last in ranked, so the order of the query is not that of the ranking.
  EXPECT_EQ(check->target, "/tb/torrents/checkcached?hash=" + held + "%2C" + std::string(40, 'a') + "%2C" +
                               std::string(40, 'b') + "&format=list");
  // An empty hook replaces the installed one, which would otherwise stay in place for later tests
  // after this fixture's server is gone.
  torrent::provider::set_debrid_hook({});
}

}  // namespace
