// The memory a process can be given, read from trees of files laid out as
// /proc and the control-group mounts are: the smallest room of the system's
// available memory and every limited group from the process's own up to the
// mount's root, for v2 and v1 hierarchies, with the groups of a namespace
// (mounted below their root) and files that are missing or say "max".
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kernel/test_check.h"
#include "native_module/available_memory.h"

using namespace cx;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// A fresh directory tree that removes itself.
class Tree {
 public:
  Tree() {
    char name[] = "/tmp/cornex-memory-XXXXXX";
    root_ = mkdtemp(name) ? name : "";
  }
  ~Tree() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  void write(const std::string& path, const std::string& text) const {
    fs::create_directories(fs::path(root_ + path).parent_path());
    std::ofstream(root_ + path) << text;
  }
  // /proc/meminfo with this much available, and the mounts and groups given.
  void proc(uint64_t available_kib, const std::string& mounts, const std::string& groups) const {
    write("/proc/meminfo", "MemTotal:       99999999 kB\nMemFree:          1000 kB\nMemAvailable:   " +
                               std::to_string(available_kib) + " kB\n");
    write("/proc/self/mountinfo", "22 1 0:21 / /proc rw - proc proc rw\n" + mounts);
    write("/proc/self/cgroup", groups);
  }
  size_t available() const { return native::available_memory(root_); }
  bool ok() const { return !root_.empty(); }

 private:
  std::string root_;
};

const char* kV2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
const char* kV1Mount =
    "31 25 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
    "32 25 0:28 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";

void test_no_groups() {
  Tree t;
  CHECK(t.ok(), "no temporary directory");
  t.proc(2048 * 1024, "", "");
  CHECK(t.available() == 2048 * kMiB, "MemAvailable alone: %zu", t.available());
}

void test_v2_limits() {
  struct Case {
    const char* name;
    const char* max_leaf;
    const char* current_leaf;
    const char* max_parent;
    const char* current_parent;
    uint64_t expected_mib;
  };
  const Case cases[] = {
      {"unlimited", "max", "100", "max", "200", 4096},
      {"leaf limit", "1073741824", "268435456", "max", "0", 768},
      {"parent limit is smaller room", "2147483648", "0", "1610612736", "1073741824", 512},
      {"usage past the limit", "104857600", "209715200", "max", "0", 0},
      {"limit above available", "17179869184", "0", "max", "0", 4096},
  };
  for (const Case& c : cases) {
    Tree t;
    t.proc(4096 * 1024, kV2Mount, "0::/job/task\n");
    t.write("/sys/fs/cgroup/job/task/memory.max", std::string(c.max_leaf) + "\n");
    t.write("/sys/fs/cgroup/job/task/memory.current", std::string(c.current_leaf) + "\n");
    t.write("/sys/fs/cgroup/job/memory.max", std::string(c.max_parent) + "\n");
    t.write("/sys/fs/cgroup/job/memory.current", std::string(c.current_parent) + "\n");
    CHECK(t.available() == c.expected_mib * kMiB, "%s: %zu MiB, expected %llu", c.name, t.available() / kMiB,
          (unsigned long long)c.expected_mib);
  }
}

void test_v2_in_a_namespace() {
  // The group's path is the mount's own root: its files are at the mount point.
  Tree t;
  t.proc(4096 * 1024, "30 25 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/docker/abc\n");
  t.write("/sys/fs/cgroup/memory.max", "536870912\n");
  t.write("/sys/fs/cgroup/memory.current", "0\n");
  CHECK(t.available() == 512 * kMiB, "namespaced v2: %zu MiB", t.available() / kMiB);
}

void test_v1_limits() {
  Tree t;
  t.proc(4096 * 1024, kV1Mount, "5:cpu:/job\n4:memory:/job/task\n0::/\n");
  // No limit on the group itself (the largest page-aligned count), one on its parent.
  t.write("/sys/fs/cgroup/memory/job/task/memory.limit_in_bytes", "9223372036854771712\n");
  t.write("/sys/fs/cgroup/memory/job/task/memory.usage_in_bytes", "1048576\n");
  t.write("/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "1073741824\n");
  t.write("/sys/fs/cgroup/memory/job/memory.usage_in_bytes", "805306368\n");
  // The cpu controller's files say nothing about memory.
  t.write("/sys/fs/cgroup/cpu/job/memory.limit_in_bytes", "1\n");
  CHECK(t.available() == 256 * kMiB, "v1 parent limit: %zu MiB", t.available() / kMiB);
}

void test_unreadable_files_leave_the_other_figures() {
  Tree t;
  t.proc(1024 * 1024, kV2Mount, "0::/job\n");
  t.write("/sys/fs/cgroup/job/memory.max", "268435456\n");  // no memory.current: the group is not counted
  CHECK(t.available() == 1024 * kMiB, "a limit without usage: %zu MiB", t.available() / kMiB);
  t.write("/sys/fs/cgroup/job/memory.current", "garbage\n");
  CHECK(t.available() == 1024 * kMiB, "unreadable usage: %zu MiB", t.available() / kMiB);
  t.write("/sys/fs/cgroup/job/memory.current", "99999999999999999999999\n");
  CHECK(t.available() == 1024 * kMiB, "usage beyond 64 bits: %zu MiB", t.available() / kMiB);
  Tree empty;
  CHECK(empty.available() == SIZE_MAX, "nothing known: %zu", empty.available());
}

}  // namespace

int main() {
  const std::pair<const char*, void (*)()> tests[] = {
      {"no groups", test_no_groups},
      {"v2 limits", test_v2_limits},
      {"v2 in a namespace", test_v2_in_a_namespace},
      {"v1 limits", test_v1_limits},
      {"unreadable files", test_unreadable_files_leave_the_other_figures},
  };
  return kernel::testing::run(tests);
}
