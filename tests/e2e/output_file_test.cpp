// The files a run writes seen through the real binary, the scenario file
// (-o), the .npy file (-b) and the summary (-j) alike: a reader of a name
// finds the old file or the complete new one, never a part, whatever stops
// the run (signals, a full disk, a file size limit, errors during the
// trials, a second run on the same name, SIGKILL at any moment); an
// unwritable name, an input or a kept file in the way fails before the
// trials; closed standard streams do not cost the file; a replaced file
// keeps its rights, a file of several links or in a closed directory is
// rewritten in place from a complete copy, which the next run completes
// when a run ended within; devices are written and never replaced; the
// names of open descriptors are written through them, long names and every
// ending signal are handled, a killed run's temporary file goes with the
// next run; columns whose spread is small beside their size keep the digits
// that tell their values apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::corrs2;
using e2e::margins2;
using e2e::mean;
using e2e::run;
using test_support::RunResult;
using test_support::TempDir;

const char* const oldFile = "an old scenario file\n";

// Independent standard normal margins: with -i 0 the run only draws its
// starting values, so nearly all of its time goes to writing the file.
void writeNormalTargets(const TempDir& dir, int nmbVars) {
  std::ostringstream margins;
  margins << nmbVars << "\n";
  for (int i = 0; i < nmbVars; i++) margins << "n 0 1\n";
  dir.write("tg_corrs.txt", test_support::identityCorrs(nmbVars));
  dir.write("tg_margins.txt", margins.str());
}

// How the child process is set up before it runs the binary.
struct Launch {
  std::vector<std::string> args;
  int stdoutFd = -1;        // -1: standard output to a file of the capture directory
  int ompThreads = 0;       // 0: the default
  long fileSizeLimit = -1;  // bytes; -1: none
  bool ignoreFileSizeSignal = false;
  mode_t umaskValue = 022;
  int stderrFd = -1;  // -1: standard error to a file of the capture directory
  int extraFd = -1;   // given to the run as its descriptor 3
  // The binary run through this command (such as one that changes the user).
  std::vector<std::string> prefix;
  std::vector<int> closedFds;  // of 0, 1 and 2: closed as "2>&-" closes them
};

// A running binary with its standard streams captured.
class Child {
 public:
  Child(const TempDir& dir, const Launch& launch) {
    const std::string outPath = capture_.file("stdout");
    const std::string errPath = capture_.file("stderr");
    const std::string threads = std::to_string(launch.ompThreads);
    pid_ = fork();
    if (pid_ == 0) {
      // As a shell starts a program: the signals of interest at their
      // default actions and unblocked.
      for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
      // A signal that dumps core leaves no core file in the directory.
      const struct rlimit noCore = {0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (launch.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
      if (launch.fileSizeLimit >= 0) {
        const struct rlimit limit = {static_cast<rlim_t>(launch.fileSizeLimit),
                                     static_cast<rlim_t>(launch.fileSizeLimit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
      }
      umask(launch.umaskValue);
      if (launch.ompThreads > 0) setenv("OMP_NUM_THREADS", threads.c_str(), 1);
      const int outFd = launch.stdoutFd >= 0
                            ? launch.stdoutFd
                            : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int errFd = launch.stderrFd >= 0
                            ? launch.stderrFd
                            : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (outFd < 0 || errFd < 0 || chdir(dir.path().c_str()) != 0) _exit(127);
      dup2(outFd, STDOUT_FILENO);
      dup2(errFd, STDERR_FILENO);
      if (launch.extraFd >= 0 && dup2(launch.extraFd, 3) != 3) _exit(127);
      if (launch.extraFd == 3) fcntl(3, F_SETFD, 0);
      for (const int fd : launch.closedFds) close(fd);
      std::vector<char*> argv;
      for (const std::string& arg : launch.prefix) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(const_cast<char*>(QELGEN_BINARY));
      for (const std::string& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  bool running() {
    if (finished_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) finished_ = true;
    return !finished_;
  }
  // Waits at most a minute; a run that takes longer is killed and counts as
  // killed by SIGKILL.
  void wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      finished_ = true;
    }
  }
  // The exit status, or -1 when a signal ended the run.
  int exitStatus() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  // The signal that ended the run, or 0.
  int termSignal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
  // What the run wrote to its standard error ("" when it went elsewhere).
  std::string err() const { return capture_.exists("stderr") ? capture_.read("stderr") : ""; }

 private:
  TempDir capture_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool finished_ = false;
};

// The names in a directory.
std::set<std::string> entries(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.insert(entry.path().filename().string());
  return names;
}

// ---------------------------------------------------------------------------
// The files a run writes: the scenario file (-o), the scenarios in .npy
// format (-b) and the summary (-j), each through the same machinery; every
// test below runs for each of them.

struct Kind {
  const char* option;
  const char* name;  // the tests' usual name of the file
};
const Kind kinds[] = {{"-o", "out_scen.txt"}, {"-b", "scen.npy"}, {"-j", "summary.json"}};

bool isScenarioFile(const Kind& kind) { return std::string(kind.option) == "-o"; }

// Where the scenario file goes in a run that the tests of -b and -j make: a
// directory of its own, so that the names in a test's directory are those
// of the file under test.
const TempDir& sideDirectory() {
  static const TempDir side;
  return side;
}

// args with the kind's file given the name.
std::vector<std::string> withFile(std::vector<std::string> args, const Kind& kind,
                                  const std::string& name) {
  if (!isScenarioFile(kind)) args.insert(args.end(), {"-o", sideDirectory().file("out_scen.txt")});
  args.insert(args.end(), {kind.option, name});
  return args;
}

// The content of a file of the kind, but for the run's elapsed time, which
// differs between two runs, and its thread count, which the tests set.
std::string comparable(const Kind& kind, const std::string& content) {
  if (std::string(kind.option) != "-j") return content;
  const std::string timed =
      std::regex_replace(content, std::regex("\"seconds\": [^,]*,"), "\"seconds\": ?,");
  return std::regex_replace(timed, std::regex("\"threads\": [0-9]*,"), "\"threads\": ?,");
}

// The file of the kind that a reference run with the same arguments writes
// alone (as comparable gives it).
std::string referenceOutput(const TempDir& dir, const std::vector<std::string>& args,
                            const Kind& kind = kinds[0]) {
  TempDir reference;
  for (const char* name : {"tg_corrs.txt", "tg_margins.txt"}) reference.write(name, dir.read(name));
  const RunResult result = run(reference, withFile(args, kind, "reference.out"));
  EXPECT_EQ(result.status, 0) << result.err;
  return comparable(kind, reference.read("reference.out"));
}

// The old file of the name is there as it was.
void expectOldFile(const TempDir& dir, const std::string& name = "out_scen.txt") {
  const std::string content = dir.exists(name) ? dir.read(name) : "(none)";
  EXPECT_TRUE(content == oldFile) << name << " holds " << content.size()
                                  << " bytes: " << content.substr(0, 100);
}

// Polls until condition holds; false after ten seconds.
bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether the writing of the file of the given name has begun: some file
// other than those before holds data, or the old file has changed.
bool writingHasBegun(const TempDir& dir, const std::set<std::string>& before,
                     const std::string& fileName = "out_scen.txt") {
  std::error_code error;
  for (const std::string& name : entries(dir)) {
    const fs::path path = fs::path(dir.path()) / name;
    if (name == fileName) {
      if (fs::file_size(path, error) != std::string(oldFile).size() && !error) return true;
    } else if (before.count(name) == 0 && fs::file_size(path, error) > 0 && !error) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// A reader of the name sees the old file or the new one

TEST(OutputFileTest, SignalDuringTheWriteLeavesTheOldFileAndNothingElse) {
  // Every kind of signal whose default action ends the process: ending
  // alone, and with a core dump.
  for (const Kind& kind : kinds) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                          SIGPROF, SIGABRT, SIGSYS, SIGRTMIN + 3, SIGRTMAX}) {
      SCOPED_TRACE(std::string(kind.option) + " " + strsignal(sig));
      TempDir dir;
      writeNormalTargets(dir, 10);
      dir.write(kind.name, oldFile);
      const std::set<std::string> before = entries(dir);
      Launch launch;
      launch.args =
          withFile({"400000", "-i", "0", "-t", "1", "-l", "0", "-r", "1"}, kind, kind.name);
      launch.ompThreads = 1;
      Child child(dir, launch);
      // The summary is too short to be caught while it is written: the run
      // is stopped once its temporary file is there.
      const bool summary = std::string(kind.option) == "-j";
      ASSERT_TRUE(waitFor([&]() {
        return (summary ? entries(dir) != before : writingHasBegun(dir, before, kind.name)) ||
               !child.running();
      }));
      kill(child.pid(), sig);
      child.wait();
      EXPECT_EQ(child.termSignal(), sig) << "exit status " << child.exitStatus() << "\n"
                                         << child.err();
      expectOldFile(dir, kind.name);
      EXPECT_EQ(entries(dir), before);
    }
  }
}

TEST(OutputFileTest, FileSizeLimitLeavesTheOldFileAndNothingElse) {
  // Killed by the limit's signal, or (with the signal ignored) a write error.
  for (const Kind& kind : kinds) {
    for (const bool ignoreSignal : {false, true}) {
      SCOPED_TRACE(std::string(kind.option) +
                   (ignoreSignal ? " signal ignored" : " signal at its default"));
      TempDir dir;
      e2e::writeSmallTargets(dir);
      dir.write(kind.name, oldFile);
      const std::set<std::string> before = entries(dir);
      Launch launch;
      launch.args = withFile({"500", "-r", "3", "-l", "0", "-t", "1", "-i", "2"}, kind, kind.name);
      launch.fileSizeLimit = 200;
      launch.ignoreFileSizeSignal = ignoreSignal;
      Child child(dir, launch);
      child.wait();
      if (ignoreSignal) {
        EXPECT_EQ(child.exitStatus(), 1);
        EXPECT_EQ(child.err(), std::string("\nERROR while writing output file ") + kind.name +
                                   "\nFile too large\n");
      } else {
        EXPECT_EQ(child.termSignal(), SIGXFSZ) << "exit status " << child.exitStatus();
      }
      expectOldFile(dir, kind.name);
      EXPECT_EQ(entries(dir), before);
    }
  }
}

TEST(OutputFileTest, ErrorDuringTheTrialsLeavesTheOldFileAndNothingElse) {
  // Four variables on five scenarios: with this seed the one trial's
  // scenarios become singular and the run ends with the Cholesky error.
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.option);
    TempDir dir;
    writeNormalTargets(dir, 4);
    dir.write(kind.name, oldFile);
    const std::set<std::string> before = entries(dir);
    const RunResult result =
        run(dir, withFile({"5", "-r", "8", "-l", "0", "-t", "1"}, kind, kind.name));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ERROR: Cholesky failed, matrix not positive definite!\n");
    expectOldFile(dir, kind.name);
    EXPECT_EQ(entries(dir), before);
  }
}

TEST(OutputFileTest, ConcurrentRunsOnOneNameLeaveOneCompleteFile) {
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.option);
    TempDir dir;
    writeNormalTargets(dir, 20);
    const std::vector<std::string> common = {"30000", "-i", "2", "-t", "1", "-l", "0"};
    std::vector<std::string> first = common, second = common;
    first.insert(first.end(), {"-r", "1"});
    second.insert(second.end(), {"-r", "2"});
    const std::string firstOutput = referenceOutput(dir, first, kind);
    const std::string secondOutput = referenceOutput(dir, second, kind);
    ASSERT_NE(firstOutput, secondOutput);
    const std::set<std::string> before = entries(dir);
    for (int attempt = 0; attempt < 3; attempt++) {
      SCOPED_TRACE(attempt);
      Launch a, b;
      a.args = withFile(first, kind, kind.name);
      b.args = withFile(second, kind, kind.name);
      Child one(dir, a), two(dir, b);
      one.wait();
      two.wait();
      EXPECT_EQ(one.exitStatus(), 0) << one.err();
      EXPECT_EQ(two.exitStatus(), 0) << two.err();
      const std::string output = comparable(kind, dir.read(kind.name));
      EXPECT_TRUE(output == firstOutput || output == secondOutput)
          << "a file of " << output.size() << " bytes that is neither run's output";
      std::set<std::string> expected = before;
      expected.insert(kind.name);
      EXPECT_EQ(entries(dir), expected);
      std::remove(dir.file(kind.name).c_str());
    }
  }
}

