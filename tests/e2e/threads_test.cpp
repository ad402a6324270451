// How the program sets up its threads: the way idle threads wait is chosen
// only when the user chose none of the runtime's settings, and no setting
// of threads changes a byte of what a run writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

using e2e::expectCompleteOutput;
using test_support::RunResult;
using test_support::TempDir;

bool isRuntimeSetting(const char* entry) {
  return std::strncmp(entry, "OMP_", 4) == 0 || std::strncmp(entry, "GOMP_", 5) == 0;
}

// Clears every OMP_ and GOMP_ variable of the test's own environment (which
// the program inherits) and puts them back afterwards.
class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** entry = environ; *entry != nullptr; entry++) {
      if (isRuntimeSetting(*entry)) saved.emplace_back(*entry);
    }
    for (const std::string& entry : saved) unsetenv(entry.substr(0, entry.find('=')).c_str());
  }
  void TearDown() override {
    clearSettings();
    for (const std::string& entry : saved) putenv(const_cast<char*>(entry.c_str()));
  }
  static void clearSettings() {
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; entry++) {
      if (isRuntimeSetting(*entry)) {
        const std::string text = *entry;
        names.push_back(text.substr(0, text.find('=')));
      }
    }
    for (const std::string& name : names) unsetenv(name.c_str());
  }
  // Runs the program with exactly the given runtime settings.
  RunResult runWith(const std::vector<std::pair<std::string, std::string>>& settings,
                    const std::vector<std::string>& args) {
    clearSettings();
    for (const auto& setting : settings) setenv(setting.first.c_str(), setting.second.c_str(), 1);
    RunResult result = e2e::run(dir, args);
    clearSettings();
    return result;
  }
  std::vector<std::string> saved;
  TempDir dir;
};

// The lines of the probe: the wait policy seen by each start of the program.
std::vector<std::string> probeLines(const std::string& err) {
  std::vector<std::string> seen;
  for (const std::string& line : test_support::lines(err)) {
    if (line.rfind("[probe] ", 0) == 0) seen.push_back(line.substr(8));
  }
  return seen;
}

TEST_F(ThreadsTest, AUsersRuntimeSettingsAreLeftAsTheyAre) {
#ifdef QELGEN_SANITIZED_BINARY
  GTEST_SKIP() << "AddressSanitizer's run-time must be the first library loaded";
#endif
  dir.write("tg_margins.txt", e2e::margins2);
  dir.write("tg_corrs.txt", e2e::corrs2);
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> seen;  // the policy at each start of the program
  };
  // Without settings the program may start itself once more with passive
  // waiting, depending on how busy the machine is (the choice itself is
  // tested in the driver's tests).
  const std::vector<std::string> unsetOnly = {"OMP_WAIT_POLICY=(unset)"};
  const std::vector<std::string> restarted = {"OMP_WAIT_POLICY=(unset)", "OMP_WAIT_POLICY=passive"};
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"OMP_WAIT_POLICY", "active"}}, {"OMP_WAIT_POLICY=active"}},
      {{{"OMP_WAIT_POLICY", "passive"}}, {"OMP_WAIT_POLICY=passive"}},
      {{{"OMP_NUM_THREADS", "3"}}, {"OMP_WAIT_POLICY=(unset)"}},
      {{{"GOMP_SPINCOUNT", "1000"}}, {"OMP_WAIT_POLICY=(unset)"}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& setting : c.settings) label += setting.first + "=" + setting.second + " ";
    setenv("LD_PRELOAD", QELGEN_ENVIRONMENT_PROBE, 1);
    const RunResult result = runWith(c.settings, {"20", "-r", "3", "-l", "1"});
    unsetenv("LD_PRELOAD");
    ASSERT_EQ(result.status, 0) << label << result.err;
    const std::vector<std::string> seen = probeLines(result.err);
    if (c.settings.empty())
      EXPECT_TRUE(seen == unsetOnly || seen == restarted) << result.err;
    else
      EXPECT_EQ(seen, c.seen) << label;
    EXPECT_TRUE(dir.exists("out_scen.txt")) << label;
  }
}

