#pragma once
// Making piece data durable before a bitfield that claims it is written.

#include <functional>
#include <memory>

#include "libpeerweave/ev_result.hpp"

namespace libpeerweave {

// Pushes the data written so far to the disk. Blocking; shared so that whoever keeps it keeps the
// files it syncs open.
using DataSync = std::function<EvStatus()>;
using DataSyncHandle = std::shared_ptr<const DataSync>;

}  // namespace libpeerweave
