#include "engine/memory_limit.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace {

constexpr double unlimited = std::numeric_limits<double>::infinity();

// One line of self/cgroup: "hierarchy:controllers:path".
struct GroupLine {
  std::vector<std::string> controllers;
  std::string controllerField;
  std::string path;
};

std::vector<GroupLine> readGroupLines(const std::string& fileName) {
  std::vector<GroupLine> lines;
  std::ifstream in(fileName);
  std::string text;
  while (std::getline(in, text)) {
    const std::size_t first = text.find(':');
    if (first == std::string::npos) continue;
    const std::size_t second = text.find(':', first + 1);
    if (second == std::string::npos) continue;
    GroupLine line;
    line.controllerField = text.substr(first + 1, second - first - 1);
    line.path = text.substr(second + 1);
    std::stringstream names(line.controllerField);
    std::string name;
    while (std::getline(names, name, ',')) line.controllers.push_back(name);
    lines.push_back(line);
  }
  return lines;
}

// A limit file's value: a whole number of bytes, or "max". Anything else
// (or no file) is no limit.
double readLimitFile(const std::string& fileName) {
  std::ifstream in(fileName);
  std::string word;
  if (!(in >> word)) return unlimited;
  if (word.empty() ||
      !std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    return unlimited;
  return std::strtod(word.c_str(), nullptr);
}

// The smallest limit in fileName of the group at path under hierarchyDir
// and of each of its ancestors up to the hierarchy's root, less what the
// group uses by usageFile when one is named. A group that the mount does not
// show (a container that sees only its own part of the tree) is skipped: its
// nearest shown ancestor still counts.
double smallestAlongPath(const std::string& hierarchyDir, std::string path,
                         const std::string& fileName, const char* usageFile = nullptr) {
  double smallest = unlimited;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::string groupDir = hierarchyDir;
    groupDir += path;
    groupDir += '/';
    double room = readLimitFile(groupDir + fileName);
    if (usageFile != nullptr && std::isfinite(room)) {
      const double used = readLimitFile(groupDir + usageFile);
      if (std::isfinite(used)) room = std::max(0.0, room - used);
    }
    smallest = std::min(smallest, room);
    if (path.empty()) return smallest;
    path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  }
}

}  // namespace

namespace {

// The limits of the groups along this process's paths; with usage, the room
// they leave.
double controlGroupBytes(const MemoryLimitFiles& files, bool usage) {
  double limit = unlimited;
  const char* const unifiedUsage = usage ? "memory.current" : nullptr;
  const char* const v1Usage = usage ? "memory.usage_in_bytes" : nullptr;
  for (const GroupLine& line : readGroupLines(files.procDir + "/self/cgroup")) {
    if (line.controllerField.empty()) {
      // The unified hierarchy: mounted at the root, or beside the v1
      // controllers on hosts that have both.
      limit = std::min(limit,
                       smallestAlongPath(files.cgroupDir, line.path, "memory.max", unifiedUsage));
      limit = std::min(limit, smallestAlongPath(files.cgroupDir + "/unified", line.path,
                                                "memory.max", unifiedUsage));
    } else if (std::find(line.controllers.begin(), line.controllers.end(), "memory") !=
               line.controllers.end()) {
      // A v1 hierarchy is mounted under the names of its controllers
      // ("memory", or "cpu,memory" when they share one).
      for (const std::string& dir : {line.controllerField, std::string("memory")})
        limit = std::min(limit, smallestAlongPath(files.cgroupDir + "/" + dir, line.path,
                                                  "memory.limit_in_bytes", v1Usage));
    }
  }
  return limit;
}

}  // namespace

double controlGroupLimitBytes(const MemoryLimitFiles& files) {
  return controlGroupBytes(files, false);
}

double controlGroupRoomBytes(const MemoryLimitFiles& files) {
  return controlGroupBytes(files, true);
}

double physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && pageSize > 0) return static_cast<double>(pages) * pageSize;
  return unlimited;
}

double availableMemoryBytes(const MemoryLimitFiles& files) {
  std::ifstream in(files.procDir + "/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::istringstream fields(line.substr(13));
    double kiB = -1;
    std::string unit;
    if (fields >> kiB >> unit && kiB >= 0 && unit == "kB") return kiB * 1024;
    break;
  }
  return physicalMemoryBytes();
}

double residentLimitBytes(const MemoryLimitFiles& files) {
  return std::min(availableMemoryBytes(files), controlGroupRoomBytes(files));
}

double addressSpaceLimitBytes() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unlimited;
  return static_cast<double>(limit.rlim_cur);
}

double addressSpaceInUseBytes(const MemoryLimitFiles& files) {
  std::ifstream in(files.procDir + "/self/statm");
  double pages = 0;
  if (!(in >> pages)) return 0;
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  return pageSize > 0 ? pages * pageSize : 0;
}

long long userTasks(unsigned uid, const MemoryLimitFiles& files) {
  long long tasks = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(files.procDir, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; }))
      continue;
    // A process that ends meanwhile has no status file any more.
    std::ifstream status(entry->path() / "status");
    std::string line;
    bool ofUser = false;
    long long threads = 0;
    while (std::getline(status, line)) {
      std::istringstream fields(line);
      std::string label;
      fields >> label;
      if (label == "Uid:") {
        unsigned long long real = 0;
        ofUser = fields >> real && real == uid;
      } else if (label == "Threads:") {
        fields >> threads;
      }
    }
    if (ofUser) tasks += std::max(1LL, threads);
  }
  return tasks;
}

double taskRoom(const MemoryLimitFiles& files) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unlimited;
  // The kernel does not hold the superuser to this limit.
  if (getuid() == 0) return unlimited;
  const double used = static_cast<double>(userTasks(getuid(), files));
  return std::max(0.0, static_cast<double>(limit.rlim_cur) - used);
}

double parseStackSize(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) at++;
  const std::size_t digits = at;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) at++;
  if (at == digits) return 0;
  double size = std::strtod(text.substr(digits, at - digits).c_str(), nullptr);
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) at++;
  double unit = 1024;
  if (at < text.size()) {
    switch (std::toupper(static_cast<unsigned char>(text[at]))) {
      case 'B':
        unit = 1;
        break;
      case 'K':
        unit = 1024;
        break;
      case 'M':
        unit = 1024.0 * 1024;
        break;
      case 'G':
        unit = 1024.0 * 1024 * 1024;
        break;
      default:
        return 0;
    }
    at++;
  }
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) at++;
  if (at != text.size()) return 0;
  return size * unit;
}

double threadStackBytes() {
  const long pageSize = std::max(sysconf(_SC_PAGE_SIZE), 4096L);
  double stack = 0;
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && stack == 0) stack = parseStackSize(value);
  }
  if (stack == 0) {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    stack = size > 0 ? static_cast<double>(size) : 8.0 * 1024 * 1024;
  }
  return stack + pageSize;
}
