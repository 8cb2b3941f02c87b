#pragma once
// Text helpers shared by the application and the engine: UTF-8 checking and lossy decoding, Unicode
// white space and trimming, splitting, Unicode and ASCII case. Pure functions over bytes; none
// allocates unless it returns a string or a list, none depends on the process locale.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rt::text {

// --- UTF-8 -------------------------------------------------------------------------------------

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// One step of decoding: the character at the start of the bytes, or one ill-formed piece.
struct Utf8Char {
  char32_t code_point = 0;  // U+FFFD for an ill-formed piece
  std::size_t length = 0;   // bytes taken: the whole sequence, or the maximal ill-formed subpart (>= 1)
  bool valid = false;
};

// Decodes the first character of non-empty `bytes` strictly: overlong forms, surrogates, values past
// U+10FFFF and cut-off sequences are ill-formed. An ill-formed piece is its maximal subpart (the
// longest prefix that could still begin a well-formed sequence, at least one byte), the unit that
// lossy decoding replaces by one U+FFFD, as the Unicode standard recommends.
Utf8Char decode_utf8(std::string_view bytes);

// True when every byte belongs to a well-formed sequence.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each ill-formed piece replaced by U+FFFD; well-formed text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Appends the encoding of `cp`; a surrogate or a value past U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// --- Unicode white space -----------------------------------------------------------------------

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. U+FEFF (byte order mark) and U+200B are not white space.
bool is_white_space(char32_t cp);

// `text` without white space at its start, end or both ends. Ill-formed bytes are never white space,
// so trimming stops at them and keeps them byte for byte.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The pieces of `text` between the `sep` bytes, empty ones included: a text without `sep` is one
// piece, "a;;b;" is "a", "", "b", "". At most `max_pieces` (at least one): the last keeps the rest,
// separators and all. Nothing is trimmed.
std::vector<std::string_view> split(std::string_view text, char sep, std::size_t max_pieces = SIZE_MAX);

// The next line of `rest` (split at "\n") that is not empty once trimmed, trimmed; `rest` advances
// past it. None when no such line is left.
std::optional<std::string_view> first_nonblank_line(std::string_view& rest);

// --- Unicode case ------------------------------------------------------------------------------
// Case as Unicode defines it (ICU's tables), for the text people read and type in any script:
// titles, filters, language labels, style and font names. Each character is mapped on its own by
// its full mapping, in no locale and without context (a capital sigma is always "σ", never the final
// "ς"), so the lowered form of a piece of a text is a piece of the lowered text and a filter finds
// what it should inside a title. "İ" lowers to "i" and U+0307; "ß" uppers to "SS". Ill-formed bytes
// are kept as they are. Tokens of an ASCII grammar (hex digits, URL schemes, header names) take the
// ASCII functions below instead: there "K" (the Kelvin sign) must not become "k".

std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// A letter (general category L) or a decimal digit (Nd) of any script.
bool is_letter_or_digit(char32_t cp);

// --- ASCII case --------------------------------------------------------------------------------
// Only A-Z and a-z change; every other byte, UTF-8 included, stays as it is.

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Equal once ASCII letters are folded to one case.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace rt::text
