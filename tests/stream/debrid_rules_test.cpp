// Pure Debrid rules: the settings slot, reply checks, JSON pointers, the multipart body, the
// services' file listings and the file choice among them.

#include <gtest/gtest.h>

#include "torrent/debrid/debrid_api.hpp"
#include "torrent/debrid/debrid_files.hpp"
#include "torrent/debrid/debrid_json.hpp"
#include "torrent/debrid/debrid_settings.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::torrent::debrid;

// A malformed literal is recorded as a non-fatal failure and yields a default value, so the caller
// runs on. ASSERT_TRUE would not compile here, because it needs a function returning void.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value{};
}

TEST(DebridSettings, SlotFollowsTheSettings) {
  // The service name matches whatever its case, spaces or punctuation, and short forms count too.
  // The key loses only its outer whitespace, so "  k e y \t" is stored as "k e y", and a blank key
  // empties the slot even for a known service.
  struct Case {
    std::string_view service, key;
    std::optional<DebridService> want;
    std::string_view stored_key;
  } cases[] = {
      {"TorBox", "   ", std::nullopt, ""},
      {"None", "key", std::nullopt, ""},
      {"Real-Debrid", "  k e y \t", DebridService::RealDebrid, "k e y"},
      {"rd", "k", DebridService::RealDebrid, "k"},
      {"all-debrid!", "k", DebridService::AllDebrid, "k"},
      {"AD", "k", DebridService::AllDebrid, "k"},
      {"tor box", "k", DebridService::TorBox, "k"},
      {"", "k", std::nullopt, ""},
  };
  // The slot is shared state, so each pass overwrites the one before. The last case follows a
  // configured TorBox and so also shows that an unknown service clears an earlier setting.
  for (const auto& c : cases) {
    set_debrid_config(c.service, c.key);
    const auto config = debrid_config();
    // This must stop the test on a mismatch, since *c.want below is only valid when both sides
    // hold a value.
    ASSERT_EQ(config.has_value(), c.want.has_value()) << c.service;
    EXPECT_EQ(debrid_configured(), c.want.has_value());
    if (config) {
      EXPECT_EQ(config->service, *c.want) << c.service;
      EXPECT_EQ(config->api_key, c.stored_key) << c.service;
    }
  }
  // Leaves the shared slot empty for whichever test runs next in this process.
  set_debrid_config("None", "");
}

TEST(DebridReplies, ServiceChecks) {
  EXPECT_EQ(torbox_reply(parse(R"({"success":false})"))->message, "TorBox: request failed");
  // A detail of the wrong type does not fall through to the error text: 3 gives the general
  // message, not "x".
  EXPECT_EQ(torbox_reply(parse(R"({"success":false,"detail":3,"error":"x"})"))->message, "TorBox: request failed");
  EXPECT_EQ(torbox_reply(parse(R"({"success":false,"error":"BAD_TOKEN"})"))->message, "TorBox: BAD_TOKEN");
  EXPECT_EQ(torbox_reply(parse(R"({"success":false,"detail":"d","error":"e"})"))->message, "TorBox: d");
  // Only a boolean false counts as a failure; the string "false", or a reply that is not an
  // object, yields no error.
  EXPECT_FALSE(torbox_reply(parse(R"({"success":"false"})")));
  EXPECT_FALSE(torbox_reply(parse(R"([false])")));
  EXPECT_EQ(alldebrid_reply(parse(R"({"status":"error","error":{"message":"AUTH_BAD"}})"))->message,
            "AllDebrid: AUTH_BAD");
  EXPECT_EQ(alldebrid_reply(parse(R"({"status":"error","error":{"message":1}})"))->message,
            "AllDebrid: request failed");
  EXPECT_FALSE(alldebrid_reply(parse(R"({"status":"success"})")));
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(DebridReplies, PointersAndFirstMembers) {
  const auto v = parse(R"({"data":{"magnets":[{"id":7,"a/b":1,"m~n":2}],"b":1,"a":2,"a":3}})");
  EXPECT_EQ(json_u64(json_pointer(&v, "/data/magnets/0/id")), 7u);
  // In a JSON pointer ~1 stands for a slash and ~0 for a tilde, so such member names stay
  // reachable.
  EXPECT_EQ(json_u64(json_pointer(&v, "/data/magnets/0/a~1b")), 1u);
  EXPECT_EQ(json_u64(json_pointer(&v, "/data/magnets/0/m~0n")), 2u);
  // An index with a leading zero is refused rather than read as 1; the next check covers an index
  // past the end.
  EXPECT_EQ(json_pointer(&v, "/data/magnets/01"), nullptr);
  EXPECT_EQ(json_pointer(&v, "/data/magnets/1"), nullptr);
  EXPECT_EQ(json_u64(json_first_member(json_member(&v, "data"))), 3u) << "the smallest name, its last value";
  // Neither a negative number nor one written with a fraction converts, even when the fraction is
  // zero as in 1.0.
  const auto negative = parse(R"({"a":-1})");
  const auto fraction = parse(R"({"a":1.0})");
  EXPECT_FALSE(json_u64(json_pointer(&negative, "/a")));
  EXPECT_FALSE(json_u64(json_pointer(&fraction, "/a")));
}

TEST(DebridRequests, MultipartBodyIsExactAndRefusesInjection) {
  auto body = multipart_body({{"magnet", "magnet:?xt=urn:btih:ab"}, {"seed", "3"}});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->content_type, "multipart/form-data; boundary=----velmora5f1c9e7a3b");
  // Each delimiter is two dashes plus the boundary, which itself starts with four, hence six; the
  // closing one adds two more at the end.
  EXPECT_EQ(
      body->body,
      "------velmora5f1c9e7a3b\r\nContent-Disposition: form-data; name=\"magnet\"\r\n\r\nmagnet:?xt=urn:btih:ab\r\n"
      "------velmora5f1c9e7a3b\r\nContent-Disposition: form-data; name=\"seed\"\r\n\r\n3\r\n"
      "------velmora5f1c9e7a3b--\r\n");
  // A magnet text that could add fields of its own (such as add_only_if_cached) is refused.
  EXPECT_FALSE(multipart_body({{"magnet",
                                "magnet:?x\r\n------velmora5f1c9e7a3b\r\nContent-Disposition: form-data; "
                                "name=\"add_only_if_cached\"\r\n\r\nfalse"}})
                   .ok());
  // A bare newline in a value is enough for refusal, and so is a quote in a name, which would end
  // the quoted name early.
  EXPECT_FALSE(multipart_body({{"magnet", "a\nb"}}).ok());
  EXPECT_FALSE(multipart_body({{"na\"me", "v"}}).ok());
  EXPECT_EQ(encode_pairs({{"magnets[]", "magnet:?xt=urn:btih:ab&dn=a b"}}),
            "magnets%5B%5D=magnet%3A%3Fxt%3Durn%3Abtih%3Aab%26dn%3Da%20b");
  EXPECT_EQ(redact("HTTP 400 token=KEY and KEYKEY", "KEY"), "HTTP 400 token=*** and ******");
}

