// Every built-in program text compiles under glslangValidator behind each version preamble the
// renderer can pick (GLSL 1.50, 3.30 and 3.00 es), the gathering ones behind the gather extension
// line where the renderer puts it.
#include "vplayer/render_programs.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {
namespace vp = velmora_anime::vplayer;

struct Checked {
  bool ok = false;
  std::string log;
};

Checked validate(const test_support::TempDir& dir, std::string_view stage, const std::string& text) {
  const auto src = dir / ("program." + std::string(stage));
  const auto log = dir / "log.txt";
  test_support::write_file(src, text);
  const std::string cmd = "glslangValidator " + src.string() + " > " + log.string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  return {rc == 0, test_support::read_file(log)};
}

TEST(BuiltinPrograms, ValidateAtEveryVersion) {
  ASSERT_EQ(std::system("command -v glslangValidator > /dev/null"), 0)
      << "glslangValidator is missing (Debian package glslang-tools, see scripts/install-deps.sh)";
  test_support::TempDir dir("velmora-glsl");
  const struct {
    const char* name;
    const std::string& text;
    bool gather;
  } programs[] = {{"convert", vp::convert_program_text(), false}, {"direct", vp::direct_program_text(), false},
                  {"sep", vp::sep_program_text(), false},         {"blit", vp::blit_program_text(), false},
                  {"cr", vp::cr_program_text(), true},            {"aa", vp::aa_program_text(), true},
                  {"aa-lite", vp::aa_lite_program_text(), true}};
  for (std::string_view pre : {vp::kPreambleGl32, vp::kPreambleGl33, vp::kPreambleGles}) {
    const std::string version(pre.substr(0, pre.find('\n')));
    Checked v = validate(dir, "vert", std::string(pre) + std::string(vp::kVertexText));
    EXPECT_TRUE(v.ok) << version << " vertex:\n" << v.log;
    for (const auto& p : programs) {
      const std::string text = p.gather ? vp::with_gather_extension(pre, p.text) : p.text;
      Checked f = validate(dir, "frag", std::string(pre) + text);
      EXPECT_TRUE(f.ok) << version << " " << p.name << ":\n" << f.log;
    }
  }
}

}  // namespace
