#include "updater/runtime_files.hpp"

#include "ui/app_rules.hpp"
#include "zip_maker.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

namespace velmora_anime {
namespace {

namespace fs = std::filesystem;
using test_updater::make_zip;
using test_updater::ZipEntry;

void put_libraries(const fs::path& dir, size_t skip = SIZE_MAX) {
  const auto& libs = vplayer::kFfmpegLibraries;
  for (size_t i = 0; i < libs.size(); ++i)
    if (i != skip) test_support::write_file(dir / libs[i], "lib");
}

TEST(RuntimePresence, FindsTheRuntimeInAnyCandidateFolder) {
  test_support::TempDir root("velmora-rt");
  RuntimeSearch s;
  s.runtime = root / "data" / "runtime";
  s.program_dir = root / "bin";
  s.mpv_config = root / "config" / "mpv";
  EXPECT_FALSE(ffmpeg_runtime_present(s));
  EXPECT_FALSE(shader_runtime_present(s));
  // The runtime folder is asked first, the program's folders after it, the system's last.
  s.ffmpeg_env = root / "env";
  s.system_ffmpeg = root / "usr-lib";
  EXPECT_EQ(ffmpeg_candidates(s), (std::vector<fs::path>{s.runtime / "ffmpeg", root / "env", root / "bin",
                                                         root / "bin" / "ffmpeg", root / "usr-lib"}));
  s.ffmpeg_env.reset();
  s.system_ffmpeg.reset();

  // One library short in the runtime folder, all five beside the program.
  put_libraries(s.runtime / "ffmpeg", 4);
  EXPECT_FALSE(ffmpeg_runtime_present(s));
  put_libraries(*s.program_dir);
  EXPECT_TRUE(ffmpeg_runtime_present(s));

  // A folder named like a library is not the library.
  RuntimeSearch only_env = s;
  only_env.program_dir.reset();
  only_env.ffmpeg_env = root / "env";
  put_libraries(root / "env", 0);
  fs::create_directories(root / "env" / vplayer::kFfmpegLibraries[0]);
  EXPECT_FALSE(ffmpeg_runtime_present(only_env));
  fs::remove(root / "env" / vplayer::kFfmpegLibraries[0]);
  put_libraries(root / "env");
  EXPECT_TRUE(ffmpeg_runtime_present(only_env));

  // The folder of the system's FFmpeg packages, where the player's loader looks last, is enough.
  RuntimeSearch only_system = s;
  only_system.program_dir.reset();
  only_system.system_ffmpeg = root / "usr-lib";
  EXPECT_FALSE(ffmpeg_runtime_present(only_system));
  put_libraries(root / "usr-lib");
  EXPECT_TRUE(ffmpeg_runtime_present(only_system));

  // Other shader files do not count; either preset does, also in the user's mpv folder.
  test_support::write_file(s.runtime / "shaders" / "Other.glsl", "");
  EXPECT_FALSE(shader_runtime_present(s));
  test_support::write_file(*s.mpv_config / "shaders" / "Anime4K_Clamp_Highlights.glsl", "");
  EXPECT_TRUE(shader_runtime_present(s));
}

TEST(RuntimePresence, TheProgramCarriesItsShaderPresets) {
  // No folder holds a preset; the built-in player has its own.
  RuntimeSearch nothing;
  nothing.runtime = "/nonexistent/runtime";
  EXPECT_FALSE(shader_runtime_present(nothing));
  RuntimeSearch s = RuntimeSearch::current();
  s.runtime = nothing.runtime;
  s.program_dir.reset();
  s.mpv_config.reset();
  EXPECT_TRUE(s.shaders_carried);
  EXPECT_TRUE(shader_runtime_present(s));
}

TEST(ExtractRuntimeArchive, UnpacksIntoTheRuntimeFolder) {
  test_support::TempDir root("velmora-rt");
  test_support::write_file(root / "a.zip", make_zip(test_updater::runtime_entries()));
  RuntimeSearch s;
  s.runtime = root / "runtime";
  ASSERT_TRUE(extract_runtime_archive(root / "a.zip", s.runtime));
  EXPECT_TRUE(ffmpeg_runtime_present(s));
  EXPECT_TRUE(shader_runtime_present(s));
  EXPECT_EQ(test_support::read_file(s.runtime / "shaders" / "Anime4K_Clamp_Highlights.glsl"), "// shader");
}

TEST(ExtractRuntimeArchive, RefusesEntriesThatLeaveTheFolder) {
  test_support::TempDir root("velmora-rt");
  const fs::path outside = root / "outside.txt";
  struct Case {
    const char* name;
    ZipEntry bad;
  } cases[] = {
      {"parent folder", {"shaders/../../outside.txt", "x", "", false}},
      {"backslash parent folder", {"shaders\\..\\..\\outside.txt", "x", "", false}},
      {"absolute path", {outside.string(), "x", "", false}},
      {"symbolic link", {"shaders/link", "", outside.string(), false}},
  };
  for (const auto& c : cases) {
    const fs::path dest = root / "runtime";
    fs::remove_all(dest);
    // The bad entry comes last: nothing of the archive may be written before it is refused.
    test_support::write_file(root / "bad.zip", make_zip({{"shaders/ok.glsl", "ok", "", false}, c.bad}));
    auto st = extract_runtime_archive(root / "bad.zip", dest);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message.rfind("refused ", 0), 0u) << c.name << ": " << st.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.name;
    EXPECT_FALSE(fs::exists(dest / "shaders" / "ok.glsl")) << c.name;
  }

  // A link planted in the runtime folder is not written through.
  const fs::path dest = root / "runtime";
  fs::remove_all(dest);
  fs::create_directories(dest);
  fs::create_directory_symlink(root / "elsewhere", dest / "shaders");
  fs::create_directories(root / "elsewhere");
  test_support::write_file(root / "ok.zip", make_zip({{"shaders/a.glsl", "x", "", false}}));
  EXPECT_FALSE(extract_runtime_archive(root / "ok.zip", dest));
  EXPECT_FALSE(fs::exists(root / "elsewhere" / "a.glsl"));

  test_support::write_file(root / "junk.zip", "MZ not an archive");
  EXPECT_FALSE(extract_runtime_archive(root / "junk.zip", dest));
}

}  // namespace
}  // namespace velmora_anime