TEST(DebridFiles, ServiceListings) {
  // Two of the five entries survive: a negative id, a name that is not a string (its short_name is
  // not tried) and a bare number are dropped.
  const auto torbox_files = parse(
      R"([{"id":0,"name":"S/E01.mkv","size":5},{"id":1,"short_name":"E02.mkv"},{"id":-1,"name":"x"},{"id":2,"name":7,"short_name":"y"},3])");
  const auto torbox = torbox_file_entries(&torbox_files);
  ASSERT_EQ(torbox.size(), 2u);
  EXPECT_EQ(torbox[1].name, "E02.mkv");
  EXPECT_EQ(torbox[1].size, 0u);

  const auto rd_files = parse(
      R"([{"id":1,"path":"/A/E01.MKV","bytes":10,"selected":1},{"id":2,"path":"/A/notes.txt","selected":0},{"id":0,"path":"/z.mp4","selected":1}])");
  const auto rd = realdebrid_selected_files(&rd_files);
  ASSERT_EQ(rd.size(), 2u);
  // The service's id 1 becomes 0 here, while the video id list below keeps the service's own
  // numbers as text.
  EXPECT_EQ(rd[0].id, 0u);
  EXPECT_EQ(rd[1].id, 0u) << "0 stays 0";
  EXPECT_EQ(realdebrid_video_file_ids(&rd_files), (std::vector<std::string>{"1", "0"}));

  // Folder names are joined with slashes down to each link. A node with neither link nor children
  // gives no leaf, and a link without a name keeps an empty path.
  const auto tree = parse(
      R"([{"n":"Show","e":[{"n":"E01.mkv","l":"https://l/1","s":9},{"n":"Sub","e":[{"n":"E02.mkv","l":"https://l/2"}]}]},{"n":"bad"},{"l":"https://l/3"}])");
  const auto leaves = alldebrid_leaves(&tree);
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(leaves[0].path, "Show/E01.mkv");
  EXPECT_EQ(leaves[0].size, 9u);
  EXPECT_EQ(leaves[1].path, "Show/Sub/E02.mkv");
  EXPECT_EQ(leaves[2].path, "");
}

TEST(DebridFiles, ChoiceByNamedFileOrEpisode) {
  const std::vector<TorrentFileEntry> files = {{"Show/[G] Show - 01.mkv", 10, 500u << 20},
                                               {"Show\\[G] Show - 02.mkv", 11, 500u << 20},
                                               {"Show/readme.txt", 12, 1}};
  // The text after the em dash names the file and beats episode 1. Case, outer spaces and the
  // folder part are ignored, with either slash as separator, so the second entry, id 11, matches.
  EXPECT_EQ(choose_debrid_file(files, "[G] Show (batch) \xE2\x80\x94 [g] show - 02.MKV ", std::nullopt, 1).value(),
            11u);
  // A named file that is absent falls back to the episode number, here 1, which gives id 10.
  EXPECT_EQ(choose_debrid_file(files, "Show \xE2\x80\x94 missing.mkv", std::nullopt, 1).value(), 10u);
  EXPECT_EQ(choose_debrid_file(files, "Show - [G] Show - 02.mkv", std::nullopt, 1).value(), 10u) << "a plain dash";
  EXPECT_EQ(choose_debrid_file(files, "Show", 12, 2).value(), 11u) << "a preferred non-video is passed over";
  EXPECT_EQ(choose_debrid_file(files, "Show", std::nullopt, 7).error().message, "Episode 7 is not in this torrent");
}

}  // namespace