// ---------------------------------------------------------------------------
// Which names can be written, and when that is known

TEST(OutputFileTest, UnwritableNameFailsBeforeTheTrials) {
  const std::string tooLong(256, 'n');
  const struct {
    std::string name;
    const char* reason;
  } cases[] = {
      {"missing/out.txt", "No such file or directory"},
      {"plain.txt/out.txt", "Not a directory"},
      {"folder", "Is a directory"},
      {"folder/", "Is a directory"},
      {tooLong, "File name too long"},
      {"folder/" + tooLong, "File name too long"},
  };
  for (const Kind& kind : kinds) {
    TempDir dir;
    e2e::writeSmallTargets(dir);
    dir.write("plain.txt", "a regular file");
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    const std::set<std::string> before = entries(dir);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.option) + " " + c.name);
      const RunResult result = run(dir, withFile({"10", "-r", "3", "-l", "3"}, kind, c.name));
      EXPECT_EQ(result.status, 1);
      // Nothing of the first trial is printed.
      EXPECT_EQ(result.out, "QEL algorithm: generating 10 scenarios for 2 random variables.\n");
      EXPECT_EQ(result.err, "\nERROR: Can not open output file " + c.name + "\n" + c.reason + "\n");
      EXPECT_EQ(entries(dir), before);
    }
    EXPECT_EQ(dir.read("plain.txt"), "a regular file");
  }
}

TEST(OutputFileTest, InputsAreNeverOverwritten) {
  // Under any name of the input: itself, another spelling, a symbolic link
  // and a second hard link.
  const struct {
    const char* name;
    const char* input;
  } cases[] = {{"tg_margins.txt", "tg_margins.txt"}, {"tg_corrs.txt", "tg_corrs.txt"},
               {"./tg_corrs.txt", "tg_corrs.txt"},   {"margins-link", "tg_margins.txt"},
               {"corrs-second", "tg_corrs.txt"},     {"probs.txt", "probs.txt"}};
  for (const Kind& kind : kinds) {
    TempDir dir;
    e2e::writeSmallTargets(dir);
    dir.write("probs.txt", "10\n0.1\n0.1\n0.1\n0.1\n0.1\n0.1\n0.1\n0.1\n0.1\n0.1\n");
    ASSERT_EQ(symlink("tg_margins.txt", dir.file("margins-link").c_str()), 0);
    ASSERT_EQ(link(dir.file("tg_corrs.txt").c_str(), dir.file("corrs-second").c_str()), 0);
    const std::set<std::string> before = entries(dir);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.option) + " " + c.name);
      const RunResult result =
          run(dir, withFile({"10", "-r", "3", "-l", "0", "-p", "probs.txt"}, kind, c.name));
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, std::string("\nERROR: The output file ") + c.name +
                                " is the same file as the input file " + c.input + "!\n");
      EXPECT_EQ(entries(dir), before);
      EXPECT_EQ(dir.read("tg_corrs.txt"), corrs2);
      EXPECT_EQ(dir.read("tg_margins.txt"), margins2);
    }
  }
}

