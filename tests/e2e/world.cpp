/*
 * Builds a closed world for end-to-end tests: generated episodes, covers and torrents, a tracker
 * and three seeders on a private network, and one web server that plays AniList, the index and the
 * other services. The constructor checks what the machine offers, then makes the covers, registers
 * the routes and seeds the releases; a failure ends up as text in why_. Routes go up before the
 * torrents exist, so their handlers read hashes_, release_files_ and tracker_ when a request
 * comes. Titles, hashes, files, seeders and killed flags share one index, the numeric value of
 * Release, so their order must stay the same everywhere.
 */
#include "e2e/world.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "support/provider_fixtures.hpp"
#include "support/stream/processes.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::RecordedRequest;
using test_support::Reply;
using namespace std::chrono_literals;

// Indexed by Release: the first single, the batch, the second single. Each title is also the name
// of the release's folder, and so part of the paths in its torrent and in the TorBox file list.
const char* const kReleaseTitles[] = {"[Velmora] Star Trail - 01 [1080p]", "[Velmora] Star Trail (01-02) [1080p]",
                                      "[Velmora] Star Trail - 02 [1080p]"};
// Also the step to which seed() rounds the cut in episode 2's single release, so a change here
// moves that cut.
constexpr uint32_t kPieceSize = 32768;
constexpr double kPartialShare = 0.3;  // of episode 2 held by its single release's seeder

// The time is written in UTC, hence the fixed -0000 zone. gmtime's shared buffer is read at once,
// before another call can overwrite it.
std::string rfc822(std::time_t t) {
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S -0000", std::gmtime(&t));
  return buf;
}

// Covers text between tags, which is the one place it is used; quotes pass unchanged, so it does
// not suit attribute values. A magnet link needs it because its parameters are joined by "&".
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_encode(const std::string& s) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and a plain char may be negative
  // for bytes above 127. "[" becomes %5B and a space %20.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool have(const char* path) { return ::access(path, X_OK) == 0; }

// Throws on a timeout as well as on a non-zero exit, so callers may use the output file as soon as
// it returns. During construction the exception is caught and its text becomes why_.
void run_or_throw(std::vector<std::string> argv, const std::string& what) {
  auto r = stream_test::run_command(std::move(argv), 180s);
  if (!r) throw std::runtime_error(what + " did not end within 180 s");
  // The program's own messages went to this process's standard error, just before.
  if (r->status != 0) throw std::runtime_error(fmt::format("{} failed (exit status {})", what, r->status));
}

// The v1 info hash of a .torrent file, by libtorrent.
std::string info_hash_of(const fs::path& torrent) {
  auto r = stream_test::run_command(
      {"/usr/bin/python3", "-c", "import libtorrent as lt, sys; print(lt.torrent_info(sys.argv[1]).info_hash())",
       torrent.string()},
      30s);
  // An empty result stands for any failure; seed() notices it because a v1 hash has 40 hex digits.
  if (!r || r->status != 0) return {};
  auto out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The test picture and a tone, H.264 at a constant 400 kbit/s with a key frame every second. `hue`
// turns the picture's colours by that many degrees; its time stamp (the top left corner) is then
// copied, unturned, to the middle of its left edge, where the player's controls and messages never
// cover it.
void encode_episode(const fs::path& out, int seconds, int hue) {
  // The picture is split because one copy is recoloured while the other gives the unturned stamp.
  // The stamp is 38 high in a picture of 240, so (240 - 38) / 2 = 101 puts it in the middle of the
  // height.
  const std::string graph = fmt::format("[0:v]split[a][b];[b]crop=104:38:0:0[s];[a]hue=h={}[t];[t][s]overlay=8:101[v]", hue);
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds),
                                "-filter_complex", graph, "-map", "[v]", "-map", "1:a"};
  // Equal minimum and maximum rates with CBR signalling keep the video's bytes spread evenly over
  // time, so a share of the file is about the same share of the playing time. At 25 frames a
  // second, "-g 25" gives the key frame each second.
  for (const char* w : {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v", "400k", "-minrate", "400k",
                        "-maxrate", "400k", "-bufsize", "400k", "-x264-params", "nal-hrd=cbr", "-c:a", "aac", "-b:a",
                        "64k", "-shortest"})
    argv.emplace_back(w);
  argv.push_back(out.string());
  run_or_throw(std::move(argv), "ffmpeg making " + out.filename().string());
}

