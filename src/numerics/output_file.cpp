#include "numerics/output_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The temporary files not yet renamed, in storage a signal handler can read
// without allocating. An entry belongs to the process that created the file,
// so that a forked child never removes its parent's. Beyond maxPendingFiles
// at once, a temporary file is removed by its OutputFile only.
constexpr int maxPendingFiles = 8;

struct PendingFile {
  std::atomic<pid_t> owner{0};  // 0: free; -1: being filled in
  char name[PATH_MAX];
};
PendingFile pendingFiles[maxPendingFiles];

// Every signal whose default action ends the process (with or without a core
// dump), but SIGKILL, which no process can catch; the real-time signals are
// added where the set is made.
constexpr int endingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
    SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Calls visit for every ending signal.
template <typename Visit>
void forEachEndingSignal(Visit visit) {
  for (int sig : endingSignals) visit(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) visit(sig);
}

void removePendingFiles() {
  const pid_t self = getpid();
  for (PendingFile& file : pendingFiles)
    if (file.owner.load() == self) unlink(file.name);
}

// Async-signal-safe: unlink, signal and raise only. The signal stays blocked
// until the handler returns, and then ends the process by its default action,
// so the exit status still tells which signal it was.
// While a file is rewritten in place the ending signals are held: blocked
// in the thread that writes, and, should one reach another thread (such as
// an idle one of the runtime's), kept here until the rewrite is done. A fault
// of the program itself is never held: its handler must not return.
std::atomic<bool> holdingSignals{false};
std::atomic<int> heldSignal{0};

bool isFault(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
         sig == SIGSYS;
}

extern "C" void removePendingFilesAndRaise(int sig) {
  if (holdingSignals.load() && !isFault(sig)) {
    int none = 0;
    heldSignal.compare_exchange_strong(none, sig);
    return;
  }
  removePendingFiles();
  signal(sig, SIG_DFL);
  raise(sig);
}

extern "C" void removePendingFilesAtExit() { removePendingFiles(); }

sigset_t endingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  forEachEndingSignal([&](int sig) { sigaddset(&set, sig); });
  return set;
}

// The removal at exit, and handlers for the ending signals that are at their
// default action. A signal that is ignored (as under nohup) stays ignored;
// one with a handler of its own keeps it.
void installPendingFileRemoval() {
  std::atexit(removePendingFilesAtExit);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = removePendingFilesAndRaise;
  action.sa_mask = endingSignalSet();
  forEachEndingSignal([&](int sig) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_DFL)
      sigaction(sig, &action, nullptr);
  });
}

}  // namespace

void protectPendingFiles() {
  // Once, whichever thread comes first.
  static const bool installed = (installPendingFileRemoval(), true);
  (void)installed;
}

