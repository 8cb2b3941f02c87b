#include "app/memory_trim.hpp"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

#include "rt/log.hpp"

namespace velmora_anime {

std::optional<uint64_t> resident_set_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0;
  uint64_t resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return std::nullopt;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident_pages * static_cast<uint64_t>(page);
}

void trim_process_memory() {
  auto mib = [] { return static_cast<double>(resident_set_bytes().value_or(0)) / 1048576.0; };
  const double before = mib();
  // glibc's stand-in for compacting the heaps and emptying the working set: free pages at the top
  // of every arena and inside them go back to the system.
  malloc_trim(0);
  const double after = mib();
  rt::log::log(rt::log::Level::info, "velmora_anime::ui", "memory trim (working_set={}): WS {:.1f} MB -> {:.1f} MB", true,
               before, after);
}

}  // namespace velmora_anime
