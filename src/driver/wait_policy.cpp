#include "driver/wait_policy.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

bool threadSettingsGiven(char** environment) {
  for (char** entry = environment; entry != nullptr && *entry != nullptr; entry++) {
    if (std::strncmp(*entry, "OMP_", 4) == 0 || std::strncmp(*entry, "GOMP_", 5) == 0) return true;
  }
  return false;
}

int runnableTasks(const std::string& statText) {
  std::istringstream lines(statText);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("procs_running ", 0) != 0) continue;
    char* end = nullptr;
    const long count = std::strtol(line.c_str() + 14, &end, 10);
    if (end == line.c_str() + 14 || count < 0 || count > INT_MAX) return -1;
    return static_cast<int>(count);
  }
  return -1;
}

int runnableTasksNow(const char* statPath) {
  int fewest = -1;
  for (int reading = 0; reading < 3; reading++) {
    std::ifstream file(statPath);
    if (!file) return -1;
    std::ostringstream text;
    text << file.rdbuf();
    const int count = runnableTasks(text.str());
    if (count < 0) return -1;
    fewest = fewest < 0 ? count : std::min(fewest, count);
  }
  return fewest;
}

bool waitPassively(int otherTasks, int cores) { return otherTasks > cores; }

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online < 1 ? 1 : static_cast<int>(std::min<long>(online, INT_MAX));
}

bool fileMappedAt(const std::string& mapsText, std::uintptr_t address, FileIdentity& file) {
  std::istringstream lines(mapsText);
  std::string line;
  while (std::getline(lines, line)) {
    // "start-end perms offset major:minor inode [path]", numbers in hex but
    // the inode.
    unsigned long long start = 0;
    unsigned long long end = 0;
    char perms[8] = {};
    unsigned long long offset = 0;
    FileIdentity found;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %llx:%llx %llu", &start, &end, perms, &offset,
                    &found.major, &found.minor, &found.inode) != 7)
      continue;
    if (address < start || address >= end) continue;
    if (found.inode == 0) return false;  // anonymous memory
    file = found;
    return true;
  }
  return false;
}

int openRunningProgram(const char* exePath, const char* mapsPath) {
  // This code is linked into the program with main; under valgrind both the
  // mapping and the kernel's link are those of its client.
  FileIdentity holder;
  {
    std::ifstream maps(mapsPath);
    if (!maps) return -1;
    std::ostringstream text;
    text << maps.rdbuf();
    if (!fileMappedAt(text.str(), reinterpret_cast<std::uintptr_t>(&openRunningProgram), holder))
      return -1;
  }
  const int fd = open(exePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      !(FileIdentity{major(status.st_dev), minor(status.st_dev), status.st_ino} == holder)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Idle OpenMP threads spin for a while after each loop before they sleep.
// While the machine has a core to spare, that keeps them ready for the next
// loop, and measured faster. Once other programs keep more tasks running
// than there are cores, the
// spinning threads take the cores from the threads that hold work, and a run
// with every core becomes slower than one on a single thread: then threads
// that sleep at once are faster. The runtime reads its settings once, when it
// is loaded, before main: so the program starts itself again, at once, with
// that setting added. A user who sets any of the runtime's own variables
// keeps the runtime's defaults for the others.
void waitPassivelyWhenBusy(char* argv[], const char* statPath) {
  if (threadSettingsGiven(environ)) return;
  // This process is running while it reads: it is not one of the others.
  const int runnable = runnableTasksNow(statPath);
  if (!waitPassively(runnable - 1, usableCores())) return;
  // Only the file that runs now, never a file found by a name: started
  // through the dynamic loader, the kernel's file is the loader; a name read
  // back may lead to another file once the program's own was removed. The
  // descriptor holds the running file, removed or not.
  const int program = openRunningProgram();
  if (program < 0) return;
  if (setenv("OMP_WAIT_POLICY", "passive", 1) == 0) fexecve(program, argv, environ);
  // Not started again: the run goes on here with the runtime's defaults.
  unsetenv("OMP_WAIT_POLICY");
  close(program);
}
