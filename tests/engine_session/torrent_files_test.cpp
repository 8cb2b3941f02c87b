// Names from torrents: decoding, the checks that keep files inside the output folder, the
// sub-folder rule and the file selection.
#include "engine_test_support.hpp"
#include "torrent_files.hpp"

namespace engine_test {
namespace {

// Covers the way names in a torrent turn into paths on disk: raw bytes are decoded, the decoded
// parts are checked for traversal, separators and duplicates, and an output folder and a file
// selection are then derived from them. The helper here builds the InfoDict in memory, so no
// torrent has to be encoded or parsed. Refusals are compared by their message, which tells apart
// the rules that could have refused an input.
InfoDict info_with(std::optional<std::string> name, std::vector<std::vector<std::string>> paths,
                   std::vector<std::uint64_t> lengths = {}) {
  InfoDict i;
  i.name = std::move(name);
  // Set even for a single path, so a case with one file shows that the sub-folder rule looks at
  // the number of files and not at this flag.
  i.multi_file = true;
  std::uint64_t off = 0;
  for (std::size_t k = 0; k < paths.size(); ++k) {
    FileEntry f;
    f.path = paths[k];
    // Files without a given length get 10 bytes. Offsets are running sums: lengths 100 and 5 give
    // offsets 0 and 100.
    f.length = k < lengths.size() ? lengths[k] : 10;
    f.offset = off;
    off += f.length;
    i.files.push_back(f);
  }
  return i;
}

TEST(TorrentNames, DecodingFollowsMarksAndTheTorrentEncoding) {
  struct Case {
    std::string raw;
    std::string encoding;
    std::optional<std::string> text;
  };
  // Literals with zero bytes carry an explicit length, as they would otherwise end at the first
  // zero. They are also split after the mark where needed, because "\xFEa" would read the letter
  // as one more hex digit. The mark itself is not part of the decoded text.
  const std::vector<Case> cases = {
      {"plain.mkv", "UTF-8", "plain.mkv"},
      {"\xC3\xA9t\xC3\xA9", "UTF-8", "\xC3\xA9t\xC3\xA9"},
      {std::string("\xEF\xBB\xBF") + "a\xC3\xA9", "ISO-8859-1", "a\xC3\xA9"},     // UTF-8 mark wins
      {std::string("\xFF\xFE" "a\0b\0", 6), "UTF-8", "ab"},                       // UTF-16LE
      {std::string("\xFE\xFF\0a\0b", 6), "UTF-8", "ab"},                          // UTF-16BE
      {"\xC3\x28", "UTF-8", std::nullopt},                                        // malformed: no text
      {"\xE9t\xE9", "ISO-8859-1", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(decode_torrent_text(c.raw, c.encoding), c.text);
  }
}

TEST(TorrentNames, NonUtf8NamesAreDetectedAndDecoded) {
  // "Привет мир, это тест" in CP1251: long enough for the detector to be sure.
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0, \xFD\xF2\xEE \xF2\xE5\xF1\xF2 \xE4\xEB\xFF "
                             "\xEF\xF0\xEE\xE2\xE5\xF0\xEA\xE8 \xEA\xEE\xE4\xE8\xF0\xEE\xE2\xEA\xE8";
  auto info = info_with(cp1251, {{"a.mkv"}, {"b.mkv"}});
  const auto enc = detect_torrent_encoding(info);
  // Only "not UTF-8" is required of the detector; the decoded name below shows whether its choice
  // was usable.
  EXPECT_NE(enc, "UTF-8");
  auto name = torrent_name(info, enc);
  ASSERT_TRUE(name);
  // Six Cyrillic letters take two bytes each in UTF-8, hence 12 bytes.
  EXPECT_EQ(name->substr(0, 12), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");  // "Привет"
  EXPECT_EQ(detect_torrent_encoding(info_with("ascii only", {{"x"}})), "UTF-8");
}

TEST(TorrentNames, MarkedComponentsThatDecodeToTraversalAreRefused) {
  // The raw bytes hold neither ".." nor a separator, so only the decoded text shows them.
  const std::string dotdot("\xFF\xFE.\0.\0", 6);
  // Two bytes of mark and two for each of "a", "/" and "b" make 8. Decoded, this single component
  // would become two path levels.
  const std::string slash("\xFF\xFE" "a\0/\0b\0", 8);
  const std::string nul("\xFF\xFE" "a\0\0\0", 6);
  struct Case {
    std::vector<std::string> path;
    std::string message;
  };
  // An embedded zero character is refused with the same message as a separator, while a lone "."
  // counts as having no name.
  const std::vector<Case> cases = {
      {{dotdot, "x"}, "path traversal detected, \"..\" in filename"},
      {{"\xEF\xBB\xBF..", "x"}, "path traversal detected, \"..\" in filename"},
      {{"a", slash}, "suspicious separator in filename"},
      {{nul}, "suspicious separator in filename"},
      {{"."}, "torrent has a file with no name"},
  };
  for (const auto& c : cases) {
    // The bad path comes first and the second file is harmless, so the error can only stem from
    // the case.
    auto info = info_with("t", {c.path, {"other"}});
    auto st = check_decoded_file_names(info, "UTF-8");
    ASSERT_FALSE(st.ok()) << c.message;
    EXPECT_EQ(st.error().one_line(), c.message);
  }
  // Two raw names that decode alike (the second stops at an undecodable component).
  auto dup = info_with("t", {{"a", "b"}, {"a", "b", "\xC3\x28"}});
  auto st = check_decoded_file_names(dup, "UTF-8");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().one_line(), "duplicate filenames in torrent");
}

// Accepted names come back normalized: backslashes turn into "/", and empty or inner "." parts
// vanish. A leading "." is still refused, as is a drive prefix without a separator ("c:x"). ".."
// is refused anywhere, even where "a/../x" would stay inside the folder.
TEST(TorrentNames, NameMustBeRelative) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"show", "show"},
      {"a/b", "a/b"},
      {"a\\b", "a/b"},
      {"a//./b", "a/b"},
      {"../x", std::nullopt},
      {"a/../x", std::nullopt},
      {"./x", std::nullopt},
      {"/abs", std::nullopt},
      {"\\x", std::nullopt},
      {"\\\\srv\\share", std::nullopt},
      {"\\\\.\\device", std::nullopt},
      {"C:\\x", std::nullopt},
      {"c:x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    auto r = check_name_is_relative(in);
    if (out) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *out);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().one_line(), "path traversal in torrent name detected");
    }
  }
}

