// The Calendar: grouping by the local weekday under two time zones, the countdown texts, and the
// page's tabs and empty day in a headless frame.

#include "page_harness.hpp"
#include "ui/pages/calendar.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace velmora_anime::ui {
namespace {

using velmora_anime::testing::click_for;
using velmora_anime::testing::HeadlessUi;
using velmora_anime::testing::in_window;

// Sets TZ for the test's lifetime.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // getenv returns a pointer that the setenv below may invalidate, so the old value is copied
    // into a string first.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library is only sure to take up a changed TZ through tzset; without it, local times
    // could still follow the previous zone.
    tzset();
  }
  ~ZoneScope() {
    // No stored value means TZ was not set before, and that is restored by unsetting it, since an
    // empty TZ is a different state.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

Anime slot(uint32_t id, uint32_t ep, int64_t at) {
  Anime a;
  a.id = id;
  a.title.english = "Show " + std::to_string(id);
  a.next_airing = AiringSchedule{ep, at, 0};
  return a;
}

// Monday 2026-12-14 00:00 UTC.
constexpr int64_t kMonday = 1'797'206'400;

TEST(CalendarGrouping, FollowsTheLocalWeekday) {
  // 20:00 UTC on Monday is Tuesday 05:00 in Tokyo; 01:00 UTC Monday is Sunday evening in New York.
  std::vector<Anime> entries{slot(1, 3, kMonday + 20 * 3600), slot(2, 5, kMonday + 3600), slot(3, 1, kMonday + 7 * 86400 + 3600),
                             slot(4, 9, kMonday + 2 * 3600)};
  entries.push_back(entries[0]);
  entries.back().next_airing.reset();  // no airing: left out
  std::unordered_set<uint32_t> mine{2};
  struct Zone {
    const char* tz;
    std::vector<std::vector<size_t>> monday_tuesday_sunday;
  };
  // The numbers are indexes into entries, ordered by airing time within a day. In UTC, index 1
  // airs Monday 01:00, 3 at 02:00, 0 at 20:00, and 2 at 01:00 a week later, which lands in the
  // same bucket, last. Index 4, the copy without an airing, must appear nowhere.
  for (const Zone& z : {Zone{"UTC", {{1, 3, 0, 2}, {}, {}}}, Zone{"Asia/Tokyo", {{1, 3, 2}, {0}, {}}},
                        Zone{"America/New_York", {{0}, {}, {1, 3, 2}}}}) {
    ZoneScope scope(z.tz);
    WeekBuckets b = group_by_weekday(entries, false, mine);
    EXPECT_EQ(b[0], z.monday_tuesday_sunday[0]) << z.tz;
    EXPECT_EQ(b[1], z.monday_tuesday_sunday[1]) << z.tz;
    EXPECT_EQ(b[6], z.monday_tuesday_sunday[2]) << z.tz;
  }
  ZoneScope utc("UTC");
  // With the list filter on, only show 2 at index 1 remains; the sum over all days proves that no
  // other bucket holds anything.
  WeekBuckets only = group_by_weekday(entries, true, mine);
  EXPECT_EQ(only[0], (std::vector<size_t>{1}));
  size_t total = 0;
  for (const auto& d : only) total += d.size();
  EXPECT_EQ(total, 1u);
}

TEST(CalendarGrouping, CountdownTexts) {
  ZoneScope utc("UTC");
  const int64_t now = kMonday + 12 * 3600;
  struct Case {
    int64_t at;
    const char* text;
    bool aired;
  };
  // An airing exactly at now already counts as aired. Remaining time is cut, not rounded: 3599
  // seconds give 59m, and one second more gives 1h 0m.
  for (const Case& c : {Case{now - 7200, "Ep 4 · Aired 2h ago", true}, Case{now, "Ep 4 · Aired just now", true},
                        Case{now + 3599, "Ep 4 · 12:59 PM (in 59m)", false},
                        Case{now + 3600, "Ep 4 · 01:00 PM (in 1h 0m)", false},
                        Case{now + 86400, "Ep 4 · 12:00 PM (in 1d 0h)", false}}) {
    CountdownText t = calendar_countdown(AiringSchedule{4, c.at, 0}, now);
    EXPECT_EQ(t.text, c.text);
    EXPECT_EQ(t.aired, c.aired) << c.text;
  }
}

TEST(CalendarPage, TabsSwitchDaysAndTheEmptyDayNamesTheFilter) {
  ZoneScope utc("UTC");
  HeadlessUi ui(1400, 1600);  // zoom 1: page sizes are points
  const int64_t now = kMonday + 12 * 3600;
  // With now at Monday noon, shows 1 and 2 air today at 10:00 and 13:00, and show 3 on Tuesday.
  // Only show 3 is in the list, so the filter empties today's tab.
  std::vector<Anime> entries{slot(1, 3, now - 7200), slot(2, 5, now + 3600), slot(3, 7, now + 86400)};
  std::unordered_set<uint32_t> mine{3};
  CalendarView view;
  CalendarInputs in;
  in.entries = entries;
  in.my_list_ids = &mine;
  in.now = now;
  auto draw = [&] { return in_window(1200, 1600, [&] { return calendar_page(in, view); }); };
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Mon · Today (2)"));
  EXPECT_TRUE(ui.find("badge:3 episodes this week"));
  auto open = click_for<CalendarAction>(ui, "day_card:1", draw);
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<CalendarAction::OpenDetails>(open->value).anime.id, 1u);
  click_for<CalendarAction>(ui, "My List Only", draw);
  EXPECT_TRUE(view.my_list_only);
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Mon · Today (0)"));
  EXPECT_TRUE(ui.find("badge:3 episodes this week"));  // the badge counts every entry
  click_for<CalendarAction>(ui, "Tue (1)", draw);
  // Days count from Monday as 0, as in the buckets of group_by_weekday.
  EXPECT_EQ(view.selected_day, 1);
  EXPECT_TRUE(ui.find("day_card:3"));
  auto refresh = click_for<CalendarAction>(ui, "Refresh", draw);
  ASSERT_TRUE(refresh);
  EXPECT_TRUE(std::holds_alternative<CalendarAction::Refresh>(refresh->value));
}

}  // namespace
}  // namespace velmora_anime::ui
