#pragma once
// Scratch folders, whole-file access and the data files kept with the tests.
//
//   test_support::TempDir dir("velmora-peer");
//   test_support::write_file(dir / "seed" / "a.bin", data);   // parent folders made as needed
//   EXPECT_EQ(test_support::read_file(dir / "seed" / "a.bin"), data);
//   auto reply = test_support::test_data("provider_search/data/nyaa_empty.xml");

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace test_support {

// A fresh folder of its own under the system's temporary folder (mkdtemp, so parallel test
// processes never share one), removed with everything in it when the object goes.
struct TempDir {
  std::filesystem::path path;

  explicit TempDir(std::string_view prefix = "velmora-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path = tmpl;
  }
  ~TempDir() {
    // A worker of the code under test may still be finishing a write inside: try again briefly,
    // and say so when the folder stays.
    std::error_code ec;
    for (int attempt = 0; attempt < 20; ++attempt) {
      ec.clear();
      std::filesystem::remove_all(path, ec);
      if (!ec && !std::filesystem::exists(path, ec)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "TempDir: %s stays: %s\n", path.c_str(), ec.message().c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path operator/(const std::filesystem::path& name) const { return path / name; }
};

// The stream's rest, copied by the stream buffer in blocks: a character at a time through
// istreambuf_iterator took minutes over the font collections and test media in the unoptimised
// sanitizer builds.
inline std::string read_stream(std::istream& in) {
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return in ? read_stream(in) : std::string();
}

// Replaces the file with `data`, making its folder first when missing.
inline void write_file(const std::filesystem::path& p, std::string_view data) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file below tests/ of the source tree (VELMORA_SOURCE_DIR, set by ctest). Throws
// std::runtime_error when it is missing.
inline std::string test_data(std::string_view relative) {
  const char* root = std::getenv("VELMORA_SOURCE_DIR");
  const std::filesystem::path path = std::filesystem::path(root ? root : ".") / "tests" / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing test data " + path.string());
  return read_stream(in);
}

}  // namespace test_support
