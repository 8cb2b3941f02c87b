/*
 * Checks how the program's folders are derived from HOME and XDG values passed as arguments, and
 * how a shared, bounded log buffer splits, counts and drops lines.
 */
#include "app/log_buffer.hpp"
#include "platform/folders.hpp"

#include <gtest/gtest.h>

namespace velmora_anime {
namespace {

TEST(Folders, ResolveFromXdgAndHome) {
  // HOME comes first, then the config, data and cache bases; a null base falls back to its default
  // under HOME.
  auto d = platform::resolve_project_dirs("/home/u", nullptr, "", "/var/c");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config, "/home/u/.config/velmora-anime");
  EXPECT_EQ(d->data_local, "/home/u/.local/share/velmora-anime");
  EXPECT_EQ(d->cache, "/var/c/velmora-anime");
  // Relative XDG values are ignored; without HOME the set is absent.
  EXPECT_EQ(platform::resolve_project_dirs("/h", "rel", nullptr, nullptr)->config,
            "/h/.config/velmora-anime");
  EXPECT_FALSE(platform::resolve_project_dirs(nullptr, "/c", "/d", nullptr));
  EXPECT_FALSE(platform::resolve_project_dirs("relative", nullptr, nullptr, nullptr));
}

TEST(LogBuffer, KeepsNewest500AndCountsChanges) {
  clear_log_buffer();
  // Changes are measured from here, since clearing does not promise a zero counter.
  uint64_t g0 = log_buffer_generation.load();
  // One append raises the counter once, however many lines it adds.
  log_buffer_append("a\r\n\nb\n");
  EXPECT_EQ(log_buffer_lines(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log_buffer_generation.load(), g0 + 1);
  log_buffer_append("\n\r\n");  // nothing to add: the counter stays
  EXPECT_EQ(log_buffer_generation.load(), g0 + 1);
  // 2 + 499 makes 501 lines, one over the limit, so only "a" drops out.
  for (int i = 0; i < 499; ++i) log_buffer_append("line " + std::to_string(i));
  EXPECT_EQ(log_buffer_len(), 500u);
  EXPECT_EQ(log_buffer_lines().front(), "b");
  EXPECT_EQ(log_buffer_lines().back(), "line 498");
  clear_log_buffer();
  EXPECT_EQ(log_buffer_len(), 0u);
}

}  // namespace
}  // namespace velmora_anime