// `video` with an English SubRip track added, streams copied.
void add_subtitles(const fs::path& video, const fs::path& srt, const fs::path& out) {
  // The first map takes all streams of the video and the second adds the subtitle file, which
  // becomes subtitle stream 0 because the episodes are encoded without one. The language and title
  // are set on that stream.
  run_or_throw({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y", "-i", video.string(), "-i", srt.string(), "-map",
                "0", "-map", "1", "-c", "copy", "-c:s", "srt", "-metadata:s:s:0", "language=eng",
                "-metadata:s:s:0", "title=English", out.string()},
               "ffmpeg adding subtitles");
}

// A cover of one colour with a darker band, as a PNG.
std::string make_cover(const fs::path& out, Rgb c) {
  // Two hex digits per channel, so small values keep their leading zero: 5, 16, 255 gives 0510ff.
  run_or_throw({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                fmt::format("color=c=0x{:02x}{:02x}{:02x}:size=230x325", c.r, c.g, c.b), "-vf",
                "drawbox=x=0:y=250:w=230:h=75:color=black@0.5:t=fill", "-frames:v", "1", out.string()},
               "ffmpeg making a cover");
  // Binary mode matters: the PNG's bytes are later served exactly as read.
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json media(uint32_t id, uint32_t mal, const char* romaji, const char* english, const char* text, int episodes,
           const char* status, json next_airing) {
  // The path must match the cover routes in serve(), which are built from the same id.
  const std::string cover = fmt::format("https://s4.anilist.co/covers/{}.png", id);
  return json{{"id", id},
              {"idMal", mal},
              {"isAdult", false},
              {"title", {{"romaji", romaji}, {"english", english}, {"native", nullptr}}},
              {"coverImage", {{"extraLarge", cover}, {"large", cover}}},
              {"bannerImage", nullptr},
              {"description", text},
              {"episodes", episodes},
              {"status", status},
              {"averageScore", id == kShowId ? 80 : 74},
              {"season", "FALL"},
              {"seasonYear", 2024},
              {"format", "TV"},
              {"synonyms", json::array()},
              {"genres", json::array({"Adventure"})},
              {"nextAiringEpisode", std::move(next_airing)}};
}

// One page with no next one, so a client that follows the page info stops after a single request.
json page_of(const json& list) {
  return {{"data", {{"Page", {{"pageInfo", {{"hasNextPage", false}, {"currentPage", 1}}}, {"media", list}}}}}};
}

json anizip_reply(uint32_t mal, int episodes, const std::vector<std::string>& titles) {
  json eps = json::object();
  for (int n = 1; n <= episodes; ++n) {
    // Episodes air a week apart from 2 October: episode 1 on the 2nd, episode 3 on the 16th,
    // episode 4 on the 23rd. The day stays within the month up to episode 5 (the 30th), so a
    // longer show needs another formula.
    json e = {{"episodeNumber", n}, {"absoluteEpisodeNumber", n}, {"seasonNumber", 1},
              {"airdate", fmt::format("2024-10-{:02}", 2 + 7 * (n - 1))}};
    // The title list may be shorter than the episode count; later episodes then have no "title"
    // member at all.
    if (static_cast<size_t>(n) <= titles.size()) e["title"] = {{"en", titles[n - 1]}};
    eps[std::to_string(n)] = e;
  }
  return {{"mappings", {{"mal_id", mal}, {"anidb_id", mal + 100}, {"kitsu_id", nullptr}, {"imdb_id", nullptr}}},
          {"episodeCount", episodes},
          {"episodes", eps}};
}

}  // namespace

