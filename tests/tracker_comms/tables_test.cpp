/*
 * Checks the two tables the tracker monitors consult: the cooldown table, which makes a repeatedly
 * failing URL wait, and the DNS cache, which remembers answers and failures for a limited time.
 * The cooldown tests pass the time into each call, while the cache tests advance a virtual clock.
 * Both tables have a fixed capacity, and the tests pin down what is thrown away when a new key
 * meets a full table, including one case where the cache grows past its limit.
 */
#include "libpeerweave-tracker-comms/tracker_cooldown.hpp"
#include "libpeerweave-tracker-comms/tracker_resolve.hpp"
#include "tracker_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace {

using namespace libpeerweave;
using namespace tracker_test;
namespace ip = boost::asio::ip;

TEST(TrackerCooldown, ThirdFailureInARowCoolsFor600Seconds) {
  TrackerCooldownTable t;
  const rt::Instant t0{std::chrono::hours(1)};
  const std::string url = "udp://t.example:6969";
  t.record_failure(url, t0);
  t.record_failure(url, t0 + 1s);
  // Two failures only count. The third, at t0 + 2 s, sets the end to t0 + 602 s: at t0 + 302 s
  // there are 300 s left, and at t0 + 602 s exactly the wait is over.
  EXPECT_EQ(t.wait_for(url, t0 + 2s), std::nullopt);
  t.record_failure(url, t0 + 2s);
  EXPECT_EQ(t.wait_for(url, t0 + 2s), 600s);
  EXPECT_EQ(t.wait_for(url, t0 + 302s), 300s);
  EXPECT_EQ(t.wait_for("http://t.example:6969", t0 + 2s), std::nullopt);  // another URL, another entry
  EXPECT_EQ(t.wait_for(url, t0 + 602s), std::nullopt);
  // Still counted after expiry: the next failure cools again at once.
  t.record_failure(url, t0 + 700s);
  EXPECT_EQ(t.wait_for(url, t0 + 700s), 600s);
  EXPECT_EQ(t.entry(url)->failures, 4U);
  // Clearing removes the count as well as the cooldown, so the failure at t0 + 800 s is a first
  // one again and sets no wait.
  t.clear(url);
  EXPECT_EQ(t.entry(url), std::nullopt);
  t.record_failure(url, t0 + 800s);
  EXPECT_EQ(t.wait_for(url, t0 + 800s), std::nullopt);
}

TEST(TrackerCooldown, FullTableDropsWhatNoLongerCoolsOrStartsOver) {
  const rt::Instant t0{std::chrono::hours(1)};
  // Fills the table to capacity: the first `cooling` URLs fail three times and so cool until t0 +
  // 600 s, the rest fail once and have no cooldown.
  const auto fill = [&](TrackerCooldownTable& t, std::size_t cooling) {
    for (std::size_t i = 0; i < TrackerCooldownTable::kCapacity; ++i) {
      const std::string u = "http://t" + std::to_string(i);
      for (int k = 0; k < (i < cooling ? 3 : 1); ++k) t.record_failure(u, t0);
    }
  };
  {
    TrackerCooldownTable t;  // every entry cools: nothing can go, so everything goes
    fill(t, TrackerCooldownTable::kCapacity);
    // At t0 + 1 s no cooldown has expired yet, so the purge finds nothing to drop and the table is
    // emptied before the new entry goes in.
    t.record_failure("http://new", t0 + 1s);
    EXPECT_EQ(t.size(), 1U);
    EXPECT_EQ(t.entry("http://new")->failures, 1U);
  }
  {
    TrackerCooldownTable t;  // 10 cooling: the others (no cooldown) are dropped
    fill(t, 10);
    t.record_failure("http://new", t0 + 1s);
    // The 10 cooling entries survive, plus the new one.
    EXPECT_EQ(t.size(), 11U);
  }
  {
    TrackerCooldownTable t;  // a URL already present purges nothing
    fill(t, 0);
    t.record_failure("http://t5", t0 + 1s);
    EXPECT_EQ(t.size(), TrackerCooldownTable::kCapacity);
    EXPECT_EQ(t.entry("http://t5")->failures, 2U);
  }
}

// A resolver answering from a table and counting its lookups.
struct FakeResolver {
  // fn() copies this table, so answers must be filled in before it is called. The counter is
  // shared through its pointer and goes on counting for the test.
  std::map<std::string, std::vector<ip::address>> answers;
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);
  TrackerResolver fn() const {
    return [answers = answers, lookups = lookups](const std::string& host, std::uint16_t) -> rt::Result<std::vector<ip::address>> {
      ++*lookups;
      auto it = answers.find(host);
      if (it == answers.end()) return rt::fail("Name or service not known");
      return it->second;
    };
  }
};

