/*
 * Covers the bencode tree reader, the cursor, the encoder and the streaming writer. A table of
 * whole inputs goes through the tree reader and the cursor's skip, and what the first accepts the
 * second must be able to pass over. Encoding is checked against canonical text, where keys are
 * sorted by raw bytes. Failures are matched by message text, so a change of wording breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include "libpeerweave-core/bencode.hpp"

namespace libpeerweave::bencode {
namespace {

struct Case {
  std::string input;
  bool ok;
  std::string error_part;  // a part of the error text when !ok
};

TEST(Bencode, AcceptsAndRejectsWholeInputs) {
  const std::string deep_ok = std::string(128, 'l') + std::string(128, 'e');
  const std::string deep_bad = std::string(129, 'l') + std::string(129, 'e');
  // Two length prefixes fail for different reasons: 1844674407370955161 still fits in 64 bits and
  // is compared with the input left, while the row of nines overflows first.
  const Case cases[] = {
      {"i0e", true, ""},
      {"i-42e", true, ""},
      {"i9223372036854775807e", true, ""},
      {"i-9223372036854775808e", true, ""},
      {"i9223372036854775808e", false, "out of range"},
      {"i-0e", false, "negative zero"},
      {"i03e", false, "leading zero"},
      {"ie", false, "without digits"},
      {"i-e", false, "without digits"},
      {"i12", false, "end of input"},
      {"i1x2e", false, "invalid byte"},
      {"0:", true, ""},
      {"4:spam", true, ""},
      {"5:spam", false, "runs past the end"},
      {"04:spam", false, "leading zero"},
      {"99999999999999999999999:x", false, "out of range"},
      {"1844674407370955161:x", false, "runs past the end"},
      {"4spam", false, "invalid byte"},
      {"le", true, ""},
      {"li1ei2ee", true, ""},
      {"l", false, "end of input"},
      {"d3:cow3:moo4:spam4:eggse", true, ""},
      {"d4:spam4:eggs3:cow3:mooe", true, ""},  // unsorted keys are read as they come
      {"d3:cow3:moo3:cow3:mooe", false, "duplicate dictionary key"},
      {"d3:cowe", false, "without a value"},
      {"di1e3:mooe", false, "expected a byte string"},
      {"i1ei2e", false, "trailing bytes"},
      {"", false, "end of input"},
      {"x", false, "unexpected byte"},
      {"e", false, "end of container"},
      {deep_ok, true, ""},
      {deep_bad, false, "nesting deeper than 128"},
      // A million open lists must fail fast on the limit, not on the stack.
      {std::string(1000000, 'l'), false, "nesting deeper than 128"},
      {"d1:a" + std::string(200, 'l'), false, "nesting deeper"},
  };
  for (const auto& c : cases) {
    auto r = decode(as_bytes(c.input));
    EXPECT_EQ(r.ok(), c.ok) << c.input.substr(0, 40);
    if (!c.ok && !r.ok()) {
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
    // The cursor's skip agrees with the tree reader on every input.
    Cursor cur(as_bytes(c.input));
    auto skipped = cur.skip_value();
    // For inputs that decode rejects, the skip's result is left open.
    if (c.ok) {
      EXPECT_TRUE(skipped.ok()) << c.input.substr(0, 40);
    }
  }
}

TEST(Bencode, CanonicalInputsRoundTrip) {
  for (std::string s : {"i-7e", "0:", "3:a:b", "l4:spami42ee", "d1:ai1e1:bl1:xdee1:cd0:0:ee",
                        "d3:bar4:spam3:fooi42ee"}) {
    auto v = decode(as_bytes(s));
    ASSERT_TRUE(v.ok()) << s;
    // Byte-for-byte equality holds because each input is already canonical, with its keys in
    // order.
    EXPECT_EQ(encode(*v), s);
  }
  // Keys are written in raw byte order whatever order they were read in.
  auto v = decode(as_bytes(std::string("d1:b0:1:a0:e")));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(encode(*v), "d1:a0:1:b0:e");
  // Bytes above 0x7f sort after ASCII.
  Dict d;
  // As a signed char 0xff would be -1 and sort before z; the order has to compare unsigned bytes.
  d["\xff"] = 1;
  d["z"] = 2;
  EXPECT_EQ(encode(Value(d)), "d1:zi2e1:\xffi1ee");
}

TEST(Bencode, PrefixModeReportsConsumedBytes) {
  std::string s = "d1:ai1ee" "rest";
  auto r = decode_prefix(as_bytes(s));
  ASSERT_TRUE(r.ok());
  // The count covers d1:ai1ee alone; prefix mode leaves the bytes after the first value to the
  // caller instead of rejecting them as trailing.
  EXPECT_EQ(r->second, 8u);
  EXPECT_EQ(r->first.find("a")->integer(), 1);
}

TEST(Bencode, CursorReadsTypedFields) {
  std::string s = "li255ei256ei-129ee";
  Cursor c(as_bytes(s));
  ASSERT_TRUE(c.enter_list().ok());
  EXPECT_EQ(*c.read_uint(8), 255u);
  // 256 is one above the largest u8. The failed read still moves past the integer, which is why
  // the next call sees -129, one below the smallest i8.
  auto over = c.read_uint(8);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "invalid value: integer `256`, expected u8");
  auto neg = c.read_sint(8);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().message, "invalid value: integer `-129`, expected i8");
}

TEST(Bencode, WriterFailsOnFullBufferAndOnNone) {
  std::array<std::uint8_t, 5> small{};
  Writer w{MutByteSpan(small)};
  // The d and the 6: prefix need three of the five bytes, leaving two for a six-byte string. Calls
  // are chained without a check in between, so the error is kept and read from status at the end.
  w.begin_dict().bytes(std::string_view("abcdef"));
  ASSERT_FALSE(w.status().ok());
  EXPECT_EQ(w.status().error().message, "failed to write whole buffer");

  std::string out;
  Writer n(out);
  // none records an error, and the later end does not clear it.
  n.begin_dict().bytes(std::string_view("k")).none().end();
  ASSERT_FALSE(n.status().ok());
  EXPECT_EQ(n.status().error().message, "bencode doesn't support None");
}

TEST(Bencode, RecordHelpersNameTheField) {
  EXPECT_EQ(duplicate_field("ut_pex").error.message, "duplicate field `ut_pex`");
  EXPECT_EQ(missing_field("piece").error.message, "missing field `piece`");
}

}  // namespace
}  // namespace libpeerweave::bencode