// A finished show of three episodes, of which the releases hold the first two. With no next
// airing, that field is null.
json show_media() {
  return media(kShowId, kShowMalId, "Hoshi no Michi", kShowTitle, "Couriers cross the night sky.", 3, "FINISHED",
               nullptr);
}

json airing_media() {
  // Taken from the clock at each call, so the next episode is three days ahead whenever the tests
  // run. Episode 5 is next, which agrees with the four episodes that the mappings reply lists and
  // with episode 4 as the latest aired.
  const auto at = std::time(nullptr) + 3 * 86400;
  return media(kAiringId, kAiringMalId, "Tsuki no Minato", kAiringTitle, "A harbour that only opens at moonrise.", 12,
               "RELEASING", json{{"airingAt", at}, {"timeUntilAiring", 3 * 86400}, {"episode", 5}});
}

std::optional<std::string> World::missing_rights() {
  if (::geteuid() != 0) return "making network namespaces needs root";
  return std::nullopt;
}

// Does not throw for a missing right, a missing program or a failed setup step: it returns early
// or catches, and leaves the reason in why_. Callers must check ok() before using the world, since
// the network, server and seeders may not exist.
World::World(int seconds) : seconds_(seconds) {
  if (auto no = missing_rights()) {
    why_ = *no;
    return;
  }
  for (const char* p : {"/usr/bin/mpv", "/usr/bin/ffmpeg", "/usr/sbin/ip"}) {
    if (!have(p)) why_ = std::string(p) + " is missing";
  }
  if (!test_support::Opentracker::available()) why_ = "opentracker is missing";
  if (!ok()) return;
  net_ = std::make_unique<test_support::TestNetwork>("vw");
  if (!net_->ok()) {
    why_ = "could not make the world's network namespace: " + net_->failure();
    return;
  }
  try {
    // The covers come first because serve() copies their bytes into fixed replies; routes made
    // earlier would have no picture to serve.
    covers_ = {make_cover(dir_.path / "cover-show.png", kShowCover), make_cover(dir_.path / "cover-airing.png", kAiringCover)};
    serve();
    seed();
  } catch (const std::exception& e) {
    why_ = e.what();
  }
}

World::~World() = default;

fs::path World::episode_file(int episode) const { return dir_.path / fmt::format("episode-{}.mkv", episode); }

// Does nothing for a seeder already killed or not yet started, so it may be called repeatedly. The
// flag also stops uploaded() from sending a command to an ended process.
void World::kill_seeder(Release r) {
  const auto i = static_cast<size_t>(r);
  if (i < seeders_.size() && !killed_[i]) {
    seeders_[i]->kill();
    killed_[i] = true;
  }
}

void World::kill_seeders() {
  for (Release r : {Release::single1, Release::batch, Release::single2}) kill_seeder(r);
}

uint64_t World::uploaded(Release r) {
  const auto i = static_cast<size_t>(r);
  // A killed seeder counts as 0 whatever it sent before, so a test that needs the total must read
  // it before the kill.
  if (i >= seeders_.size() || killed_[i]) return 0;
  const std::string reply = seeders_[i]->command("status");
  // With exceptions off, a reply that is not JSON gives a discarded value, which is no object and
  // so counts as 0.
  const auto j = json::parse(reply, nullptr, false);
  return j.is_object() ? j.value("total_upload", uint64_t{0}) : 0;
}

std::vector<std::string> World::requests(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& r : web_->requests())
    if (r.path.starts_with(prefix)) out.push_back(r.target);
  return out;
}

fs::path World::make_home(const std::string& name) const {
  const fs::path home = dir_.path / name;
  // The empty name creates the home folder itself. Existing folders are no error, so the same name
  // can be used again.
  for (const char* sub : {"", "config", "cache", "data", "run"}) fs::create_directories(home / sub);
  // Replaces the mode that creation left, which depends on the umask, so group and others have no
  // access.
  fs::permissions(home / "run", fs::perms::owner_all);
  return home;
}

