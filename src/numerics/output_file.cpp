#include "numerics/output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <utility>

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

constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE};

void removePendingFiles() {
  const pid_t self = getpid();
  for (PendingFile& file : pendingFiles)
    if (file.owner.load() == self) unlink(file.name);
}

// Async-signal-safe: unlink, signal and raise only. The signal stays blocked
// until the handler returns, and then ends the process by its default action,
// so the exit status still tells which signal it was.
extern "C" void removePendingFilesAndRaise(int sig) {
  removePendingFiles();
  signal(sig, SIG_DFL);
  raise(sig);
}

extern "C" void removePendingFilesAtExit() { removePendingFiles(); }

sigset_t endingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : endingSignals) sigaddset(&set, sig);
  return set;
}

// Once per process: the removal at exit, and handlers for
// the ending signals that are at their default action. A signal that is
// ignored (as under nohup) stays ignored; one with a handler of its own keeps
// it.
void protectPendingFiles() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(removePendingFilesAtExit);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = removePendingFilesAndRaise;
  action.sa_mask = endingSignalSet();
  for (int sig : endingSignals) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_DFL)
      sigaction(sig, &action, nullptr);
  }
}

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

[[noreturn]] void failCannotOpen(const std::string& name) {
  throw Failure(messageText("\nERROR: Can not open output file ", name, "\n"));
}

[[noreturn]] void failWriting(const std::string& name) {
  throw Failure(messageText("\nERROR while writing output file ", name, "\n"));
}

// What a file created plainly (open with mode 0666) gets.
mode_t plainFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFile::OutputFile(const char* fileName) : name_(fileName) {
  struct stat info;
  if (stat(fileName, &info) == 0) {
    if (S_ISDIR(info.st_mode)) failCannotOpen(name_);
    if (!S_ISREG(info.st_mode)) return;  // a special file: written directly
    // The file itself, through any symbolic links, so that links stay links.
    // A file without a path of its own (such as a deleted file that the
    // standard output still writes to) is written directly.
    const std::unique_ptr<char, decltype(&free)> real(realpath(fileName, nullptr), &free);
    if (!real) return;
    destination_ = real.get();
  } else if (lstat(fileName, &info) == 0) {
    // A symbolic link that leads nowhere (such as /dev/stdout when the
    // standard output is closed) is never replaced: written directly.
    return;
  } else {
    destination_ = name_;
  }
  const std::size_t slash = destination_.rfind('/');
  const std::size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
  if (baseStart == destination_.size()) failCannotOpen(name_);
  temporary_ = destination_.substr(0, baseStart) + "." + destination_.substr(baseStart) + ".XXXXXX";

  const mode_t mode = plainFileMode();
  protectPendingFiles();
  // No ending signal between the file's creation and its entry in the list.
  const sigset_t ending = endingSignalSet();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &ending, &previous);
  fd_ = mkostemp(&temporary_[0], O_CLOEXEC);
  if (fd_ >= 0) slot_ = addPending(temporary_);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (fd_ < 0) {
    temporary_.clear();
    failCannotOpen(name_);
  }
  // mkostemp makes the file private to its owner.
  if (fchmod(fd_, mode) != 0) {
    discard();
    failCannotOpen(name_);
  }
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : name_(std::move(other.name_)),
      destination_(std::move(other.destination_)),
      temporary_(std::move(other.temporary_)),
      fd_(other.fd_),
      slot_(other.slot_) {
  other.temporary_.clear();
  other.fd_ = -1;
  other.slot_ = -1;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
  dropPending(slot_);
  slot_ = -1;
}

void OutputFile::commit(const Matrix& source, bool writeRowCount, bool writeColumnCount) {
  if (temporary_.empty()) {
    const int fd = open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) failCannotOpen(name_);
    const bool written = writeMatrixLayout(fd, source, writeRowCount, writeColumnCount);
    if (close(fd) != 0 || !written) failWriting(name_);
    return;
  }
  const bool written = writeMatrixLayout(fd_, source, writeRowCount, writeColumnCount);
  const bool closed = close(fd_) == 0;
  fd_ = -1;
  if (!written || !closed || rename(temporary_.c_str(), destination_.c_str()) != 0) {
    discard();
    failWriting(name_);
  }
  temporary_.clear();
  dropPending(slot_);
  slot_ = -1;
}

OutputFile openOutputFile(const char* fileName) { return OutputFile(fileName); }