TEST(OutputFileTest, TwoOutputsOnOneFileAreRefused) {
  // The last file written would replace the other: refused before the run,
  // whether the file exists or is still to be made, under any name of it.
  const struct {
    std::vector<std::string> options;
    const char* second;
    const char* first;
  } cases[] = {
      {{"-o", "same.txt", "-b", "same.txt"}, "same.txt", "same.txt"},
      {{"-b", "new.npy", "-j", "./new.npy"}, "./new.npy", "new.npy"},
      {{"-o", "old.txt", "-j", "old-link"}, "old-link", "old.txt"},
      {{"-t", "1", "-b", "out_scen.txt"}, "out_scen.txt", "out_scen.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[1] + " " + c.options[3]);
    TempDir dir;
    e2e::writeSmallTargets(dir);
    dir.write("old.txt", "old content");
    ASSERT_EQ(symlink("old.txt", dir.file("old-link").c_str()), 0);
    const std::set<std::string> before = entries(dir);
    std::vector<std::string> args = {"10", "-r", "3", "-l", "0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult result = run(dir, args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string("\nERROR: The output file ") + c.second +
                              " is the same file as the output file " + c.first + "!\n");
    EXPECT_EQ(entries(dir), before);
    EXPECT_EQ(dir.read("old.txt"), "old content");
  }
}

// A device node of the given numbers made in dir, or "" where this user
// may not make one or the file system does not open one.
std::string deviceNode(const TempDir& dir, const std::string& name, unsigned major,
                       unsigned minor) {
  std::string path = dir.file(name);
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0) return "";
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::remove(path.c_str());
    return "";
  }
  close(fd);
  return path;
}

TEST(OutputFileTest, DevicesAreWrittenAndNeverReplaced) {
  // Nodes of the devices that discard what is written and that are always
  // full, made for the test: the machine's own are never used.
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.option);
    TempDir dir;
    e2e::writeSmallTargets(dir);
    if (deviceNode(dir, "null-device", 1, 3).empty() ||
        deviceNode(dir, "full-device", 1, 7).empty())
      GTEST_SKIP() << "no device nodes here";
    const std::set<std::string> before = entries(dir);
    const std::vector<std::string> deviceRun = {"10", "-r", "3", "-l", "0"};
    RunResult result = run(dir, withFile(deviceRun, kind, "null-device"));
    EXPECT_EQ(result.status, 0) << result.err;
    result = run(dir, withFile(deviceRun, kind, "full-device"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "\nERROR while writing output file full-device\nNo space left on device\n");
    EXPECT_EQ(entries(dir), before);
    for (const auto& [name, minor] :
         {std::make_pair("null-device", 3u), std::make_pair("full-device", 7u)}) {
      struct stat info;
      ASSERT_EQ(lstat(dir.file(name).c_str(), &info), 0);
      EXPECT_TRUE(S_ISCHR(info.st_mode)) << name;
      EXPECT_EQ(info.st_rdev, makedev(1, minor)) << name;
    }
  }
}

TEST(OutputFileTest, NewFileHasThePermissionsOfAPlainlyCreatedFile) {
  for (const Kind& kind : kinds) {
    for (const mode_t mask : {022, 027, 002}) {
      SCOPED_TRACE(std::string(kind.option) + " " + std::to_string(mask));
      TempDir dir;
      e2e::writeSmallTargets(dir);
      Launch launch;
      launch.args = withFile({"10", "-r", "3", "-l", "0"}, kind, kind.name);
      launch.umaskValue = mask;
      Child child(dir, launch);
      child.wait();
      EXPECT_EQ(child.exitStatus(), 0) << child.err();
      struct stat info;
      ASSERT_EQ(stat(dir.file(kind.name).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
    }
  }
}

TEST(OutputFileTest, LinkedNameKeepsItsLinkAndTheTargetGetsTheFile) {
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.option);
    TempDir dir;
    e2e::writeSmallTargets(dir);
    ASSERT_EQ(mkdir(dir.file("results").c_str(), 0755), 0);
    dir.write("results/run.txt", oldFile);
    ASSERT_EQ(symlink("results/run.txt", dir.file("latest.txt").c_str()), 0);
    const std::vector<std::string> args = {"10", "-r", "3", "-l", "0"};
    const std::string expected = referenceOutput(dir, args, kind);
    const RunResult result = run(dir, withFile(args, kind, "latest.txt"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_symlink(dir.file("latest.txt")));
    EXPECT_EQ(comparable(kind, dir.read("results/run.txt")), expected);
    EXPECT_EQ(fs::directory_iterator(dir.file("results"))->path().filename(), "run.txt");
  }
}

TEST(OutputFileTest, LinkThatLeadsNowhereIsWrittenThroughAndNotReplaced) {
  // As /dev/stdout is when the standard output is closed.
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.option);
    TempDir dir;
    e2e::writeSmallTargets(dir);
    ASSERT_EQ(symlink("fresh.txt", dir.file("latest.txt").c_str()), 0);
    ASSERT_EQ(symlink("missing/x.txt", dir.file("broken.txt").c_str()), 0);
    const std::vector<std::string> args = {"10", "-r", "3", "-l", "0"};
    const std::string expected = referenceOutput(dir, args, kind);
    RunResult result = run(dir, withFile(args, kind, "latest.txt"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_symlink(dir.file("latest.txt")));
    EXPECT_EQ(comparable(kind, dir.read("fresh.txt")), expected);

    result = run(dir, withFile(args, kind, "broken.txt"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "\nERROR: Can not open output file broken.txt\nNo such file or directory\n");
    EXPECT_TRUE(fs::is_symlink(dir.file("broken.txt")));
  }
}

TEST(OutputFileTest, FifoIsWrittenDirectlyWhenTheRunEnds) {
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.option);
    TempDir dir;
    e2e::writeSmallTargets(dir);
    const std::vector<std::string> args = {"2000", "-r", "3", "-l", "0"};
    const std::string expected = referenceOutput(dir, args, kind);
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0644), 0);
    const std::set<std::string> before = entries(dir);
    Launch launch;
    launch.args = withFile(args, kind, "pipe");
    Child child(dir, launch);
    // The run opens the FIFO when it has its scenarios, and waits for a reader.
    std::string received;
    std::thread reader([&]() { received = dir.read("pipe"); });
    child.wait();
    // Should the run have ended without opening the FIFO, the reader is let go.
    const int release = open(dir.file("pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (release >= 0) close(release);
    reader.join();
    EXPECT_EQ(child.exitStatus(), 0) << child.err();
    EXPECT_EQ(comparable(kind, received), expected);
    EXPECT_EQ(entries(dir), before);
  }
}

// ---------------------------------------------------------------------------
// What a replaced file keeps

const std::vector<std::string> smallRun = {"10", "-r", "3", "-l", "0"};

struct stat statOf(const std::string& path) {
  struct stat info;
  std::memset(&info, 0, sizeof info);
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info;
}

TEST(OutputFileTest, ReplacedFileKeepsItsModeAndWhereAllowedItsOwner) {
  // Another user's file, for a run that may give it back to them.
  const bool mayChangeOwner = geteuid() == 0;
  for (const Kind& kind : kinds) {
    for (const mode_t mode : {0600, 0640, 0604, 0751}) {
      SCOPED_TRACE(std::string(kind.option) + " " + std::to_string(mode));
      TempDir dir;
      e2e::writeSmallTargets(dir);
      const std::string expected = referenceOutput(dir, smallRun, kind);
      dir.write(kind.name, oldFile);
      ASSERT_EQ(chmod(dir.file(kind.name).c_str(), mode), 0);
      if (mayChangeOwner) {
        ASSERT_EQ(chown(dir.file(kind.name).c_str(), 65534, 65534), 0);
      }
      const struct stat before = statOf(dir.file(kind.name));
      const RunResult result = run(dir, withFile(smallRun, kind, kind.name));
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(comparable(kind, dir.read(kind.name)), expected);
      const struct stat after = statOf(dir.file(kind.name));
      EXPECT_EQ(after.st_mode & 07777, mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
    }
  }
}

TEST(OutputFileTest, FileWithSeveralLinksIsWrittenInPlaceOnceTheRunHasSucceeded) {
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.option);
    TempDir dir;
    e2e::writeSmallTargets(dir);
    const std::string expected = referenceOutput(dir, smallRun, kind);
    dir.write(kind.name, oldFile);
    ASSERT_EQ(link(dir.file(kind.name).c_str(), dir.file("second.txt").c_str()), 0);
    const std::set<std::string> before = entries(dir);
    const struct stat old = statOf(dir.file(kind.name));
    const RunResult result = run(dir, withFile(smallRun, kind, kind.name));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(comparable(kind, dir.read(kind.name)), expected);
    EXPECT_EQ(comparable(kind, dir.read("second.txt")), expected);
    const struct stat now = statOf(dir.file(kind.name));
    EXPECT_EQ(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_nlink, 2u);
    EXPECT_EQ(entries(dir), before);

    // A run that fails leaves both names with the old data.
    TempDir failing;
    writeNormalTargets(failing, 4);
    failing.write(kind.name, oldFile);
    ASSERT_EQ(link(failing.file(kind.name).c_str(), failing.file("second.txt").c_str()), 0);
    const RunResult failed =
        run(failing, withFile({"5", "-r", "8", "-l", "0", "-t", "1"}, kind, kind.name));
    EXPECT_EQ(failed.status, 1);
    expectOldFile(failing, kind.name);
    EXPECT_EQ(failing.read("second.txt"), oldFile);
  }
}

