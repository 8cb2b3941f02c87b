// The FFmpeg loader against copies of Debian's libraries in temporary folders.
#include "vplayer/core/ffmpeg_api.hpp"
#include "vplayer/core/ffmpeg_util.hpp"
#include "vplayer/media.hpp"
#include "vplayer/vplayer.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace velmora_anime::vplayer {
namespace {
namespace fs = std::filesystem;

class LoaderTest : public ::testing::Test {
 protected:
  // Two libraries under Debian's FFmpeg keep allocations in their globals until the process ends
  // (pixman's implementation tables, libgomp's start-up state). Unloaded with a folder's copies,
  // their globals stop counting as roots and the leak check reports the blocks from an unmapped
  // module; loaded here first and never unloaded, they stay with the process. So does dav1d, which
  // ThreadSanitizer ignores the calls of (tests/tsan.supp) and stops the process when it unloads.
  static void SetUpTestSuite() {
    for (const char* lib : {"libpixman-1.so.0", "libgomp.so.1", "libdav1d.so.6"}) {
      (void)::dlopen(lib, RTLD_NOW | RTLD_NODELETE);
    }
  }

  // A folder with copies of the named libraries from the system's folder.
  fs::path folder(const std::string& name, std::vector<std::string_view> libs) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    for (auto lib : libs) fs::copy_file(fs::path(vplayer_test::kSystemLibDir) / lib, dir / lib);
    return dir;
  }
  fs::path full_folder(const std::string& name) {
    return folder(name, {kFfmpegLibraries.begin(), kFfmpegLibraries.end()});
  }

  test_support::TempDir root_{"vplayer-loader"};
};

// Renames one dynamic symbol of a library copy in place (its last letter becomes '_'), so the
// library no longer offers it; false when its name shares bytes with another symbol's.
bool hide_symbol(const fs::path& lib, const std::string& symbol) {
  std::ifstream in(lib, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr& strtab = sh[sh[i].sh_link];
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sh[i].sh_offset);
    const size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
    std::optional<size_t> at;
    for (size_t k = 0; k < n; ++k) {
      if (symbol == bytes.data() + strtab.sh_offset + syms[k].st_name) at = syms[k].st_name;
    }
    if (!at) return false;
    for (size_t k = 0; k < n; ++k) {
      if (syms[k].st_name != *at && syms[k].st_name > *at && syms[k].st_name <= *at + symbol.size()) return false;
    }
    bytes[strtab.sh_offset + *at + symbol.size() - 1] = '_';
    std::ofstream(lib, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return true;
  }
  return false;
}

std::vector<std::string> loaded_objects_under(const fs::path& dir) {
  std::vector<std::string> hits;
  std::pair<std::string, std::vector<std::string>*> ctx(dir.string(), &hits);
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* ctx = static_cast<std::pair<std::string, std::vector<std::string>*>*>(data);
        if (info->dlpi_name != nullptr && std::string_view(info->dlpi_name).starts_with(ctx->first)) {
          ctx->second->push_back(info->dlpi_name);
        }
        return 0;
      },
      &ctx);
  return hits;
}

TEST_F(LoaderTest, FolderWithoutTheFirstLibraryIsSkippedSilently) {
  fs::path empty = folder("empty", {});
  fs::path only_codec = folder("codec", {"libavcodec.so.59"});
  auto r = ffmpeg_search({empty, only_codec, root_ / "missing"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "FFmpeg DLLs not found");
}

// The libraries are taken in their order, and the first that is missing or does not load names
// the folder's error.
TEST_F(LoaderTest, MissingLibraryAndMissingSymbolAreReportedPerFolder) {
  fs::path no_codec = folder("nocodec", {"libavutil.so.57", "libswresample.so.4", "libswscale.so.6", "libavformat.so.59"});
  fs::path no_symbol = full_folder("nosymbol");
  ASSERT_TRUE(hide_symbol(no_symbol / "libswscale.so.6", "sws_scale"));
  // The first library is there but is no library, and a later one is missing as well.
  fs::path bad_util = folder("badutil", {"libswresample.so.4", "libswscale.so.6", "libavformat.so.59"});
  test_support::write_file(bad_util / "libavutil.so.57", "not a shared object");
  // Only the fourth library does not load: the three before it are closed again.
  fs::path bad_codec = folder("badcodec", {"libavutil.so.57", "libswresample.so.4", "libswscale.so.6", "libavformat.so.59"});
  test_support::write_file(bad_codec / "libavcodec.so.59", "not a shared object");

  struct Case {
    std::vector<fs::path> folders;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{no_codec}, "libavcodec.so.59 not found in " + no_codec.string()},
      {{no_symbol}, "missing symbol sws_scale"},
      {{bad_util}, "LoadLibrary failed for " + (bad_util / "libavutil.so.57").string()},
      {{bad_codec}, "LoadLibrary failed for " + (bad_codec / "libavcodec.so.59").string()},
      {{no_codec, root_ / "nowhere", no_symbol},
       "libavcodec.so.59 not found in " + no_codec.string() + "; missing symbol sws_scale"},
  };
  for (const auto& c : cases) {
    auto r = ffmpeg_search(c.folders);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  for (const auto& dir : {no_codec, no_symbol, bad_util, bad_codec}) {
    EXPECT_EQ(loaded_objects_under(dir), std::vector<std::string>{}) << dir;
  }
}

// The table holds the 57 entries a folder must offer; the scaler's option entries, used only by
// the CPU downscale, are looked up apart: a folder without one still loads, without them all.
TEST_F(LoaderTest, TheScalerOptionEntriesAreOptional) {
  fs::path full = full_folder("full");
  auto r = ffmpeg_search({full});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->scale_options.has_value());
  EXPECT_NE(r->scale_options->sws_init_context, nullptr);
  EXPECT_NE(r->scale_options->av_opt_set_double, nullptr);
  ffmpeg_unload(*r);

  fs::path lacking = full_folder("noinit");
  ASSERT_TRUE(hide_symbol(lacking / "libswscale.so.6", "sws_init_context"));
  r = ffmpeg_search({lacking});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->folder, lacking);
  EXPECT_FALSE(r->scale_options.has_value());
  EXPECT_STREQ(r->api.avcodec_get_name(AV_CODEC_ID_H264), "h264");
  ffmpeg_unload(*r);
}

