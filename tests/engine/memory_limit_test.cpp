// The memory limits of the process, read from faked /proc and
// /sys/fs/cgroup trees.
#include "engine/memory_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/memory_fit.hpp"
#include "support/test_support.hpp"

namespace {

// A double, so that products compare directly with the limits returned. Whole numbers of this size
// are exact in a double, which lets the tests use EXPECT_EQ.
constexpr double MB = 1024.0 * 1024;

// A fake /proc and /sys/fs/cgroup: the process's self/cgroup lines, and
// limit files at paths relative to the cgroup mount.
struct FakeTree {
  // The paths in files lie inside this directory, so the tree has to stay alive while they are
  // read.
  test_support::TempDir dir;
  MemoryLimitFiles files;

  FakeTree(const std::string& selfCgroup,
           const std::vector<std::pair<std::string, std::string>>& limitFiles) {
    files.procDir = dir.file("proc");
    files.cgroupDir = dir.file("cgroup");
    // Written even when the text is empty: a file without lines is a different case from a missing
    // /proc tree.
    put(files.procDir + "/self/cgroup", selfCgroup);
    for (const auto& [path, content] : limitFiles) put(files.cgroupDir + "/" + path, content);
  }

  static void put(const std::string& path, const std::string& content) {
    // Writing a file does not create its directories, and the group paths can be several levels
    // deep.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    test_support::writeFile(path, content);
  }
};

// One faked host and the limit it should give, the smallest found for the process's groups and
// their ancestors.
struct GroupCase {
  const char* name;
  std::string selfCgroup;
  std::vector<std::pair<std::string, std::string>> limitFiles;
  double expected;  // bytes; infinity for no limit
};

const double none = INFINITY;

// A v2 line "0::/job" leads to job/memory.max, or to the same path below unified. A v1 line
// "4:memory:/job" leads to memory/job/memory.limit_in_bytes. In the first nested case /a/b/c finds
// 524288000 at its own level, "max" at b and 209715200 at a, so 200 MB counts. Text that is not
// wholly a number gives no limit: "12ab" is not read as 12.
const std::vector<GroupCase> groupCases = {
    {"v2 own group", "0::/job\n", {{"job/memory.max", "314572800\n"}}, 300 * MB},
    {"v2 max is no limit", "0::/job\n", {{"job/memory.max", "max\n"}}, none},
    // The process's own group is a child of a limited one: the parent's
    // limit holds for it too, and the smaller one counts.
    {"v2 nested, parent smaller",
     "0::/a/b/c\n",
     {{"a/memory.max", "209715200\n"},
      {"a/b/memory.max", "max\n"},
      {"a/b/c/memory.max", "524288000\n"}},
     200 * MB},
    {"v2 nested, own smaller",
     "0::/a/b\n",
     {{"a/memory.max", "524288000\n"}, {"a/b/memory.max", "104857600\n"}},
     100 * MB},
    // A limit of a group beside ours is not ours.
    {"v2 sibling ignored",
     "0::/a/mine\n",
     {{"a/other/memory.max", "1048576\n"}, {"a/mine/memory.max", "max\n"}},
     none},
    // The top of a mount that shows only the container's own part.
    {"v2 group not in the mount",
     "0::/host/slice/container\n",
     {{"memory.max", "157286400\n"}},
     150 * MB},
    {"v2 on a hybrid host",
     "4:memory:/\n0::/job\n",
     {{"unified/job/memory.max", "104857600\n"},
      {"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
     100 * MB},
    {"v1 memory controller",
     "9:name=systemd:/\n4:memory:/process_api/f0b1\n3:cpuset:/\n",
     {{"memory/process_api/f0b1/memory.limit_in_bytes", "314572800\n"},
      {"memory/process_api/memory.limit_in_bytes", "9223372036854771712\n"},
      {"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
     300 * MB},
    {"v1 nested, parent smaller",
     "4:memory:/a/b\n",
     {{"memory/a/memory.limit_in_bytes", "104857600\n"},
      {"memory/a/b/memory.limit_in_bytes", "314572800\n"}},
     100 * MB},
    {"v1 controllers sharing a mount",
     "5:cpu,memory:/job\n",
     {{"cpu,memory/job/memory.limit_in_bytes", "52428800\n"}},
     50 * MB},
    // A cpu limit file is no memory limit.
    {"v1 other controller ignored",
     "3:cpu:/job\n",
     {{"cpu/job/memory.limit_in_bytes", "1048576\n"}},
     none},
    {"v1 and v2 both limited: the smaller",
     "4:memory:/job\n0::/job\n",
     {{"memory/job/memory.limit_in_bytes", "104857600\n"}, {"job/memory.max", "52428800\n"}},
     50 * MB},
    {"no limit files", "0::/job\n4:memory:/job\n", {}, none},
    {"garbage in a limit file", "0::/job\n", {{"job/memory.max", "12ab\n"}}, none},
    {"empty limit file", "0::/job\n", {{"job/memory.max", ""}}, none},
    {"no self/cgroup lines", "", {{"memory.max", "1048576\n"}}, none},
};

TEST(ControlGroupLimit, ReadsTheProcessesOwnGroupAndItsAncestors) {
  for (const GroupCase& c : groupCases) {
    // A new tree for each case, so no limit file of an earlier case can be found.
    const FakeTree tree(c.selfCgroup, c.limitFiles);
    EXPECT_EQ(controlGroupLimitBytes(tree.files), c.expected) << c.name;
  }
}

TEST(ControlGroupLimit, NoProcTreeMeansNoLimit) {
  test_support::TempDir dir;
  MemoryLimitFiles files;
  files.procDir = dir.file("missing");
  files.cgroupDir = dir.file("missing");
  EXPECT_EQ(controlGroupLimitBytes(files), INFINITY);
}

TEST(ResidentLimit, IsThePhysicalMemoryOrTheGroupsLimitWhenLower) {
  const double physical = physicalMemoryBytes();
  // Both checks guard the comparisons below, which would say little if the physical memory were
  // read as 0 or infinity.
  ASSERT_GT(physical, 0);
  ASSERT_TRUE(std::isfinite(physical));
  {
    const FakeTree tree("0::/job\n", {{"job/memory.max", "104857600\n"}});
    // The minimum keeps the test valid on a machine with less than 100 MB.
    EXPECT_EQ(residentLimitBytes(tree.files), std::min(physical, 100 * MB));
  }
  {
    // The unlimited value of a v1 group is far above any machine's memory.
    const FakeTree tree("4:memory:/\n",
                        {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}});
    EXPECT_EQ(residentLimitBytes(tree.files), physical);
  }
}

// What a run may take is what is free now: the groups' limits less their
// use, and the memory the system has available, not its total.
TEST(ResidentLimit, IsWhatIsAvailableNow) {
  const std::string meminfo =
      "MemTotal:       24678060 kB\nMemFree:          100000 kB\nMemAvailable:     409600 kB\n";
  struct Case {
    const char* name;
    std::string selfCgroup;
    std::vector<std::pair<std::string, std::string>> files;
    double expected;
  };
  const std::vector<Case> cases = {
      {"no group limit: the memory available",
       "0::/job\n",
       {{"job/memory.max", "max\n"}},
       400 * MB},
      {"v2 limit less its use",
       "0::/job\n",
       {{"job/memory.max", "314572800\n"}, {"job/memory.current", "209715200\n"}},
       100 * MB},
      {"v2 parent's room smaller than the own group's",
       "0::/a/b\n",
       {{"a/memory.max", "314572800\n"},
        {"a/memory.current", "262144000\n"},
        {"a/b/memory.max", "209715200\n"},
        {"a/b/memory.current", "10485760\n"}},
       50 * MB},
      {"v2 group used beyond its limit",
       "0::/job\n",
       {{"job/memory.max", "104857600\n"}, {"job/memory.current", "115343360\n"}},
       0},
      {"v2 use not shown: the limit", "0::/job\n", {{"job/memory.max", "104857600\n"}}, 100 * MB},
      {"v1 limit less its use",
       "4:memory:/job\n",
       {{"memory/job/memory.limit_in_bytes", "314572800\n"},
        {"memory/job/memory.usage_in_bytes", "104857600\n"}},
       200 * MB},
      {"v1 unlimited group: the memory available",
       "4:memory:/job\n",
       {{"memory/job/memory.limit_in_bytes", "9223372036854771712\n"},
        {"memory/job/memory.usage_in_bytes", "2558476288\n"}},
       400 * MB},
      {"room above the memory available",
       "0::/job\n",
       {{"job/memory.max", "1073741824\n"}, {"job/memory.current", "104857600\n"}},
       400 * MB},
  };
  for (const Case& c : cases) {
    const FakeTree tree(c.selfCgroup, c.files);
    FakeTree::put(tree.files.procDir + "/meminfo", meminfo);
    EXPECT_EQ(residentLimitBytes(tree.files), c.expected) << c.name;
  }
  // A meminfo without the line: the installed memory.
  const FakeTree tree("0::/job\n", {});
  FakeTree::put(tree.files.procDir + "/meminfo", "MemTotal:       24678060 kB\n");
  EXPECT_EQ(availableMemoryBytes(tree.files), physicalMemoryBytes());
  // This machine's own: never more than it has.
  EXPECT_LE(availableMemoryBytes(), physicalMemoryBytes());
  EXPECT_GT(availableMemoryBytes(), 0);
}

TEST(AddressSpace, FollowsTheSoftLimitAndSeesWhatIsMapped) {
  EXPECT_GT(addressSpaceInUseBytes(), 1 * MB);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit lowered = saved;
  // 64 GiB. The cast comes before the large factors because the product would overflow an int.
  lowered.rlim_cur = static_cast<rlim_t>(64 * 1024) * 1024 * 1024;
  // A soft limit above the hard one would be rejected by setrlimit, so the hard limit is taken
  // when it is lower.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < lowered.rlim_cur)
    lowered.rlim_cur = saved.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
  // Only stored here and compared after the restore, so that no check can leave the test while the
  // lowered limit is in force.
  const double seen = addressSpaceLimitBytes();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_EQ(seen, static_cast<double>(lowered.rlim_cur));
  // Infinity can be expected only if the process started without a soft limit.
  if (saved.rlim_cur == RLIM_INFINITY) {
    EXPECT_EQ(addressSpaceLimitBytes(), INFINITY);
  }
}

// The user's tasks as the kernel counts them against ulimit -u: every
// thread of every process whose real user id is the user's.
TEST(ProcessLimit, CountsTheThreadsOfTheUsersProcesses) {
  test_support::TempDir dir;
  MemoryLimitFiles files;
  files.procDir = dir.file("proc");
  const auto status = [&](const std::string& pid, const std::string& text) {
    FakeTree::put(files.procDir + "/" + pid + "/status", text);
  };
  status("1", "Name:\tinit\nUid:\t0\t0\t0\t0\nThreads:\t1\n");
  status("200", "Name:\ta\nUid:\t1000\t1000\t1000\t1000\nThreads:\t4\n");
  // Effective id the user's, real id another's: not counted.
  status("201", "Name:\tb\nUid:\t0\t1000\t1000\t1000\nThreads:\t7\n");
  status("202", "Name:\tc\nUid:\t1000\t0\t0\t0\nThreads:\t2\n");
  status("203", "Name:\td\nUid:\t10000\t10000\t10000\t10000\nThreads:\t9\n");
  // Not a process: ignored.
  status("self", "Name:\tx\nUid:\t1000\t1000\t1000\t1000\nThreads:\t50\n");
  // A process without a Threads line is one task.
  status("204", "Name:\te\nUid:\t1000\t1000\t1000\t1000\n");
  EXPECT_EQ(userTasks(1000, files), 4 + 2 + 1);
  EXPECT_EQ(userTasks(0, files), 1 + 7);
  EXPECT_EQ(userTasks(4242, files), 0);
  files.procDir = dir.file("missing");
  EXPECT_EQ(userTasks(1000, files), 0);
  // This machine: at least this test's own process.
  EXPECT_GE(userTasks(getuid()), 1);
}

TEST(ProcessLimit, ThreadsFitTheTasksLeft) {
  struct Case {
    int threads;
    double room;
    int expected;
  };
  const std::vector<Case> cases = {
      {8, INFINITY, 8}, {8, 100, 8}, {8, 7, 8},   {8, 6, 7},  {8, 2, 3},
      {8, 0, 1},        {1, 0, 1},   {8, NAN, 1}, {8, -3, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(threadsForTaskRoom(c.threads, c.room), c.expected) << c.threads << " " << c.room;
}

// A number without a unit counts in KiB, so "512" is 524288 bytes, while "100B" is 100. Case and
// surrounding blanks do not matter. Anything else, such as a missing number, a second letter or a
// minus sign, gives 0.
TEST(StackSize, ReadsTheRuntimesNotation) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"512", 512 * 1024.0},
      {"512K", 512 * 1024.0},
      {"4M", 4 * MB},
      {"4m", 4 * MB},
      {"1G", 1024 * MB},
      {"100B", 100},
      {" 2 M ", 2 * MB},
      {"", 0},
      {"M", 0},
      {"4X", 0},
      {"4MB", 0},
      {"-4M", 0},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parseStackSize(text), bytes) << text;
  // The actual size depends on the machine and its settings, so only a lower bound is checked.
  EXPECT_GE(threadStackBytes(), 64 * 1024);
}

}  // namespace