// The name that an in-place rewrite gives the complete new content of the
// file until it has been copied over the old one.
std::string keptFileName(const TempDir& dir, const std::string& name) {
  return ".qelgen-rewrite." + std::to_string(statOf(dir.file(name)).st_ino);
}

TEST(OutputFileTest, RewriteThatARunEndedWithinIsCompletedByTheNextRun) {
  // As a run killed within the copy leaves it: the kept file complete, the
  // file's names with part of it. The next run on any of its names
  // completes the copy before anything else, and says so; so does one that
  // then fails.
  const std::string fresh = "the complete new content\nof an earlier run\n";
  const std::string warning =
      "\nWarning: completed the rewrite of {} that an interrupted run had left unfinished!\n";
  auto warningFor = [&](const std::string& name) {
    return std::regex_replace(warning, std::regex("\\{\\}"), name);
  };
  for (const Kind& kind : kinds) {
    for (const std::string name : {kind.name, "second.txt"}) {
      for (const bool failingRun : {false, true}) {
        SCOPED_TRACE(std::string(kind.option) + " " + name + (failingRun ? ", failing run" : ""));
        TempDir dir;
        e2e::writeSmallTargets(dir);
        const std::string expected = referenceOutput(dir, smallRun, kind);
        dir.write(kind.name, fresh.substr(0, 20) + "an old tail that is longer than the new one\n");
        ASSERT_EQ(link(dir.file(kind.name).c_str(), dir.file("second.txt").c_str()), 0);
        const std::set<std::string> before = entries(dir);
        const std::string kept = keptFileName(dir, kind.name);
        dir.write(kept, fresh);
        ASSERT_EQ(chmod(dir.file(kept).c_str(), 0600), 0);
        std::vector<std::string> args = {"10", "-r", "3", "-l", "1"};
        if (failingRun) args.insert(args.end(), {"-p", "missing.txt"});
        const RunResult result = run(dir, withFile(args, kind, name));
        EXPECT_EQ(entries(dir), before);
        EXPECT_EQ(statOf(dir.file(kind.name)).st_nlink, 2u);
        if (failingRun) {
          EXPECT_EQ(result.status, 1);
          EXPECT_EQ(result.err,
                    warningFor(name) + "\nERROR: Can not open datafile missing.txt\n\n");
          EXPECT_EQ(dir.read(kind.name), fresh);
          EXPECT_EQ(dir.read("second.txt"), fresh);
        } else {
          EXPECT_EQ(result.status, 0);
          EXPECT_EQ(result.err.substr(0, warningFor(name).size()), warningFor(name));
          EXPECT_EQ(comparable(kind, dir.read(kind.name)), expected);
          EXPECT_EQ(comparable(kind, dir.read("second.txt")), expected);
        }
      }
    }
  }
}

TEST(OutputFileTest, SignalDuringARewriteInPlaceActsOnceTheFileIsComplete) {
  // Sent once the kept file is there, so during the copy or just after it:
  // either way every name holds the complete new file, the kept file is gone,
  // and the signal still ends the run. With the runtime's threads, one of
  // which could take a signal sent to the process.
  for (const Kind& kind : kinds) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(kind.option) + " " + strsignal(sig));
      TempDir dir;
      writeNormalTargets(dir, 10);
      const std::vector<std::string> args = {"200000", "-i", "0", "-t", "1", "-l", "0", "-r", "1"};
      const std::string expected = referenceOutput(dir, args, kind);
      dir.write(kind.name, oldFile);
      ASSERT_EQ(link(dir.file(kind.name).c_str(), dir.file("second.txt").c_str()), 0);
      const std::set<std::string> before = entries(dir);
      const std::string kept = keptFileName(dir, kind.name);
      Launch launch;
      launch.args = withFile(args, kind, kind.name);
      launch.ompThreads = 4;
      Child child(dir, launch);
      ASSERT_TRUE(waitFor([&]() { return dir.exists(kept) || !child.running(); }));
      kill(child.pid(), sig);
      child.wait();
      EXPECT_TRUE(child.termSignal() == sig || child.exitStatus() == 0)
          << "exit status " << child.exitStatus() << ", signal " << child.termSignal();
      EXPECT_EQ(comparable(kind, dir.read(kind.name)), expected);
      EXPECT_EQ(comparable(kind, dir.read("second.txt")), expected);
      EXPECT_EQ(entries(dir), before);
    }
  }
}

TEST(OutputFileTest, KeptFileOfAnotherFileOrUserIsLeftAloneAndNeverReplaced) {
  // Only this user's kept file of this very file is completed. Another
  // user's file, a symbolic link, or a file made before the file (left for
  // an earlier file of the same inode number) of that name fails the run
  // before the trials, and stays as it was.
  const struct {
    const char* what;
    bool otherInode;
    bool otherOwner;
    bool symbolic;
    bool older;
  } cases[] = {{"another file's", true, false, false, false},
               {"another user's", false, true, false, false},
               {"a symbolic link", false, false, true, false},
               {"older than the file", false, false, false, true}};
  for (const Kind& kind : kinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.option) + " " + c.what);
      if (c.otherOwner && geteuid() != 0) continue;
      TempDir dir;
      e2e::writeSmallTargets(dir);
      const std::string expected = referenceOutput(dir, smallRun, kind);
      const std::string keptContent = "not this file's content\n";
      if (c.older) {
        dir.write("early", keptContent);
        // Beyond the file system's tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      dir.write(kind.name, oldFile);
      ASSERT_EQ(link(dir.file(kind.name).c_str(), dir.file("second.txt").c_str()), 0);
      const std::string kept = c.otherInode ? ".qelgen-rewrite.1" : keptFileName(dir, kind.name);
      if (c.older) {
        ASSERT_EQ(rename(dir.file("early").c_str(), dir.file(kept).c_str()), 0);
      } else if (c.symbolic) {
        dir.write("elsewhere.txt", keptContent);
        ASSERT_EQ(symlink("elsewhere.txt", dir.file(kept).c_str()), 0);
      } else {
        dir.write(kept, keptContent);
      }
      if (c.otherOwner) {
        ASSERT_EQ(chown(dir.file(kept).c_str(), 65534, 65534), 0);
      }
      const std::set<std::string> before = entries(dir);
      const RunResult result = run(dir, withFile({"10", "-r", "3", "-l", "3"}, kind, kind.name));
      EXPECT_EQ(entries(dir), before);
      EXPECT_EQ(dir.read(kept), keptContent);
      if (c.otherInode) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err,
                  "\nWarning: failed to generate scenarios within given error bounds!\n");
        EXPECT_EQ(comparable(kind, dir.read("second.txt")), expected);
      } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "QEL algorithm: generating 10 scenarios for 2 random variables.\n");
        EXPECT_EQ(result.err, std::string("\nERROR: Can not open output file ") + kind.name +
                                  "\nFile exists\n");
        EXPECT_EQ(dir.read("second.txt"), oldFile);
      }
      if (c.symbolic) {
        EXPECT_TRUE(fs::is_symlink(dir.file(kept)));
      }
    }
  }
}