namespace {

// Enters a name in the list; -1 when there is no room.
int addPending(const std::string& name) {
  if (name.size() >= sizeof pendingFiles[0].name) return -1;
  for (int k = 0; k < maxPendingFiles; k++) {
    pid_t free = 0;
    if (pendingFiles[k].owner.compare_exchange_strong(free, -1)) {
      std::memcpy(pendingFiles[k].name, name.c_str(), name.size() + 1);
      pendingFiles[k].owner.store(getpid());
      return k;
    }
  }
  return -1;
}

void dropPending(int slot) {
  if (slot >= 0) pendingFiles[slot].owner.store(0);
}

// The standard descriptors that were closed when the program started.
bool closedAtStart[3] = {false, false, false};

// Each message, then the system's reason on a line of its own.
[[noreturn]] void failCannotOpen(const std::string& name, int error) {
  throw Failure(
      messageText("\nERROR: Can not open output file ", name, "\n", std::strerror(error), "\n"));
}

[[noreturn]] void failWriting(const std::string& name, int error) {
  throw Failure(
      messageText("\nERROR while writing output file ", name, "\n", std::strerror(error), "\n"));
}

// What a file created plainly (open with mode 0666) gets.
mode_t plainFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The descriptor that a name of an open descriptor stands for (/dev/stdout,
// /dev/fd/3, /proc/self/fd/3, or a symbolic link that leads to one), else -1.
int descriptorNamed(const char* fileName) {
  const std::string prefixes[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                                  "/proc/" + std::to_string(getpid()) + "/fd/"};
  std::string path = fileName;
  for (int links = 0; links < 40; links++) {
    if (path == "/dev/stdin") return 0;
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    for (const std::string& prefix : prefixes) {
      if (path.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string number = path.substr(prefix.size());
      if (number.empty() || number.size() > 9 ||
          number.find_first_not_of("0123456789") != std::string::npos)
        return -1;
      return std::atoi(number.c_str());
    }
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return -1;
    // A descriptor's link however the path to it is spelt (/dev/./fd/1).
    const std::size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::unique_ptr<char, decltype(&free)> directory(
        realpath(slash == std::string::npos ? "."
                 : slash == 0               ? "/"
                                            : path.substr(0, slash).c_str(),
                 nullptr),
        &free);
    if (directory && directory.get() + std::string("/") == prefixes[3] && !last.empty() &&
        last.size() <= 9 && last.find_first_not_of("0123456789") == std::string::npos)
      return std::atoi(last.c_str());
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) return -1;
    target[length] = '\0';
    if (target[0] == '/') {
      path = target;
    } else {
      path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
  }
  return -1;
}

// A temporary file's name: "." stem "." pid "." and six characters of
// mkostemp. The stem is the file's own name when that leaves room for the
// rest within the longest name the directory allows; otherwise a shortened
// name, cut where no character is split, and a hash of the whole name, so
// that it stays that name's own.
constexpr long temporaryExtraChars = 19;  // "." "." up to 10 digits "." XXXXXX

std::string temporaryStem(const std::string& base, long nameMax) {
  const long room = std::max(nameMax - temporaryExtraChars, 16L);
  if (static_cast<long>(base.size()) <= room) return base;
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : base) hash = (hash ^ c) * 16777619u;
  char tail[16];
  std::snprintf(tail, sizeof tail, "~%08x", static_cast<unsigned>(hash));
  std::size_t keep = static_cast<std::size_t>(room) - std::strlen(tail);
  while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) keep--;
  return base.substr(0, keep) + tail;
}

bool isTemporarySuffix(const std::string& name, std::size_t start, pid_t* pid) {
  const std::size_t dot = name.find('.', start);
  if (dot == std::string::npos || dot == start || dot - start > 10) return false;
  if (name.find_first_not_of("0123456789", start) != dot || name[start] == '0') return false;
  if (name.size() != dot + 7) return false;
  for (std::size_t k = dot + 1; k < name.size(); k++)
    if (!std::isalnum(static_cast<unsigned char>(name[k]))) return false;
  const long long value = std::atoll(name.c_str() + start);
  // Never 0 or below: kill would then reach a whole group of processes.
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

// Removes the temporary files of this stem that a run which no longer exists
// left behind (a run killed by SIGKILL, or by the kernel for want of
// memory). A run holds a lock on its temporary file for as long as it
// writes, so that a file of a run that goes on where its process id means
// nothing (another PID namespace sharing the directory) is kept too.
void removeEndedRunsTemporaries(const std::string& directory, const std::string& stem) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  const std::string prefix = "." + stem + ".";
  const pid_t self = getpid();
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    pid_t pid = 0;
    if (name.compare(0, prefix.size(), prefix) != 0 ||
        !isTemporarySuffix(name, prefix.size(), &pid) || pid == self)
      continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    const int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0)
      unlinkat(dirfd(dir), name.c_str(), 0);
    close(fd);
  }
  closedir(dir);
}

