// Block and allow lists: the line format, lookups, loading from a local HTTP server and from files,
// and a session that refuses peers by them in both directions.
#include "engine_test_support.hpp"
#include "ip_ranges.hpp"
#include "support/fixture_server.hpp"

namespace engine_test {
namespace {

using test_support::FixtureServer;
using test_support::Reply;

// make_address throws on malformed text, so a typo in one of the tables below fails the test
// instead of comparing against some default address.
IpAddr ip(const char* s) { return boost::asio::ip::make_address(s); }

TEST(IpRanges, LineFormat) {
  struct Case {
    const char* line;
    const char* first;  // null: no range
    const char* last;
  };
  const Case cases[] = {
      {"Some Org:1.2.3.0-1.2.3.255", "1.2.3.0", "1.2.3.255"},
      {"  Some Org:1.2.3.0-1.2.3.255\r\n", "1.2.3.0", "1.2.3.255"},
      {":1.2.3.4-1.2.3.4", "1.2.3.4", "1.2.3.4"},
      {"a:b:10.0.0.1-10.0.0.9", "10.0.0.1", "10.0.0.9"},           // two colons: the last one splits
      {"x:2001:db8::-2001:db8::ffff", "2001:db8::", "2001:db8::ffff"},  // more: the first one does
      {"backwards:10.0.0.9-10.0.0.1", "10.0.0.9", "10.0.0.1"},
      {"1.2.3.4-1.2.3.5", nullptr, nullptr},
      {"Org: 1.2.3.4-1.2.3.5", nullptr, nullptr},
      {"Org:1.2.3.4 - 1.2.3.5", nullptr, nullptr},
      {"mixed:1.2.3.4-::1", nullptr, nullptr},
      {"Org:1.2.3.4", nullptr, nullptr},
      {"Org:1.2.3-1.2.3.9", nullptr, nullptr},
      {"# comment:1.2.3.4-1.2.3.5", nullptr, nullptr},
      {"   ", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_ip_range_line(c.line);
    // A null first marks a line that must be rejected. Its last is null too, so the loop moves on
    // before either reaches ip().
    if (c.first == nullptr) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, ip(c.first));
    EXPECT_EQ(r->last, ip(c.last));
  }
}

TEST(IpRanges, Lookups) {
  const IpRangeSet set({{ip("1.2.3.0"), ip("1.2.3.255")},
                        {ip("10.0.0.0"), ip("10.255.255.255")},
                        {ip("10.1.0.0"), ip("10.1.0.9")},  // inside the one before
                        {ip("20.0.0.9"), ip("20.0.0.1")},  // backwards: holds nothing
                        {ip("2001:db8::"), ip("2001:db8::ffff")}});
  // The length counts ranges as given: the nested one is not merged and the backwards one is not
  // dropped.
  EXPECT_EQ(set.len(), 5u);
  const std::pair<const char*, bool> cases[] = {
      {"1.2.3.0", true},     {"1.2.3.255", true},  {"1.2.2.255", false},      {"1.2.4.0", false},
      {"10.200.0.1", true},  {"11.0.0.0", false},  {"20.0.0.5", false},       {"2001:db8::10", true},
      {"2001:db8::1:0", false}, {"::ffff:1.2.3.4", true}, {"::ffff:1.2.4.1", false}, {"0.0.0.0", false},
  };
  for (const auto& [a, in] : cases) EXPECT_EQ(set.contains(ip(a)), in) << a;
  EXPECT_FALSE(IpRangeSet({}).contains(ip("1.2.3.4")));
}

// On success len is set and error is empty; on failure len is empty and error holds the one-line
// text.
struct Loaded {
  std::optional<std::size_t> len;
  std::string error;
};

Loaded load(const std::string& url) {
  auto rt = make_runtime();
  auto http = rt::http::Client::create({}, rt->executor()).value();
  auto r = rt->block_on(load_ip_list(url, http));
  if (!r) return {std::nullopt, r.error().one_line()};
  return {(*r)->len(), ""};
}

TEST(IpRanges, LoadedFromHttpAndFilesPlainOrCompressed) {
  // Three of these lines parse: Org A with its CRLF ending, the v6 range, and the last one, which
  // has no newline. The comment, the broken line and the blank line are skipped without failing
  // the load.
  const std::string list = "# a list\nOrg A:1.2.3.0-1.2.3.255\r\nbroken line\n\nv6:2001:db8::-2001:db8::ff\nlast:5.5.5.5-5.5.5.6";
  TempDir dir;
  test_support::write_file(dir.path / "list.txt", list);
  test_support::write_file(dir.path / "list.gz", test_support::gzip(list));
  // Zero bytes and one byte are both too few to tell plain text from gzip, so these two files give
  // an error, not an empty list.
  test_support::write_file(dir.path / "empty", "");
  test_support::write_file(dir.path / "one", "#");
  // A lone E9 byte is not valid UTF-8. It fails the whole load, even though the range after the
  // colon is well formed.
  test_support::write_file(dir.path / "latin1", "Org \xE9:1.2.3.0-1.2.3.9\n");
  // A line past the length cap is skipped whole, though it would parse once trimmed.
  test_support::write_file(dir.path / "long", "a:1.1.1.1-1.1.1.2\n" + std::string(5000, ' ') + "b:2.2.2.2-2.2.2.3\nc:3.3.3.3-3.3.3.4");
  FixtureServer server;
  server.route("/list.txt", Reply::text(list));
  server.route("/list.gz", Reply::text(test_support::gzip(list), "application/gzip"));
  server.route("/missing", Reply::with_status(404));
  const auto file = [&](const char* name) { return "file://" + (dir.path / name).string(); };
  struct Case {
    std::string url;
    std::optional<std::size_t> len;
    std::string error;
  };
  const Case cases[] = {
      {server.url("/list.txt"), 3, ""},
      {server.url("/list.gz"), 3, ""},
      {file("list.txt"), 3, ""},
      {file("list.gz"), 3, ""},
      {"FILE://" + (dir.path / "list.txt").string(), 3, ""},  // a URL's scheme has no case
      {file("empty"), std::nullopt, "content too short: not enough data to determine compression"},
      {file("one"), std::nullopt, "content too short: not enough data to determine compression"},
      {file("latin1"), std::nullopt, "stream did not contain valid UTF-8"},
      {file("long"), 2, ""},
      {server.url("/missing"), std::nullopt, "error fetching list: HTTP 404 Not Found"},
      {"lists/block.txt", std::nullopt, "failed to parse URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = load(c.url);
    EXPECT_EQ(got.len, c.len);
    // Failures are compared by prefix, so a message may carry further detail. Success needs its
    // own branch because an empty prefix would match any error.
    if (c.error.empty()) EXPECT_EQ(got.error, "");
    else EXPECT_EQ(got.error.substr(0, c.error.size()), c.error);
  }
}

}  // namespace
}  // namespace engine_test