TEST(OutputFileTest, RewriteWaitsForTheRewriteOfAnotherRun) {
  // Held as a run holds them while it copies its kept file over the file:
  // the kept file and the file itself. This run leaves the kept file to
  // its run, and rewrites the file once that run is done.
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.option);
    TempDir dir;
    e2e::writeSmallTargets(dir);
    const std::string expected = referenceOutput(dir, smallRun, kind);
    dir.write(kind.name, oldFile);
    ASSERT_EQ(link(dir.file(kind.name).c_str(), dir.file("second.txt").c_str()), 0);
    const std::string kept = keptFileName(dir, kind.name);
    dir.write(kept, "the other run's content\n");
    const int keptFd = open(dir.file(kept).c_str(), O_RDONLY | O_CLOEXEC);
    const int fileFd = open(dir.file(kind.name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(keptFd, 0);
    ASSERT_GE(fileFd, 0);
    ASSERT_EQ(flock(keptFd, LOCK_EX), 0);
    ASSERT_EQ(flock(fileFd, LOCK_EX), 0);
    const std::set<std::string> before = entries(dir);
    Launch launch;
    launch.args = withFile(smallRun, kind, kind.name);
    Child child(dir, launch);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(child.running());
    EXPECT_EQ(dir.read(kept), "the other run's content\n");
    EXPECT_EQ(dir.read("second.txt"), oldFile);
    // The other run is done.
    dir.write(kind.name, "the other run's content\n");
    std::remove(dir.file(kept).c_str());
    close(keptFd);
    close(fileFd);
    child.wait();
    EXPECT_EQ(child.exitStatus(), 0) << child.err();
    EXPECT_EQ(child.err(), "");
    EXPECT_EQ(comparable(kind, dir.read("second.txt")), expected);
    std::set<std::string> after = before;
    after.erase(kept);
    EXPECT_EQ(entries(dir), after);
  }
}

TEST(OutputFileTest, NamesOfOpenDescriptorsAreWrittenThroughThemAndNeverReplaced) {
  // As in "qelgen 10 -l 0 -o /dev/stdout >> keep.log": the log keeps what it
  // held and stays the file that the descriptor writes to.
  const struct {
    const char* name;
    int fd;
  } cases[] = {{"/dev/stdout", 1},     {"/dev/stderr", 2},       {"/dev/fd/3", 3},
               {"/proc/self/fd/3", 3}, {"/dev/./fd/../fd/3", 3}, {"stdout-link", 1}};
  for (const Kind& kind : kinds) {
    TempDir dir;
    e2e::writeSmallTargets(dir);
    const std::string expected = referenceOutput(dir, smallRun, kind);
    ASSERT_EQ(symlink("/dev/stdout", dir.file("stdout-link").c_str()), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.option) + " " + c.name);
      dir.write("keep.log", "old\n");
      const std::set<std::string> before = entries(dir);
      const struct stat old = statOf(dir.file("keep.log"));
      const int log = open(dir.file("keep.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(log, 0);
      Launch launch;
      launch.args = withFile(smallRun, kind, c.name);
      (c.fd == 1 ? launch.stdoutFd : c.fd == 2 ? launch.stderrFd : launch.extraFd) = log;
      Child child(dir, launch);
      child.wait();
      // Written later through the same descriptor.
      ASSERT_EQ(write(log, "later\n", 6), 6);
      close(log);
      EXPECT_EQ(child.exitStatus(), 0) << child.err();
      EXPECT_EQ(comparable(kind, dir.read("keep.log")), "old\n" + expected + "later\n");
      EXPECT_EQ(statOf(dir.file("keep.log")).st_ino, old.st_ino);
      EXPECT_EQ(entries(dir), before);
    }
  }
}

TEST(OutputFileTest, LongNamesAreWrittenUpToTheLimitOfAName) {
  std::vector<std::string> names;
  for (const std::size_t length : {200, 236, 237, 240, 248, 254, 255})
    names.push_back(std::string(length - 4, 'x') + ".txt");
  // Two bytes a character: a shortened name must not end in half of one.
  std::string wide;
  for (int k = 0; k < 127; k++) wide += "\xc3\xa9";
  names.push_back(wide + "e");
  for (const Kind& kind : kinds) {
    TempDir dir;
    e2e::writeSmallTargets(dir);
    const std::string expected = referenceOutput(dir, smallRun, kind);
    for (const std::string& name : names) {
      for (const char* state : {"new", "replaced", "linked"}) {
        SCOPED_TRACE(std::string(kind.option) + " " + std::to_string(name.size()) + " bytes, " +
                     state);
        const std::string how = state;
        if (how != "new") dir.write(name, oldFile);
        if (how == "linked") {
          ASSERT_EQ(link(dir.file(name).c_str(), dir.file("second").c_str()), 0);
        }
        std::set<std::string> after = entries(dir);
        after.insert(name);
        const RunResult result = run(dir, withFile(smallRun, kind, name));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(comparable(kind, dir.read(name)), expected);
        if (how == "linked") {
          EXPECT_EQ(comparable(kind, dir.read("second")), expected);
        }
        EXPECT_EQ(entries(dir), after);
        std::remove(dir.file("second").c_str());
        if (how == "new") std::remove(dir.file(name).c_str());
      }
      std::remove(dir.file(name).c_str());
    }
  }
}

TEST(OutputFileTest, WritableFileInADirectoryThatCanNotBeWrittenIsWrittenInPlace) {
  // The run is made by a user who may write the file but not its directory:
  // as root, the user nobody, else the user itself in a directory without
  // its write permission.
  std::vector<std::string> prefix;
  const bool root = geteuid() == 0;
  if (root) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.option);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    e2e::writeSmallTargets(dir);
    const std::string expected = referenceOutput(dir, smallRun, kind);
    // The scenario file of the runs of -b and -j, where that user may write.
    ASSERT_EQ(mkdir(dir.file("open").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.file("open").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0755), 0);
    dir.write("locked/out.txt", oldFile);
    dir.write("locked/closed.txt", oldFile);
    ASSERT_EQ(chmod(dir.file("locked/closed.txt").c_str(), 0444), 0);
    if (root) {
      ASSERT_EQ(chown(dir.file("locked/out.txt").c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(chmod(dir.file("locked").c_str(), 0555), 0);
    }
    const std::set<std::string> lockedBefore = {"out.txt", "closed.txt"};
    auto lockedEntries = [&]() {
      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir.file("locked")))
        names.insert(entry.path().filename().string());
      return names;
    };
    auto runAs = [&](const std::string& name) {
      Launch launch;
      launch.prefix = prefix;
      launch.args = smallRun;
      if (!isScenarioFile(kind)) launch.args.insert(launch.args.end(), {"-o", "open/out.txt"});
      launch.args.insert(launch.args.end(), {kind.option, name});
      Child child(dir, launch);
      child.wait();
      return std::make_pair(child.exitStatus(), child.err());
    };

    const auto written = runAs("locked/out.txt");
    EXPECT_EQ(written.first, 0) << written.second;
    EXPECT_EQ(comparable(kind, dir.read("locked/out.txt")), expected);
    EXPECT_EQ(lockedEntries(), lockedBefore);

    const struct {
      const char* name;
      const char* content;
    } refused[] = {{"locked/closed.txt", oldFile}, {"locked/new.txt", nullptr}};
    for (const auto& c : refused) {
      SCOPED_TRACE(c.name);
      const auto failed = runAs(c.name);
      EXPECT_EQ(failed.first, 1);
      EXPECT_EQ(failed.second, std::string("\nERROR: Can not open output file ") + c.name +
                                   "\nPermission denied\n");
      EXPECT_EQ(lockedEntries(), lockedBefore);
    }
    EXPECT_EQ(dir.read("locked/closed.txt"), oldFile);
    chmod(dir.file("locked").c_str(), 0755);
  }
}

// The calls that strace recorded, one per line.
std::vector<std::string> tracedCalls(const std::string& trace) {
  return test_support::lines(trace);
}

// strace's path, or "" where it can not trace here.
std::string usableStrace(const TempDir& probe) {
  std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) return "";
  if (test_support::runProgram(strace, {"-o", "/dev/null", "/bin/true"}, probe.path()).status != 0)
    return "";
  return strace;
}

