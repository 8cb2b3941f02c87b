/*
 * Decodes, checks, repairs and encodes UTF-8, and offers trimming, splitting and ASCII case
 * helpers. decode_utf8 is the core: validation, lossy copying and trimming step through text by
 * the length it returns, which is at least 1 even for malformed input, so their loops advance.
 * Trimming and splitting return views into the caller's text, which must outlive them.
 */
#include <rt/text.hpp>

namespace rt::text {

// Needs at least one byte, since the first is read unchecked. E2 82 AC starts with cp 0x2, becomes
// 0x82 after the second byte and 0x20AC after the third.
Utf8Char decode_utf8(std::string_view bytes) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return {c, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong forms
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong forms
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {0xFFFD, 1, false};  // a continuation byte, C0, C1 or F5..FF never begins a sequence
  }
  // Checking the second byte's narrowed range is what makes the ill-formed piece the maximal subpart:
  // E0 80 is two pieces (E0, then a stray 80), while E0 A0 cut off is one.
  std::size_t k = 1;
  for (; k < len && k < bytes.size(); ++k) {
    const unsigned char b = byte(k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Input that ends early lands here too, and k is then the number of bytes present, to be
  // replaced as one piece.
  if (k < len) return {0xFFFD, k, false};
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // ASCII bytes skip the full decoder, both here and in the lossy copy.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char ch = decode_utf8(bytes.substr(i));
    if (!ch.valid) return false;
    i += ch.length;
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    const Utf8Char ch = decode_utf8(bytes.substr(i));
    if (ch.valid) out.append(bytes.substr(i, ch.length));
    else out.append(kReplacementChar);
    // Advances by the whole malformed piece, so each piece yields one replacement: 61 FF 62
    // becomes a, the replacement, b.
    i += ch.length;
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

// Picks the shortest form that fits: 0xE9 gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp >= 0xD800 && cp <= 0xDFFF) {
    // Surrogates must be caught before the three-byte branch, which would write bytes that
    // decode_utf8 rejects.
    out.append(kReplacementChar);
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.append(kReplacementChar);
  }
}

bool is_white_space(char32_t cp) {
  // The zero-width space U+200B lies just outside the 2000 to 200A range, so trimming keeps it.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

namespace {

// Length of the white-space character that begins `text`, or 0.
std::size_t white_space_at_start(std::string_view text) {
  const Utf8Char ch = decode_utf8(text);
  return ch.valid && is_white_space(ch.code_point) ? ch.length : 0;
}

// Length of the white-space character that ends `text`, or 0. A well-formed character ending there
// starts at the last byte that is not a continuation byte, at most three bytes further back.
std::size_t white_space_at_end(std::string_view text) {
  // The text must not be empty, or this subtraction wraps around.
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const std::size_t n = text.size() - start;
  const Utf8Char ch = decode_utf8(text.substr(start));
  // The length check catches stray continuation bytes. For 20 80 the scan backs up to the 20, so n
  // is 2 but the decoded space is 1 long, and nothing is trimmed.
  return ch.valid && ch.length == n && is_white_space(ch.code_point) ? n : 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = white_space_at_start(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = white_space_at_end(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split(std::string_view text, char sep, std::size_t max_pieces) {
  std::vector<std::string_view> out;
  // Leaves room for the remainder as the last piece: "a,b,c" with a limit of 2 gives "a" and
  // "b,c". Limits of 0 and 1 both return the whole text, and empty text gives one empty piece.
  while (out.size() + 1 < max_pieces) {
    const std::size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
  return out;
}

std::optional<std::string_view> first_nonblank_line(std::string_view& rest) {
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, nl));
    // rest moves past the line even when it is blank, so repeated calls walk the text. From "\n  a
    // \nb" the first call returns "a" and leaves "b".
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace rt::text
