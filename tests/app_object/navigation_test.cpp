#include "app/navigation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app_fakes.hpp"

namespace app_test {
namespace {

std::string name(const Page& p) {
  switch (p.kind) {
    case Page::Kind::Home: return "home";
    case Page::Kind::SectionAll: return "section" + std::to_string(p.section);
    case Page::Kind::Discover: return "discover";
    case Page::Kind::Calendar: return "calendar";
    case Page::Kind::MyList: return "mylist";
    case Page::Kind::Details: return "details" + std::to_string(p.anime->id);
    case Page::Kind::Player: return "player";
    case Page::Kind::Settings: return "settings";
  }
  return "?";
}

std::string names(const std::vector<Page>& pages) {
  std::string out;
  for (const auto& p : pages) out += (out.empty() ? "" : ",") + name(p);
  return out;
}

// One step of a navigation sequence and the state after it.
struct Step {
  const char* what;
  std::function<void(Navigation&)> act;
  const char* current;
  const char* back;
  const char* forward;
};

TEST(Navigation, SequencesOfPageChanges) {
  const std::vector<Step> steps = {
      {"to discover", [](Navigation& n) { n.navigate_to(Page::of(Page::Kind::Discover)); }, "discover", "home", ""},
      {"discover again records nothing", [](Navigation& n) { n.navigate_to(Page::of(Page::Kind::Discover)); }, "discover", "home", ""},
      {"section 1", [](Navigation& n) { n.navigate_to(Page::section_all(1)); }, "section1", "home,discover", ""},
      {"another section replaces it", [](Navigation& n) { n.navigate_to(Page::section_all(3)); }, "section3", "home,discover", ""},
      {"details A", [](Navigation& n) { n.navigate_to(Page::details(show(7))); }, "details7", "home,discover,section3", ""},
      {"details A again changes nothing", [](Navigation& n) { n.navigate_to(Page::details(show(7))); }, "details7", "home,discover,section3", ""},
      {"details B pushes A", [](Navigation& n) { n.navigate_to(Page::details(show(8))); }, "details8", "home,discover,section3,details7", ""},
      {"back", [](Navigation& n) { EXPECT_TRUE(n.navigate_back()); }, "details7", "home,discover,section3", "details8"},
      {"back", [](Navigation& n) { EXPECT_TRUE(n.navigate_back()); }, "section3", "home,discover", "details8,details7"},
      {"forward", [](Navigation& n) { n.navigate_forward(); }, "details7", "home,discover,section3", "details8"},
      {"a recorded change empties forward", [](Navigation& n) { n.navigate_to(Page::of(Page::Kind::Player)); }, "player", "home,discover,section3,details7", ""},
      {"forward with nothing to go to", [](Navigation& n) { n.navigate_forward(); }, "player", "home,discover,section3,details7", ""},
  };
  Navigation nav;
  for (const auto& s : steps) {
    s.act(nav);
    EXPECT_EQ(name(nav.current()), s.current) << s.what;
    EXPECT_EQ(names(nav.back_stack()), s.back) << s.what;
    EXPECT_EQ(names(nav.forward_stack()), s.forward) << s.what;
  }
}

TEST(Navigation, BackListKeepsFortyAndReturnPageServesOnce) {
  Navigation nav;
  for (uint32_t i = 1; i <= 41; ++i) nav.navigate_to(Page::details(show(i)));
  ASSERT_EQ(nav.back_stack().size(), 40u);
  EXPECT_EQ(name(nav.back_stack().front()), "details1") << "home, the first page, was dropped";

  Navigation fresh;
  fresh.open_anime_details(show(5), Page::of(Page::Kind::MyList));
  // The origin is on the back list and is the return page as well, which serves once more.
  EXPECT_TRUE(fresh.navigate_back());
  EXPECT_EQ(name(fresh.current()), "mylist");
  EXPECT_TRUE(fresh.navigate_back()) << "the return page";
  EXPECT_EQ(name(fresh.current()), "mylist");
  EXPECT_FALSE(fresh.navigate_back());
  fresh.back_or_home();
  EXPECT_EQ(name(fresh.current()), "home");
}

TEST(Navigation, KeysCloseOverlaysBeforeGoingBack) {
  Rig rig;
  App& app = *rig.app;
  app.navigate_to(Page::of(Page::Kind::Settings));
  FrameInput f;
  f.keys.ctrl_k = true;
  rig.frame(f);
  ASSERT_TRUE(app.palette_open);
  f.keys = {};
  f.keys.back = true;
  rig.frame(f);
  EXPECT_FALSE(app.palette_open);
  EXPECT_EQ(name(app.nav.current()), "settings") << "Alt+Left with the palette open only closes it";
  rig.frame(f);
  EXPECT_EQ(name(app.nav.current()), "home");
  f.keys = {};
  f.keys.forward = true;
  rig.frame(f);
  EXPECT_EQ(name(app.nav.current()), "settings");

  f.keys = {};
  f.keys.slash = true;
  f.keys.text_field_focused = true;
  rig.frame(f);
  EXPECT_EQ(name(app.nav.current()), "settings") << "'/' typed into a text field";
  f.keys.text_field_focused = false;
  rig.frame(f);
  EXPECT_EQ(name(app.nav.current()), "discover");
  EXPECT_TRUE(app.search_focus_request);
  EXPECT_EQ(rig.log->count("search"), 1u);
}

}  // namespace
}  // namespace app_test
