#include "vplayer/subtitles/sub_font.hpp"
#include "vplayer/vplayer.hpp"

#include "support/child_process.hpp"
#include "support/files.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <sstream>

namespace velmora_anime::vplayer {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";
const fs::path kCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

std::vector<uint8_t> bytes_of(const fs::path& p) {
  std::string s = test_support::read_file(p);
  return {s.begin(), s.end()};
}

FontBytes shared_bytes(const fs::path& p) { return std::make_shared<const std::vector<uint8_t>>(bytes_of(p)); }

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// fontconfig's reading of a font file: per face, its index, families, weight and slant.
struct FcFace {
  uint32_t index;
  std::vector<std::string> families;
  int weight, slant;
};
std::vector<FcFace> fc_scan(const fs::path& file) {
  test_support::ChildProcess fc({"/usr/bin/fc-scan", "--format", "%{index}\t%{family}\t%{weight}\t%{slant}\n", file.string()});
  std::vector<FcFace> out;
  while (auto line = fc.read_line()) {
    std::istringstream in(*line);
    std::string index, families, weight, slant;
    std::getline(in, index, '\t');
    std::getline(in, families, '\t');
    std::getline(in, weight, '\t');
    std::getline(in, slant, '\t');
    FcFace f{static_cast<uint32_t>(std::stoul(index)), {}, std::stoi(weight), std::stoi(slant)};
    std::istringstream fams(families);
    for (std::string fam; std::getline(fams, fam, ',');) f.families.push_back(lower_ascii(fam));
    out.push_back(f);
  }
  return out;
}

TEST(FontFamilyNames, AgreeWithFontconfig) {
  for (const fs::path& file : {kDejaVu / "DejaVuSans.ttf", kDejaVu / "DejaVuSans-Bold.ttf",
                               kDejaVu / "DejaVuSans-Oblique.ttf", kDejaVu / "DejaVuSerif-BoldItalic.ttf", kCjk}) {
    SCOPED_TRACE(file.string());
    std::vector<FaceNames> ours = font_family_names(bytes_of(file));
    std::vector<FcFace> theirs = fc_scan(file);
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_FALSE(ours.empty());
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i].face_index, theirs[i].index);
      EXPECT_EQ(ours[i].bold, theirs[i].weight >= 200);  // fontconfig's bold
      EXPECT_EQ(ours[i].italic, theirs[i].slant > 0);
      for (const std::string& fam : theirs[i].families) EXPECT_THAT(ours[i].names, Contains(fam));
      std::vector<std::string> unique = ours[i].names;
      std::sort(unique.begin(), unique.end());
      EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end());
    }
  }
  EXPECT_TRUE(font_family_names(std::vector<uint8_t>(100, 7)).empty());
}

// A collection whose `faces` entries all point at one copy of a TrueType file.
std::vector<uint8_t> collection_of(const std::vector<uint8_t>& ttf, uint32_t faces) {
  auto be32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
  };
  auto rd32 = [](const std::vector<uint8_t>& v, size_t at) {
    return (uint32_t{v[at]} << 24) | (uint32_t{v[at + 1]} << 16) | (uint32_t{v[at + 2]} << 8) | v[at + 3];
  };
  uint32_t head = 12 + 4 * faces;
  std::vector<uint8_t> out(head);
  std::copy_n("ttcf", 4, out.begin());
  be32(out, 4, 0x00010000);
  be32(out, 8, faces);
  for (uint32_t i = 0; i < faces; ++i) be32(out, 12 + 4 * i, head);
  out.insert(out.end(), ttf.begin(), ttf.end());
  uint32_t tables = (uint32_t{ttf[4]} << 8) | ttf[5];
  for (uint32_t t = 0; t < tables; ++t) {
    size_t at = head + 12 + 16 * t + 8;  // the table's offset, now counted from the collection's start
    be32(out, at, rd32(out, at) + head);
  }
  return out;
}

