/*
 * Gives tests a scratch directory that is deleted with its object, whole-file reading and writing,
 * and a way to run a program and collect its exit status and output. A run sends both streams of
 * the child to files in a scratch directory of its own, waits for the child to end and reads them
 * back before that directory goes.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace test_support {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "qelgen-test-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so the path is taken from the buffer only
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error code overload reports a failed removal there instead of throwing out of the
  // destructor.
  fs::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::write(const std::string& name, const std::string& content) const {
  writeFile(file(name), content);
  return file(name);
}

std::string TempDir::read(const std::string& name) const { return readFile(file(name)); }

bool TempDir::exists(const std::string& name) const { return fs::exists(file(name)); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir) {
  TempDir capture;
  const std::string outPath = capture.file("stdout");
  const std::string errPath = capture.file("stderr");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The directory changes before execv, so a relative program path is resolved from workDir. On
    // failure _exit ends the child without flushing output buffers copied from the parent; the
    // caller then sees status 127.
    if (chdir(workDir.c_str()) != 0) _exit(127);
    int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (outFd < 0 || errFd < 0) _exit(127);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int waitStatus = 0;
  waitpid(pid, &waitStatus, 0);
  RunResult result;
  // A child ended by a signal has no exit status and is reported as -1.
  result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

// A final newline adds no empty line, but empty lines inside the text are kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

// For n = 2 the lines are "2", "2", "1 0 " and "0 1 ", each row ending in a blank.
std::string identityCorrs(int n) {
  std::ostringstream text;
  text << n << "\n" << n << "\n";
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) text << (i == j ? 1 : 0) << " ";
    text << "\n";
  }
  return text.str();
}

}  // namespace test_support
