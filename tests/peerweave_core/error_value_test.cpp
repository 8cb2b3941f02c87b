/*
 * Checks how errors and records are turned into text. An ErrorValue starts from a message or an
 * IoError, gains outer layers through context(), and is then printed as its outermost text, as one
 * line, or as a block listing causes. The record tests expand a compact one-line form into an
 * indented one. The final test attaches context to result objects, where a success must pass
 * through untouched.
 */
#include <gtest/gtest.h>

#include "libpeerweave-core/error_value.hpp"

namespace libpeerweave {
namespace {

TEST(ErrorValue, PlainMessageInAllForms) {
  auto e = ErrorValue::msg("something broke");
  EXPECT_EQ(e.plain(), "something broke");
  EXPECT_EQ(e.one_line(), "something broke");
  EXPECT_EQ(e.multi_line(), "something broke");
}

TEST(ErrorValue, ContextChains) {
  auto e = ErrorValue::msg("expected value at line 1 column 1").context("error serializing");
  EXPECT_EQ(e.plain(), "error serializing");
  EXPECT_EQ(e.one_line(), "error serializing: expected value at line 1 column 1");
  // A single cause is printed without a number; the deeper chain below has three causes, numbered
  // from 0 starting at the one nearest the top.
  EXPECT_EQ(e.multi_line(), "error serializing\n\nCaused by:\n    expected value at line 1 column 1");

  const IoError in_use{std::make_error_code(std::errc::address_in_use), {}};
  auto deep = ErrorValue::io(in_use)
                  .context("error starting TCP listener")
                  .context("error initializing persistent DHT")
                  .context("error starting session");
  EXPECT_EQ(deep.multi_line(),
            "error starting session\n\nCaused by:\n    0: error initializing persistent DHT\n    1: error starting TCP "
            "listener\n    2: " +
                in_use.text());
  // A link matches on its whole text, so a mere prefix of one is not found.
  EXPECT_TRUE(deep.has_link("error initializing persistent DHT"));
  EXPECT_FALSE(deep.has_link("error initializing"));
}

TEST(ErrorValue, IoTextsAndQuoting) {
  // Error number 111 is the Linux value of ECONNREFUSED, so this expectation is tied to that
  // platform.
  auto sys = IoError{std::error_code(ECONNREFUSED, std::system_category()), {}}.text();
  EXPECT_NE(sys.find("(os error 111)"), std::string::npos) << sys;
  // With an empty error code the given text stands alone, with no os error suffix.
  EXPECT_EQ((IoError{{}, "write zero byte into MSE stream"}.text()), "write zero byte into MSE stream");
  EXPECT_EQ(quoted("D:\\media\\a \"b\""), "\"D:\\\\media\\\\a \\\"b\\\"\"");
}

}  // namespace
}  // namespace libpeerweave

#include "libpeerweave-core/record_form.hpp"

namespace libpeerweave {
namespace {

TEST(RecordForm, PrettyVariant) {
  // Braces and commas inside the quoted text must be copied as they are, not taken as structure.
  // Non-empty lists and records get one item per line with a trailing comma, while empty lists
  // stay as [].
  EXPECT_EQ(pretty_record("Piece { index: 1, begin: 0, len: 3, list: [1, 2], text: \"a, {b}\" }"),
            "Piece {\n    index: 1,\n    begin: 0,\n    len: 3,\n    list: [\n        1,\n        2,\n    ],\n"
            "    text: \"a, {b}\",\n}");
  EXPECT_EQ(pretty_record("Choke"), "Choke");
  EXPECT_EQ(pretty_record("UtPex { added: [], dropped: [] }"), "UtPex {\n    added: [],\n    dropped: [],\n}");
  EXPECT_EQ(record_option(std::optional<int>(3)), "Some(3)");
  EXPECT_EQ(record_option(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(record_option(std::optional<int>()), "None");
}

}  // namespace
}  // namespace libpeerweave

namespace libpeerweave {
namespace {

TEST(ErrorValue, ContextOnResults) {
  Expected<int, IoError> ok = 5;
  auto passed = context(std::move(ok), "never shown");
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(*passed, 5);

  bool formatted = false;
  Expected<int, IoError> good = 1;
  // The callback is there to delay the cost of formatting until an error exists. The flag it sets
  // through the captured reference shows that it did not run for a success.
  auto lazy = with_context(std::move(good), [&] {
    formatted = true;
    return std::string("x");
  });
  EXPECT_TRUE(lazy.ok());
  EXPECT_FALSE(formatted);

  // This error already has a cause of its own. The new context goes in front and the older links
  // keep their order behind it.
  rt::Result<int> failed = rt::Error("connection refused").caused_by(rt::Error("os error 111"));
  auto wrapped = with_context(std::move(failed), [] { return fmt::format("error reading metainfo from {}", "1.2.3.4:5"); });
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().one_line(), "error reading metainfo from 1.2.3.4:5: connection refused: os error 111");
}

}  // namespace
}  // namespace libpeerweave
