// A stand-in program for the swap tests. Copies of it play the running program and the downloaded
// one; each copy carries a tag appended after its ELF image ("\nTAG=old"), which it prints.
//
//   VELMORA_PROBE_MODE=swap   swap "new.exe" in beside itself and start it, as the updater does
//                             (VELMORA_PROBE_KILL=backed_up|replaced kills the process at that step)
//   argument "tag"            print the tag
//   otherwise                 a relaunched program: clean the leftovers, wait for "old.exe" to go,
//                             then write its tag, its arguments and "old gone"/"old kept" to
//                             $VELMORA_PROBE_OUT

#include "platform/folders.hpp"
#include "updater/self_update.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

std::string own_tag() {
  std::ifstream in(*velmora_anime::platform::program_path(), std::ios::binary);
  const std::string all(std::istreambuf_iterator<char>(in), {});
  const auto at = all.rfind("\nTAG=");
  return at == std::string::npos ? "" : all.substr(at + 5);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora_anime;
  namespace fs = std::filesystem;
  const fs::path exe = *platform::program_path();
  const char* mode = std::getenv("VELMORA_PROBE_MODE");
  if (mode != nullptr && std::string(mode) == "swap") {
    ::unsetenv("VELMORA_PROBE_MODE");  // the started program is a relaunched one
    const char* kill = std::getenv("VELMORA_PROBE_KILL");
    if (kill == nullptr) {
      auto st = swap_exe_and_relaunch(UpdateFiles::beside(exe).new_path);
      if (!st) std::fprintf(stderr, "%s\n", st.error().message.c_str());
      return st ? 0 : 1;
    }
    SwapOptions o;
    o.args = relaunch_args(process_args());
    const std::string at = kill;
    o.after_step = [at](SwapStep s) {
      if ((s == SwapStep::backed_up && at == "backed_up") || (s == SwapStep::replaced && at == "replaced"))
        std::raise(SIGKILL);
    };
    return swap_and_start(UpdateFiles::beside(exe), o) ? 0 : 1;
  }
  if (argc == 2 && std::string(argv[1]) == "tag") {
    std::printf("%s", own_tag().c_str());
    return 0;
  }
  cleanup_update_leftovers();
  const fs::path old_path = UpdateFiles::beside(exe).old_path;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(old_path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const char* out_path = std::getenv("VELMORA_PROBE_OUT");
  if (out_path == nullptr) return 2;
  std::string out = own_tag() + "\n";
  for (int i = 1; i < argc; ++i) out += std::string(argv[i]) + "\n";
  out += fs::exists(old_path) ? "old kept\n" : "old gone\n";
  const std::string tmp = std::string(out_path) + ".part";
  std::ofstream(tmp, std::ios::binary) << out;
  fs::rename(tmp, out_path);  // the test sees the whole report or none
  return 0;
}