// Other programs keep more tasks running than the program has cores, for
// as long as it lives: a few loops that spin on any core, and the program's
// threads bound to one core (the affinity its children inherit).
class BusyMachine {
 public:
  BusyMachine() {
    for (int k = 0; k < 3; k++) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Never left spinning: they end with the test, or after a minute.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < end) __asm__ volatile("");
        _exit(0);
      }
      if (pid > 0) spinners_.push_back(pid);
    }
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~BusyMachine() {
    sched_setaffinity(0, sizeof saved_, &saved_);
    for (const pid_t pid : spinners_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;

 private:
  std::vector<pid_t> spinners_;
  cpu_set_t saved_{};
};

// On a busy machine the program starts itself once more, and only ever the
// very file that runs: started through the dynamic loader (whose file the
// kernel ran) it runs on as it is; with its file removed and another file
// under the name the kernel shows for it, it starts the removed file it runs
// from, never the other one.
TEST_F(ThreadsTest, OnlyTheRunningFileIsStartedAgain) {
#ifdef QELGEN_SANITIZED_BINARY
  GTEST_SKIP() << "AddressSanitizer's run-time must be the first library loaded";
#endif
  dir.write("tg_margins.txt", e2e::margins2);
  dir.write("tg_corrs.txt", e2e::corrs2);
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  // A copy of the binary, held open on a descriptor the program inherits,
  // then removed; in its place a file that the kernel's link names.
  TempDir bin;
  const std::string copy = bin.file("q");
  std::filesystem::copy_file(QELGEN_BINARY, copy);
  const int held = open(copy.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(unlink(copy.c_str()), 0);
  const std::string planted = bin.write("q (deleted)", "#!/bin/sh\necho planted > planted.txt\n");
  ASSERT_EQ(chmod(planted.c_str(), 0755), 0);

  const std::vector<std::string> once = {"OMP_WAIT_POLICY=(unset)"};
  const std::vector<std::string> restarted = {"OMP_WAIT_POLICY=(unset)", "OMP_WAIT_POLICY=passive"};
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> prefix;  // arguments before the program's own
    std::vector<std::string> seen;
  };
  std::vector<Case> cases = {
      {"started by its name", QELGEN_BINARY, {}, restarted},
      {"removed, started through its descriptor",
       "/proc/self/fd/" + std::to_string(held),
       {},
       restarted},
  };
  if (access(loader.c_str(), X_OK) == 0)
    cases.push_back({"through the dynamic loader", loader, {QELGEN_BINARY}, once});
  for (const Case& c : cases) {
    std::vector<std::string> args = c.prefix;
    for (const char* arg : {"20", "-r", "3", "-l", "1"}) args.emplace_back(arg);
    RunResult result;
    {
      const BusyMachine busy;
      setenv("LD_PRELOAD", QELGEN_ENVIRONMENT_PROBE, 1);
      clearSettings();
      result = test_support::runProgram(c.program, args, dir.path());
      unsetenv("LD_PRELOAD");
    }
    EXPECT_EQ(result.status, 0) << c.name << "\n" << result.err;
    EXPECT_EQ(probeLines(result.err), c.seen) << c.name << "\n" << result.err;
    EXPECT_FALSE(dir.exists("planted.txt")) << c.name;
    expectCompleteOutput(dir, 20, 2);
    std::filesystem::remove(dir.file("out_scen.txt"));
  }
  close(held);
}

TEST_F(ThreadsTest, HowThreadsWaitChangesNoByte) {
  // Large enough that the correlation step, the margins and the writer run
  // on several threads.
  const int nmbVars = 24;
  std::string margins = std::to_string(nmbVars) + "\n";
  for (int i = 0; i < nmbVars; i++) margins += i % 2 == 0 ? "n 0 1\n" : "m 0 1 0.5 3.5\n";
  dir.write("tg_margins.txt", margins);
  dir.write("tg_corrs.txt", test_support::identityCorrs(nmbVars));
  const std::vector<std::string> args = {"20000", "-r", "9", "-t", "2", "-i", "4", "-l", "3"};
  const RunResult reference = runWith({}, args);
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string scenarios = dir.read("out_scen.txt");
  const std::vector<std::vector<std::pair<std::string, std::string>>> settings = {
      {{"OMP_WAIT_POLICY", "active"}},
      {{"OMP_WAIT_POLICY", "passive"}},
      {{"GOMP_SPINCOUNT", "0"}},
      {{"OMP_DYNAMIC", "true"}},
      {{"OMP_WAIT_POLICY", "passive"}, {"OMP_NUM_THREADS", "3"}},
  };
  for (const auto& setting : settings) {
    const std::string label = setting[0].first + "=" + setting[0].second;
    const RunResult result = runWith(setting, args);
    ASSERT_EQ(result.status, 0) << label << result.err;
    EXPECT_EQ(e2e::withoutTiming(result.out), e2e::withoutTiming(reference.out)) << label;
    EXPECT_EQ(result.err, reference.err) << label;
    EXPECT_EQ(dir.read("out_scen.txt"), scenarios) << label;
  }
}

}  // namespace
