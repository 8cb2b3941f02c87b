#include <gtest/gtest.h>

#include "libpeerweave-peer-protocol/engine_error.hpp"

namespace libpeerweave {
namespace {

TEST(EngineError, TextsAndCauses) {
  const IoError refused{std::error_code(ECONNREFUSED, std::system_category()), {}};
  auto read = EngineError::read(refused).into_value();
  EXPECT_EQ(read.plain(), "error reading: " + refused.text());
  // The carried error is both in the kind's text and visited as its cause.
  EXPECT_EQ(read.one_line(), "error reading: " + refused.text() + ": " + refused.text());

  auto both = EngineError::connect(ErrorValue::msg("refused"), ErrorValue::msg("timed out"));
  EXPECT_EQ(both.text(), "error connecting: TCP=refused uTP=timed out");
  EXPECT_EQ(EngineError::timeout("reading").text(), "timeout reading");
  EXPECT_EQ(EngineError::timeout("reading").record_form(), "Timeout(\"reading\")");
  EXPECT_EQ(EngineError::read_buf_full(5).record_form(), "ReadBufFull { need_additional_bytes: 5 }");
  EXPECT_EQ(EngineError::bug_read_buf_make_contiguous(1, 2).text(),
            "bug: make_contiguous() called on a contiguous buffer; start=1 len=2");
  EXPECT_EQ(EngineError(EngineError::Kind::ConnectingToOurselves).text(), "connecting to ourselves");
  EXPECT_EQ(EngineError::core(MetainfoError(MetainfoError::Kind::BadTorrentZeroLength)).text(),
            "torrent with 0 length is useless");

  auto wrapped = EngineError::disconnect_with_source(ErrorValue::msg("checksum mismatch on piece 3")).into_value()
                     .context("error managing peer");
  EXPECT_EQ(wrapped.one_line(),
            "error managing peer: disconnecting peer, reason: checksum mismatch on piece 3: checksum mismatch on piece 3");
  EXPECT_TRUE(wrapped.has_link("checksum mismatch on piece 3"));
  ASSERT_NE(wrapped.root_as<EngineError>(), nullptr);
  EXPECT_EQ(wrapped.root_as<EngineError>()->kind(), EngineError::Kind::DisconnectWithSource);

  auto value = EngineError::error_value(ErrorValue::msg("root").context("outer"));
  EXPECT_EQ(value.text(), "outer");
  EXPECT_EQ(value.causes(), std::vector<std::string>{"root"});
}

}  // namespace
}  // namespace libpeerweave