// The arguments of strace that trace the given calls of a run of the binary.
std::vector<std::string> straceArgs(const TempDir& probe, const std::string& calls,
                                    const std::vector<std::string>& runArgs) {
  // The leak checker of a sanitizer build does not work under a tracer.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string noLeakCheck =
      std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
  std::vector<std::string> args = {"-f",        "-o", probe.file("trace"), "-E",
                                   noLeakCheck, "-e", "trace=" + calls,    QELGEN_BINARY};
  args.insert(args.end(), runArgs.begin(), runArgs.end());
  return args;
}

// The descriptor that a traced open returned.
int openedFd(const std::string& call) {
  const std::size_t equals = call.rfind("= ");
  return equals == std::string::npos ? -1 : std::atoi(call.c_str() + equals + 2);
}

TEST(OutputFileTest, FileIsSyncedBeforeTheRenameAndItsDirectoryAfter) {
  TempDir probe;
  const std::string strace = usableStrace(probe);
  if (strace.empty()) GTEST_SKIP() << "no strace that can trace here";
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.option);
    TempDir dir;
    e2e::writeSmallTargets(dir);
    dir.write(kind.name, oldFile);
    const RunResult result = test_support::runProgram(
        strace,
        straceArgs(probe, "openat,open,fsync,fdatasync,rename,renameat,renameat2",
                   withFile(smallRun, kind, kind.name)),
        dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> calls = tracedCalls(probe.read("trace"));
    int temporaryFd = -1, directoryFd = -1;
    bool temporarySynced = false, renamed = false, directorySynced = false;
    for (const std::string& call : calls) {
      if (call.find("open") != std::string::npos &&
          call.find("." + std::string(kind.name) + ".") != std::string::npos &&
          call.find("O_CREAT") != std::string::npos)
        temporaryFd = openedFd(call);
      if (call.find("fsync(" + std::to_string(temporaryFd) + ")") != std::string::npos && !renamed)
        temporarySynced = true;
      if (call.find("rename") != std::string::npos &&
          call.find(std::string(kind.name) + "\"") != std::string::npos) {
        EXPECT_TRUE(temporarySynced) << "renamed before the file was synced";
        renamed = true;
      }
      if (renamed && directoryFd < 0 && call.find("O_DIRECTORY") != std::string::npos) {
        directoryFd = openedFd(call);
      }
      if (renamed && directoryFd >= 0 &&
          call.find("fsync(" + std::to_string(directoryFd) + ")") != std::string::npos)
        directorySynced = true;
    }
    EXPECT_GE(temporaryFd, 0);
    EXPECT_TRUE(temporarySynced);
    EXPECT_TRUE(renamed);
    EXPECT_TRUE(directorySynced);
  }
}

TEST(OutputFileTest, LinkedFileIsOverwrittenOnlyFromASyncedCopyWithItsRoomReserved) {
  // In order: the new content synced in the temporary file, which takes the
  // kept file's name; the room reserved in the linked file, before the
  // first write to it; the linked file synced before the kept file goes.
  TempDir probe;
  const std::string strace = usableStrace(probe);
  if (strace.empty()) GTEST_SKIP() << "no strace that can trace here";
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.option);
    TempDir dir;
    e2e::writeSmallTargets(dir);
    dir.write(kind.name, oldFile);
    ASSERT_EQ(link(dir.file(kind.name).c_str(), dir.file("second.txt").c_str()), 0);
    const std::string kept = keptFileName(dir, kind.name);
    const RunResult result = test_support::runProgram(
        strace,
        straceArgs(probe,
                   "openat,open,fsync,fdatasync,rename,renameat,renameat2,fallocate,pwrite64,"
                   "write,ftruncate,unlink,unlinkat,flock",
                   withFile(smallRun, kind, kind.name)),
        dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    int temporaryFd = -1, linkedFd = -1;
    std::vector<std::string> steps;
    for (const std::string& call : tracedCalls(probe.read("trace"))) {
      const bool opens = call.find("open") != std::string::npos;
      if (opens && call.find("/." + std::string(kind.name) + ".") != std::string::npos &&
          call.find("O_CREAT") != std::string::npos)
        temporaryFd = openedFd(call);
      else if (opens && call.find("/" + std::string(kind.name) + "\"") != std::string::npos)
        linkedFd = openedFd(call);
      const std::string linked = "(" + std::to_string(linkedFd) + ",";
      if (temporaryFd < 0 || linkedFd < 0) continue;
      if (call.find("fsync(" + std::to_string(temporaryFd) + ")") != std::string::npos)
        steps.push_back("sync copy");
      else if (call.find("rename") != std::string::npos && call.find(kept) != std::string::npos)
        steps.push_back("name kept");
      else if (call.find("flock" + linked) != std::string::npos &&
               call.find("LOCK_EX") != std::string::npos)
        steps.push_back("lock");
      else if (call.find("fallocate" + linked) != std::string::npos)
        steps.push_back("reserve");
      else if (call.find("write" + linked) != std::string::npos ||
               call.find("pwrite64" + linked) != std::string::npos) {
        if (steps.empty() || steps.back() != "overwrite") steps.push_back("overwrite");
      } else if (call.find("ftruncate" + linked) != std::string::npos)
        steps.push_back("cut");
      else if (call.find("fsync(" + std::to_string(linkedFd) + ")") != std::string::npos)
        steps.push_back("sync file");
      else if (call.find("unlink") != std::string::npos && call.find(kept) != std::string::npos)
        steps.push_back("kept gone");
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"sync copy", "lock", "name kept", "reserve",
                                               "overwrite", "cut", "sync file", "kept gone"}));
  }
}

// ---------------------------------------------------------------------------
// Temporary files of runs that ended without removing them

// A process id that no process has any longer.
pid_t endedProcess() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(OutputFileTest, LaterRunRemovesTheTemporaryFileOfAKilledRun) {
  for (const Kind& kind : kinds) {
    const std::vector<std::string> names = {kind.name, std::string(251, 'y') + ".txt"};
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(kind.option) + " " + std::to_string(name.size()));
      TempDir dir;
      writeNormalTargets(dir, 10);
      dir.write(name, oldFile);
      const std::set<std::string> before = entries(dir);
      Launch launch;
      launch.args = withFile({"400000", "-i", "0", "-t", "1", "-l", "0", "-r", "1"}, kind, name);
      launch.ompThreads = 1;
      {
        Child child(dir, launch);
        ASSERT_TRUE(waitFor([&]() { return entries(dir) != before || !child.running(); }));
        kill(child.pid(), SIGKILL);
        child.wait();
        ASSERT_EQ(child.termSignal(), SIGKILL);
      }
      ASSERT_EQ(entries(dir).size(), before.size() + 1) << "no temporary file left to remove";
      // What it holds stays private to its owner.
      for (const std::string& left : entries(dir)) {
        if (before.count(left) == 0) {
          EXPECT_EQ(statOf(dir.file(left)).st_mode & 07777, 0600u) << left;
        }
      }
      const RunResult result = run(dir, withFile({"20", "-r", "3", "-l", "0"}, kind, name));
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(entries(dir), before);
    }
  }
}

TEST(OutputFileTest, OnlyTemporaryFilesOfEndedRunsOnTheSameNameAreRemoved) {
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.option);
    TempDir dir;
    e2e::writeSmallTargets(dir);
    const std::string name = kind.name;
    const std::string ended = std::to_string(endedProcess());
    const std::string living = std::to_string(getpid());
    const std::string stale = "." + name + "." + ended + ".aB3xYz";
    const std::vector<std::string> kept = {
        "." + name + "." + living + ".aB3xYz",  // its run still goes on
        "." + name + "." + ended + ".LoCkEd",   // locked: its run goes on elsewhere
        ".other.txt." + ended + ".aB3xYz",      // another name's
        "." + name + "." + ended + ".aB3xY",    // not the pattern
        "." + name + "." + ended + ".aB3xYz1",
        "." + name + "." + ended + "x.aB3xYz",
        "." + name + ".x" + ended + ".aB3xYz",
        name + "." + ended + ".aB3xYz",
        "." + name + ".aB3xYz",
        // The temporary file of another name that begins with this one.
        "." + name + "." + ended + "." + living + ".aB3xYz",
    };
    dir.write(stale, "stale");
    for (const std::string& keep : kept) dir.write(keep, "kept");
    // Held the way a running writer holds its file.
    const int locked = open(dir.file(kept[1]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(flock(locked, LOCK_EX), 0);
    ASSERT_EQ(mkdir(dir.file("." + name + "." + ended + ".dIrEcT").c_str(), 0755), 0);
    std::set<std::string> expected = entries(dir);
    expected.erase(stale);
    expected.insert(name);
    const RunResult result = run(dir, withFile(smallRun, kind, name));
    close(locked);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(entries(dir), expected);
  }
}