TEST(TorrentNames, OutputFolderName) {
  InfoDict single = info_with("one.mkv", {{"one.mkv"}});
  // Success with an empty optional: one file needs no sub-folder, and the hint is not used either.
  EXPECT_EQ(*torrent_output_folder_name(single, "UTF-8", "hint"), std::nullopt);
  EXPECT_EQ(*torrent_output_folder_name(info_with("Show S01", {{"a"}, {"b"}}), "UTF-8", "hint"), "Show S01");
  // The order of preference is the torrent's name, then the hint, then the largest file.
  EXPECT_EQ(*torrent_output_folder_name(info_with(std::nullopt, {{"a"}, {"b"}}), "UTF-8", "hint"), "hint");
  // Largest file (the later one on a tie), last extension removed.
  EXPECT_EQ(*torrent_output_folder_name(info_with(std::nullopt, {{"d", "big.tar.gz"}, {"small.txt"}}, {100, 5}), "UTF-8",
                                        std::nullopt),
            "big.tar");
  // Both files have 7 bytes, so the later one is taken. Its leading dot does not start an
  // extension, and the name stays whole.
  EXPECT_EQ(*torrent_output_folder_name(info_with(std::nullopt, {{"x.a"}, {".hidden"}}, {7, 7}), "UTF-8", std::nullopt),
            ".hidden");
  // A bad name is an error; it does not fall through to the next source of a name.
  auto bad = torrent_output_folder_name(info_with("../up", {{"a"}, {"b"}}), "UTF-8", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().one_line(), "path traversal in torrent name detected");
  auto bad_hint = torrent_output_folder_name(info_with(std::nullopt, {{"a"}, {"b"}}), "UTF-8", "C:\\evil");
  EXPECT_FALSE(bad_hint.ok());
}

TEST(TorrentNames, SelectFiles) {
  auto info = info_with("t", {{"Show", "ep01.mkv"}, {"Show", "notes.txt"}, {"Show", "ep02.mkv"}});
  using V = std::vector<std::size_t>;
  struct Case {
    std::optional<V> only;
    std::optional<std::string> regex;
    // Two levels of "none": an empty inner optional is success with no restriction, which the
    // first case writes as std::optional<V>() because std::nullopt would mean failure.
    std::optional<std::optional<V>> out;  // none: fails with `message`
    std::string message;
  };
  // Given ids are returned as they are, with order and repeats kept, and an empty list stays a
  // valid choice of nothing. The regex may match any part of the path joined with "/".
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::optional<V>(), ""},
      {V{2, 0, 2}, std::nullopt, V{2, 0, 2}, ""},
      {V{}, std::nullopt, V{}, ""},
      {V{3}, std::nullopt, std::nullopt, "file id 3 is out of range"},
      {std::nullopt, std::string("\\.mkv$"), V{0, 2}, ""},
      {std::nullopt, std::string("Show/notes"), V{1}, ""},
      {std::nullopt, std::string("\\.avi$"), std::nullopt, "none of the filenames match the given regex"},
      {V{0}, std::string("x"), std::nullopt, "only_files and only_files_regex are mutually exclusive"},
  };
  for (const auto& c : cases) {
    auto r = select_files(info, "UTF-8", c.only, c.regex, true);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << r.error().one_line();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().one_line(), c.message);
    }
  }
  auto bad = select_files(info, "UTF-8", std::nullopt, std::string("(["), true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().plain(), "filename regex is incorrect");
  // The chain holds the message above and one underlying cause.
  EXPECT_EQ(bad.error().chain().size(), 2u);
}

TEST(TorrentNames, SelectedFilesAreLoggedUnlessListOnly) {
  LogCapture log(rt::log::Level::info);
  auto info = info_with("t", {{"v.mkv"}, {"n.txt"}});
  // The list-only call has to come first, since the capture keeps lines from both calls.
  ASSERT_TRUE(select_files(info, "UTF-8", std::nullopt, std::string("mkv"), true).ok());
  EXPECT_FALSE(log.contains("will download"));
  ASSERT_TRUE(select_files(info, "UTF-8", std::nullopt, std::string("mkv"), false).ok());
  // One of the two files matches, so one line is logged.
  EXPECT_EQ(log.count("will download"), 1u);
}

}  // namespace
}  // namespace engine_test
