/*
 * Pins down the texts that engine errors give: the plain text, the one-line form, the chain of
 * causes and the record form. Errors are built by the factories of EngineError, turned into an
 * ErrorValue by into_value and, in some cases, put under a further link by context. The first test
 * looks at single errors and at finding the engine error again beneath a link; the second runs a
 * table of nested ones through the one-line, chain and plain forms. Several kinds show the error
 * they carry in their own text and list it as a cause too, so the repeated words in the expected
 * strings are intended.
 */
#include <gtest/gtest.h>

#include "libpeerweave-peer-protocol/engine_error.hpp"

namespace libpeerweave {
namespace {

TEST(EngineError, TextsAndCauses) {
  // The wording for this code comes from the system, so the expected strings are put together from
  // refused.text() and not written out.
  const IoError refused{std::error_code(ECONNREFUSED, std::system_category()), {}};
  auto read = EngineError::read(refused).into_value();
  EXPECT_EQ(read.plain(), "error reading: " + refused.text());
  // The carried error is both in the kind's text and visited as its cause.
  EXPECT_EQ(read.one_line(), "error reading: " + refused.text() + ": " + refused.text());

  // Both failures appear in the text of this kind, and neither is visited as a cause, as the
  // "connect" row of the table below shows.
  auto both = EngineError::connect(ErrorValue::msg("refused"), ErrorValue::msg("timed out"));
  EXPECT_EQ(both.text(), "error connecting: TCP=refused uTP=timed out");
  EXPECT_EQ(EngineError::timeout("reading").text(), "timeout reading");
  // The record form shows the kind with its fields, while text gives the sentence.
  EXPECT_EQ(EngineError::timeout("reading").record_form(), "Timeout(\"reading\")");
  EXPECT_EQ(EngineError::read_buf_full(5).record_form(), "ReadBufFull { need_additional_bytes: 5 }");
  EXPECT_EQ(EngineError::bug_read_buf_make_contiguous(1, 2).text(),
            "bug: make_contiguous() called on a contiguous buffer; start=1 len=2");
  EXPECT_EQ(EngineError(EngineError::Kind::ConnectingToOurselves).text(), "connecting to ourselves");
  // The carried error's text is passed on without any words in front.
  EXPECT_EQ(EngineError::core(MetainfoError(MetainfoError::Kind::BadTorrentZeroLength)).text(),
            "torrent with 0 length is useless");

  auto wrapped = EngineError::disconnect_with_source(ErrorValue::msg("checksum mismatch on piece 3")).into_value()
                     .context("error managing peer");
  EXPECT_EQ(wrapped.one_line(),
            "error managing peer: disconnecting peer, reason: checksum mismatch on piece 3: checksum mismatch on piece 3");
  EXPECT_TRUE(wrapped.has_link("checksum mismatch on piece 3"));
  // The engine error is still reachable with its type under the context link. The next line uses
  // the pointer, so a null must stop the test here.
  ASSERT_NE(wrapped.root_as<EngineError>(), nullptr);
  EXPECT_EQ(wrapped.root_as<EngineError>()->kind(), EngineError::Kind::DisconnectWithSource);

  // An error value that is carried lends its outermost text to the engine error, and what lay
  // beneath that text becomes the causes.
  auto value = EngineError::error_value(ErrorValue::msg("root").context("outer"));
  EXPECT_EQ(value.text(), "outer");
  EXPECT_EQ(value.causes(), std::vector<std::string>{"root"});
}

// One-line text and cause walk of values whose roots carry other errors. The first element shows its
// own one-line text and the walk then visits its causes: a root carrying an error value repeats
// that value's causes, as the kinds that embed their carried error in their own text and then visit
// it (Read, ReadChunk, DisconnectWithSource) do. Under a link the root shows its plain text.
TEST(EngineError, OneLineAndChainTexts) {
  const IoError refused{std::error_code(ECONNREFUSED, std::system_category()), {}};
  const std::string io = refused.text();
  // Makes a new two-level value on each call, "ctx" over "root", for the rows that carry one.
  auto carried = [] { return ErrorValue::msg("root").context("ctx"); };
  // The one-line form is not always the chain joined by colons, so each row states both.
  struct Case {
    std::string name;
    ErrorValue value;
    std::string one_line;
    std::vector<std::string> chain;
  };
  // In the first row the root's own one-line text is "ctx: root", and the walk over its causes
  // adds "root" again. Carrying that value once more adds a third "root", while the chain keeps
  // its two entries. Under a link the root gives only "ctx", so nothing is doubled. The vector
  // copies its rows from the initialiser list, so ErrorValue has to be copyable.
  const std::vector<Case> cases = {
      {"carried value", EngineError::error_value(carried()).into_value(), "ctx: root: root", {"ctx", "root"}},
      {"carried value under a link", EngineError::error_value(carried()).into_value().context("error managing peer"),
       "error managing peer: ctx: root", {"error managing peer", "ctx", "root"}},
      {"carried twice", EngineError::error_value(EngineError::error_value(carried()).into_value()).into_value(),
       "ctx: root: root: root", {"ctx", "root"}},
      {"carried plain message", EngineError::msg("invalid peer address").into_value(), "invalid peer address",
       {"invalid peer address"}},
      {"carried read error", EngineError::error_value(EngineError::read(refused).into_value()).into_value(),
       "error reading: " + io + ": " + io + ": " + io, {"error reading: " + io, io}},
      {"read under a link", EngineError::read(refused).into_value().context("error reading handshake"),
       "error reading handshake: error reading: " + io + ": " + io, {"error reading handshake", "error reading: " + io, io}},
      {"disconnect with a carried chain", EngineError::disconnect_with_source(carried()).into_value().context("error managing peer"),
       "error managing peer: disconnecting peer, reason: ctx: root: ctx: root",
       {"error managing peer", "disconnecting peer, reason: ctx: root", "ctx", "root"}},
      {"read chunk", EngineError::read_chunk(ErrorValue::msg("short read")).into_value(),
       "error reading chunk: short read: short read", {"error reading chunk: short read", "short read"}},
      {"connect", EngineError::connect(carried(), ErrorValue::msg("timed out")).into_value(),
       "error connecting: TCP=ctx: root uTP=timed out", {"error connecting: TCP=ctx: root uTP=timed out"}},
      {"deserialize", EngineError::deserialize(MessageDecodeError::unsupported_id(42)).into_value(),
       "error deserializing message: unsupported message id 42: unsupported message id 42",
       {"error deserializing message: unsupported message id 42", "unsupported message id 42"}},
      {"run-time error with a cause",
       ErrorValue::from_rt(rt::Error("Failed to read body").caused_by(rt::Error("connection lost")))
           .context("error downloading torrent metadata"),
       "error downloading torrent metadata: Failed to read body: connection lost",
       {"error downloading torrent metadata", "Failed to read body", "connection lost"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.one_line(), c.one_line) << c.name;
    EXPECT_EQ(c.value.chain(), c.chain) << c.name;
    // The plain text is the first entry of the chain in each row, also where the one-line form
    // repeats itself.
    EXPECT_EQ(c.value.plain(), c.chain.front()) << c.name;
  }
  // Picks the first row by its index, so that row must stay first. Here "root" is listed once,
  // although the one-line form has it twice.
  EXPECT_EQ(cases[0].value.multi_line(), "ctx\n\nCaused by:\n    root");
}

}  // namespace
}  // namespace libpeerweave