void World::serve() {
  const json both = json::array({show_media(), airing_media()});
  anilist_.on("trending", Reply::json(page_of(both).dump()));
  anilist_.on("seasonal", Reply::json(page_of(both).dump()));
  // The list is captured by value because the handler outlives this function. An empty search
  // returns both shows; otherwise the English title must contain the search text, in the same
  // case.
  anilist_.on("browse", [both](const test_support::GraphQlRequest& r) {
    const std::string q = r.variables.value("search", std::string());
    json list = json::array();
    for (const auto& m : both) {
      const std::string title = m["title"]["english"];
      if (q.empty() || title.find(q) != std::string::npos) list.push_back(m);
    }
    return Reply::json(page_of(list).dump());
  });
  anilist_.on("details", [](const test_support::GraphQlRequest& r) {
    // Any id other than the airing show's, or none at all, gets the finished show.
    const json m = r.variables.value("id", 0u) == kAiringId ? airing_media() : show_media();
    return Reply::json(json{{"data", {{"Media", m}}}}.dump());
  });
  // The latest episodes (a lower bound and an upper bound) and the coming ones (a lower bound).
  anilist_.on("airing", [](const test_support::GraphQlRequest& r) {
    const auto now = std::time(nullptr);
    // The upper bound is what tells the two queries apart. With it the reply is episode 4, aired
    // two hours ago; without it, episode 5 in three days.
    const bool past = r.variables.contains("airingAtLesser");
    const json entry = {{"episode", past ? 4 : 5},
                        {"airingAt", past ? now - 7200 : now + 3 * 86400},
                        {"timeUntilAiring", past ? -7200 : 3 * 86400},
                        {"media", airing_media()}};
    return Reply::json(json{{"data",
                             {{"Page",
                               {{"pageInfo", {{"hasNextPage", false}, {"currentPage", 1}}},
                                {"airingSchedules", json::array({entry})}}}}}}
                           .dump());
  });
  anilist_.on("viewer", Reply::json(R"({"data":{"Viewer":{"id":5,"name":"world-user"}}})"));
  anilist_.on("list_collection", Reply::json(R"({"data":{"MediaListCollection":{"lists":[]}}})"));
  anilist_.on("list_entry", Reply::json(R"({"data":{"Media":{"mediaListEntry":null}}})"));
  // Echoes the status and progress it was sent, with CURRENT and 0 when absent. Nothing is stored:
  // the list replies above stay empty after a save, so tests check saves through the recorded
  // requests.
  anilist_.on("save_entry", [](const test_support::GraphQlRequest& r) {
    json entry = {{"status", r.variables.value("status", json("CURRENT"))},
                  {"score", 0},
                  {"progress", r.variables.value("progress", json(0))}};
    return Reply::json(json{{"data", {{"SaveMediaListEntry", entry}}}}.dump());
  });

  web_ = std::make_unique<test_support::FixtureServer>();
  // AniList posts its queries to "/"; the index answers its RSS searches there too.
  web_->route("/", [this](const RecordedRequest& r) {
    if (r.method == "POST") return anilist_.answer(r);
    const std::string q = test_support::query_value(r, "q");
    std::string items;
    // Until all three hashes are known the feed is valid but empty. Afterwards a query that holds
    // the show's title gets all three releases, whichever episode it names, and the choice is left
    // to the program.
    if (q.find(kShowTitle) != std::string::npos && hashes_.size() == 3) {
      const std::time_t now = std::time(nullptr);
      const std::string tracker = tracker_ ? tracker_->http_url() : std::string();
      // Escaping goes in two layers: title and tracker are percent-encoded as magnet parameters,
      // then the whole magnet is escaped for XML, which turns its "&" separators into "&amp;".
      auto item = [&](Release rel, int seeders, std::time_t at) {
        const std::string title = kReleaseTitles[static_cast<size_t>(rel)];
        const std::string& hash = info_hash(rel);
        const std::string magnet =
            fmt::format("magnet:?xt=urn:btih:{}&dn={}&tr={}", hash, percent_encode(title), percent_encode(tracker));
        return fmt::format(
            "<item><title>{}</title><link>{}</link><guid isPermaLink=\"true\">https://nyaa.si/view/{}</guid>"
            "<pubDate>{}</pubDate><nyaa:seeders>{}</nyaa:seeders><nyaa:leechers>0</nyaa:leechers>"
            "<nyaa:downloads>10</nyaa:downloads><nyaa:infoHash>{}</nyaa:infoHash><nyaa:categoryId>1_2</nyaa:categoryId>"
            "<nyaa:size>5.0 MiB</nyaa:size><nyaa:trusted>Yes</nyaa:trusted><nyaa:remake>No</nyaa:remake></item>",
            xml_escape(title), xml_escape(magnet), hash.substr(0, 6), rfc822(at), seeders, hash);
      };
      // The singles report 80 seeders and the batch 3. These are figures for the feed alone; in
      // the swarm each release has one seeder.
      items += item(Release::single1, 80, now - 7200);
      items += item(Release::batch, 3, now - 3600);
      items += item(Release::single2, 80, now - 3000);
    }
    return Reply::text(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss xmlns:nyaa=\"https://nyaa.si/xmlns/nyaa\" version=\"2.0\">"
        "<channel><title>Nyaa</title>" + items + "</channel></rss>",
        "application/rss+xml");
  });
  // The path ends in the episode number, so this interval, from 1 s to 4 s, exists for episode 1
  // alone.
  web_->route(fmt::format("/v2/skip-times/{}/1", kShowMalId), [](const RecordedRequest&) {
    return Reply::json(R"({"found":true,"results":[{"interval":{"startTime":1.0,"endTime":4.0},)"
                       R"("skipType":"op","skipId":"a","episodeLength":0}],"message":"ok","statusCode":200})");
  });
  web_->route("/mappings", [](const RecordedRequest& r) {
    const std::string id = test_support::query_value(r, "anilist_id");
    if (id == std::to_string(kShowId))
      return Reply::json(anizip_reply(kShowMalId, 3, {"Night Courier", "The Long Orbit", "Looking Back"}).dump());
    // Four episodes with one title: episodes 2 to 4 are the untitled case.
    if (id == std::to_string(kAiringId)) return Reply::json(anizip_reply(kAiringMalId, 4, {"Moonrise"}).dump());
    return Reply::with_status(404, "{}");
  });
  web_->route(fmt::format("/v4/anime/{}/episodes", kShowMalId), Reply::json(R"({"pagination":{"has_next_page":false},)"
                                                                             R"("data":[{"mal_id":1,"filler":false,"recap":false},)"
                                                                             R"({"mal_id":2,"filler":false,"recap":false},)"
                                                                             R"({"mal_id":3,"filler":false,"recap":true}]})"));
  web_->route(fmt::format("/v4/anime/{}/episodes", kAiringMalId),
              Reply::json(R"({"pagination":{"has_next_page":false},"data":[{"mal_id":1,"filler":false,"recap":false}]})"));
  web_->route(fmt::format("/covers/{}.png", kShowId), Reply::text(covers_[0], "image/png"));
  web_->route(fmt::format("/covers/{}.png", kAiringId), Reply::text(covers_[1], "image/png"));
  serve_torbox();
  // Every other service (the other indexes, the subtitle archive) answers 404: the program goes on
  // without them.
}

