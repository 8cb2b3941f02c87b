#include "e2e/world.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <fstream>

#include "support/provider_fixtures.hpp"
#include "support/stream/processes.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::RecordedRequest;
using test_support::Reply;

std::string rfc822(std::time_t t) {
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S -0000", std::gmtime(&t));
  return buf;
}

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

// The v1 info hash of a .torrent file, by libtorrent.
std::string info_hash_of(const fs::path& torrent) {
  auto r = stream_test::run_command(
      {"/usr/bin/python3", "-c", "import libtorrent as lt, sys; print(lt.torrent_info(sys.argv[1]).info_hash())",
       torrent.string()},
      std::chrono::seconds(30));
  if (!r || r->status != 0) return {};
  auto out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string percent_encode(const std::string& s) {
  std::string out;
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

}  // namespace

json show_media() {
  return json{{"id", kShowId},
              {"idMal", kShowMalId},
              {"title", {{"romaji", "Hoshi no Michi"}, {"english", kShowTitle}, {"native", nullptr}}},
              {"coverImage", {{"extraLarge", nullptr}, {"large", nullptr}}},
              {"bannerImage", nullptr},
              {"description", "Couriers cross the night sky."},
              {"episodes", 3},
              {"status", "FINISHED"},
              {"averageScore", 80},
              {"season", "FALL"},
              {"seasonYear", 2024},
              {"format", "TV"},
              {"synonyms", json::array()},
              {"genres", json::array({"Adventure"})},
              {"nextAiringEpisode", nullptr}};
}

World::World(int seconds, uint32_t single_upload_limit) {
  if (::geteuid() != 0) {
    why_ = "making network namespaces needs root";
    return;
  }
  for (const char* p : {"/usr/bin/mpv", "/usr/bin/ffmpeg", "/usr/sbin/ip"}) {
    if (!have(p)) why_ = std::string(p) + " is missing";
  }
  if (!test_support::Opentracker::available()) why_ = "opentracker is missing";
  if (!ok()) return;
  net_ = std::make_unique<test_support::TestNetwork>("vw");
  if (!net_->ok()) {
    why_ = "could not make the world's network namespace";
    return;
  }
  serve();
  try {
    seed(seconds, single_upload_limit);
  } catch (const std::exception& e) {
    why_ = e.what();
  }
}

World::~World() = default;

std::vector<std::string> World::skip_lookups() const {
  std::lock_guard lock(mutex_);
  return skip_lookups_;
}

void World::serve() {
  const json page = {{"data", {{"Page", {{"pageInfo", {{"hasNextPage", false}}}, {"media", json::array({show_media()})}}}}}};
  anilist_.on("trending", Reply::json(page.dump()));
  anilist_.on("seasonal", Reply::json(page.dump()));
  anilist_.on("airing", Reply::json(R"({"data":{"Page":{"pageInfo":{"hasNextPage":false},"airingSchedules":[]}}})"));
  anilist_.on("browse", Reply::json(page.dump()));
  anilist_.on("details", Reply::json(json{{"data", {{"Media", show_media()}}}}.dump()));
  anilist_.on("viewer", Reply::json(R"({"data":{"Viewer":{"id":5,"name":"world-user"}}})"));
  anilist_.on("save_entry", [](const test_support::GraphQlRequest& r) {
    json entry = {{"status", r.variables.value("status", json("CURRENT"))},
                  {"score", 0},
                  {"progress", r.variables.value("progress", json(0))}};
    return Reply::json(json{{"data", {{"SaveMediaListEntry", entry}}}}.dump());
  });

  web_ = std::make_unique<test_support::FixtureServer>();
  // AniList posts its queries to "/"; the index (Nyaa) answers searches there too.
  web_->route("/", [this](const RecordedRequest& r) {
    if (r.method == "POST") return anilist_.answer(r);
    const std::string q = test_support::query_value(r, "q");
    std::string items;
    if (q.find(kShowTitle) != std::string::npos && !single_hash_.empty()) {
      const std::time_t now = std::time(nullptr);
      const std::string tracker = tracker_ ? tracker_->http_url() : std::string();
      auto item = [&](const std::string& title, const std::string& hash, int seeders, std::time_t at) {
        const std::string magnet =
            fmt::format("magnet:?xt=urn:btih:{}&dn={}&tr={}", hash, percent_encode(title), percent_encode(tracker));
        return fmt::format(
            "<item><title>{}</title><link>{}</link><guid isPermaLink=\"true\">https://nyaa.si/view/{}</guid>"
            "<pubDate>{}</pubDate><nyaa:seeders>{}</nyaa:seeders><nyaa:leechers>0</nyaa:leechers>"
            "<nyaa:downloads>10</nyaa:downloads><nyaa:infoHash>{}</nyaa:infoHash><nyaa:categoryId>1_2</nyaa:categoryId>"
            "<nyaa:size>2.0 MiB</nyaa:size><nyaa:trusted>Yes</nyaa:trusted><nyaa:remake>No</nyaa:remake></item>",
            xml_escape(title), xml_escape(magnet), hash.substr(0, 6), rfc822(at), seeders, hash);
      };
      items += item("[Velmora] Star Trail - 01 [1080p]", single_hash_, 80, now - 7200);
      // Few seeders: a slow single release is not left for the batch before it stalls.
      items += item("[Velmora] Star Trail (01-02) [1080p]", batch_hash_, 3, now - 3600);
    }
    return Reply::text(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss xmlns:nyaa=\"https://nyaa.si/xmlns/nyaa\" version=\"2.0\">"
        "<channel><title>Nyaa</title>" + items + "</channel></rss>",
        "application/rss+xml");
  });
  // AniSkip: an opening from 1 s to 4 s of every episode.
  web_->route("/v2/skip-times/" + std::to_string(kShowMalId) + "/1", [this](const RecordedRequest& r) {
    {
      std::lock_guard lock(mutex_);
      skip_lookups_.push_back(r.path.substr(std::string("/v2/skip-times/").size()));
    }
    return Reply::json(R"({"found":true,"results":[{"interval":{"startTime":1.0,"endTime":4.0},)"
                       R"("skipType":"op","skipId":"a","episodeLength":0}],"message":"ok","statusCode":200})");
  });
  // Every other service (AniZip, Jikan, the other indexes) answers 404: the search goes on without.
}

void World::seed(int seconds, uint32_t single_upload_limit) {
  const fs::path media = dir_.path / "media";
  const fs::path single = media / "[Velmora] Star Trail - 01 [1080p]";
  const fs::path batch = media / "[Velmora] Star Trail (01-02) [1080p]";
  fs::create_directories(single);
  fs::create_directories(batch);
  stream_test::make_test_video(single / "[Velmora] Star Trail - 01 [1080p].mkv", seconds, 400);
  for (int n = 1; n <= 2; ++n)
    stream_test::make_test_video(batch / fmt::format("[Velmora] Star Trail - {:02} [1080p].mkv", n), seconds, 400);
  stream_test::make_batch_torrent(single, 32768, dir_.path / "single.torrent");
  stream_test::make_batch_torrent(batch, 32768, dir_.path / "batch.torrent");
  single_hash_ = info_hash_of(dir_.path / "single.torrent");
  batch_hash_ = info_hash_of(dir_.path / "batch.torrent");
  if (single_hash_.size() != 40 || batch_hash_.size() != 40) throw std::runtime_error("the torrents could not be made");

  // The tracker on this side of the veth pair; the seeders inside the namespace announce to it.
  tracker_ = std::make_unique<test_support::Opentracker>(std::vector<std::string>{single_hash_, batch_hash_},
                                                         net_->host_address());
  int address = 3;
  for (const char* torrent : {"single.torrent", "batch.torrent"}) {
    test_support::LibtorrentPeer::Options o;
    o.save_path = media;
    o.torrent = dir_.path / torrent;
    o.listen_ip = net_->prefix() + std::to_string(address++);
    o.trackers = {tracker_->http_url()};
    o.netns = net_->name();
    if (seeders_.empty()) o.upload_limit = single_upload_limit;
    seeders_.push_back(std::make_unique<test_support::LibtorrentPeer>(o));
  }
}

namespace {
// The program's process-wide parts (the stream server, its engine, the stores) save into the home
// when the process ends, after the world's folder is gone: the folder goes once more at exit.
// Registered before those parts exist, the handler runs after their destructors.
std::vector<fs::path>& folders_at_exit() {
  static std::vector<fs::path> folders;
  return folders;
}
void remove_folders_at_exit() {
  for (const fs::path& f : folders_at_exit()) {
    std::error_code ec;
    fs::remove_all(f, ec);
  }
}
}  // namespace

fs::path World::enter_home() const {
  const fs::path home = dir_.path / "home";
  if (folders_at_exit().empty()) std::atexit(remove_folders_at_exit);
  folders_at_exit().push_back(dir_.path);
  for (const char* sub : {"", "config", "cache", "data", "run"}) fs::create_directories(home / sub);
  fs::permissions(home / "run", fs::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  return home;
}

fs::path World::headless_mpv() const {
  const fs::path wrapper = dir_.path / "mpv-headless.sh";
  std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/mpv --vo=null --ao=null \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper;
}

void World::kill_single_seeder() {
  if (!seeders_.empty()) seeders_.front()->kill();
}

}  // namespace e2e
