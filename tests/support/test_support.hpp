// Helpers shared by the test programs: scratch directories, files, and
// running the real binary with its streams captured.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Full path of a file inside the directory.
  std::string file(const std::string& name) const;
  // Writes content to a file inside the directory; returns its full path.
  std::string write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // everything written to the standard output
  std::string err;  // everything written to the standard error stream
};

// Runs program with args in workDir and waits for it.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir);

// Splits text into its lines (without the newline characters).
std::vector<std::string> lines(const std::string& text);

// The text of a correlations file for n variables, none correlated with
// another: the identity matrix.
std::string identityCorrs(int n);

}  // namespace test_support
