/*
 * Checks how many CPUs netio counts as usable, from the quota in a cgroup tree and the affinity
 * mask of the calling thread, where the smaller of the two wins. The first test writes a throwaway
 * tree for each case and compares the quota alone, then the combined count. The second narrows the
 * real mask to one CPU and widens it again, so it needs the saved mask put back even when an
 * assertion ends it early.
 */
#include "netio/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "netio/io_pool.h"

namespace {

namespace fs = std::filesystem;

// A cgroup tree of its own: a /proc/self/cgroup file and cpu.max files under a root.
class FakeCgroups {
 public:
  FakeCgroups() {
    // The process id keeps parallel test runs apart. Two objects alive in one process would share
    // the directory, and the later one would wipe the tree of the earlier.
    root_ = fs::temp_directory_path() / ("usable_cpus_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "fs");
  }
  ~FakeCgroups() { fs::remove_all(root_); }

  void Self(const std::string& content) { Write(root_ / "self_cgroup", content); }
  void CpuMax(const std::string& cgroup, const std::string& content) {
    // The leading slash has to go, because joining a path with an absolute one discards the left
    // side. "/a/b" becomes fs/a/b, and "/" leaves the fs directory itself.
    fs::path dir = root_ / "fs" / cgroup.substr(1);
    fs::create_directories(dir);
    Write(dir / "cpu.max", content);
  }
  netio::CgroupPaths Paths() const {
    return {(root_ / "self_cgroup").string(), (root_ / "fs").string()};
  }

 private:
  static void Write(const fs::path& path, const std::string& content) {
    // The temporary stream is flushed and closed at the end of the statement, so the content is on
    // disk before the code under test reads it.
    std::ofstream(path) << content;
  }
  fs::path root_;
};

unsigned AffinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  return static_cast<unsigned>(CPU_COUNT(&set));
}

TEST(UsableCpus, CgroupQuotaOverTheTree) {
  struct Case {
    const char* name;
    const char* self;                           // /proc/self/cgroup, or none
    std::map<std::string, std::string> cpuMax;  // cgroup -> cpu.max
    unsigned limit;                             // 0: no quota applies
  };
  // Each cpu.max holds a quota and a period. 250000 over 100000 is 2.5 CPUs, rounded up to 3; with
  // 2 on /a and 6 on /a/b, the 2 holds for /a/b/c as well.
  const Case cases[] = {
      {"no quota", "0::/app.slice/gw.service\n", {{"/app.slice/gw.service", "max 100000\n"}}, 0},
      {"one and a half CPUs round up", "0::/gw\n", {{"/gw", "150000 100000\n"}}, 2},
      {"half a CPU is still one", "0::/gw\n", {{"/gw", "50000 100000\n"}}, 1},
      {"a tiny quota is one", "0::/gw\n", {{"/gw", "1000 100000\n"}}, 1},
      {"exactly four", "0::/gw\n", {{"/gw", "400000 100000\n"}}, 4},
      {"a limit on a parent",
       "0::/kubepods/pod1/gw\n",
       {{"/kubepods/pod1/gw", "max 100000\n"}, {"/kubepods", "300000 100000\n"}},
       3},
      {"the tightest level wins",
       "0::/a/b/c\n",
       {{"/a", "200000 100000\n"}, {"/a/b", "600000 100000\n"}, {"/a/b/c", "max 100000\n"}},
       2},
      {"a limit on the root", "0::/gw\n", {{"/", "250000 100000\n"}}, 3},
      {"the root cgroup itself", "0::/\n", {{"/", "100000 100000\n"}}, 1},
      {"missing cpu.max files", "0::/gw\n", {}, 0},
      {"missing /proc/self/cgroup", nullptr, {{"/gw", "100000 100000\n"}}, 0},
      {"cgroup v1 only", "4:cpu,cpuacct:/gw\n", {{"/gw", "100000 100000\n"}}, 0},
      {"v2 line among v1 lines", "12:memory:/x\n0::/gw\n", {{"/gw", "200000 100000\n"}}, 2},
      {"malformed cpu.max", "0::/gw\n", {{"/gw", "lots 100000\n"}}, 0},
      {"zero period", "0::/gw\n", {{"/gw", "100000 0\n"}}, 0},
      {"empty cpu.max", "0::/gw\n", {{"/gw", ""}}, 0},
  };
  for (const Case& c : cases) {
    FakeCgroups tree;
    if (c.self) tree.Self(c.self);
    for (const auto& [cgroup, content] : c.cpuMax) tree.CpuMax(cgroup, content);
    EXPECT_EQ(netio::CgroupCpuLimit(tree.Paths()), c.limit) << c.name;
    unsigned expected = AffinityCount();
    // A limit of 0 means no quota and must not enter the minimum. With 8 CPUs in the mask, a limit
    // of 3 gives 3; with 2 in the mask it gives 2.
    if (c.limit != 0 && c.limit < expected) expected = c.limit;
    EXPECT_EQ(netio::UsableCpus(tree.Paths()), expected) << c.name;
  }
}

// Restores the test process's affinity mask however the test ends.
class AffinityRestorer {
 public:
  AffinityRestorer() { sched_getaffinity(0, sizeof(saved_), &saved_); }
  ~AffinityRestorer() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  const cpu_set_t& Saved() const { return saved_; }

 private:
  cpu_set_t saved_;
};

TEST(UsableCpus, FollowsTheAffinityMask) {
  FakeCgroups noQuota;  // no cgroup files: the mask alone counts
  AffinityRestorer restore;
  int first = -1;
  // Takes the lowest CPU in the saved mask, since CPU 0 may be outside what this process is
  // allowed to use.
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
    if (CPU_ISSET(cpu, &restore.Saved())) first = cpu;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(netio::UsableCpus(noQuota.Paths()), 1u);
  // The pool has to be built here, while the mask still holds one CPU.
  EXPECT_EQ(netio::IoPool().Size(), 1u) << "the default pool is sized to the mask";

  ASSERT_EQ(sched_setaffinity(0, sizeof(cpu_set_t), &restore.Saved()), 0);
  EXPECT_EQ(netio::UsableCpus(noQuota.Paths()), static_cast<unsigned>(CPU_COUNT(&restore.Saved())));

  // With two CPUs in the mask, a quota of one wins over the mask.
  if (CPU_COUNT(&restore.Saved()) >= 2) {
    noQuota.Self("0::/gw\n");
    noQuota.CpuMax("/gw", "100000 100000\n");
    EXPECT_EQ(netio::UsableCpus(noQuota.Paths()), 1u);
  }
}

}  // namespace
