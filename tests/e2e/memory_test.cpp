// Runs under real limits on memory: each one either completes or is refused
// with the program's own message, never ended by the kernel or the
// threads' run-time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

using e2e::expectCompleteOutput;
using test_support::RunResult;
using test_support::TempDir;

// The tests run the small targets, two variables correlated 0.5 with CDF
// margins: their steps take the most memory per scenario, and the
// correlation steps and the margins run on threads once there are enough
// scenarios.

// The real binary, started by a shell that first runs setup (which may
// refer to the shell's own process as $$).
RunResult runAfter(const TempDir& dir, const std::string& setup,
                   const std::vector<std::string>& args) {
  std::vector<std::string> shellArgs = {"-c", setup + " && exec \"$0\" \"$@\"", QELGEN_BINARY};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return test_support::runProgram("/bin/sh", shellArgs, dir.path());
}

// Each run completed with its whole output, or was refused before it
// started; counts the refusals.
int expectCompletedOrRefused(const std::string& setup, const std::vector<int>& sizes) {
  int refused = 0;
  for (const int nmbScen : sizes) {
    SCOPED_TRACE(std::to_string(nmbScen) + " scenarios");
    TempDir dir;
    e2e::writeSmallTargets(dir);
    const RunResult result =
        runAfter(dir, setup, {std::to_string(nmbScen), "-r", "3", "-t", "1", "-i", "2", "-l", "0"});
    if (result.status == 0) {
      EXPECT_EQ(result.err, "");
      expectCompleteOutput(dir, nmbScen, 2);
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "\nERROR: not enough memory!\n");
      EXPECT_FALSE(dir.exists("out_scen.txt"));
      refused++;
    }
  }
  return refused;
}

// Eight threads would take more of an 80 MB address space for their stacks
// than the larger runs leave: the program takes fewer, down to one, and
// refuses the runs that do not fit even then. (Before, the runtime's
// "libgomp: Thread creation failed" ended them.)
TEST(MemoryLimits, TightAddressSpaceLowersTheThreadsOrRefusesTheRun) {
#ifdef QELGEN_SANITIZED_BINARY
  GTEST_SKIP() << "the sanitizers map terabytes of shadow memory";
#endif
  const std::string setup = "ulimit -v 81920 && export OMP_NUM_THREADS=8";
  const std::vector<int> sizes = {100000, 300000, 500000, 700000, 900000, 3000000};
  const int refused = expectCompletedOrRefused(setup, sizes);
  // The smallest run fits and the largest does not.
  EXPECT_GE(refused, 1);
  EXPECT_LT(refused, static_cast<int>(sizes.size()));
}