// A folder that fails after loading all its libraries must not leave them behind: the next
// folder's libraries would bind to them by soname and mix two builds.
TEST_F(LoaderTest, AFailedFolderLeavesNoLibrariesForTheNextOne) {
  fs::path broken = full_folder("broken");
  ASSERT_TRUE(hide_symbol(broken / "libavformat.so.59", "av_find_best_stream"));
  fs::path good = full_folder("good");

  auto r = ffmpeg_search({broken, good});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->folder, good);
  EXPECT_EQ(loaded_objects_under(broken), std::vector<std::string>{});
  EXPECT_EQ(loaded_objects_under(good).size(), 5u);
  EXPECT_STREQ(r->api.avcodec_get_name(AV_CODEC_ID_H264), "h264");
  ffmpeg_unload(*r);
}

TEST_F(LoaderTest, CandidateFoldersStartWithTheVariable) {
  ::setenv("VELMORA_FFMPEG_DIR", "/opt/ff", 1);
  auto dirs = ffmpeg_candidate_folders();
  ASSERT_EQ(dirs.size(), 5u);
  EXPECT_EQ(dirs[0], fs::path("/opt/ff"));
  EXPECT_EQ(dirs[2], dirs[1] / "ffmpeg");
  EXPECT_EQ(dirs[3], ffmpeg_runtime_dir());
  EXPECT_EQ(dirs[4], fs::path(vplayer_test::kSystemLibDir));
  ::setenv("VELMORA_FFMPEG_DIR", "/opt/\xff", 1);  // not UTF-8: ignored
  EXPECT_EQ(ffmpeg_candidate_folders().size(), dirs.size() - 1);

  ::setenv("VELMORA_FFMPEG_DIR", vplayer_test::kSystemLibDir, 1);
  ASSERT_TRUE(ffmpeg_load());
  EXPECT_TRUE(ffmpeg_loaded());
  ::setenv("VELMORA_FFMPEG_DIR", "/nonexistent", 1);
  EXPECT_TRUE(ffmpeg_load());  // loaded once: nothing is searched again
  EXPECT_TRUE(builtin_player_available());
  EXPECT_TRUE(builtin_player_available());
}

// Matroska names a tag per language ("DURATION-eng"): the exact key first, then the first key that
// goes on with a hyphen, never one that goes on with a letter.
TEST_F(LoaderTest, TagReadsTakeTheExactKeyThenALanguageSuffix) {
  ::setenv("VELMORA_FFMPEG_DIR", vplayer_test::kSystemLibDir, 1);
  ASSERT_TRUE(ffmpeg_load());
  struct Row {
    std::vector<std::pair<const char*, const char*>> entries;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {{{"DURATIONS", "no"}, {"DURATION-eng", "00:23:40.000"}}, "00:23:40.000"},
      {{{"DURATION-jpn", "00:24:00.000"}, {"DURATION", "00:23:40.000"}}, "00:23:40.000"},
      {{{"DURATIONS", "no"}, {"DURATION_X", "no"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Row& r : rows) {
    AVDictionary* dict = nullptr;
    for (const auto& [k, v] : r.entries) ff_dict_set(&dict, k, v);
    EXPECT_EQ(ff_dict_get_tag(dict, "DURATION"), r.want) << (r.entries.empty() ? "empty" : r.entries[0].first);
    ff().av_dict_free(&dict);
  }
}

}  // namespace
}  // namespace velmora_anime::vplayer