namespace {

// TorBox's answer to a request without the account's key.
Reply torbox_refused() {
  auto r = Reply::json(R"({"success":false,"error":"BAD_TOKEN","detail":"Invalid API key.","data":null})");
  r.status = 401;
  return r;
}

// Null data is still a success here; handlers use it for a request that is well formed but names
// nothing known.
Reply torbox_ok(const json& data) { return Reply::json(json{{"success", true}, {"detail", "ok"}, {"data", data}}.dump()); }

// A byte range of `bytes` as a file host answers "Range: bytes=a-b" (or "a-"), or the whole.
Reply ranged(const std::string& bytes, const RecordedRequest& r) {
  const auto range = r.headers.get("Range");
  // Both ends are inclusive, as in the Range header, hence the + 1 in the length further down.
  uint64_t from = 0, to = bytes.size() - 1;
  if (range && range->starts_with("bytes=")) {
    const std::string wanted(range->substr(6));
    const auto dash = wanted.find('-');
    // The form "-500", which asks for the last bytes, is refused along with a range that has no
    // dash.
    if (dash == std::string::npos || dash == 0) return Reply::with_status(416);
    from = std::stoull(wanted.substr(0, dash));
    // An end past the file is clamped: for 1000 bytes, "900-2000" gives bytes 900 to 999 and a
    // Content-Range of 900-999/1000. With "1000-" the start passes the end 999, so the answer is
    // 416 with the full size.
    if (dash + 1 < wanted.size()) to = std::min<uint64_t>(to, std::stoull(wanted.substr(dash + 1)));
    if (from > to) return Reply::with_status(416).header("Content-Range", fmt::format("bytes */{}", bytes.size()));
  }
  Reply out = Reply::text(bytes.substr(from, to - from + 1), "video/x-matroska");
  out.header("Accept-Ranges", "bytes");
  if (range) {
    out.status = 206;
    out.header("Content-Range", fmt::format("bytes {}-{}/{}", from, to, bytes.size()));
  }
  return out;
}

}  // namespace