// A font file that shrinks while the index reads it (rewritten in place) gives fewer faces, never
// a fault: read through a mapping, the pages past its new end raised SIGBUS.
TEST(FontFamilyNames, AFileThatShrinksWhileReadIsNoFault) {
  test_support::TempDir dir{"velmora-shrinking-font"};
  const fs::path copy = dir.path / "shrinking.ttc";
  fs::copy_file(kCjk, copy);
  const auto size = fs::file_size(copy);
  const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(font_family_names_in_file(fd, size).empty());
  ASSERT_EQ(::truncate(copy.c_str(), 4096), 0);
  EXPECT_TRUE(font_family_names_in_file(fd, size).empty()) << "no face parses from the first 4 KiB";
  ::close(fd);
}

TEST(FontFamilyNames, CollectionsGiveAtMost64Faces) {
  std::vector<uint8_t> ttf = bytes_of(kDejaVu / "DejaVuSans.ttf");
  std::vector<FaceNames> three = font_family_names(collection_of(ttf, 3));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].face_index, 2u);
  EXPECT_THAT(three[2].names, Contains("dejavu sans"));
  EXPECT_EQ(font_family_names(collection_of(ttf, 100)).size(), 64u);
}

struct IndexFolder {
  test_support::TempDir dir{"velmora-fontindex"};
  fs::path fonts = dir / "fonts";
  fs::path index = dir / "fontindex-v1.tsv";
  IndexFolder() {
    fs::create_directories(fonts);
    for (const char* f : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf"}) {
      fs::copy_file(kDejaVu / f, fonts / f);
    }
    test_support::write_file(fonts / "broken.TTF", "not a font");
    test_support::write_file(fonts / "notes.txt", "not scanned");
  }
  FontIndexBuild build() { return build_font_index_in({dir / "missing", fonts}, index); }
};

TEST(FontIndex, CacheFileSparesUnchangedFiles) {
  IndexFolder f;
  FontIndexBuild cold = f.build();
  EXPECT_EQ(cold.files_parsed, 4u);
  const auto& sans = cold.index.families.at("dejavu sans");
  ASSERT_EQ(sans.size(), 3u);
  EXPECT_THAT(cold.index.families.at("dejavu sans bold").front().path, f.fonts / "DejaVuSans-Bold.ttf");

  std::string text = test_support::read_file(f.index);
  EXPECT_NE(text.find((f.fonts / "broken.TTF").string() + "\t10\t"), std::string::npos);
  EXPECT_NE(text.find("\t4294967295\t0\t0\t\n"), std::string::npos);

  FontIndexBuild warm = f.build();
  EXPECT_EQ(warm.files_parsed, 0u);  // the unparsable file is remembered too
  EXPECT_EQ(warm.index.families.size(), cold.index.families.size());
  EXPECT_EQ(warm.index.families.at("dejavu sans").size(), 3u);

  // A changed time, and a line cut to six fields, each cause one new parse.
  fs::last_write_time(f.fonts / "DejaVuSans-Bold.ttf", fs::last_write_time(f.fonts / "DejaVuSans-Bold.ttf") - std::chrono::hours(1));
  std::string cut;
  std::istringstream lines(test_support::read_file(f.index));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("DejaVuSans-Oblique") != std::string::npos) line = line.substr(0, line.rfind('\t'));
    cut += line + "\n";
  }
  test_support::write_file(f.index, cut);
  FontIndexBuild again = f.build();
  EXPECT_EQ(again.files_parsed, 2u);
  EXPECT_EQ(again.index.families.at("dejavu sans").size(), 3u);
  EXPECT_EQ(f.build().files_parsed, 0u);

  // Not UTF-8: read as empty, everything parsed again.
  test_support::write_file(f.index, "\xff\xfe");
  EXPECT_EQ(f.build().files_parsed, 4u);
}

