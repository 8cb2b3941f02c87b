#pragma once
// How many processors this process can use.

namespace rt {

// The processors the calling thread may run on (its affinity mask): a process started under
// taskset or in a cgroup with a CPU set has fewer than the machine. 0 when the system does not say.
[[nodiscard]] unsigned usable_processors() noexcept;

}  // namespace rt
