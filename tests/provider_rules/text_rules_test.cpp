#include <gtest/gtest.h>

#include "torrent/provider/text_normalize.hpp"

using namespace velmora_anime::torrent::provider;

TEST(TextNormalize, Placeholder) { EXPECT_EQ(normalize_spaces_lower("[Sub] Show-Name S2!"), "sub show name s2"); }
