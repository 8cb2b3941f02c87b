// What the renderer may use for a given context: headers, flags and the compute probe order.
#include "vplayer/render/render_init.hpp"
#include "vplayer/render/render_programs.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {
namespace vp = velmora_anime::vplayer;

// Runs plan_gl_caps without a GL context: each test hands it made-up context facts and a probe
// callback that stands in for the driver's verdict on a compute header. The tests then compare the
// returned flags and the exact header text. Since the probe is a plain lambda, it can also count
// calls or record the headers in the order they are offered.
vp::GlFacts facts(bool gles, int major, int minor, std::set<std::string> exts) {
  vp::GlFacts f;
  f.gles = gles;
  f.major = major;
  f.minor = minor;
  // The set is captured by value because the returned facts outlive this call's parameter.
  f.has_extension = [exts](std::string_view n) { return exts.count(std::string(n)) > 0; };
  return f;
}

TEST(GlCaps, GlesTurnsOffTheDesktopFeatures) {
  int probes = 0;
  // The probe would accept anything and the compute extension is listed, so only the GLES flag can
  // keep compute off.
  const vp::GlCaps c = vp::plan_gl_caps(facts(true, 3, 0, {"GL_ARB_compute_shader"}), [&](std::string_view) {
    ++probes;
    return true;
  });
  EXPECT_EQ(c.vf_header, vp::kPreambleGles);
  EXPECT_FALSE(c.fp16 || c.tex_storage || c.buf_storage || c.compute || c.timer);
  EXPECT_TRUE(c.cs_header.empty());
  EXPECT_EQ(probes, 0);
}

TEST(GlCaps, DesktopVersionsAndExtensions) {
  auto yes = [](std::string_view) { return true; };
  const vp::GlCaps old = vp::plan_gl_caps(facts(false, 3, 2, {}), yes);
  EXPECT_EQ(old.vf_header, "#version 150\n");
  EXPECT_FALSE(old.compute || old.timer || old.tex_storage);

  // Same 3.2 version as above, so the flags that turn on come from the extensions; none listed
  // here is for buffer storage.
  const vp::GlCaps old_ext = vp::plan_gl_caps(
      facts(false, 3, 2,
            {"GL_ARB_texture_storage", "GL_ARB_compute_shader", "GL_ARB_shader_image_load_store", "GL_ARB_timer_query"}),
      yes);
  EXPECT_TRUE(old_ext.compute && old_ext.timer && old_ext.tex_storage);
  EXPECT_FALSE(old_ext.buf_storage);
  EXPECT_EQ(old_ext.cs_header.substr(0, 13), "#version 430\n");

  const vp::GlCaps nv = vp::plan_gl_caps(facts(false, 4, 6, {"GL_NV_gpu_shader5", "GL_KHR_shader_subgroup"}), yes);
  EXPECT_EQ(nv.vf_header, "#version 330\n#extension GL_NV_gpu_shader5 : enable\n#define VELMORA_FP16 1\n");
  EXPECT_EQ(nv.cs_header,
            "#version 430\n#extension GL_NV_gpu_shader5 : enable\n#extension GL_KHR_shader_subgroup_basic : enable\n"
            "#define VELMORA_FP16 1\n#define VELMORA_NV_SG32 1\n");
  EXPECT_TRUE(nv.fp16 && nv.tex_storage && nv.buf_storage && nv.timer);
}

TEST(GlCaps, ProbeOrderAndAllRejected) {
  std::vector<std::string> tried;
  const vp::GlCaps none = vp::plan_gl_caps(facts(false, 4, 6, {"GL_NV_gpu_shader5"}), [&](std::string_view h) {
    // Copied into a string, since the view need not stay valid after the probe returns.
    tried.emplace_back(h);
    return false;
  });
  EXPECT_FALSE(none.compute);
  EXPECT_TRUE(none.cs_header.empty());
  // An assert, not an expect: the indexing below would run past the end of a shorter list.
  ASSERT_EQ(tried.size(), 6u);
  EXPECT_NE(tried[0].find("VELMORA_FP16"), std::string::npos);
  EXPECT_EQ(tried[1].substr(0, 13), "#version 420\n");
  EXPECT_EQ(tried[3], "#version 430\n") << "the plain block follows the half-precision one";

  // The first header that links wins.
  const vp::GlCaps second = vp::plan_gl_caps(facts(false, 4, 5, {}), [](std::string_view h) {
    // Accepts by version line alone, which is 13 characters including the newline.
    return h.substr(0, 13) == "#version 420\n";
  });
  EXPECT_TRUE(second.compute);
  EXPECT_EQ(second.cs_header.substr(0, 13), "#version 420\n");
}

}  // namespace