// ---------------------------------------------------------------------------
// A closed standard output

// Reads from fd until it holds the given number of lines (or ends).
std::string readLines(int fd, int count) {
  std::string text;
  char c;
  while (count > 0 && read(fd, &c, 1) == 1) {
    text += c;
    if (c == '\n') count--;
  }
  return text;
}

TEST(OutputFileTest, ReportsToAClosedPipeDoNotCostTheFile) {
  // As in "qelgen 20000 -l 5 | head -2": far more reports than a pipe holds.
  TempDir dir;
  e2e::writeSmallTargets(dir);
  const std::vector<std::string> args = {"20000", "-l", "5", "-r", "3", "-t", "1", "-i", "1"};
  const std::string expected = referenceOutput(dir, args);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);  // the read end stays here
  Launch launch;
  launch.args = args;
  launch.stdoutFd = fds[1];
  Child child(dir, launch);
  close(fds[1]);
  EXPECT_EQ(readLines(fds[0], 2),
            "Initialized the multivariate structure as 'Correlations', with param. (0,1) x "
            "(0,1)\n[ 1 0.5 \n");
  close(fds[0]);
  child.wait();
  EXPECT_EQ(child.exitStatus(), 0) << "signal " << child.termSignal() << "\n" << child.err();
  // One iteration does not converge.
  EXPECT_EQ(child.err(), "\nWarning: failed to generate scenarios within given error bounds!\n");
  ASSERT_TRUE(dir.exists("out_scen.txt"));
  EXPECT_TRUE(dir.read("out_scen.txt") == expected);
}

TEST(OutputFileTest, OutputFileOnAClosedStandardOutputIsAWriteError) {
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.option);
    TempDir dir;
    e2e::writeSmallTargets(dir);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    Launch launch;
    launch.args = withFile({"2000", "-l", "0", "-r", "3"}, kind, "/dev/stdout");
    launch.stdoutFd = fds[1];
    Child child(dir, launch);
    close(fds[1]);
    child.wait();
    EXPECT_EQ(child.exitStatus(), 1) << "signal " << child.termSignal();
    EXPECT_EQ(child.err(), "\nERROR while writing output file /dev/stdout\nBroken pipe\n");
  }
}