// Paths and names with the index's own separators come back as they were, and the file of such a
// path is not parsed again.
TEST(FontIndex, SeparatorsInPathsAndNamesSurviveTheIndexFile) {
  IndexFolder f;
  const fs::path odd = f.fonts / "tab\there|bar\nnew line \\ back.ttf";
  fs::copy_file(kDejaVu / "DejaVuSans-Bold.ttf", odd);
  EXPECT_EQ(f.build().files_parsed, 5u);
  FontIndexBuild warm = f.build();
  EXPECT_EQ(warm.files_parsed, 0u);
  const auto& bold = warm.index.families.at("dejavu sans bold");
  ASSERT_EQ(bold.size(), 2u);
  EXPECT_TRUE(bold[0].path == odd || bold[1].path == odd);

  // A name holding "|" and a backslash, as the writer escapes them; a line of an older file
  // (no escapes) beside it reads as before.
  const std::string plain = (f.fonts / "DejaVuSans.ttf").string();
  const auto size = fs::file_size(f.fonts / "DejaVuSans.ttf");
  const auto time = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::file_clock::to_sys(fs::last_write_time(f.fonts / "DejaVuSans.ttf")).time_since_epoch())
                        .count();
  std::string text = test_support::read_file(f.index);
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(plain + "\t")) kept += line + "\n";
  }
  kept += plain + "\t" + std::to_string(size) + "\t" + std::to_string(time) + "\t0\t0\t0\told sans|a\\|b \\\\ c\n";
  test_support::write_file(f.index, kept);
  FontIndexBuild mixed = f.build();
  EXPECT_EQ(mixed.files_parsed, 0u);
  EXPECT_EQ(mixed.index.families.at("old sans").front().path, plain);
  EXPECT_EQ(mixed.index.families.at("a|b \\ c").front().path, plain);
}

FontAttachment attachment(const fs::path& file) { return {file.filename().string(), shared_bytes(file)}; }

TEST(FontResolution, StyleCostCaseAndMarks) {
  std::vector<FontAttachment> att = {attachment(kDejaVu / "DejaVuSans.ttf"), attachment(kDejaVu / "DejaVuSans-Oblique.ttf")};
  FontTable table = font_table_from_attachments(att);
  int system_lookups = 0;
  SystemFontIndex empty;
  table.system_index = [&]() -> const SystemFontIndex& {
    ++system_lookups;
    return empty;
  };
  struct Case {
    const char* family;
    bool bold, italic;
    const FontAttachment* want;
  } cases[] = {
      {"DejaVu Sans", false, false, &att[0]},
      {"  @@dejavu SANS ", false, false, &att[0]},
      {"DejaVu Sans", true, false, &att[0]},  // regular costs 2, oblique 3
      {"DejaVu Sans", true, true, &att[1]},
      {"DejaVu Sans", false, true, &att[1]},
      {"DejaVu Sans Oblique", false, false, &att[1]},  // a full name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    auto face = resolve_font_face(table, c.family, c.bold, c.italic);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->data, c.want->data);
    EXPECT_EQ(face->key, font_face_new(c.want->data, 0, false, false).key);
  }
  EXPECT_EQ(system_lookups, 0);
  EXPECT_FALSE(resolve_font_face(table, "No Such Family", false, false));
  EXPECT_FALSE(resolve_font_face(table, "no such family ", false, false));
  EXPECT_EQ(system_lookups, 1);
}

