/*
 * Runs the rt::text helpers over tables of byte strings, most rows pairing an input with the exact
 * output expected. The Utf8 tests settle which bytes count as one character, and the white space
 * and case tests then rely on the same reading, ill-formed bytes included. Nothing is shared
 * between tests but the constant R, the replacement character that stands in expected results.
 * Most loops name the failing row through the streamed message, so a new case needs only a new
 * row.
 */
#include "rt/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace std::string_literals;

// "\uFFFD" spelled as bytes, so that rows read the same whatever the source encoding.
const std::string R = "\xEF\xBF\xBD";

// A prefix that could still have become a character is replaced as one piece, while a byte that
// cannot continue what precedes it starts a new piece. So E2 82 before "b" gives one R, but E0 80
// AF gives three, because 80 is not allowed after E0 and neither 80 nor AF can start a character.
TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    const char* name;
    std::string in;
    std::string lossy;  // equal to `in` exactly when `in` is well-formed
  };
  // The s suffix keeps the bytes after a NUL, which a plain literal would lose on conversion to
  // std::string. "\xE2\x82" "b" is split because a hex escape would otherwise take the b as a
  // further digit.
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII with NUL", "a\0b"s, "a\0b"s},
      {"two bytes, lowest", "\xC2\x80", "\xC2\x80"},
      {"three bytes", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"first after surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
      {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"cut-off two bytes at the end", "a\xC3", "a" + R},
      {"cut-off three bytes is one piece", "\xE2\x82" "b", R + "b"},
      {"cut-off four bytes is one piece", "\xF0\x9F\x98", R},
      {"stray continuation bytes", "\x80\xBF", R + R},
      {"overlong two bytes", "\xC0\xAF", R + R},
      {"overlong NUL", "\xC0\x80", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"overlong U+07FF", "\xE0\x9F\xBF", R + R + R},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", R + R + R + R},
      {"high surrogate", "\xED\xA0\x80", R + R + R},
      {"low surrogate", "\xED\xBF\xBF", R + R + R},
      {"surrogate pair as CESU-8", "\xED\xA0\xBD\xED\xB8\x80", R + R + R + R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80\x80\x80", R + R + R + R},
      {"FE and FF", "\xFE\xFF", R + R},
      {"five-byte form", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {"the standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt::text::utf8_lossy(c.in), c.lossy) << c.name;
    // Validity is derived from the same row: decoding leaves the input unchanged exactly when it
    // is well-formed, so the two functions cannot drift apart unnoticed.
    EXPECT_EQ(rt::text::is_valid_utf8(c.in), c.in == c.lossy) << c.name;
    // Starting from a non-empty string shows that the function appends and does not overwrite.
    std::string appended = "x";
    rt::text::append_utf8_lossy(appended, c.in);
    EXPECT_EQ(appended, "x" + c.lossy) << c.name;
  }
}

TEST(Utf8, EncodingRoundTripsEveryScalarValue) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values and have no UTF-8 form, so they cannot round-trip; the
    // second loop covers them.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    rt::text::append_utf8(s, cp);
    const auto ch = rt::text::decode_utf8(s);
    // An ASSERT stops at the first bad value, where an EXPECT could print over a million failures.
    ASSERT_TRUE(ch.valid && ch.code_point == cp && ch.length == s.size()) << static_cast<uint32_t>(cp);
  }
  // Both ends of the surrogate range, the first value past the last code point, and the largest
  // value the type holds: each is encoded as U+FFFD instead of being dropped.
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string s;
    rt::text::append_utf8(s, bad);
    EXPECT_EQ(s, R) << static_cast<uint32_t>(bad);
  }
}

