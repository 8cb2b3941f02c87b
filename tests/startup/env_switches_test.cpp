#include "net/http_clients.hpp"
#include "platform/env_switches.hpp"
#include "platform/yuv_shaders.hpp"
#include "player/player_env.hpp"
#include "records/shared_map.hpp"
#include "ui/font_families.hpp"
#include "updater/update_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace velmora_anime {
namespace {

// Each case runs in a fresh child process (the switches are read once per process): it sets the
// variable, reads the switch, changes the variable to a value with the opposite meaning, reads
// again, and reports both through its exit code.
TEST(EnvSwitches, ReadOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* var;
    const char* value;  // null: unset
    const char* flipped;
    bool expected;
    bool (*read)();
  };
  const Case cases[] = {
      {"VP_HEADLESS", "0", "1", false, hidden_window_mode},
      {"VP_HEADLESS", "", "1", false, hidden_window_mode},
      {"VP_HEADLESS", "1", "0", true, hidden_window_mode},
      {"VP_HEADLESS", "yes", nullptr, true, hidden_window_mode},
      {"VP_HEADLESS", nullptr, "1", false, hidden_window_mode},
      {"VLM_CUDA_MAX", " 0 ", "1", true, cuda_max_disabled},
      {"VLM_CUDA_MAX", "00", "0", false, cuda_max_disabled},
      {"VLM_CUDA_LOG", "true", "1", false, cuda_log_enabled},
      {"VLM_CUDA_LOG", "1", "true", true, cuda_log_enabled},
      {"VELMORA_NO_ZC", "", nullptr, true, zero_copy_disabled},
      {"VELMORA_NO_ZC", nullptr, "", false, zero_copy_disabled},
  };
  auto set = [](const char* var, const char* value) {
    if (value) {
      setenv(var, value, 1);
    } else {
      unsetenv(var);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.var << "=" << (c.value ? c.value : "<unset>"));
    EXPECT_EXIT(
        {
          set(c.var, c.value);
          bool first = c.read();
          set(c.var, c.flipped);
          bool again = c.read();
          _exit((first ? 10 : 20) + (again == first ? 0 : 1));
        },
        ::testing::ExitedWithCode(c.expected ? 10 : 20), "");
  }
}

TEST(EnvSwitches, AutotestTextReadOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VP_AUTOTEST", "script-a", 1);
        bool first = vp_autotest() == std::optional<std::string>("script-a");
        unsetenv("VP_AUTOTEST");
        bool again = vp_autotest() == std::optional<std::string>("script-a");
        _exit(first && again ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EnvSwitches, RulesOnRawBytes) {
  // Bytes that are not UTF-8 count as unset, except for presence-only VELMORA_NO_ZC.
  EXPECT_FALSE(env_rule::hidden_window("\xff"));
  EXPECT_FALSE(env_rule::cuda_max_off("\xff"));
  EXPECT_FALSE(env_rule::cuda_log(nullptr));
  EXPECT_TRUE(env_rule::zero_copy_off("\xff"));
  EXPECT_EQ(env_rule::autotest("\xc3\x28"), std::nullopt);
  EXPECT_EQ(env_rule::autotest("smoke"), std::optional<std::string>("smoke"));
  EXPECT_EQ(env_rule::autotest(""), std::optional<std::string>(""));
  // Trimming is Unicode-aware: tab, newline and a no-break space around "0".
  EXPECT_TRUE(env_rule::cuda_max_off("\t0\n"));
  EXPECT_TRUE(env_rule::cuda_max_off("\xc2\xa0" "0\xe3\x80\x80"));
  EXPECT_FALSE(env_rule::cuda_max_off("0 0"));
  EXPECT_FALSE(env_rule::cuda_max_off(""));
  EXPECT_TRUE(env_rule::hidden_window(" 0"));  // only exactly "0" means off
}

TEST(ProcessValues, BuiltOnceAndShared) {
  EXPECT_EQ(&player_env(), &player_env());

  auto before = shared_update_state_if_created();
  auto a = shared_update_state();
  EXPECT_EQ(a, shared_update_state());
  EXPECT_EQ(a, shared_update_state_if_created());
  if (!before) {
    std::lock_guard lock(a->mutex);
    EXPECT_TRUE(std::holds_alternative<update_state::Idle>(a->state));
  }

  EXPECT_STREQ(bold_font_family().name, "bold");
  EXPECT_STREQ(semibold_font_family().name, "semibold");
  EXPECT_FALSE(unpack_yuv_bytecode());  // no shader compiler: zero-copy stays off
  EXPECT_FALSE(unpack_yuv_arr_bytecode());
}

// A client whose settings cannot be built is replaced by one with every setting at its default,
// not by another of the program's clients.
TEST(ProcessValues, AClientThatCannotBeBuiltHasTheDefaultSettings) {
  rt::http::ClientConfig broken = app_client_config();
  broken.user_agent = "velmora\r\nX-Injected: 1";
  const rt::http::ClientConfig got = client_or_plain(broken).config();
  EXPECT_FALSE(got.user_agent);
  EXPECT_FALSE(got.timeout);
  EXPECT_FALSE(got.connect_timeout);
  EXPECT_FALSE(got.max_idle_connections);
  EXPECT_TRUE(got.compression);

  const rt::http::ClientConfig app = client_or_plain(app_client_config()).config();
  EXPECT_EQ(app.user_agent, "velmora-anime/0.2");
  EXPECT_EQ(app.timeout, std::chrono::milliseconds(10'000));
  EXPECT_EQ(app.max_idle_connections, 6u);
}

TEST(ProcessValues, SharedMapWithSeededHash) {
  SharedMap<std::string, int> m;
  m.insert("a", 1);
  m.insert("a", 2);
  m.insert("b", 3);
  EXPECT_EQ(m.get("a"), 2);
  EXPECT_EQ(m.get("zz"), std::nullopt);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.erase("b"));
  EXPECT_EQ(m.with_lock([](auto& raw) { return raw.count("a"); }), 1u);

  // Two maps hash the same key differently (with overwhelming likelihood).
  SeededHash<std::string> h1, h2;
  SeededHash<uint64_t> n1, n2;
  EXPECT_TRUE(h1("key") != h2("key") || n1(42) != n2(42));
  EXPECT_EQ(h1("key"), h1(std::string("key")));
}

}  // namespace
}  // namespace velmora_anime
