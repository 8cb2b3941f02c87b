/*
 * Tests the updater's network steps one by one against the local release site: fetching the
 * manifest with its signature, verifying that signature, and streaming a file to disk. Tests set
 * routes first, then run the call to its end and compare results, error texts and the requests the
 * site recorded. The site is shared, so routes and recorded requests carry over from one test to
 * the next, and a test has to set the routes it depends on.
 */
#include "release_site.hpp"
#include "updater/download_checks.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora_anime {
namespace {

using namespace std::chrono_literals;
using test_support::Reply;
using test_updater::release_site;
using test_updater::run;
using test_updater::site_url;

std::string manifest_path() { return std::string(kManifestPath); }

TEST(FetchManifest, AsksOnceWithTimeAndAgent) {
  auto& site = release_site();
  test_updater::serve_manifest(R"({"windows":{"version":"2.4.0","url":"u"}})");
  // Earlier tests may have left requests on the shared site, so the count is taken relative to
  // this point.
  const size_t before = site.requests().size();
  auto m = run(fetch_manifest(6s));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->windows->version, "2.4.0");
  auto reqs = site.requests();
  // One request for the manifest and then one for its signature; a retry would make the count
  // larger.
  ASSERT_EQ(reqs.size(), before + 2);
  EXPECT_EQ(reqs.back().path, kManifestSignaturePath);
  const auto& r = reqs[before];
  EXPECT_EQ(r.headers.get("User-Agent"), "velmora-anime/2.3.5");
  ASSERT_EQ(r.target.rfind(manifest_path() + "?t=", 0), 0u) << r.target;
  // The 3 skips "?t=". The bound rejects a counter or a zero and accepts a present-day Unix time.
  EXPECT_GT(std::stoll(r.target.substr(manifest_path().size() + 3)), 1700000000);
}

// Redirects are followed within the release host over https, up to four of them. The five-hop case
// ends with a 307 while the earlier hops use the default code, so the expected message proves that
// the fifth hop was the one refused.
TEST(FetchManifest, ReportsEachFailureByItsStep) {
  auto& site = release_site();
  const std::string good = R"({"windows":null})";
  site.route(std::string(kManifestSignaturePath), Reply::text(test_updater::sign_manifest(good)));
  const std::string here = site_url("");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Reply>> routes;  // the manifest path first
    std::string expected;                              // error prefix; empty: success
  } cases[] = {
      {"not found", {{manifest_path(), Reply::with_status(404)}}, "Manifest HTTP 404"},
      {"trusted redirect", {{manifest_path(), Reply::redirect(here + "/m1")}, {"/m1", Reply::json(good)}}, ""},
      {"relative redirect", {{manifest_path(), Reply::redirect("/m1")}, {"/m1", Reply::json(good)}}, ""},
      {"redirect elsewhere", {{manifest_path(), Reply::redirect("https://mirror.example/m1", 301)}}, "Manifest HTTP 301"},
      {"redirect to plain http", {{manifest_path(), Reply::redirect("http://" + std::string(kReleaseHost) + "/m1")}},
       "Manifest HTTP 302"},
      {"four redirects",
       {{manifest_path(), Reply::redirect("/r1")}, {"/r1", Reply::redirect("/r2")}, {"/r2", Reply::redirect("/r3")},
        {"/r3", Reply::redirect("/m1")}, {"/m1", Reply::json(good)}},
       ""},
      {"five redirects",
       {{manifest_path(), Reply::redirect("/r1")}, {"/r1", Reply::redirect("/r2")}, {"/r2", Reply::redirect("/r3")},
        {"/r3", Reply::redirect("/r4")}, {"/r4", Reply::redirect("/m1", 307)}, {"/m1", Reply::json(good)}},
       "Manifest HTTP 307"},
      {"invalid document", {{manifest_path(), Reply::json(R"({"windows":{"url":"u"}})")}},
       "Invalid manifest: "},
      {"silent site", {{manifest_path(), [] { Reply r; r.stall = true; return r; }()}}, "Update check failed: "},
      {"body cut short", {{manifest_path(), [&] { Reply r = Reply::json(good); r.stall_after_body_bytes = 3; return r; }()}},
       "Invalid manifest: "},
  };
  for (auto& c : cases) {
    // Routes stay in place between cases, so each case sets again what it changes: /r3 leads to
    // /m1 in one and to /r4 in the next.
    for (auto& [path, reply] : c.routes) site.route(path, reply);
    // The short limit matters for the stalling replies, which would otherwise hold the test until
    // the time ran out.
    auto m = run(fetch_manifest(1500ms));
    if (c.expected.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().message;
    } else {
      ASSERT_FALSE(m) << c.name;
      // Compares the beginning alone, since the rest may be detail from the network library or the
      // parser.
      EXPECT_EQ(m.error().message.rfind(c.expected, 0), 0u) << c.name << ": " << m.error().message;
    }
  }

  // The digests a manifest names count only with the release key's signature over its exact bytes.
  site.route(manifest_path(), Reply::json(good));
  site.route(std::string(kManifestSignaturePath), Reply::with_status(404));
  EXPECT_EQ(run(fetch_manifest(1500ms)).error().message, "Invalid manifest: signature HTTP 404");
  // The signature is genuine but covers one more space than the served text, so it must not be
  // accepted.
  site.route(std::string(kManifestSignaturePath), Reply::text(test_updater::sign_manifest(good + " ")));
  EXPECT_EQ(run(fetch_manifest(1500ms)).error().message, "Invalid manifest: signature does not match the release key");
}

