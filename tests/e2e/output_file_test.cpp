// The scenario file seen through the real binary: a reader of its name finds
// the old file or the complete new one, never a part, whatever stops the run
// (signals, a full disk, a file size limit, errors during the trials, a
// second run on the same name); an unwritable name fails before the trials;
// a closed standard output does not cost the file; a replaced file keeps its
// rights, a file of several links or in a closed directory is written in
// place, the names of open descriptors are written through them, long names
// and every ending signal are handled, a killed run's temporary file goes
// with the next run; columns whose spread is small beside their size keep
// the digits that tell their values apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// The output file a reference run with the same arguments writes alone.
std::string referenceOutput(const TempDir& dir, std::vector<std::string> args) {
  TempDir reference;
  for (const char* name : {"tg_corrs.txt", "tg_margins.txt"}) reference.write(name, dir.read(name));
  args.push_back("-o");
  args.push_back("reference.txt");
  const RunResult result = run(reference, args);
  EXPECT_EQ(result.status, 0) << result.err;
  return reference.read("reference.txt");
}

// The old output file is there as it was.
void expectOldFile(const TempDir& dir) {
  const std::string content = dir.exists("out_scen.txt") ? dir.read("out_scen.txt") : "(none)";
  EXPECT_TRUE(content == oldFile) << "out_scen.txt holds " << content.size()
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

// Whether the writing of the scenarios has begun: some file other than the
// inputs and the old output holds data, or the old output has changed.
bool writingHasBegun(const TempDir& dir, const std::set<std::string>& before) {
  std::error_code error;
  for (const std::string& name : entries(dir)) {
    const fs::path path = fs::path(dir.path()) / name;
    if (name == "out_scen.txt") {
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
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                        SIGPROF, SIGABRT, SIGSYS, SIGRTMIN + 3, SIGRTMAX}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    writeNormalTargets(dir, 10);
    dir.write("out_scen.txt", oldFile);
    const std::set<std::string> before = entries(dir);
    Launch launch;
    launch.args = {"400000", "-i", "0", "-t", "1", "-l", "0", "-r", "1"};
    launch.ompThreads = 1;
    Child child(dir, launch);
    ASSERT_TRUE(waitFor([&]() { return writingHasBegun(dir, before) || !child.running(); }));
    kill(child.pid(), sig);
    child.wait();
    EXPECT_EQ(child.termSignal(), sig) << "exit status " << child.exitStatus() << "\n"
                                       << child.err();
    expectOldFile(dir);
    EXPECT_EQ(entries(dir), before);
  }
}

TEST(OutputFileTest, FileSizeLimitLeavesTheOldFileAndNothingElse) {
  // Killed by the limit's signal, or (with the signal ignored) a write error.
  for (const bool ignoreSignal : {false, true}) {
    SCOPED_TRACE(ignoreSignal ? "signal ignored" : "signal at its default");
    TempDir dir;
    dir.write("tg_corrs.txt", corrs2);
    dir.write("tg_margins.txt", margins2);
    dir.write("out_scen.txt", oldFile);
    const std::set<std::string> before = entries(dir);
    Launch launch;
    launch.args = {"500", "-r", "3", "-l", "0", "-t", "1", "-i", "2"};
    launch.fileSizeLimit = 200;
    launch.ignoreFileSizeSignal = ignoreSignal;
    Child child(dir, launch);
    child.wait();
    if (ignoreSignal) {
      EXPECT_EQ(child.exitStatus(), 1);
      EXPECT_EQ(child.err(), "\nERROR while writing output file out_scen.txt\nFile too large\n");
    } else {
      EXPECT_EQ(child.termSignal(), SIGXFSZ) << "exit status " << child.exitStatus();
    }
    expectOldFile(dir);
    EXPECT_EQ(entries(dir), before);
  }
}

TEST(OutputFileTest, ErrorDuringTheTrialsLeavesTheOldFileAndNothingElse) {
  // Four variables on five scenarios: with this seed the one trial's
  // scenarios become singular and the run ends with the Cholesky error.
  TempDir dir;
  writeNormalTargets(dir, 4);
  dir.write("out_scen.txt", oldFile);
  const std::set<std::string> before = entries(dir);
  const RunResult result = run(dir, {"5", "-r", "8", "-l", "0", "-t", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ERROR: Cholesky failed, matrix not positive definite!\n");
  expectOldFile(dir);
  EXPECT_EQ(entries(dir), before);
}

TEST(OutputFileTest, ConcurrentRunsOnOneNameLeaveOneCompleteFile) {
  TempDir dir;
  writeNormalTargets(dir, 20);
  const std::vector<std::string> common = {"30000", "-i", "2", "-t", "1", "-l", "0"};
  std::vector<std::string> first = common, second = common;
  first.insert(first.end(), {"-r", "1"});
  second.insert(second.end(), {"-r", "2"});
  const std::string firstOutput = referenceOutput(dir, first);
  const std::string secondOutput = referenceOutput(dir, second);
  ASSERT_NE(firstOutput, secondOutput);
  const std::set<std::string> before = entries(dir);
  for (int attempt = 0; attempt < 3; attempt++) {
    SCOPED_TRACE(attempt);
    Launch a, b;
    a.args = first;
    b.args = second;
    Child one(dir, a), two(dir, b);
    one.wait();
    two.wait();
    EXPECT_EQ(one.exitStatus(), 0) << one.err();
    EXPECT_EQ(two.exitStatus(), 0) << two.err();
    const std::string output = dir.read("out_scen.txt");
    EXPECT_TRUE(output == firstOutput || output == secondOutput)
        << "a file of " << output.size() << " bytes that is neither run's output";
    std::set<std::string> expected = before;
    expected.insert("out_scen.txt");
    EXPECT_EQ(entries(dir), expected);
    std::remove(dir.file("out_scen.txt").c_str());
  }
}

// ---------------------------------------------------------------------------
// Which names can be written, and when that is known

TEST(OutputFileTest, UnwritableNameFailsBeforeTheTrials) {
  TempDir dir;
  dir.write("tg_corrs.txt", corrs2);
  dir.write("tg_margins.txt", margins2);
  dir.write("plain.txt", "a regular file");
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  const std::set<std::string> before = entries(dir);
  for (const std::string name : {"missing/out.txt", "plain.txt/out.txt", "folder", "folder/"}) {
    SCOPED_TRACE(name);
    const RunResult result = run(dir, {"10", "-r", "3", "-l", "3", "-o", name});
    EXPECT_EQ(result.status, 1);
    // Nothing of the first trial is printed.
    EXPECT_EQ(result.out, "QEL algorithm: generating 10 scenarios for 2 random variables.\n");
    EXPECT_EQ(result.err.substr(0, result.err.find('\n', 1) + 1),
              "\nERROR: Can not open output file " + name + "\n");
    EXPECT_EQ(entries(dir), before);
  }
  EXPECT_EQ(dir.read("plain.txt"), "a regular file");
}

TEST(OutputFileTest, NewFileHasThePermissionsOfAPlainlyCreatedFile) {
  for (const mode_t mask : {022, 027, 002}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    dir.write("tg_corrs.txt", corrs2);
    dir.write("tg_margins.txt", margins2);
    Launch launch;
    launch.args = {"10", "-r", "3", "-l", "0"};
    launch.umaskValue = mask;
    Child child(dir, launch);
    child.wait();
    EXPECT_EQ(child.exitStatus(), 0) << child.err();
    struct stat info;
    ASSERT_EQ(stat(dir.file("out_scen.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
  }
}

TEST(OutputFileTest, LinkedNameKeepsItsLinkAndTheTargetGetsTheFile) {
  TempDir dir;
  dir.write("tg_corrs.txt", corrs2);
  dir.write("tg_margins.txt", margins2);
  ASSERT_EQ(mkdir(dir.file("results").c_str(), 0755), 0);
  dir.write("results/run.txt", oldFile);
  ASSERT_EQ(symlink("results/run.txt", dir.file("latest.txt").c_str()), 0);
  const std::vector<std::string> args = {"10", "-r", "3", "-l", "0"};
  const std::string expected = referenceOutput(dir, args);
  std::vector<std::string> withName = args;
  withName.insert(withName.end(), {"-o", "latest.txt"});
  const RunResult result = run(dir, withName);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::is_symlink(dir.file("latest.txt")));
  EXPECT_EQ(dir.read("results/run.txt"), expected);
  EXPECT_EQ(fs::directory_iterator(dir.file("results"))->path().filename(), "run.txt");
}

TEST(OutputFileTest, LinkThatLeadsNowhereIsWrittenThroughAndNotReplaced) {
  // As /dev/stdout is when the standard output is closed.
  TempDir dir;
  dir.write("tg_corrs.txt", corrs2);
  dir.write("tg_margins.txt", margins2);
  ASSERT_EQ(symlink("fresh.txt", dir.file("latest.txt").c_str()), 0);
  ASSERT_EQ(symlink("missing/x.txt", dir.file("broken.txt").c_str()), 0);
  const std::vector<std::string> args = {"10", "-r", "3", "-l", "0"};
  const std::string expected = referenceOutput(dir, args);
  std::vector<std::string> withName = args;
  withName.insert(withName.end(), {"-o", "latest.txt"});
  RunResult result = run(dir, withName);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::is_symlink(dir.file("latest.txt")));
  EXPECT_EQ(dir.read("fresh.txt"), expected);

  withName.back() = "broken.txt";
  result = run(dir, withName);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "\nERROR: Can not open output file broken.txt\nNo such file or directory\n");
  EXPECT_TRUE(fs::is_symlink(dir.file("broken.txt")));
}

TEST(OutputFileTest, FifoIsWrittenDirectlyWhenTheRunEnds) {
  TempDir dir;
  dir.write("tg_corrs.txt", corrs2);
  dir.write("tg_margins.txt", margins2);
  const std::vector<std::string> args = {"2000", "-r", "3", "-l", "0"};
  const std::string expected = referenceOutput(dir, args);
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0644), 0);
  const std::set<std::string> before = entries(dir);
  std::vector<std::string> withName = args;
  withName.insert(withName.end(), {"-o", "pipe"});
  Launch launch;
  launch.args = withName;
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
  EXPECT_EQ(received, expected);
  EXPECT_EQ(entries(dir), before);
}

// ---------------------------------------------------------------------------
// What a replaced file keeps

const std::vector<std::string> smallRun = {"10", "-r", "3", "-l", "0"};

std::vector<std::string> withOutput(std::vector<std::string> args, const std::string& name) {
  args.insert(args.end(), {"-o", name});
  return args;
}

struct stat statOf(const std::string& path) {
  struct stat info;
  std::memset(&info, 0, sizeof info);
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info;
}

TEST(OutputFileTest, ReplacedFileKeepsItsModeAndWhereAllowedItsOwner) {
  // Another user's file, for a run that may give it back to them.
  const bool mayChangeOwner = geteuid() == 0;
  for (const mode_t mode : {0600, 0640, 0604, 0751}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    dir.write("tg_corrs.txt", corrs2);
    dir.write("tg_margins.txt", margins2);
    const std::string expected = referenceOutput(dir, smallRun);
    dir.write("out_scen.txt", oldFile);
    ASSERT_EQ(chmod(dir.file("out_scen.txt").c_str(), mode), 0);
    if (mayChangeOwner) {
      ASSERT_EQ(chown(dir.file("out_scen.txt").c_str(), 65534, 65534), 0);
    }
    const struct stat before = statOf(dir.file("out_scen.txt"));
    const RunResult result = run(dir, smallRun);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(dir.read("out_scen.txt"), expected);
    const struct stat after = statOf(dir.file("out_scen.txt"));
    EXPECT_EQ(after.st_mode & 07777, mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
  }
}

TEST(OutputFileTest, FileWithSeveralLinksIsWrittenInPlaceOnceTheRunHasSucceeded) {
  TempDir dir;
  dir.write("tg_corrs.txt", corrs2);
  dir.write("tg_margins.txt", margins2);
  const std::string expected = referenceOutput(dir, smallRun);
  dir.write("out_scen.txt", oldFile);
  ASSERT_EQ(link(dir.file("out_scen.txt").c_str(), dir.file("second.txt").c_str()), 0);
  const std::set<std::string> before = entries(dir);
  const struct stat old = statOf(dir.file("out_scen.txt"));
  const RunResult result = run(dir, smallRun);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(dir.read("out_scen.txt"), expected);
  EXPECT_EQ(dir.read("second.txt"), expected);
  const struct stat now = statOf(dir.file("out_scen.txt"));
  EXPECT_EQ(now.st_ino, old.st_ino);
  EXPECT_EQ(now.st_nlink, 2u);
  EXPECT_EQ(entries(dir), before);

  // A run that fails leaves both names with the old data.
  TempDir failing;
  writeNormalTargets(failing, 4);
  failing.write("out_scen.txt", oldFile);
  ASSERT_EQ(link(failing.file("out_scen.txt").c_str(), failing.file("second.txt").c_str()), 0);
  const RunResult failed = run(failing, {"5", "-r", "8", "-l", "0", "-t", "1"});
  EXPECT_EQ(failed.status, 1);
  expectOldFile(failing);
  EXPECT_EQ(failing.read("second.txt"), oldFile);
}

TEST(OutputFileTest, NamesOfOpenDescriptorsAreWrittenThroughThemAndNeverReplaced) {
  // As in "qelgen 10 -l 0 -o /dev/stdout >> keep.log": the log keeps what it
  // held and stays the file that the descriptor writes to.
  const struct {
    const char* name;
    int fd;
  } cases[] = {{"/dev/stdout", 1},     {"/dev/stderr", 2},       {"/dev/fd/3", 3},
               {"/proc/self/fd/3", 3}, {"/dev/./fd/../fd/3", 3}, {"stdout-link", 1}};
  TempDir dir;
  dir.write("tg_corrs.txt", corrs2);
  dir.write("tg_margins.txt", margins2);
  const std::string expected = referenceOutput(dir, smallRun);
  ASSERT_EQ(symlink("/dev/stdout", dir.file("stdout-link").c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("keep.log", "old\n");
    const std::set<std::string> before = entries(dir);
    const struct stat old = statOf(dir.file("keep.log"));
    const int log = open(dir.file("keep.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(log, 0);
    Launch launch;
    launch.args = withOutput(smallRun, c.name);
    (c.fd == 1 ? launch.stdoutFd : c.fd == 2 ? launch.stderrFd : launch.extraFd) = log;
    Child child(dir, launch);
    child.wait();
    // Written later through the same descriptor.
    ASSERT_EQ(write(log, "later\n", 6), 6);
    close(log);
    EXPECT_EQ(child.exitStatus(), 0) << child.err();
    EXPECT_EQ(dir.read("keep.log"), "old\n" + expected + "later\n");
    EXPECT_EQ(statOf(dir.file("keep.log")).st_ino, old.st_ino);
    EXPECT_EQ(entries(dir), before);
  }
}

TEST(OutputFileTest, LongNamesAreWrittenUpToTheLimitOfAName) {
  TempDir dir;
  dir.write("tg_corrs.txt", corrs2);
  dir.write("tg_margins.txt", margins2);
  const std::string expected = referenceOutput(dir, smallRun);
  std::vector<std::string> names;
  for (const std::size_t length : {200, 236, 237, 240, 248, 254, 255})
    names.push_back(std::string(length - 4, 'x') + ".txt");
  // Two bytes a character: a shortened name must not end in half of one.
  std::string wide;
  for (int k = 0; k < 127; k++) wide += "\xc3\xa9";
  names.push_back(wide + "e");
  for (const std::string& name : names) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::to_string(name.size()) + (existing ? " bytes, replaced" : " bytes, new"));
      if (existing) dir.write(name, oldFile);
      std::set<std::string> after = entries(dir);
      after.insert(name);
      const RunResult result = run(dir, withOutput(smallRun, name));
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(dir.read(name), expected);
      EXPECT_EQ(entries(dir), after);
      if (!existing) std::remove(dir.file(name).c_str());
    }
    std::remove(dir.file(name).c_str());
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
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  dir.write("tg_corrs.txt", corrs2);
  dir.write("tg_margins.txt", margins2);
  const std::string expected = referenceOutput(dir, smallRun);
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
    launch.args = withOutput(smallRun, name);
    Child child(dir, launch);
    child.wait();
    return std::make_pair(child.exitStatus(), child.err());
  };

  const auto written = runAs("locked/out.txt");
  EXPECT_EQ(written.first, 0) << written.second;
  EXPECT_EQ(dir.read("locked/out.txt"), expected);
  EXPECT_EQ(lockedEntries(), lockedBefore);

  const struct {
    const char* name;
    const char* content;
  } refused[] = {{"locked/closed.txt", oldFile}, {"locked/new.txt", nullptr}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto failed = runAs(c.name);
    EXPECT_EQ(failed.first, 1);
    EXPECT_EQ(failed.second,
              std::string("\nERROR: Can not open output file ") + c.name + "\nPermission denied\n");
    EXPECT_EQ(lockedEntries(), lockedBefore);
  }
  EXPECT_EQ(dir.read("locked/closed.txt"), oldFile);
  chmod(dir.file("locked").c_str(), 0755);
}

// The calls that strace recorded, one per line.
std::vector<std::string> tracedCalls(const std::string& trace) {
  return test_support::lines(trace);
}

TEST(OutputFileTest, FileIsSyncedBeforeTheRenameAndItsDirectoryAfter) {
  TempDir probe;
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "no strace";
  if (test_support::runProgram(strace, {"-o", "/dev/null", "/bin/true"}, probe.path()).status != 0)
    GTEST_SKIP() << "strace can not trace here";
  TempDir dir;
  dir.write("tg_corrs.txt", corrs2);
  dir.write("tg_margins.txt", margins2);
  dir.write("out_scen.txt", oldFile);
  // The leak checker of a sanitizer build does not work under a tracer.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string noLeakCheck =
      std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
  std::vector<std::string> args = {"-f",
                                   "-o",
                                   probe.file("trace"),
                                   "-E",
                                   noLeakCheck,
                                   "-e",
                                   "trace=openat,open,fsync,fdatasync,rename,renameat,renameat2",
                                   QELGEN_BINARY};
  args.insert(args.end(), smallRun.begin(), smallRun.end());
  const RunResult result = test_support::runProgram(strace, args, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> calls = tracedCalls(probe.read("trace"));
  // The descriptor a matching open returned.
  auto openedFd = [](const std::string& call) {
    const std::size_t equals = call.rfind("= ");
    return equals == std::string::npos ? -1 : std::atoi(call.c_str() + equals + 2);
  };
  int temporaryFd = -1, directoryFd = -1;
  bool temporarySynced = false, renamed = false, directorySynced = false;
  for (const std::string& call : calls) {
    if (call.find("open") != std::string::npos &&
        call.find(".out_scen.txt.") != std::string::npos &&
        call.find("O_CREAT") != std::string::npos)
      temporaryFd = openedFd(call);
    if (call.find("fsync(" + std::to_string(temporaryFd) + ")") != std::string::npos && !renamed)
      temporarySynced = true;
    if (call.find("rename") != std::string::npos &&
        call.find("out_scen.txt\"") != std::string::npos) {
      EXPECT_TRUE(temporarySynced) << "renamed before the file was synced";
      renamed = true;
    }
    if (renamed && call.find("O_DIRECTORY") != std::string::npos) {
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
  const std::vector<std::string> names = {"out_scen.txt", std::string(251, 'y') + ".txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    TempDir dir;
    writeNormalTargets(dir, 10);
    dir.write(name, oldFile);
    const std::set<std::string> before = entries(dir);
    Launch launch;
    launch.args = withOutput({"400000", "-i", "0", "-t", "1", "-l", "0", "-r", "1"}, name);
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
    const RunResult result = run(dir, withOutput({"20", "-r", "3", "-l", "0"}, name));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(entries(dir), before);
  }
}

TEST(OutputFileTest, OnlyTemporaryFilesOfEndedRunsOnTheSameNameAreRemoved) {
  TempDir dir;
  dir.write("tg_corrs.txt", corrs2);
  dir.write("tg_margins.txt", margins2);
  const std::string ended = std::to_string(endedProcess());
  const std::string living = std::to_string(getpid());
  const std::string stale = ".out_scen.txt." + ended + ".aB3xYz";
  const std::vector<std::string> kept = {
      ".out_scen.txt." + living + ".aB3xYz",  // its run still goes on
      ".out_scen.txt." + ended + ".LoCkEd",   // locked: its run goes on elsewhere
      ".other.txt." + ended + ".aB3xYz",      // another name's
      ".out_scen.txt." + ended + ".aB3xY",    // not the pattern
      ".out_scen.txt." + ended + ".aB3xYz1",
      ".out_scen.txt." + ended + "x.aB3xYz",
      ".out_scen.txt.x" + ended + ".aB3xYz",
      "out_scen.txt." + ended + ".aB3xYz",
      ".out_scen.txt.aB3xYz",
  };
  dir.write(stale, "stale");
  for (const std::string& name : kept) dir.write(name, "kept");
  // Held the way a running writer holds its file.
  const int locked = open(dir.file(kept[1]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(locked, 0);
  ASSERT_EQ(flock(locked, LOCK_EX), 0);
  ASSERT_EQ(mkdir(dir.file(".out_scen.txt." + ended + ".dIrEcT").c_str(), 0755), 0);
  std::set<std::string> expected = entries(dir);
  expected.erase(stale);
  expected.insert("out_scen.txt");
  const RunResult result = run(dir, smallRun);
  close(locked);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(entries(dir), expected);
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
  dir.write("tg_corrs.txt", corrs2);
  dir.write("tg_margins.txt", margins2);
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
  TempDir dir;
  dir.write("tg_corrs.txt", corrs2);
  dir.write("tg_margins.txt", margins2);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  Launch launch;
  launch.args = {"2000", "-l", "0", "-r", "3", "-o", "/dev/stdout"};
  launch.stdoutFd = fds[1];
  Child child(dir, launch);
  close(fds[1]);
  child.wait();
  EXPECT_EQ(child.exitStatus(), 1) << "signal " << child.termSignal();
  EXPECT_EQ(child.err(), "\nERROR while writing output file /dev/stdout\nBroken pipe\n");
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