TEST(TrackerDnsCache, CachesAnswersAndFailuresPerKey) {
  VirtualRt v;
  FakeResolver fake;
  fake.answers["both.example"] = {ip::make_address("::2"), ip::make_address("10.0.0.1"), ip::make_address("10.0.0.2"),
                                  ip::make_address("::3")};
  fake.answers["v6only.example"] = {ip::make_address("::2")};
  TrackerDnsCache cache(fake.fn());
  auto text = [&](std::string host, bool ipv4_only) {
    auto r = v.rt->block_on(cache.resolve(std::move(host), 6969, ipv4_only));
    return r ? r->to_string() : "error: " + r.error().chain();
  };

  EXPECT_EQ(text("both.example", false), "Two(10.0.0.1:6969, [::2]:6969)");
  EXPECT_EQ(text("both.example", true), "One(10.0.0.1:6969)");  // its own key: a second lookup
  EXPECT_EQ(*fake.lookups, 2);
  v.clock->advance(899s);
  EXPECT_EQ(text("both.example", false), "Two(10.0.0.1:6969, [::2]:6969)");
  EXPECT_EQ(*fake.lookups, 2);
  // An answer lasts 900 s: still served at 899 s, looked up again at 900 s exactly.
  v.clock->advance(1s);
  EXPECT_EQ(text("both.example", false), "Two(10.0.0.1:6969, [::2]:6969)");
  EXPECT_EQ(*fake.lookups, 3);

  // The name resolves, but IPv4-only leaves no address, and that outcome is cached as a failure
  // too. The key includes the flag, so the same name without it gets its own lookup.
  EXPECT_EQ(text("v6only.example", true), "error: zero addresses returned looking up v6only.example");
  EXPECT_EQ(text("v6only.example", true), "error: cached DNS failure for v6only.example");
  EXPECT_EQ(text("v6only.example", false), "One([::2]:6969)");
  EXPECT_EQ(text("nowhere.example", false), "error: error looking up hostname nowhere.example: Name or service not known");
  EXPECT_EQ(text("nowhere.example", false), "error: cached DNS failure for nowhere.example");
  // Three lookups so far, plus one for each v6only.example key and one for nowhere.example; the
  // two cached failures add none.
  EXPECT_EQ(*fake.lookups, 6);
  // Failures expire sooner than answers, after 600 s, and the next call then reports the
  // resolver's own error again.
  v.clock->advance(600s);
  EXPECT_EQ(text("nowhere.example", false), "error: error looking up hostname nowhere.example: Name or service not known");
  EXPECT_EQ(*fake.lookups, 7);

  // Literal addresses are answered at once and never cached.
  const auto before = cache.size();
  EXPECT_EQ(text("127.0.0.1", false), "One(127.0.0.1:6969)");
  EXPECT_EQ(text("[::1]", false), "One([::1]:6969)");
  // With ipv4_only an IPv6 literal is refused without asking the resolver.
  EXPECT_EQ(text("::1", true), "error: ipv4_only enabled, skipping IPv6 tracker");
  EXPECT_EQ(*fake.lookups, 7);
  EXPECT_EQ(cache.size(), before);
}

TEST(TrackerDnsCache, FullCacheDropsExpiredThenStartsOver) {
  VirtualRt v;
  auto lookups = std::make_shared<std::atomic<int>>(0);
  TrackerDnsCache cache([lookups](const std::string&, std::uint16_t) -> rt::Result<std::vector<ip::address>> {
    ++*lookups;
    return std::vector<ip::address>{ip::make_address("10.0.0.1")};
  });
  for (std::size_t i = 0; i < TrackerDnsCache::kCapacity; ++i)
    ASSERT_TRUE(v.rt->block_on(cache.resolve("h" + std::to_string(i), 80, false)).ok());
  EXPECT_EQ(cache.size(), TrackerDnsCache::kCapacity);
  ASSERT_TRUE(v.rt->block_on(cache.resolve("one-more", 80, false)).ok());  // none expired: emptied
  EXPECT_EQ(cache.size(), 1U);
  ASSERT_TRUE(v.rt->block_on(cache.resolve("one-more", 80, false)).ok());
  // One lookup for each name that filled the cache and one for the extra name. Its second resolve
  // is a hit, so the entry was stored after the emptying.
  EXPECT_EQ(*lookups, static_cast<int>(TrackerDnsCache::kCapacity) + 1);
}

// Making room belongs to storing usable addresses. A name that resolves to none of the wanted
// family is recorded as a failure without that step, so the size can exceed kCapacity; code
// relying on the capacity as a hard limit would be wrong.
TEST(TrackerDnsCache, NameWithoutUsableAddressIsAddedPastAFullCache) {
  VirtualRt v;
  TrackerDnsCache cache([](const std::string& host, std::uint16_t) -> rt::Result<std::vector<ip::address>> {
    if (host.starts_with("v6")) return std::vector<ip::address>{ip::make_address("::2")};
    return std::vector<ip::address>{ip::make_address("10.0.0.1")};
  });
  for (std::size_t i = 0; i < TrackerDnsCache::kCapacity; ++i)
    ASSERT_TRUE(v.rt->block_on(cache.resolve("h" + std::to_string(i), 80, false)).ok());
  EXPECT_FALSE(v.rt->block_on(cache.resolve("v6only", 80, true)).ok());
  EXPECT_EQ(cache.size(), TrackerDnsCache::kCapacity + 1);  // nothing purged, nothing emptied
  EXPECT_EQ(v.rt->block_on(cache.resolve("v6only", 80, true)).error().chain(), "cached DNS failure for v6only");
  EXPECT_EQ(v.rt->block_on(cache.resolve("h0", 80, false))->to_string(), "One(10.0.0.1:80)");
}

}  // namespace
