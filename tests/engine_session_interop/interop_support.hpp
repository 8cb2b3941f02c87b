#pragma once
// The real-tool fixtures: data and torrents made once per test binary by torrents.py, fresh copies
// of the data per test, and libtorrent's verdict on a folder.

#include <nlohmann/json.hpp>

#include <cstdio>

#include "engine_session/engine_test_support.hpp"

namespace engine_test {

inline std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

inline std::string script() {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");  // set by ctest
  return std::string(src ? src : ".") + "/tests/engine_session_interop/torrents.py";
}

struct MadeTorrent {
  std::string name;
  std::string bytes;
  fs::path file;
  std::string info_hash;
  std::uint32_t pieces = 0;
};

class Made : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    torrents_.clear();
    auto report = nlohmann::json::parse(run_capture("/usr/bin/python3 " + script() + " make " + dir_->path.string()));
    data_ = report["data"].get<std::string>();
    for (const auto& t : report["torrents"]) {
      MadeTorrent m;
      m.file = t["file"].get<std::string>();
      m.bytes = read_file(m.file);
      m.info_hash = t["info_hash"].get<std::string>();
      m.pieces = t["num_pieces"].get<std::uint32_t>();
      m.name = t["name"].get<std::string>();
      torrents_.push_back(std::move(m));
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // A fresh copy of the data below a folder of the test's own.
  fs::path copy_data() {
    auto to = mine_.path / ("copy" + std::to_string(copies_++));
    fs::copy(data_, to, fs::copy_options::recursive);
    return to;
  }
  static std::vector<int> libtorrent_pieces(const MadeTorrent& t, const fs::path& save) {
    auto out = run_capture("/usr/bin/python3 " + script() + " check " + t.file.string() + " " + save.string());
    return nlohmann::json::parse(out).get<std::vector<int>>();
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline fs::path data_;
  static inline std::vector<MadeTorrent> torrents_;
  TempDir mine_;
  int copies_ = 0;
};

}  // namespace engine_test
