#include "native_module/available_memory.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace cx::native {

namespace {

// A v1 group without a limit reports the largest page-aligned count.
constexpr uint64_t kUnlimited = uint64_t(1) << 62;

bool read_line(const std::string& path, std::string* out) {
  std::ifstream in(path);
  return bool(std::getline(in, *out));
}

// The number a file starts with; false for "max", a missing file, other text
// or a number beyond 64 bits.
bool read_number(const std::string& path, uint64_t* out) {
  std::string line;
  if (!read_line(path, &line)) return false;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), *out);
  return error == std::errc() && end != line.data();
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, by);) parts.push_back(part);
  return parts;
}

uint64_t meminfo_available(const std::string& root) {
  std::ifstream in(root + "/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::istringstream fields(line.substr(13));
    uint64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
#ifdef _SC_AVPHYS_PAGES
  if (root.empty()) {
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) return uint64_t(pages) * uint64_t(page);
  }
#endif
  return UINT64_MAX;
}

// A mounted control-group hierarchy: the group mounted at its root and where.
struct Mount {
  std::string group, point;
};

// The mounts of the v2 hierarchy and of the v1 memory controller.
void find_mounts(const std::string& root, Mount* v2, Mount* v1) {
  std::ifstream in(root + "/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const auto before = split(line.substr(0, dash), ' ');
    const auto after = split(line.substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    const Mount m{before[3], before[4]};
    if (after[0] == "cgroup2" && v2->point.empty()) *v2 = m;
    if (after[0] == "cgroup" && v1->point.empty()) {
      const auto options = split(after[2], ',');
      if (std::find(options.begin(), options.end(), "memory") != options.end()) *v1 = m;
    }
  }
}

// The room under the limits of `group` and its ancestors up to the mount's
// root, reading `limit` and `usage` files of each.
uint64_t group_room(const std::string& root, const Mount& mount, const std::string& group, const char* limit,
                    const char* usage) {
  if (mount.point.empty()) return UINT64_MAX;
  // The group as seen under the mount point (a group outside the mounted
  // part, as in a namespace, is read at the mount point itself).
  std::string rel;
  if (mount.group == "/") {
    rel = group;
  } else if (group.rfind(mount.group, 0) == 0) {
    rel = group.substr(mount.group.size());
  }
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  uint64_t room = UINT64_MAX;
  for (;;) {
    const std::string dir = root + mount.point + rel;
    uint64_t cap, used;
    if (read_number(dir + "/" + limit, &cap) && cap < kUnlimited && read_number(dir + "/" + usage, &used))
      room = std::min(room, cap > used ? cap - used : 0);
    if (rel.empty()) break;
    const size_t up = rel.rfind('/');
    rel.resize(up == std::string::npos ? 0 : up);
  }
  return room;
}

uint64_t cgroup_room(const std::string& root) {
  Mount v2, v1;
  find_mounts(root, &v2, &v1);
  uint64_t room = UINT64_MAX;
  std::ifstream in(root + "/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    // hierarchy-id:controllers:path; the v2 hierarchy is "0::path".
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      room = std::min(room, group_room(root, v2, path, "memory.max", "memory.current"));
    } else {
      const auto names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), "memory") != names.end())
        room = std::min(room, group_room(root, v1, path, "memory.limit_in_bytes", "memory.usage_in_bytes"));
    }
  }
  return room;
}

// The room under the address-space limit: the limit less the size of the mappings.
uint64_t address_room() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  uint64_t pages;
  const long page = sysconf(_SC_PAGE_SIZE);
  if (!read_number("/proc/self/statm", &pages) || page <= 0) return UINT64_MAX;
  const uint64_t used = pages * uint64_t(page);
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

}  // namespace

size_t available_memory(const std::string& root) {
  try {
    uint64_t room = std::min(meminfo_available(root), cgroup_room(root));
    if (root.empty()) room = std::min(room, address_room());
    return size_t(std::min<uint64_t>(room, SIZE_MAX));
  } catch (...) {  // no memory for a line: leave it to the allocator
    return SIZE_MAX;
  }
}

}  // namespace cx::native