void World::serve_torbox() {
  const std::string base = "/v1/api";
  auto keyed = [](const RecordedRequest& r) { return r.headers.get("Authorization") == fmt::format("Bearer {}", kTorBoxKey); };
  // The release of a hash or of a TorBox id (its position, from 1); none when unknown.
  auto by_hash = [this](std::string hash) -> std::optional<size_t> {
    // The stored hashes are lower-case hex as libtorrent prints them, while a client may send
    // upper case.
    for (auto& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < hashes_.size(); ++i)
      if (hashes_[i] == hash) return i;
    return std::nullopt;
  };
  auto record = [this](size_t i) {
    json files = json::array();
    // A file's id is its position in the sorted list, the same index that requestdl and the file
    // host use.
    for (size_t f = 0; f < release_files_[i].size(); ++f) {
      const auto& file = release_files_[i][f];
      files.push_back({{"id", f}, {"name", file.name}, {"short_name", file.path.filename().string()},
                       {"size", fs::file_size(file.path)}});
    }
    return json{{"id", i + 1},        {"hash", hashes_[i]},        {"name", kReleaseTitles[i]},
                {"download_finished", true}, {"download_present", true}, {"files", files}};
  };
  web_->route(base + "/user/me", [keyed](const RecordedRequest& r) {
    if (!keyed(r)) return torbox_refused();
    return torbox_ok({{"id", 77}, {"email", "world@torbox.test"}, {"plan", 1}});
  });
  web_->route(base + "/torrents/checkcached", [=, this](const RecordedRequest& r) {
    if (!keyed(r)) return torbox_refused();
    json held = json::array();
    const std::string asked = test_support::query_value(r, "hash");
    // Splits the list at its commas. For "aa,bb" the pieces start at 0 and 3, and the next start,
    // 6, is past the length 5 and ends the loop. Unknown or empty pieces match no hash and are
    // left out.
    for (size_t at = 0; at <= asked.size();) {
      const auto comma = std::min(asked.find(',', at), asked.size());
      if (auto i = by_hash(asked.substr(at, comma - at))) held.push_back(record(*i));
      at = comma + 1;
    }
    return torbox_ok(held);
  });
  web_->route(base + "/torrents/createtorrent", [=](const RecordedRequest& r) {
    if (!keyed(r)) return torbox_refused();
    // The hash is cut from the raw body: 9 characters of prefix, then 40 hex digits. No form
    // parsing is done, so the colons must arrive unescaped.
    const auto at = r.body.find("urn:btih:");
    const auto i = at == std::string::npos ? std::nullopt : by_hash(r.body.substr(at + 9, 40));
    if (!i) return torbox_ok(nullptr);
    return torbox_ok({{"torrent_id", *i + 1}, {"hash", hashes_[*i]}});
  });
  web_->route(base + "/torrents/mylist", [=, this](const RecordedRequest& r) {
    if (!keyed(r)) return torbox_refused();
    const std::string id = test_support::query_value(r, "id");
    // The shape of the data depends on the request: a list without an id, a single object with a
    // known id, and an empty list with an unknown one.
    if (id.empty()) {
      json all = json::array();
      for (size_t i = 0; i < hashes_.size(); ++i) all.push_back(record(i));
      return torbox_ok(all);
    }
    const size_t i = std::strtoul(id.c_str(), nullptr, 10);
    // strtoul gives 0 for text that is no number, and ids start at 1, so such an id is refused
    // with the unknown ones.
    if (i == 0 || i > hashes_.size()) return torbox_ok(json::array());
    return torbox_ok(record(i - 1));
  });
  web_->route(base + "/torrents/requestdl", [this](const RecordedRequest& r) {
    // The key comes as a query parameter here, not in the Authorization header as in the other
    // handlers.
    if (test_support::query_value(r, "token") != kTorBoxKey) return torbox_refused();
    const size_t i = std::strtoul(test_support::query_value(r, "torrent_id").c_str(), nullptr, 10);
    const size_t f = std::strtoul(test_support::query_value(r, "file_id").c_str(), nullptr, 10);
    if (i == 0 || i > release_files_.size() || f >= release_files_[i - 1].size())
      return torbox_ok(nullptr);
    // The release number counts from 1 and the file number from 0, and the link repeats both: the
    // batch's second file is release 2, file 1.
    return torbox_ok(fmt::format("https://store-01.torbox.test/dl/{}/{}", i, f));
  });
  // The file host behind TorBox's links: /dl/{release's TorBox id}/{file id}; a release has at most
  // two files.
  for (size_t i = 1; i <= 3; ++i) {
    for (size_t f = 0; f < 2; ++f) {
      web_->route(fmt::format("/dl/{}/{}", i, f), [this, i, f](const RecordedRequest& r) {
        // Checked per request because the paths are registered before the files are known. The
        // single releases have one file, so their second path answers 404.
        if (i > release_files_.size() || f >= release_files_[i - 1].size()) return Reply::with_status(404);
        const fs::path& path = release_files_[i - 1][f].path;
        std::shared_ptr<const std::string> bytes;
        {
          // The first request for a file reads it while holding the lock, and later ones share
          // those bytes. The shared pointer lets the reply be built after the lock is released, so
          // slow copies do not hold up other requests.
          std::lock_guard lock(files_mutex_);
          auto& held = file_bytes_[path];
          if (!held) {
            std::ifstream in(path, std::ios::binary);
            held = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in),
                                                       std::istreambuf_iterator<char>());
          }
          bytes = held;
        }
        return ranged(*bytes, r);
      });
    }
  }
}