// The old file's mode, and where permitted its owner and group, for the
// file that replaces it; a plainly created file's mode when there is none.
void giveRights(int fd, const std::string& destination) {
  struct stat old;
  if (stat(destination.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
    fchmod(fd, plainFileMode());
    return;
  }
  // The owner first: a change of owner clears the set-user-ID bits.
  if (old.st_uid != geteuid() || old.st_gid != getegid()) {
    // Where neither is permitted, the file becomes this user's.
    const bool kept = fchown(fd, old.st_uid, old.st_gid) == 0 ||
                      fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
    static_cast<void>(kept);
  }
  fchmod(fd, old.st_mode & 07777);
}

// Makes the rename itself durable. A directory that can not be synced (some
// file systems refuse it) changes nothing: the file is in place.
void syncDirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : path.substr(0, slash);
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

bool writeAllBytes(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t done = write(fd, bytes, count);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += done;
    count -= static_cast<std::size_t>(done);
  }
  return true;
}

namespace {

// The directory part of a path, with its slash ("" for none).
std::string directoryPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The name beside destination that keeps the complete new content of an
// in-place rewrite until every byte of it is in the file: named after the
// file's inode, so that a run on any of the file's names in the directory
// finds it, and it is never taken for another file that has since got the
// name.
std::string keptFileName(const std::string& destination, ino_t inode) {
  return directoryPart(destination) + ".qelgen-rewrite." + std::to_string(inode);
}

// Whether the file of the path was made no later than the open file (to
// the file system's tick); true where the file system does not tell when a
// file was made.
bool bornBefore(const std::string& path, int fd) {
  struct statx earlier;
  struct statx later;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &earlier) != 0 ||
      statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &later) != 0 ||
      (earlier.stx_mask & STATX_BTIME) == 0 || (later.stx_mask & STATX_BTIME) == 0)
    return true;
  if (earlier.stx_btime.tv_sec != later.stx_btime.tv_sec)
    return earlier.stx_btime.tv_sec < later.stx_btime.tv_sec;
  return earlier.stx_btime.tv_nsec <= later.stx_btime.tv_nsec;
}

// Room on the disk for size bytes of the file, taken before any old byte is
// overwritten, so that a full disk fails while the file is still whole. The
// file's size stays as it is where the file system can reserve without
// growing it.
bool reserveSpace(int fd, off_t size) {
  if (size == 0) return true;
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return true;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  if (info.st_size >= size) return true;
  const int error = posix_fallocate(fd, 0, size);
  errno = error;
  return error == 0;
}

