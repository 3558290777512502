// How much memory the process can still be given. The system hands out more
// than it has and ends a process when the pages are touched (and a control
// group's limit ends it sooner), so a large request is compared with this
// before anything is allocated.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace cx::native {

// The smallest of: the system's available memory (MemAvailable: free memory
// and what can be reclaimed without swapping), the room left under the
// memory limit of the process's control group and of every ancestor group
// visible (v2 memory.max - memory.current, v1 memory.limit_in_bytes -
// memory.usage_in_bytes), and the room left under the address-space limit.
// SIZE_MAX when none is known. `root` is prefixed to every path read (a test
// gives a tree of its own; the address-space limit is read only with no root).
size_t available_memory(const std::string& root = "");

}  // namespace cx::native
