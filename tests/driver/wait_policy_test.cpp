// How idle threads wait when the user has not said: the count of runnable
// tasks read from the kernel's statistics, and the choice made from it.
#include "driver/wait_policy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

// The wanted count stands between other lines, and the line after it also begins "procs_", so a
// reader that took the first number or matched half a name would not return 17.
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
  // No usable count gives -1. 99999999999 is above 2147483647 and must not wrap into some other
  // int; in the last entry the name is present but does not start its line.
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
  // The comparison is strict: 15 others on 15 cores give false, 16 give true. A negative count,
  // such as the -1 of runnableTasks, means unknown and gives false.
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
  // A readable file without the line and a file that does not exist give the same -1.
  dir.write("bad", "cpu 1 2 3\n");
  EXPECT_EQ(runnableTasksNow(dir.file("bad").c_str()), -1);
  EXPECT_EQ(runnableTasksNow(dir.file("missing").c_str()), -1);
  EXPECT_GE(runnableTasksNow("/proc/stat"), 1);  // this test is running
  EXPECT_GE(usableCores(), 1);
}

TEST(WaitPolicyTest, TheFileMappedAtAnAddressIsReadFromItsLine) {
  const std::string maps =
      "55b50c4bb000-55b50c4bd000 r--p 00000000 fe:00 247134    /usr/bin/cat\n"
      "55b50c4bd000-55b50c4c2000 r-xp 00002000 fe:00 247134    /usr/bin/cat\n"
      "55b50c4c2000-55b50c4c5000 rw-p 00000000 00:00 0 \n"
      "7f0000000000-7f0000001000 r-xp 00000000 103:1f 99    /tmp/q (deleted)\n"
      "garbage line\n";
  struct Case {
    std::uintptr_t address;
    bool found;
    FileIdentity file;
  };
  // The end of a range is exclusive: 0x55b50c4c1fff still belongs to the second line, while
  // 0x55b50c4c2000 falls in the third, which has inode 0 and so no file. Device numbers are read
  // as hexadecimal (103:1f is 0x103, 0x1f), inodes as decimal.
  const std::vector<Case> cases = {
      {0x55b50c4bb000, true, {0xfe, 0, 247134}},
      {0x55b50c4bd000, true, {0xfe, 0, 247134}},
      {0x55b50c4c1fff, true, {0xfe, 0, 247134}},
      {0x55b50c4c2000, false, {}},
      {0x7f0000000800, true, {0x103, 0x1f, 99}},
      {0x7f0000001000, false, {}},
      {0x1000, false, {}},
  };
  for (const Case& c : cases) {
    FileIdentity file;
    EXPECT_EQ(fileMappedAt(maps, c.address, file), c.found) << std::hex << c.address;
    // The identity is compared only after a hit; what a miss leaves in it is not tested.
    if (c.found) {
      EXPECT_TRUE(file == c.file) << std::hex << c.address << " " << file.inode;
    }
  }
}

TEST(WaitPolicyTest, OnlyTheFileThatHoldsThisCodeIsOpened) {
  // This test's own binary, through the kernel's link.
  const int self = openRunningProgram();
  // Success hands over an open descriptor, which the caller has to close.
  EXPECT_GE(self, 0);
  if (self >= 0) close(self);
  // Another file, or no table of mappings: nothing is proven.
  EXPECT_EQ(openRunningProgram("/bin/sh"), -1);
  test_support::TempDir dir;
  EXPECT_EQ(openRunningProgram("/proc/self/exe", dir.file("missing").c_str()), -1);
  // This table can be read, but its one range ends at 0x1000 and does not cover the running code.
  dir.write("maps", "00000000-00001000 r-xp 00000000 fe:00 1    /x\n");
  EXPECT_EQ(openRunningProgram("/proc/self/exe", dir.file("maps").c_str()), -1);
}

TEST(WaitPolicyTest, AnyVariableOfTheRuntimeCountsAsASetting) {
  struct Case {
    std::vector<std::string> entries;
    bool given;
  };
  // The name must begin with the prefix: OMP_ inside MY_OMP_X and GOMP_ inside XGOMP_Y do not
  // count.
  const std::vector<Case> cases = {
      {{}, false},
      {{"PATH=/bin", "HOME=/root"}, false},
      {{"OMP_NUM_THREADS=2"}, true},
      {{"PATH=/bin", "GOMP_SPINCOUNT=0"}, true},
      {{"MY_OMP_X=1", "XGOMP_Y=2"}, false},
  };
  for (const Case& c : cases) {
    // The array needs pointers to writable characters, which the const case can not give. The
    // copies must outlive the call, and the array ends with a null pointer, as environ does.
    std::vector<std::string> copies = c.entries;
    std::vector<char*> environment;
    for (std::string& entry : copies) environment.push_back(entry.data());
    environment.push_back(nullptr);
    EXPECT_EQ(threadSettingsGiven(environment.data()), c.given);
  }
  EXPECT_FALSE(threadSettingsGiven(nullptr));
}

}  // namespace