TEST(OutputFileTest, ClosedStandardStreamsKeepTheReportsOutOfTheFiles) {
  // As "qelgen 10 >&-" and "qelgen 10 2>&-" start it: a file the run opens
  // would otherwise take the closed stream's descriptor, and the reports.
  // The name of a closed stream is a descriptor that is not open.
  const struct {
    std::vector<int> closed;
    const char* name;  // written as the file under test; null: its usual name
    int status;
    const char* err;  // when the standard error is open
  } cases[] = {
      {{1}, nullptr, 0, "\nWarning: failed to generate scenarios within given error bounds!\n"},
      {{2}, nullptr, 0, ""},
      {{0, 1, 2}, nullptr, 0, ""},
      {{0}, nullptr, 0, "\nWarning: failed to generate scenarios within given error bounds!\n"},
      {{1},
       "/dev/stdout",
       1,
       "\nERROR: Can not open output file /dev/stdout\nBad file descriptor\n"},
      {{2}, "/dev/stderr", 1, ""},
  };
  for (const Kind& kind : kinds) {
    TempDir dir;
    e2e::writeSmallTargets(dir);
    // Two trials of two iterations do not converge: there is a warning.
    const std::vector<std::string> args = {"200", "-r", "3", "-t", "2", "-i", "2"};
    const std::string expected = referenceOutput(dir, args, kind);
    for (const auto& c : cases) {
      std::string closed;
      for (const int fd : c.closed) closed += " " + std::to_string(fd);
      SCOPED_TRACE(std::string(kind.option) + " closed" + closed);
      const std::string name = c.name != nullptr ? c.name : kind.name;
      Launch launch;
      launch.args = withFile(args, kind, name);
      launch.closedFds = c.closed;
      Child child(dir, launch);
      child.wait();
      EXPECT_EQ(child.exitStatus(), c.status) << "signal " << child.termSignal();
      if (std::count(c.closed.begin(), c.closed.end(), 2) == 0) {
        EXPECT_EQ(child.err(), c.err);
      }
      if (c.status == 0) {
        EXPECT_EQ(comparable(kind, dir.read(kind.name)), expected);
        std::remove(dir.file(kind.name).c_str());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// A full disk

// Runs script in a mount namespace of its own with a small file system
// mounted at dir's "disk"; its standard output, or nothing where that can
// not be done.
std::string inSmallFileSystem(const TempDir& dir, const std::string& script) {
  const std::string unshare = "/usr/bin/unshare";
  if (geteuid() != 0 || access(unshare.c_str(), X_OK) != 0) return "";
  if (mkdir(dir.file("disk").c_str(), 0755) != 0) return "";
  const RunResult result = test_support::runProgram(
      unshare,
      {"-m", "/bin/sh", "-c",
       "mount --make-rprivate / 2>/dev/null; mount -t tmpfs -o size=4m tmpfs disk || exit 99; "
       "cd disk && " +
           script},
      dir.path());
  return result.status == 99 ? "" : result.out;
}

TEST(OutputFileTest, FullDiskFailsBeforeAnOldByteIsLost) {
  // The disk is filled to leave room for what the case allows: too little
  // for the new content; for a linked file room for the complete copy but
  // not for its room in the file too; room for both.
  const struct {
    const char* what;
    bool linked;
    int pagesFree;  // of the new content's pages, besides the disk's own
    bool written;
  } cases[] = {{"replaced, no room", false, -1, false},
               {"linked, no room", true, -1, false},
               {"linked, room for the copy only", true, 0, false},
               {"linked, room for both", true, 1, true},
               {"replaced, room", false, 0, true}};
  for (const Kind& kind : kinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.option) + " " + c.what);
      TempDir dir;
      // A hundred variables, so that even the summary takes several pages.
      writeNormalTargets(dir, 100);
      const std::vector<std::string> args = {"200", "-r", "3", "-l", "0", "-i", "0", "-t", "1"};
      const std::string expected = referenceOutput(dir, args, kind);
      const long pages = static_cast<long>((expected.size() + 4095) / 4096);
      const long room = c.pagesFree < 0 ? pages - 1 : pages * (1 + c.pagesFree);
      std::string command;
      for (const std::string& arg : withFile(args, kind, kind.name)) command += " '" + arg + "'";
      const std::string script =
          "cp ../tg_corrs.txt ../tg_margins.txt . && printf '" + std::string("old\\n") + "' > '" +
          kind.name + "' && " + (c.linked ? std::string("ln '") + kind.name + "' second && " : "") +
          "avail=$(stat -f -c '%a*%S' .) && fallocate -l $(( $avail - " +
          std::to_string(room * 4096) + " )) filler && " + QELGEN_BINARY + command +
          " 2>../err; echo \"status $?\"; cat ../err; ls -a; echo '--'; cat '" + kind.name + "'" +
          (c.linked ? "; echo '--'; cat second" : "");
      const std::string out = inSmallFileSystem(dir, script);
      if (out.empty()) GTEST_SKIP() << "no small file system to be had here";
      const std::string listing = std::string(".\n..\n") + (c.linked ? "second\n" : "") +
                                  "filler\n" + kind.name + "\ntg_corrs.txt\ntg_margins.txt\n";
      std::vector<std::string> sortedListing = test_support::lines(listing);
      std::sort(sortedListing.begin(), sortedListing.end());
      std::string names;
      for (const std::string& name : sortedListing) names += name + "\n";
      const std::string content = c.written ? expected : "old\n";
      const std::string reason = c.written
                                     ? "status 0\n"
                                     : std::string("status 1\n\nERROR while writing output file ") +
                                           kind.name + "\nNo space left on device\n";
      EXPECT_EQ(comparable(kind, out),
                reason + names + "--\n" + content + (c.linked ? "--\n" + content : ""));
    }
  }
}

// ---------------------------------------------------------------------------
// Killed at any moment

TEST(OutputFileTest, KillAtAnyMomentLeavesEveryNameWholeOrCompletedByTheNextRun) {
  // Two hundred SIGKILLs over the three files and three ways of naming one:
  // a name of a file with a second hard link (rewritten in place), a plain
  // name (replaced), and a symbolic link to a plain file. Half fall anywhere
  // in the run, half just after the new content has appeared beside the
  // file, where the rewrite or the rename happens. After each, every name
  // holds the complete old or the complete new file, unless the kept file
  // of a rewrite is there: then the next run completes the file from it,
  // and says so.
  enum class Layout { linked, plain, symbolic };
  const struct {
    Layout layout;
    const char* what;
  } layouts[] = {{Layout::linked, "hard links"},
                 {Layout::plain, "replaced"},
                 {Layout::symbolic, "symbolic link"}};
  const int kills = 200;
  const int configurations = 9;
  const std::vector<std::string> args = {"20000", "-i", "0", "-t", "1", "-l", "1", "-r", "1"};
  const std::vector<std::string> oldArgs = {"15000", "-i", "0", "-t", "1", "-l", "1", "-r", "2"};
  std::srand(20270103);
  int configuration = 0;
  for (const Kind& kind : kinds) {
    for (const auto& l : layouts) {
      SCOPED_TRACE(std::string(kind.option) + " " + l.what);
      const int count = kills / configurations + (configuration < kills % configurations ? 1 : 0);
      configuration++;
      TempDir dir;
      writeNormalTargets(dir, 10);
      const auto start = std::chrono::steady_clock::now();
      const std::string fresh = referenceOutput(dir, args, kind);
      const double runSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      TempDir oldRun;
      oldRun.write("tg_corrs.txt", dir.read("tg_corrs.txt"));
      oldRun.write("tg_margins.txt", dir.read("tg_margins.txt"));
      ASSERT_EQ(run(oldRun, withFile(oldArgs, kind, "old")).status, 0);
      const std::string oldContent = oldRun.read("old");
      const std::string old = comparable(kind, oldContent);
      // The file's own name, and the names under test.
      const std::string file = l.layout == Layout::symbolic ? "target.dat" : kind.name;
      std::vector<std::string> names = {kind.name};
      if (l.layout == Layout::linked) names.push_back("second");
      if (l.layout == Layout::symbolic) names.push_back(file);
      dir.write(file, oldContent);
      if (l.layout == Layout::linked) {
        ASSERT_EQ(link(dir.file(file).c_str(), dir.file("second").c_str()), 0);
      }
      if (l.layout == Layout::symbolic) {
        ASSERT_EQ(symlink(file.c_str(), dir.file(kind.name).c_str()), 0);
      }
      const std::set<std::string> before = entries(dir);
      const std::string kept = keptFileName(dir, file);
      int completed = 0;
      for (int k = 0; k < count; k++) {
        SCOPED_TRACE(k);
        // The old file again, under every name.
        dir.write(file, oldContent);
        Launch launch;
        launch.args = withFile(args, kind, kind.name);
        Child child(dir, launch);
        if (k % 2 == 0) {
          const double delay = runSeconds * 1.2 * std::rand() / RAND_MAX;
          std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        } else {
          const std::set<std::string> now = entries(dir);
          waitFor([&]() {
            if (!child.running()) return true;
            if (l.layout == Layout::linked) return dir.exists(kept);
            return writingHasBegun(dir, now, file);
          });
          std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 300));
        }
        kill(child.pid(), SIGKILL);
        child.wait();
        if (dir.exists(kept)) {
          completed++;
          const RunResult next = run(dir, withFile(args, kind, kind.name));
          EXPECT_EQ(next.status, 0) << next.err;
          const std::string warning = "\nWarning: completed the rewrite of " +
                                      std::string(kind.name) +
                                      " that an interrupted run had left unfinished!\n";
          EXPECT_EQ(next.err.substr(0, warning.size()), warning);
          for (const std::string& name : names)
            ASSERT_TRUE(comparable(kind, dir.read(name)) == fresh) << name << " not completed";
          EXPECT_FALSE(dir.exists(kept));
        } else {
          for (const std::string& name : names) {
            const std::string content = comparable(kind, dir.read(name));
            ASSERT_TRUE(content == old || content == fresh)
                << name << " torn: " << content.size() << " bytes";
          }
        }
      }
      // The temporary files of the killed runs go with the next run.
      const RunResult last = run(dir, withFile(args, kind, kind.name));
      EXPECT_EQ(last.status, 0) << last.err;
      EXPECT_EQ(entries(dir), before);
      for (const std::string& name : names) EXPECT_EQ(comparable(kind, dir.read(name)), fresh);
      std::cout << kind.option << " " << l.what << ": " << count << " kills, " << completed
                << " within the rewrite\n";
    }
  }
}

// ---------------------------------------------------------------------------
// Significant digits

double standardDeviation(const std::vector<double>& x) {
  const double m = mean(x);
  double sum = 0;
  for (double v : x) sum += (v - m) * (v - m);
  return std::sqrt(sum / x.size());
}

// The significant digits of a number as written: those of its mantissa,
// without sign, point and leading zeros.
std::size_t significantDigits(const std::string& token) {
  const std::string mantissa = token.substr(0, token.find('e'));
  std::string digits;
  for (char c : mantissa)
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  return digits.size();
}

// The most significant digits of any value, per column of a scenario file.
std::vector<std::size_t> mostSignificantDigits(const std::string& text, int nmbVars) {
  std::vector<std::size_t> most(nmbVars, 0);
  const std::vector<std::string> rows = test_support::lines(text);
  for (std::size_t s = 1; s < rows.size(); s++) {
    std::istringstream row(rows[s]);
    std::string token;
    for (int j = 0; j < nmbVars && row >> token; j++)
      most[j] = std::max(most[j], significantDigits(token));
  }
  return most;
}

TEST(OutputFileTest, SmallSpreadBesideALargeMeanIsWrittenWithTheDigitsItNeeds) {
  TempDir dir;
  dir.write("tg_corrs.txt", "2\n2\n1 0.3\n0.3 1\n");
  // The first target's spread is as small against its mean as targets may
  // have it: 2^-16 of the mean, about 15.3.
  dir.write("tg_margins.txt", "2\nn 1000000 15.3\nm 20000 3 0 3\n");
  const RunResult result = run(dir, {"1000", "-r", "5", "-l", "0"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string text = dir.read("out_scen.txt");
  const std::vector<std::vector<double>> x = e2e::scenarioColumns(text, 2);
  // Both columns keep their spread: the file's values have the targets'
  // standard deviations, not a column of equal values.
  EXPECT_NEAR(mean(x[0]), 1000000, 0.01);  // values written to 0.01
  EXPECT_NEAR(standardDeviation(x[0]), 15.3, 15.3 * 1e-3);
  EXPECT_NEAR(standardDeviation(x[1]), 3, 3 * 1e-3);
  EXPECT_EQ(std::set<double>(x[0].begin(), x[0].end()).size(), 1000u);
  // The largest value over the spread is about 65000 in the first column
  // (9 digits) and about 7000 in the second (8 digits).
  const std::vector<std::size_t> digits = mostSignificantDigits(text, 2);
  EXPECT_EQ(digits, (std::vector<std::size_t>{9, 8}));
}

}  // namespace
