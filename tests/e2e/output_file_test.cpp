// The scenario file seen through the real binary: a reader of its name finds
// the old file or the complete new one, never a part, whatever stops the run
// (signals, a full disk, a file size limit, errors during the trials, a
// second run on the same name); an unwritable name fails before the trials;
// a closed standard output does not cost the file; columns whose spread is
// small beside their size keep the digits that tell their values apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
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
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) signal(sig, SIG_DFL);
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
      const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (outFd < 0 || errFd < 0 || chdir(dir.path().c_str()) != 0) _exit(127);
      dup2(outFd, STDOUT_FILENO);
      dup2(errFd, STDERR_FILENO);
      std::vector<char*> argv = {const_cast<char*>(QELGEN_BINARY)};
      for (const std::string& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(QELGEN_BINARY, argv.data());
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
  std::string err() const { return capture_.read("stderr"); }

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
  for (const int sig : {SIGINT, SIGTERM}) {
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
      EXPECT_EQ(child.err(), "\nERROR while writing output file out_scen.txt\n");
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
    EXPECT_EQ(result.err, "\nERROR: Can not open output file " + name + "\n");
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
  EXPECT_EQ(result.err, "\nERROR: Can not open output file broken.txt\n");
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
  EXPECT_EQ(child.err(), "\nERROR while writing output file /dev/stdout\n");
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
