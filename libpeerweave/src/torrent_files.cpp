/*
 * Turns the raw name bytes of a torrent into text, checks the resulting paths and picks the files
 * to download. detect_torrent_encoding chooses one charset for the whole torrent, and its result
 * is the `encoding` that the decoding functions take, so it comes first. Decoding goes through
 * decode_torrent_text, where a byte order mark overrides that charset. Path checks work on the
 * decoded text, since that is what paths are built from. Text that can't be decoded gives nullopt,
 * and refused names or selections give an error.
 */
#include "torrent_files.hpp"

#include <re2/re2.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>
#include <set>

#include "rt/log.hpp"
#include "rt/text.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kTorrentFilesLog = "libpeerweave::session";

std::optional<std::string> utf16_to_utf8(const std::u16string& u) {
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8(nullptr, 0, &len, u.data(), static_cast<int32_t>(u.size()), &st);
  // The first pass has no buffer and only measures, so the overflow error is its expected result.
  // Other failures, such as an unpaired surrogate, end the conversion.
  if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return std::nullopt;
  std::string out(static_cast<std::size_t>(len), '\0');
  st = U_ZERO_ERROR;
  // The buffer has no room for a terminator; ICU reports that as a warning, which U_FAILURE
  // doesn't count.
  u_strToUTF8(out.data(), len, &len, u.data(), static_cast<int32_t>(u.size()), &st);
  if (U_FAILURE(st)) return std::nullopt;
  return out;
}