// With 300 variables the factorisation of the target runs on threads while
// the targets are read, before the run's size is known: under a tight
// address space their stacks still leave room for the run. (Before, the
// runtime's "libgomp: Thread creation failed" ended it.)
TEST(MemoryLimits, ThreadsOfTheSetUpFitATightAddressSpace) {
#ifdef QELGEN_SANITIZED_BINARY
  GTEST_SKIP() << "the sanitizers map terabytes of shadow memory";
#endif
  const int nmbVars = 300;
  TempDir dir;
  dir.write("tg_corrs.txt", test_support::identityCorrs(nmbVars));
  std::string margins = std::to_string(nmbVars) + "\n";
  for (int i = 0; i < nmbVars; i++) margins += "m 0 1 0 3\n";
  dir.write("tg_margins.txt", margins);
  const RunResult result = runAfter(dir, "ulimit -v 61440 && export OMP_NUM_THREADS=15",
                                    {"2000", "-r", "3", "-t", "1", "-i", "2", "-l", "0"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  expectCompleteOutput(dir, 2000, nmbVars);
}

// A scenario count far beyond the memory is refused before its storage is
// touched: the refused run's resident peak stays that of a small run.
// (Before, the probabilities were filled first: 160 MB resident at 2e7
// scenarios.)
TEST(MemoryLimits, MistypedScenarioCountIsRefusedBeforeItsStorageIsTouched) {
#ifdef QELGEN_SANITIZED_BINARY
  GTEST_SKIP() << "the sanitizers map terabytes of shadow memory";
#endif
  if (access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/time to measure the peak";
  struct Case {
    const char* addressSpaceKiB;
    const char* nmbScen;
  };
  for (const Case& c : {Case{"819200", "20000000"}, Case{"2000000", "50000000"}}) {
    SCOPED_TRACE(std::string(c.nmbScen) + " scenarios under ulimit -v " + c.addressSpaceKiB);
    TempDir dir;
    e2e::writeSmallTargets(dir);
    const RunResult result =
        test_support::runProgram("/bin/sh",
                                 {"-c",
                                  std::string("ulimit -v ") + c.addressSpaceKiB +
                                      " && exec /usr/bin/time -f %M -o peak.txt \"$0\" \"$@\"",
                                  QELGEN_BINARY, c.nmbScen, "-r", "3", "-l", "0"},
                                 dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "\nERROR: not enough memory!\n");
    EXPECT_FALSE(dir.exists("out_scen.txt"));
    ASSERT_TRUE(dir.exists("peak.txt"));
    // The last line of time's report: the peak in KiB.
    const std::vector<std::string> report = test_support::lines(dir.read("peak.txt"));
    ASSERT_FALSE(report.empty());
    EXPECT_LT(std::stod(report.back()), 32 * 1024) << "KiB resident";
  }
}

// Under a limit on the user's processes (ulimit -u), the program takes no
// more threads than the limit lets it start, down to one. (Before, the
// runtime ended the run with "libgomp: Thread creation failed".) Run as a
// user id that no other process has, so that the limit counts this run's
// tasks alone; the superuser is not held to the limit.
TEST(MemoryLimits, ProcessLimitLowersTheThreads) {
#ifdef QELGEN_SANITIZED_BINARY
  GTEST_SKIP() << "the sanitizers' run-time starts threads of its own";
#endif
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || access("/bin/bash", X_OK) != 0)
    GTEST_SKIP() << "needs the superuser, setpriv and bash to run as another user";
  const std::string user = std::to_string(50000 + getpid() % 10000);
  // The run's only task at the start is its own thread: each task the
  // limit allows beyond it is a thread more.
  struct Case {
    const char* limit;
    int threads;
  };
  for (const Case& c : {Case{"1", 1}, Case{"2", 2}, Case{"3", 3}, Case{"6", 6}, Case{"100", 8}}) {
    const char* limit = c.limit;
    SCOPED_TRACE(std::string("ulimit -u ") + limit);
    TempDir dir;
    e2e::writeSmallTargets(dir);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string command = std::string("ulimit -u ") + limit +
                                " && export OMP_NUM_THREADS=8 && exec setpriv --reuid=" + user +
                                " --regid=" + user + " --clear-groups \"$0\" \"$@\"";
    const RunResult result =
        test_support::runProgram("/bin/bash",
                                 {"-c", command, QELGEN_BINARY, "400000", "-r", "3", "-t", "1",
                                  "-i", "2", "-l", "0", "-j", "summary.json"},
                                 dir.path());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    expectCompleteOutput(dir, 400000, 2);
    ASSERT_TRUE(dir.exists("summary.json"));
    EXPECT_NE(dir.read("summary.json").find("\"threads\": " + std::to_string(c.threads) + ","),
              std::string::npos)
        << dir.read("summary.json");
  }
}

// The cgroup v2 group of this process, as a directory under
// /sys/fs/cgroup, when its children may be given a memory limit; else "".
std::string delegatedGroup() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  std::string path;
  while (std::getline(self, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty()) return "";
  const std::string group = "/sys/fs/cgroup" + (path == "/" ? "" : path);
  std::ifstream controls(group + "/cgroup.subtree_control");
  std::string word;
  while (controls >> word)
    if (word == "memory") return access(group.c_str(), W_OK) == 0 ? group : "";
  return "";
}

// A group of its own with a memory limit of 96 MB (no swap): a run that
// the program admits must end normally under it. The sizes leave room for
// the output file too, whose pages count against the group on a tmpfs. Only where the machine
// lets this process create such a group (cgroup v2 with the memory
// controller delegated); elsewhere the limit files are read in the unit
// tests of the limit.
TEST(MemoryLimits, RunAdmittedUnderAControlGroupLimitIsNotKilled) {
#ifdef QELGEN_SANITIZED_BINARY
  GTEST_SKIP() << "the sanitizers' shadow memory counts against the limit";
#endif
  const std::string parent = delegatedGroup();
  if (parent.empty()) GTEST_SKIP() << "no cgroup v2 group with the memory controller to use";
  const std::string group = parent + "/qelgen-test-" + std::to_string(getpid());
  if (mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "cannot create " << group;
  {
    std::ofstream limit(group + "/memory.max");
    limit << 96 * 1024 * 1024 << "\n";
  }
  {
    std::ofstream swap(group + "/memory.swap.max");
    swap << 0 << "\n";
  }
  const std::string setup = "echo $$ > " + group + "/cgroup.procs";
  const int refused = expectCompletedOrRefused(setup, {100000, 400000, 700000, 3000000});
  EXPECT_GE(refused, 1);
  EXPECT_EQ(rmdir(group.c_str()), 0) << group << ": " << std::strerror(errno);
}

}  // namespace
