// How idle threads wait when the user has not said: the count of runnable
// tasks read from the kernel's statistics, and the choice made from it.
#include "driver/wait_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

// The wanted line stands among others, next to one that also begins with "procs_", and 17 occurs
// nowhere else.
const char* const statText =
    "cpu  10 0 10 100 0 0 0 0 0 0\n"
    "cpu0 10 0 10 100 0 0 0 0 0 0\n"
    "intr 1 2 3\n"
    "ctxt 1234\n"
    "btime 1700000000\n"
    "processes 4321\n"
    "procs_running 17\n"
    "procs_blocked 0\n";

TEST(WaitPolicyTest, RunnableTasksAreReadFromTheirLineOnly) {
  EXPECT_EQ(runnableTasks(statText), 17);
  EXPECT_EQ(runnableTasks("procs_running 1\n"), 1);
  EXPECT_EQ(runnableTasks("procs_running 3"), 3);
  // The answer is -1 when the line is missing, when its number is absent, negative or too large
  // for an int, and when the name is only the tail of a longer one.
  for (const std::string bad :
       {"", "processes 12\n", "procs_running \n", "procs_running x\n", "procs_running -4\n",
        "procs_running 99999999999\n", "xprocs_running 5\n"})
    EXPECT_EQ(runnableTasks(bad), -1) << bad;
}

TEST(WaitPolicyTest, ThreadsSleepAtOnceOnlyWhenOthersKeepMoreTasksThanCores) {
  struct Case {
    int others;
    int cores;
    bool passive;
  };
  // The comparison is strict: 15 tasks on 15 cores do not make threads sleep, 16 do. A negative
  // count, such as the -1 for an unknown one, never does.
  const std::vector<Case> cases = {
      {0, 15, false}, {14, 15, false}, {15, 15, false}, {16, 15, true},  {40, 15, true},
      {0, 1, false},  {1, 1, false},   {2, 1, true},    {-1, 15, false}, {-2, 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(waitPassively(c.others, c.cores), c.passive) << c.others << " of " << c.cores;
}

TEST(WaitPolicyTest, TheCountIsReadFromTheFileGiven) {
  test_support::TempDir dir;
  dir.write("stat", statText);
  EXPECT_EQ(runnableTasksNow(dir.file("stat").c_str()), 17);
  dir.write("bad", "cpu 1 2 3\n");
  EXPECT_EQ(runnableTasksNow(dir.file("bad").c_str()), -1);
  // A file that cannot be opened gives the same -1 as one without the line.
  EXPECT_EQ(runnableTasksNow(dir.file("missing").c_str()), -1);
  EXPECT_GE(runnableTasksNow("/proc/stat"), 1);  // this test is running
  EXPECT_GE(usableCores(), 1);
}

TEST(WaitPolicyTest, AnyVariableOfTheRuntimeCountsAsASetting) {
  struct Case {
    std::vector<std::string> entries;
    bool given;
  };
  // The prefix must begin the name: "MY_OMP_X" and "XGOMP_Y" contain it but do not count.
  const std::vector<Case> cases = {
      {{}, false},
      {{"PATH=/bin", "HOME=/root"}, false},
      {{"OMP_NUM_THREADS=2"}, true},
      {{"PATH=/bin", "GOMP_SPINCOUNT=0"}, true},
      {{"MY_OMP_X=1", "XGOMP_Y=2"}, false},
  };
  for (const Case& c : cases) {
    // The environment is an array of writable strings closed by a null pointer, so the constant
    // entries are copied first.
    std::vector<std::string> copies = c.entries;
    std::vector<char*> environment;
    for (std::string& entry : copies) environment.push_back(entry.data());
    environment.push_back(nullptr);
    EXPECT_EQ(threadSettingsGiven(environment.data()), c.given);
  }
  EXPECT_FALSE(threadSettingsGiven(nullptr));
}

}  // namespace