// Copies the whole of source over target from its start and cuts target to
// the same length, then syncs it; false when a step fails (errno tells why).
bool copyContent(int source, int target) {
  struct stat info;
  if (fstat(source, &info) != 0) return false;
  std::vector<char> buffer(std::size_t(1) << 20);
  off_t offset = 0;
  while (offset < info.st_size) {
    const ssize_t got = pread(source, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    for (ssize_t put = 0; put < got;) {
      const ssize_t done = pwrite(target, buffer.data() + put, got - put, offset + put);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return false;
      put += done;
    }
    offset += got;
  }
  return ftruncate(target, info.st_size) == 0 && fsync(target) == 0;
}

// Every ending signal held from the constructor to the destructor: a signal
// that comes meanwhile acts once the destructor has run.
class HeldSignals {
 public:
  HeldSignals() {
    protectPendingFiles();
    holdingSignals.store(true);
    const sigset_t ending = endingSignalSet();
    pthread_sigmask(SIG_BLOCK, &ending, &previous_);
  }
  // A signal held meanwhile now acts: one blocked here as the mask is
  // restored, one that another thread took as it would have there.
  ~HeldSignals() {
    holdingSignals.store(false);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    const int sig = heldSignal.exchange(0);
    if (sig != 0) removePendingFilesAndRaise(sig);
  }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t previous_;
};

// Held from the constructor to the destructor: one rewrite of a file at a
// time, among all runs.
class RewriteLock {
 public:
  explicit RewriteLock(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~RewriteLock() { flock(fd_, LOCK_UN); }
  RewriteLock(const RewriteLock&) = delete;
  RewriteLock& operator=(const RewriteLock&) = delete;

 private:
  int fd_;
};

}  // namespace

void refuseOutputOverInputs(const char* fileName, const std::vector<std::string>& inputs) {
  struct stat output;
  if (stat(fileName, &output) != 0 || !S_ISREG(output.st_mode)) return;
  for (const std::string& input : inputs) {
    struct stat info;
    if (input.empty() || stat(input.c_str(), &info) != 0) continue;
    if (info.st_dev == output.st_dev && info.st_ino == output.st_ino) {
      throw Failure(messageText("\nERROR: The output file ", fileName,
                                " is the same file as the input file ", input, "!\n"));
    }
  }
}

namespace {

// Where a name leads: a regular file by its device and inode; a name that
// leads to nothing yet by its directory's device and inode and its last
// component; nothing for a special file or a name that can not be resolved.
struct FilePlace {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string entry;  // empty for an existing file

  bool operator==(const FilePlace& other) const {
    return known && other.known && device == other.device && inode == other.inode &&
           entry == other.entry;
  }
};

FilePlace placeOf(const char* fileName) {
  FilePlace place;
  struct stat info;
  if (stat(fileName, &info) == 0) {
    if (!S_ISREG(info.st_mode)) return place;
    place = FilePlace{true, info.st_dev, info.st_ino, std::string()};
    return place;
  }
  const std::string name(fileName);
  const std::size_t slash = name.find_last_of('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
  const std::string entry = slash == std::string::npos ? name : name.substr(slash + 1);
  if (entry.empty() || stat(directory.c_str(), &info) != 0) return place;
  place = FilePlace{true, info.st_dev, info.st_ino, entry};
  return place;
}

}  // namespace

void refuseOutputsOnOneFile(const std::vector<const char*>& fileNames) {
  std::vector<std::pair<const char*, FilePlace>> places;
  for (const char* fileName : fileNames) {
    if (fileName == nullptr || fileName[0] == '\0') continue;
    const FilePlace place = placeOf(fileName);
    for (const auto& earlier : places) {
      if (earlier.second == place) {
        throw Failure(messageText("\nERROR: The output file ", fileName,
                                  " is the same file as the output file ", earlier.first, "!\n"));
      }
    }
    places.emplace_back(fileName, place);
  }
}

OutputFile::OutputFile(const char* fileName) : name_(fileName) {
  const int descriptor = descriptorNamed(fileName);
  if (descriptor >= 0) {
    if (descriptor <= 2 && closedAtStart[descriptor]) failCannotOpen(name_, EBADF);
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0) failCannotOpen(name_, errno);
    if ((flags & O_ACCMODE) == O_RDONLY) failCannotOpen(name_, EBADF);
    way_ = Way::descriptor;
    fd_ = descriptor;
    return;
  }
  struct stat info;
  ino_t inode = 0;
  if (stat(fileName, &info) == 0) {
    if (S_ISDIR(info.st_mode)) failCannotOpen(name_, EISDIR);
    if (!S_ISREG(info.st_mode)) return;  // a special file: written directly
    // The file itself, through any symbolic links, so that links stay links.
    // A file without a path of its own (such as a deleted file that a
    // descriptor still writes to) is written directly.
    const std::unique_ptr<char, decltype(&free)> real(realpath(fileName, nullptr), &free);
    if (!real) return;
    destination_ = real.get();
    inode = info.st_ino;
    completeInterruptedRewrite(inode);
    // A second name of the file would keep the old data: written in place.
    if (info.st_nlink > 1) openInPlace();
  } else if (lstat(fileName, &info) == 0) {
    // A symbolic link that leads nowhere is never replaced: written directly.
    return;
  } else if (errno != ENOENT) {
    failCannotOpen(name_, errno);
  } else {
    destination_ = name_;
  }
  const std::size_t slash = destination_.rfind('/');
  const std::size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
  if (baseStart == destination_.size()) failCannotOpen(name_, EISDIR);
  const std::string directory = baseStart == 0 ? "." : destination_.substr(0, baseStart);
  const long nameMax = pathconf(directory.c_str(), _PC_NAME_MAX);
  const std::string stem =
      temporaryStem(destination_.substr(baseStart), nameMax > 0 ? nameMax : 255);
  removeEndedRunsTemporaries(directory, stem);
  temporary_ =
      destination_.substr(0, baseStart) + "." + stem + "." + std::to_string(getpid()) + ".XXXXXX";

  protectPendingFiles();
  int error = 0;
  {
    // No ending signal between the file's creation and its entry in the list.
    const HeldSignals held;
    // Private to its owner (as mkostemp makes it) until it is complete.
    fd_ = mkostemp(&temporary_[0], O_CLOEXEC);
    error = errno;
    if (fd_ >= 0) {
      flock(fd_, LOCK_EX | LOCK_NB);
      slot_ = addPending(temporary_);
    }
  }
  if (fd_ < 0) {
    temporary_.clear();
    // An existing file that this user may write while its directory takes
    // no new file is written in place, its new content held in memory.
    if (way_ != Way::inPlace && stat(destination_.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      openInPlace();
    if (way_ == Way::inPlace) {
      fd_ = memfd_create("qelgen-output", MFD_CLOEXEC);
      if (fd_ < 0) failCannotOpen(name_, errno);
      return;
    }
    failCannotOpen(name_, error);
  }
  if (way_ == Way::inPlace) {
    kept_ = keptFileName(destination_, inode);
    return;
  }
  way_ = Way::replace;
}

void OutputFile::openInPlace() {
  target_ = open(destination_.c_str(), O_WRONLY | O_CLOEXEC);
  if (target_ < 0) failCannotOpen(name_, errno);
  way_ = Way::inPlace;
}

void OutputFile::completeInterruptedRewrite(ino_t inode) {
  const std::string kept = keptFileName(destination_, inode);
  const int source = open(kept.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (source < 0) {
    // Anything else of that name is in the way of a rewrite.
    struct stat info;
    if (lstat(kept.c_str(), &info) == 0) failCannotOpen(name_, EEXIST);
    return;
  }
  // Only a kept file of this user's runs, made for this file (one older
  // than the file was left for an earlier file of that inode number); none
  // that a run still holds (it holds the file's rewrite too, and is done
  // with both before this run rewrites the file).
  struct stat info;
  if (fstat(source, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      !bornBefore(destination_, source)) {
    close(source);
    failCannotOpen(name_, EEXIST);
  }
  if (flock(source, LOCK_EX | LOCK_NB) != 0) {
    close(source);
    return;
  }
  const int target = open(destination_.c_str(), O_WRONLY | O_CLOEXEC);
  if (target < 0) {
    const int error = errno;
    close(source);
    failCannotOpen(name_, error);
  }
  bool done = false;
  int error = 0;
  {
    const RewriteLock lock(target);
    const HeldSignals held;
    done = reserveSpace(target, info.st_size) && copyContent(source, target);
    error = errno;
    if (done) {
      unlink(kept.c_str());
      syncDirectoryOf(kept);
    }
  }
  close(target);
  close(source);
  if (!done) failWriting(name_, error);
  rewriteCompleted_ = true;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : name_(std::move(other.name_)),
      destination_(std::move(other.destination_)),
      temporary_(std::move(other.temporary_)),
      kept_(std::move(other.kept_)),
      way_(other.way_),
      fd_(other.fd_),
      target_(other.target_),
      slot_(other.slot_),
      rewriteCompleted_(other.rewriteCompleted_) {
  other.temporary_.clear();
  other.way_ = Way::direct;
  other.fd_ = -1;
  other.target_ = -1;
  other.slot_ = -1;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (fd_ >= 0 && way_ != Way::descriptor) close(fd_);
  fd_ = -1;
  if (target_ >= 0) close(target_);
  target_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
  dropPending(slot_);
  slot_ = -1;
}

void OutputFile::commit(const Matrix& source, bool writeRowCount, bool writeColumnCount) {
  commit([&](int fd) { return writeMatrixLayout(fd, source, writeRowCount, writeColumnCount); });
}

void OutputFile::commit(const std::string& bytes) {
  commit([&](int fd) { return writeAllBytes(fd, bytes.data(), bytes.size()); });
}

void OutputFile::commit(const std::function<bool(int)>& write) {
  switch (way_) {
    case Way::descriptor: {
      // After everything the streams hold, since they may share the file.
      std::cout.flush();
      std::cerr.flush();
      if (!write(fd_)) failWriting(name_, errno);
      fd_ = -1;
      return;
    }
    case Way::direct: {
      const int fd = open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) failCannotOpen(name_, errno);
      const bool written = write(fd);
      const int error = errno;
      if (!written) {
        close(fd);
        failWriting(name_, error);
      }
      if (close(fd) != 0) failWriting(name_, errno);
      return;
    }
    case Way::inPlace:
      commitInPlace(write);
      return;
    case Way::replace:
      break;
  }
  bool done = write(fd_);
  if (done) {
    giveRights(fd_, destination_);
    done = fsync(fd_) == 0;
  }
  int error = errno;
  if (close(fd_) != 0 && done) {
    done = false;
    error = errno;
  }
  fd_ = -1;
  if (done && rename(temporary_.c_str(), destination_.c_str()) != 0) {
    done = false;
    error = errno;
  }
  if (!done) {
    discard();
    failWriting(name_, error);
  }
  temporary_.clear();
  dropPending(slot_);
  slot_ = -1;
  syncDirectoryOf(destination_);
}

// The new content complete and synced in the temporary file first; then,
// one rewrite of the file at a time and with the ending signals held, the
// temporary file takes the kept file's name, the room for the content is
// reserved in the file, and the content is copied over the old one. Only
// then does the kept file go. A run ended within (by SIGKILL or a power
// cut) leaves the kept file, and the next run on the name completes the
// copy from it.
void OutputFile::commitInPlace(const std::function<bool(int)>& write) {
  if (!write(fd_) || (!kept_.empty() && fsync(fd_) != 0)) {
    const int error = errno;
    discard();
    failWriting(name_, error);
  }
  bool renamed = false;
  bool overwriting = false;
  bool done = false;
  int error = 0;
  {
    const RewriteLock lock(target_);
    const HeldSignals held;
    if (!kept_.empty()) {
      // Never over another file of that name.
      renamed =
          renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, kept_.c_str(), RENAME_NOREPLACE) == 0;
      if (!renamed && errno == EINVAL)
        // A file system without that rename: a second name, and the first
        // one gone.
        renamed = link(temporary_.c_str(), kept_.c_str()) == 0 && unlink(temporary_.c_str()) == 0;
      error = errno;
      if (renamed) {
        temporary_.clear();
        dropPending(slot_);
        slot_ = -1;
        syncDirectoryOf(kept_);
      }
    }
    struct stat info;
    if (kept_.empty() || renamed) {
      if (fstat(fd_, &info) != 0 || !reserveSpace(target_, info.st_size)) {
        error = errno;
      } else {
        overwriting = true;
        done = copyContent(fd_, target_);
        error = errno;
      }
    }
    // Complete, or not a byte of the old content overwritten: the kept file
    // is no longer needed.
    if (renamed && (done || !overwriting)) {
      unlink(kept_.c_str());
      syncDirectoryOf(kept_);
    }
  }
  if (!done) {
    discard();
    failWriting(name_, error);
  }
  discard();
}

OutputFile openOutputFile(const char* fileName) { return OutputFile(fileName); }

bool openClosedStandardStreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor, so fd itself: those below it are open.
    // Closed again by an exec, so that the program started again finds the
    // stream as it was given.
    const int opened = open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (opened != fd) return false;
    closedAtStart[fd] = true;
  }
  return true;
}