TEST(ReleaseSignature, VerifiesOnlyTheExactBytesUnderTheKey) {
  const std::string m = R"({"windows":null})";
  const std::string sig = test_updater::sign_manifest(m);
  const std::string key = test_updater::test_release_public_hex();
  EXPECT_TRUE(release_signature_valid(m, sig, key));
  EXPECT_FALSE(release_signature_valid(m + "\n", sig, key));
  // A well-formed key of 64 hex digits that did not make this signature.
  EXPECT_FALSE(release_signature_valid(m, sig, std::string(64, '1')));
  // 126 hex digits are 63 bytes: a shortened signature is refused rather than compared as far as
  // it goes.
  EXPECT_FALSE(release_signature_valid(m, sig.substr(0, 126), key));
  // The length is unchanged, but z is no hex digit, so decoding has to fail.
  EXPECT_FALSE(release_signature_valid(m, "zz" + sig.substr(2), key));
}

struct Download {
  rt::Result<uint64_t> result;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
};

// Runs one download and records each progress call. `base` is the number of bytes earlier parts
// brought. The 999 is just the total handed on to the progress callback, not a limit. Passing a
// client replaces the updater's usual one, for example to shorten its timeouts.
Download download(const std::string& url, const std::filesystem::path& target, bool append, uint64_t base,
                  std::optional<rt::http::Client> client = std::nullopt) {
  release_site();
  if (!client) client = std::move(updater_http_client()).value();
  // Result needs a value from the start; this error stands until the run replaces it.
  Download d{rt::fail("not run"), {}};
  d.result = run(download_to_file(*client, url, target, append, base, 999,
                                  [&d](uint64_t done, uint64_t total) { d.progress.emplace_back(done, total); }));
  return d;
}

TEST(DownloadToFile, StreamsAppendsAndReportsTheEnd) {
  test_support::TempDir dir("velmora-dl");
  auto& site = release_site();
  site.route("/part0", Reply::text("first-"));
  site.route("/part1", Reply::redirect("/moved"));
  site.route("/moved", Reply::text("second"));
  // The folder "sub" does not exist yet, so the download has to create it.
  const auto target = dir / "sub" / "archive.zip";

  auto a = download(site_url("/part0"), target, false, 0);
  ASSERT_TRUE(a.result) << a.result.error().message;
  EXPECT_EQ(*a.result, 6u);
  auto b = download(site_url("/part1"), target, true, 6);
  ASSERT_TRUE(b.result) << b.result.error().message;
  EXPECT_EQ(test_support::read_file(target), "first-second");
  ASSERT_FALSE(b.progress.empty());
  // The count continues from the base: 6 earlier bytes plus the 6 of "second" give 12.
  EXPECT_EQ(b.progress.back(), (std::pair<uint64_t, uint64_t>{12, 999}));

  // Without the append flag the file starts over.
  ASSERT_TRUE(download(site_url("/part0"), target, false, 0).result);
  EXPECT_EQ(test_support::read_file(target), "first-");
}

TEST(DownloadToFile, RefusesWhatItCannotTrustOrFinish) {
  test_support::TempDir dir("velmora-dl");
  auto& site = release_site();
  site.route("/missing", Reply::with_status(404));
  site.route("/away", Reply::redirect("https://mirror.example/x"));
  site.route("/ten", Reply::text("0123456789"));
  site.route("/eleven", Reply::text("0123456789A"));
  site.route("/cut", [] { Reply r = Reply::text(std::string(1000, 'x')); r.stall_after_body_bytes = 100; return r; }());
  const auto target = dir / "f";
  const std::string http_url = "http://" + std::string(kReleaseHost) + "/ten";

  EXPECT_EQ(download(http_url, target, false, 0).result.error().message, "Refusing untrusted download URL: " + http_url);
  // The address is refused before the target is opened, so not even an empty file appears.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(download(site_url("/missing"), target, false, 0).result.error().message,
            "HTTP 404 downloading " + site_url("/missing"));
  // The redirect leads to another host, so it is not followed and its own status becomes the
  // error.
  EXPECT_EQ(download(site_url("/away"), target, false, 0).result.error().message,
            "HTTP 302 downloading " + site_url("/away"));

  // The cap counts the bytes of the earlier parts: exactly at it passes, one more byte fails.
  auto at_cap = download(site_url("/ten"), target, false, kDownloadSizeCap - 10);
  EXPECT_TRUE(at_cap.result) << at_cap.result.error().message;
  EXPECT_EQ(download(site_url("/eleven"), target, false, kDownloadSizeCap - 10).result.error().message,
            "Download exceeds size limit");

  // A body that stops arriving ends at the read limit; what came stays for the caller to delete.
  rt::http::ClientConfig quick;
  // Ends the wait on the stalled body after 300 ms.
  quick.read_timeout = 300ms;
  quick.max_redirects = 0;
  auto cut = download(site_url("/cut"), target, false, 0, std::move(rt::http::Client::create(quick)).value());
  ASSERT_FALSE(cut.result);
  EXPECT_EQ(cut.result.error().message.rfind("Read error: ", 0), 0u) << cut.result.error().message;
  // The site sends 100 of the 1000 bytes and then stalls; those 100 must have reached the file.
  EXPECT_EQ(test_support::read_file(target), std::string(100, 'x'));
}

}  // namespace
}  // namespace velmora_anime