void World::seed() {
  const fs::path media = dir_.path / "media";
  const fs::path partial = dir_.path / "partial";
  fs::path roots[3];
  for (size_t i = 0; i < 3; ++i) {
    roots[i] = media / kReleaseTitles[i];
    fs::create_directories(roots[i]);
  }
  // The hue differs by 90 degrees between the episodes, so their pictures can be told apart.
  encode_episode(episode_file(1), seconds_, 0);
  encode_episode(episode_file(2), seconds_, 90);
  // English subtitles in the releases that play by default, so that the program keeps to them.
  const fs::path srt = dir_.path / "episodes.en.srt";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // ffmpeg reads it.
  std::ofstream(srt) << "1\n00:00:00,500 --> 00:00:02,500\nThe couriers set out.\n\n";
  const fs::path subbed2 = dir_.path / "episode-2-subbed.mkv";
  add_subtitles(episode_file(1), srt, roots[0] / "[Velmora] Star Trail - 01 [1080p].mkv");
  add_subtitles(episode_file(2), srt, subbed2);
  // The batch's episode 1 is the plain encoding without subtitles, unlike the single release; its
  // episode 2 has the same bytes as the single one.
  fs::copy_file(episode_file(1), roots[1] / "[Velmora] Star Trail - 01 [1080p].mkv");
  fs::copy_file(subbed2, roots[1] / "[Velmora] Star Trail - 02 [1080p].mkv");
  fs::copy_file(subbed2, roots[2] / "[Velmora] Star Trail - 02 [1080p].mkv");
  // What TorBox holds of each release: its files whole, episode 2's single one too.
  release_files_.resize(3);
  for (size_t i = 0; i < 3; ++i) {
    for (const auto& f : fs::directory_iterator(roots[i]))
      release_files_[i].push_back({std::string(kReleaseTitles[i]) + "/" + f.path().filename().string(), f.path()});
    // Directory order is unspecified, and file ids are positions in this list. Sorting by name
    // makes the batch's episode 1 file 0 and its episode 2 file 1.
    std::sort(release_files_[i].begin(), release_files_[i].end(),
              [](const ReleaseFile& a, const ReleaseFile& b) { return a.name < b.name; });
  }
  for (size_t i = 0; i < 3; ++i) {
    const fs::path torrent = dir_.path / fmt::format("release-{}.torrent", i);
    // Each folder must be complete by now: the torrent holds hashes of its contents, so a later
    // change would make the seeder's data fail its check.
    stream_test::make_batch_torrent(roots[i], kPieceSize, torrent);
    hashes_.push_back(info_hash_of(torrent));
    if (hashes_.back().size() != 40) throw std::runtime_error("the torrents could not be made");
  }
  // Episode 2's single release: its seeder holds the start of the file and zeros after it, which
  // libtorrent's check finds missing.
  const fs::path cut = partial / kReleaseTitles[2] / "[Velmora] Star Trail - 02 [1080p].mkv";
  fs::create_directories(cut.parent_path());
  fs::copy_file(subbed2, cut);
  {
    const auto size = fs::file_size(cut);
    // Integer division, then multiplication, rounds down to a whole piece: for 3,500,000 bytes the
    // share is 1,050,000, which is 32 pieces, so 1,048,576 bytes are kept.
    const auto keep = static_cast<uint64_t>(static_cast<double>(size) * kPartialShare) / kPieceSize * kPieceSize;
    // Opening for both reading and writing keeps the contents; output alone would empty the file
    // and lose the part to be kept. The length stays the same because the zeros fill exactly the
    // rest.
    std::fstream f(cut, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(keep));
    const std::string zeros(size - keep, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }

  // The tracker on this side of the veth pair; the seeders inside the namespace announce to it.
  tracker_ = std::make_unique<test_support::Opentracker>(hashes_, net_->host_address());
  for (size_t i = 0; i < 3; ++i) {
    test_support::LibtorrentPeer::Options o;
    // The last release is served from the cut copy, the other two from the whole files.
    o.save_path = i == 2 ? partial : media;
    o.torrent = dir_.path / fmt::format("release-{}.torrent", i);
    // Each seeder listens on its own address, ending in 3, 4 or 5, so they appear as separate
    // peers.
    o.listen_ip = net_->prefix() + std::to_string(3 + i);
    o.trackers = {tracker_->http_url()};
    o.netns = net_->name();
    // Pushed in the order of Release together with its flag; kill_seeder() and uploaded() check
    // the size of seeders_ alone before they index both.
    seeders_.push_back(std::make_unique<test_support::LibtorrentPeer>(o));
    killed_.push_back(false);
  }
}

}  // namespace e2e