TEST(UnicodeWhiteSpace, TrimTakesTheWhiteSpacePropertyOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string trimmed;
  };
  // The ill-formed rows matter at both ends: E3 80 is the start of U+3000 but not a whole space,
  // so it stays, and the last space after four stray 80 bytes goes while those bytes remain.
  const Case cases[] = {
      {"ASCII controls and space", " \t\n\v\f\rx\r\n", "x"},
      {"inner white space stays", "  a \u3000 b  ", "a \u3000 b"},
      {"NEL and no-break space", "\u0085\u00A0x\u00A0", "x"},
      {"ogham space mark", "\u1680x", "x"},
      {"en quad to hair space", "\u2000\u2005\u200Ax\u2009", "x"},
      {"line and paragraph separators", "\u2028x\u2029", "x"},
      {"narrow, medium and ideographic spaces", "\u202F\u205Fx\u3000", "x"},
      {"only white space", " \u3000\u00A0\t", ""},
      {"byte order mark is not white space", "\uFEFFx\uFEFF", "\uFEFFx\uFEFF"},
      {"zero width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"Mongolian vowel separator is not white space", "\u180Ex", "\u180Ex"},
      {"overlong space is not white space", "\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},
      {"cut-off ideographic space stays", "\xE3\x80x\xE3\x80", "\xE3\x80x\xE3\x80"},
      {"stray continuation bytes before a space", "x\x80\x80\x80\x80 ", "x\x80\x80\x80\x80"},
      {"ill-formed bytes stop trimming", " \xFF y ", "\xFF y"},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::text::trim(c.in), c.trimmed) << c.name;

  EXPECT_EQ(rt::text::trim_start("\u3000 a \u3000"), "a \u3000");
  EXPECT_EQ(rt::text::trim_end("\u3000 a \u3000"), "\u3000 a");
  // Includes both ends of the runs 09 to 0D and 2000 to 200A, where an off-by-one in a range would
  // show.
  for (uint32_t cp : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(rt::text::is_white_space(cp)) << std::hex << cp;
  // 08, 0E and 200B lie directly outside those runs.
  for (uint32_t cp : {0x08, 0x0E, 0x1F, 0xAD, 0x180E, 0x200B, 0x2060, 0xFEFF})
    EXPECT_FALSE(rt::text::is_white_space(cp)) << std::hex << cp;
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  // @ and [ enclose the capital letters and ` and { the small ones, so a range one too wide would
  // change them.
  EXPECT_EQ(rt::text::ascii_lower("AbZ@[`{ \u00C0\u0130"), "abz@[`{ \u00C0\u0130");
  EXPECT_EQ(rt::text::ascii_upper("aBz@[`{ \u00E0\u0131"), "ABZ@[`{ \u00E0\u0131");
  EXPECT_TRUE(rt::text::ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(rt::text::ascii_iequals("", ""));
  EXPECT_FALSE(rt::text::ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(rt::text::ascii_iequals("@", "`"));                // differ by the case bit but are not letters
  EXPECT_FALSE(rt::text::ascii_iequals("\u00C0", "\u00E0"));      // À and à: not ASCII
  EXPECT_FALSE(rt::text::ascii_iequals("\u0130", "i"));           // no Unicode folding
}

// Unicode's own mapping, character by character: the letters of every script, not a few alphabets.
TEST(UnicodeCase, EachCharacterTakesItsFullMappingAlone) {
  struct Case {
    const char* name;
    std::string in, lower, upper;
  };
  // Results may differ in length from the input: U+0130 is two bytes and lowers to three. Sigma
  // gets the same small form wherever it stands, because no character looks at its neighbours.
  const Case cases[] = {
      {"ascii", "Ab1 Z", "ab1 z", "AB1 Z"},
      {"macron", "\u014C\u014D", "\u014D\u014D", "\u014C\u014C"},                // Ō ō
      {"polish", "\u0141\u00F3d\u017A", "\u0142\u00F3d\u017A", "\u0141\u00D3D\u0179"},  // Łódź
      {"turkish, romanian", "\u015E\u0150\u021A", "\u015F\u0151\u021B", "\u015E\u0150\u021A"},
      {"greek tonos", "\u0386\u03AC", "\u03AC\u03AC", "\u0386\u0386"},
      {"cyrillic ext", "\u0490\u04E8", "\u0491\u04E9", "\u0490\u04E8"},            // Ґ Ө
      {"armenian", "\u0531", "\u0561", "\u0531"},
      {"fullwidth", "\uFF21", "\uFF41", "\uFF21"},                                    // Ａ
      {"sigma at a word's end stays sigma", "\u039F\u03A3", "\u03BF\u03C3", "\u039F\u03A3"},
      {"dotted I grows a dot", "\u0130", "i\u0307", "\u0130"},
      {"sharp s", "\u00DF", "\u00DF", "SS"},
      {"uncased script", "\u9032\u6483", "\u9032\u6483", "\u9032\u6483"},
      {"ill-formed bytes kept", "A\xC3\xFF\xE2\x82", "a\xC3\xFF\xE2\x82", "A\xC3\xFF\xE2\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt::text::unicode_lower(c.in), c.lower) << c.name;
    EXPECT_EQ(rt::text::unicode_upper(c.in), c.upper) << c.name;
  }
  // A piece of a text lowers to a piece of the lowered text.
  const std::string word = rt::text::unicode_lower("\u039F\u0394\u03A5\u03A3\u03A3\u0395\u03A5\u03A3");  // ΟΔΥΣΣΕΥΣ
  // This is what lets a search term lowered on its own be found in a lowered text: the last three
  // letters map to the same bytes alone and inside the word.
  EXPECT_NE(word.find(rt::text::unicode_lower("\u0395\u03A5\u03A3")), std::string::npos);
  EXPECT_TRUE(rt::text::is_letter_or_digit(U'\u0416'));
  EXPECT_TRUE(rt::text::is_letter_or_digit(U'\u0663'));  // Arabic-Indic three
  EXPECT_FALSE(rt::text::is_letter_or_digit(U'\u00B7'));
}

TEST(Text, SplitKeepsEveryPieceUpToTheLimit) {
  using V = std::vector<std::string_view>;
  // Three separators give four pieces, the empty ones included, and the space in "b " is not
  // trimmed.
  EXPECT_EQ(rt::text::split("a;;b ;", ';'), (V{"a", "", "b ", ""}));
  EXPECT_EQ(rt::text::split("", ';'), V{""});
  EXPECT_EQ(rt::text::split("abc", ';'), V{"abc"});
  // The last allowed piece takes the rest with its separators; a limit of 0 acts like 1 and
  // returns the whole text.
  EXPECT_EQ(rt::text::split("1,2,3,4", ',', 3), (V{"1", "2", "3,4"}));
  EXPECT_EQ(rt::text::split("1,2", ',', 1), V{"1,2"});
  EXPECT_EQ(rt::text::split("1,2", ',', 0), V{"1,2"});
}

// A shader's PARAM value and the tracker list read lines this way: blank and white-space-only lines
// are skipped, the rest come trimmed (a CR of a CRLF file included).
TEST(Text, FirstNonblankLine) {
  // The function moves this view past what it has read, so repeated calls walk through the lines
  // until only blank ones are left and nullopt comes back.
  std::string_view rest = "\n  \n first \r\nsecond\n\n";
  EXPECT_EQ(rt::text::first_nonblank_line(rest), "first");
  EXPECT_EQ(rt::text::first_nonblank_line(rest), "second");
  EXPECT_EQ(rt::text::first_nonblank_line(rest), std::nullopt);
  // A last line without a newline still counts, and it leaves the view empty, so a loop over the
  // lines ends.
  std::string_view last = "  x";
  EXPECT_EQ(rt::text::first_nonblank_line(last), "x");
  EXPECT_TRUE(last.empty());
}

}  // namespace