TEST(FontResolution, KeysDifferByFamilyBytesAndEachStyle) {
  const FontKey base{"dejavu sans", true, false};
  const struct {
    FontKey other;
    bool equal;
  } cases[] = {{{"dejavu sans", true, false}, true},
               {{"dejavu sans", false, false}, false},
               {{"dejavu sans", true, true}, false},
               {{"DejaVu Sans", true, false}, false},  // bytes, not letters: lookup lower-cases first
               {{"dejavu sans ", true, false}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(font_key_eq(base, c.other), c.equal) << c.other.family << c.other.bold << c.other.italic;
    if (c.equal) {
      EXPECT_EQ(FontKeyHash{}(base), FontKeyHash{}(c.other));
    }
  }
}

TEST(FontResolution, AttachmentsFirstThenSystemFiles) {
  IndexFolder f;
  SystemFontIndex index = f.build().index;
  clear_font_file_cache();
  FontTable table = font_table_from_attachments({attachment(kDejaVu / "DejaVuSans.ttf")});
  table.system_index = [&]() -> const SystemFontIndex& { return index; };

  auto attached = resolve_font_face(table, "DejaVu Sans", true, false);
  ASSERT_TRUE(attached);
  EXPECT_FALSE(attached->bold);  // the attachment wins over the system's bold face

  auto system = resolve_font_face(table, "DejaVu Sans Bold", false, false);
  ASSERT_TRUE(system);
  EXPECT_TRUE(system->bold);
  EXPECT_EQ(system->data, cached_font_file(f.fonts / "DejaVuSans-Bold.ttf"));  // shared, read once
  auto parsed = parse_font_face(*system);
  ASSERT_TRUE(parsed);

  // A file removed after indexing resolves to none, and stays none for this table.
  fs::remove(f.fonts / "DejaVuSans-Oblique.ttf");
  EXPECT_FALSE(resolve_font_face(table, "DejaVu Sans Oblique", false, false));
  EXPECT_FALSE(parse_font_face(font_face_new(system->data, 5, false, false)));
}

// A family whose lighter or narrower faces come first in its folder still resolves to its regular
// face (the weight and width nearest regular among equal style matches).
TEST(FontResolution, RegularFaceAmongWeightsAndWidths) {
  SystemFontIndex index;
  for (const char* f : {"DejaVuSans-ExtraLight.ttf", "gone.ttf", "DejaVuSansCondensed.ttf", "DejaVuSans.ttf"}) {
    index.families["dejavu sans"].push_back({kDejaVu / f, 0, false, false});
  }
  for (const char* f : {"DejaVuSansCondensed-Bold.ttf", "DejaVuSans-Bold.ttf"}) {
    index.families["dejavu sans"].push_back({kDejaVu / f, 0, true, false});
  }
  FontTable table;
  table.system_index = [&]() -> const SystemFontIndex& { return index; };
  auto regular = resolve_font_face(table, "DejaVu Sans", false, false);
  ASSERT_TRUE(regular);
  EXPECT_EQ(regular->data, cached_font_file(kDejaVu / "DejaVuSans.ttf"));
  auto bold = resolve_font_face(table, "DejaVu Sans", true, false);
  ASSERT_TRUE(bold);
  EXPECT_EQ(bold->data, cached_font_file(kDejaVu / "DejaVuSans-Bold.ttf"));
}

// Weighing equal matches reads only what is a font file now: a path of the index that has become
// a pipe since is passed over, where opening it waited for a writer that never came (holding the
// lock every face open takes).
TEST(FontResolution, TiesAreWeighedWithoutWaitingOnAPipe) {
  test_support::TempDir dir{"velmora-font-pipe"};
  const fs::path pipe = dir.path / "DejaVuSans-Light.ttf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  SystemFontIndex index;
  index.families["dejavu sans"] = {{pipe, 0, false, false}, {kDejaVu / "DejaVuSans.ttf", 0, false, false}};
  FontTable table;
  table.system_index = [&]() -> const SystemFontIndex& { return index; };
  auto resolving = std::async(std::launch::async, [&] { return resolve_font_face(table, "DejaVu Sans", false, false); });
  const bool done = resolving.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!done) {
    // Let the waiting open go on, so that the test can end.
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(done) << "the resolution waited on the pipe";
  auto face = resolving.get();
  ASSERT_TRUE(face);
  EXPECT_EQ(face->data, cached_font_file(kDejaVu / "DejaVuSans.ttf"));
}

// The player's full stop lets go of the system font files it read.
TEST(FontResolution, StoppingThePlayerReleasesSystemFontFiles) {
  std::weak_ptr<const std::vector<uint8_t>> held = cached_font_file(kDejaVu / "DejaVuSans.ttf");
  EXPECT_FALSE(held.expired());
  VPlayer player = vplayer_new();
  vp_stop(player, false);
  EXPECT_FALSE(held.expired());
  vp_stop(player, true);
  EXPECT_TRUE(held.expired());
}

TEST(FontResolution, FallbackFacesInOrderOnce) {
  SystemFontIndex index;
  index.families["noto sans cjk jp"].push_back({kDejaVu / "DejaVuSans-Bold.ttf", 0, true, false});
  index.families["dejavu sans"].push_back({kDejaVu / "DejaVuSans.ttf", 0, false, false});
  index.families["dejavu sans book"].push_back({kDejaVu / "DejaVuSans.ttf", 0, false, false});
  index.families["noto color emoji"].push_back({kDejaVu / "gone.ttf", 0, false, false});
  const std::vector<std::string> names = {"dejavu sans", "noto color emoji", "dejavu sans book", "noto sans cjk jp"};
  FontTable table;
  table.system_index = [&]() -> const SystemFontIndex& { return index; };
  table.fallback_names = [&]() -> const std::vector<std::string>& { return names; };
  const std::vector<FontFace>& faces = font_fallback_families(table);
  ASSERT_EQ(faces.size(), 2u);  // the missing file is left out, the same face kept once
  EXPECT_FALSE(faces[0].bold);
  EXPECT_TRUE(faces[1].bold);
  index.families.clear();
  EXPECT_EQ(&font_fallback_families(table), &faces);
  EXPECT_EQ(font_fallback_families(table).size(), 2u);
}

std::string fc_match_family(const std::string& pattern) {
  test_support::ChildProcess fc({"/usr/bin/fc-match", "--format", "%{family[0]}\n", pattern});
  return lower_ascii(fc.read_line().value_or(""));
}

// The fallback list: the 13 families of the format's home system first, where installed, then
// fontconfig's default face and its faces for CJK text, so a Japanese line in a Latin-only style
// still draws.
TEST(FontResolution, FallbackFamiliesComeFromFontconfig) {
  const std::vector<std::string>& names = system_fallback_families();
  const std::vector<std::string> home = {"arial",           "segoe ui",       "yu gothic ui",       "yu gothic",
                                         "meiryo",          "ms gothic",      "microsoft yahei",    "microsoft jhenghei",
                                         "malgun gothic",   "nirmala ui",     "segoe ui symbol",    "segoe ui emoji",
                                         "segoe ui historic"};
  ASSERT_GT(names.size(), home.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 13), home);
  EXPECT_THAT(names, Contains(fc_match_family("sans-serif")));
  for (const char* lang : {"ja", "ko", "ar", "he", "th"}) {
    EXPECT_THAT(names, Contains(fc_match_family(std::string("sans-serif:lang=") + lang))) << lang;
  }
  for (const std::string& n : names) EXPECT_EQ(n, lower_ascii(n));

  // Through an index holding the CJK collection, the faces map Japanese text.
  if (!fs::exists(kCjk)) GTEST_SKIP() << "no CJK font installed";
  test_support::TempDir dir{"velmora-fallback"};
  fs::create_symlink(kCjk, dir / kCjk.filename());
  SystemFontIndex index = build_font_index_in({dir.path}, std::nullopt).index;
  FontTable table = font_table_from_attachments({attachment(kDejaVu / "DejaVuSans.ttf")});
  table.system_index = [&]() -> const SystemFontIndex& { return index; };
  bool hiragana = false;
  for (const FontFace& face : font_fallback_families(table)) {
    auto parsed = parse_font_face(face);
    ASSERT_TRUE(parsed);
    hiragana = hiragana || FT_Get_Char_Index(parsed->get(), 0x3042) != 0;
  }
  EXPECT_TRUE(hiragana);
}

}  // namespace
}  // namespace velmora_anime::vplayer