// Strict conversion: the first malformed byte sequence stops it.
std::optional<std::string> decode_charset(std::string_view bytes, const char* charset) {
  if (std::string_view(charset) == "UTF-8") {
    if (!rt::text::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(charset, &st), &ucnv_close);
  if (U_FAILURE(st)) return std::nullopt;
  // ICU's default is to put a substitute character in place of malformed bytes. With the stop
  // callback they become an error, and the caller gets nullopt instead of an altered name.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
  if (U_FAILURE(st)) return std::nullopt;
  // Two UTF-16 units per input byte plus four, so 10 bytes get 24 units. The string is cut to the
  // converted length afterwards.
  std::u16string out(bytes.size() * 2 + 4, u'\0');
  int32_t n = ucnv_toUChars(conv.get(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &st);
  if (U_FAILURE(st) && st != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return utf16_to_utf8(out);
}

bool torrent_files_starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Decoded components of a file, up to the first one that cannot be decoded.
std::vector<std::string> decoded_components(const FileEntry& f, const std::string& enc) {
  std::vector<std::string> out;
  for (const auto& raw : f.path) {
    auto t = decode_torrent_text(raw, enc);
    // The rest of the path is dropped, not just this component: if the second of three fails, only
    // the first is left. Different files can thus end up with the same path, which
    // check_decoded_file_names reports as a duplicate.
    if (!t) break;
    out.push_back(std::move(*t));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (const auto& p : parts) {
    // An empty or "." component names no folder of its own.
    if (p.empty() || p == ".") continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

ErrorValue metainfo_error(MetainfoError::Kind k) { return ErrorValue::msg(MetainfoError(k).message()); }

}  // namespace

// Valid UTF-8 in the name and in every path component, plain ASCII included, settles it without
// detection. Otherwise the detector gets all names joined together, which gives it more bytes to
// judge by than a single short name.
std::string detect_torrent_encoding(const InfoDict& info) {
  std::string all;
  bool utf8 = true;
  auto feed = [&](const std::string& s) {
    utf8 = utf8 && rt::text::is_valid_utf8(s);
    all += s;
  };
  if (info.name) feed(*info.name);
  if (info.multi_file)
    for (const auto& f : info.files)
      for (const auto& c : f.path) feed(c);
  if (utf8) return "UTF-8";
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> det(ucsdet_open(&st), &ucsdet_close);
  // ISO-8859-1 is the fallback because it maps every byte value, so decoding with it doesn't fail
  // on any name.
  if (U_FAILURE(st)) return "ISO-8859-1";
  ucsdet_setText(det.get(), all.data(), static_cast<int32_t>(all.size()), &st);
  const UCharsetMatch* m = ucsdet_detect(det.get(), &st);
  if (U_FAILURE(st) || m == nullptr) return "ISO-8859-1";
  const char* name = ucsdet_getName(m, &st);
  if (U_FAILURE(st) || name == nullptr) return "ISO-8859-1";
  // The name belongs to the detector; it is copied into the returned string before `det` closes.
  return name;
}

// The mark is removed and decides the charset for this string alone. For example FE FF 00 2E 00 2E
// becomes "..", whatever `encoding` says. A string that is only a mark becomes empty text.
std::optional<std::string> decode_torrent_text(std::string_view raw, const std::string& encoding) {
  if (raw.size() >= 3 && torrent_files_starts_with(raw, "\xEF\xBB\xBF")) return decode_charset(raw.substr(3), "UTF-8");
  if (raw.size() >= 2 && torrent_files_starts_with(raw, "\xFF\xFE")) return decode_charset(raw.substr(2), "UTF-16LE");
  if (raw.size() >= 2 && torrent_files_starts_with(raw, "\xFE\xFF")) return decode_charset(raw.substr(2), "UTF-16BE");
  return decode_charset(raw, encoding.c_str());
}

// Missing, undecodable and empty names all give nullopt, so the caller can move on to its next
// source for a name.
std::optional<std::string> torrent_name(const InfoDict& info, const std::string& encoding) {
  if (!info.name) return std::nullopt;
  auto t = decode_torrent_text(*info.name, encoding);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

std::string torrent_file_relative_path(const FileEntry& file, const std::string& encoding) {
  return join(decoded_components(file, encoding), '/');
}

// Unlike the relative path, this keeps empty and "." components: "a", ".", "b" gives a\.\b here
// and a/b there.
std::string torrent_file_path_string(const FileEntry& file, const std::string& encoding) {
  std::string out;
  bool first = true;
  for (const auto& c : decoded_components(file, encoding)) {
    if (!first) out += '\\';
    out += c;
    first = false;
  }
  return out;
}

EvStatus check_decoded_file_names(const InfoDict& info, const std::string& encoding) {
  using K = MetainfoError::Kind;
  // This pass includes padding files; the one below leaves them out, so they may share a path or
  // have none.
  for (const auto& f : info.files) {
    for (const auto& c : decoded_components(f, encoding)) {
      if (c == "..") return unexpected(metainfo_error(K::BadTorrentPathTraversal));
      // A mark-prefixed component can decode to a separator or NUL that its raw bytes hid.
      if (c.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return unexpected(metainfo_error(K::BadTorrentSeparatorInName));
    }
  }
  // Compared after decoding and joining, so "a", ".", "b" and "a", "b" count as the same file. The
  // comparison is exact: names that differ only in case are distinct.
  std::set<std::string> seen;
  for (const auto& f : info.files) {
    if (f.is_padding()) continue;
    auto rel = torrent_file_relative_path(f, encoding);
    if (rel.empty()) return unexpected(metainfo_error(K::BadTorrentFileNoName));
    if (!seen.insert(rel).second) return unexpected(metainfo_error(K::BadTorrentDuplicateFilenames));
  }
  return {};
}

// Returns the name with '/' between its parts and without empty or "." parts: "a\b//c/." becomes
// "a/b/c". Both separators split on every platform. An empty name is accepted and stays empty.
EvResult<std::string> check_name_is_relative(std::string_view name) {
  auto traversal = [] { return fail_msg("path traversal in torrent name detected"); };
  if (name.empty()) return std::string();
  if (name.front() == '/' || name.front() == '\\') return traversal();  // root, UNC or device prefix
  std::vector<std::string> parts(1);
  for (char c : name) {
    if (c == '/' || c == '\\') parts.emplace_back();
    else parts.back() += c;
  }
  // Never empty, as a leading separator was refused above. A "." is refused only in this place;
  // further on it is dropped.
  const auto& first = parts.front();
  if (first == ".") return traversal();
  // A drive ("C:", "C:x") names a root of its own on the platforms that have drives.
  if (first.size() >= 2 && first[1] == ':' &&
      ((first[0] >= 'a' && first[0] <= 'z') || (first[0] >= 'A' && first[0] <= 'Z')))
    return traversal();
  std::string out;
  for (const auto& p : parts) {
    // Refused at any depth, even where the path would stay inside the folder, as in "a/../b".
    if (p == "..") return traversal();
    if (std::find(p.begin(), p.end(), '\0') != p.end()) return traversal();
    if (p.empty() || p == ".") continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// An empty optional means no folder, the case of a single file. Otherwise the torrent's own name
// comes first, then the hint, then the largest file's name. A name that fails the check is an
// error and doesn't fall through to the hint.
EvResult<std::optional<std::string>> torrent_output_folder_name(const InfoDict& info, const std::string& encoding,
                                                              const std::optional<std::string>& name_hint) {
  if (info.files.size() == 1) return std::optional<std::string>();
  if (auto n = torrent_name(info, encoding)) {
    auto checked = check_name_is_relative(*n);
    if (!checked) return unexpected(std::move(checked).error());
    return std::optional<std::string>(std::move(*checked));
  }
  if (name_hint) {
    auto checked = check_name_is_relative(*name_hint);
    if (!checked) return unexpected(std::move(checked).error());
    return std::optional<std::string>(std::move(*checked));
  }
  // With equal lengths the later file wins.
  const FileEntry* largest = nullptr;
  for (const auto& f : info.files)
    if (largest == nullptr || f.length >= largest->length) largest = &f;
  auto rel = torrent_file_relative_path(*largest, encoding);
  std::string last = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
  std::string stem = last;
  if (last != "..") {
    // Only the last extension goes: "movie.part.mkv" gives "movie.part". A leading dot doesn't
    // start an extension, so ".hidden" stays whole.
    auto dot = last.rfind('.');
    if (dot != std::string::npos && dot != 0) stem = last.substr(0, dot);
  }
  if (stem.empty()) return fail_msg("can't determine longest filename");
  return std::optional<std::string>(std::move(stem));
}

// An empty optional means that no selection was asked for, which differs from an empty list. An
// explicit list is returned as given, in its order and with any repeats, once each index is in
// range.
EvResult<std::optional<std::vector<std::size_t>>> select_files(const InfoDict& info, const std::string& encoding,
                                                             const std::optional<std::vector<std::size_t>>& only_files,
                                                             const std::optional<std::string>& only_files_regex,
                                                             bool list_only) {
  using Out = std::optional<std::vector<std::size_t>>;
  if (only_files && only_files_regex) return fail_msg("only_files and only_files_regex are mutually exclusive");
  if (only_files) {
    for (std::size_t i : *only_files)
      if (i >= info.files.size()) return fail_msg(fmt::format("file id {} is out of range", i));
    return Out(*only_files);
  }
  if (only_files_regex) {
    RE2::Options opts;
    // RE2 would otherwise log a bad pattern itself; here the error goes to the caller.
    opts.set_log_errors(false);
    RE2 re(*only_files_regex, opts);
    if (!re.ok()) return unexpected(ErrorValue::msg(re.error()).context("filename regex is incorrect"));
    std::vector<std::size_t> picked;
    // The pattern may match anywhere in the '/'-separated path, folders included, unless it is
    // anchored.
    for (std::size_t i = 0; i < info.files.size(); ++i)
      if (RE2::PartialMatch(torrent_file_relative_path(info.files[i], encoding), re)) picked.push_back(i);
    if (picked.empty()) return fail_msg("none of the filenames match the given regex");
    // `list_only` silences the log lines only; the selection is the same.
    if (!list_only)
      for (std::size_t i : picked)
        rt::log::info(kTorrentFilesLog, "will download filename={}", torrent_file_relative_path(info.files[i], encoding));
    return Out(std::move(picked));
  }
  return Out();
}

}  // namespace libpeerweave
