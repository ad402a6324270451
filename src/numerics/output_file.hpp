// An output file that a reader of its name sees complete or not at all.
//
// A regular file (or a name not yet taken) is written to a new temporary file
// in the same directory, named "." + the file's name + "." + the process id +
// "." + six random characters, and renamed over the name only once it is
// complete, synced and closed without error; the directory is synced after
// the rename. A name too long to leave room for the rest is shortened in the
// temporary file's name and ends in a hash of the whole name, so that the
// temporary file's name fits whenever the file's own does. Until the rename
// the temporary file is private to its owner; then it gets the old file's
// mode, and where permitted its owner and group (a new file gets the mode of
// a plainly created one). Until then the temporary file is removed on every
// way out: a failure (by the owner's destructor as the failure passes), an
// exit, and
// every signal whose default action ends the process (unless it is ignored
// or handled elsewhere), after which the signal ends the process as before.
// A run ended by SIGKILL leaves its temporary file; the next run on the same
// name removes every one whose process no longer exists and which no
// running writer holds locked. An existing file of the name stays as it was
// until the rename. A name that leads through symbolic links to a regular
// file is replaced at the end of the links; the links stay.
//
// Written in place instead: a regular file with more than one link (so that
// every name of it sees the new data), and one that this user may write
// while its directory takes no new file. The new content is first complete
// and synced in the temporary file (in memory for a directory that takes
// no new file); then, with the ending signals held and one run at a time,
// the room it needs is reserved in the file, so that a full disk fails
// while the old content is whole, and it is copied over the old content.
// During the copy the temporary file is named ".qelgen-rewrite." + the
// file's inode number. Should the run end within the copy all the same
// (SIGKILL, a power cut), that file keeps the new content, and the next run
// on any name of the file in that directory completes the copy from it
// before anything else (see rewriteCompleted).
//
// The name of an open descriptor (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N, or a link that leads to one) is written through that
// descriptor where it stands, never opened anew or replaced, so that
// "-o /dev/stdout >> log" appends to log. Any other kind of file (a device
// such as /dev/full, a FIFO, a symbolic link that leads nowhere) is opened
// and written directly when the file is committed, as a plain writer would.
//
// Every failure message is followed by the system's reason on a line of its
// own, such as "Permission denied" or "No space left on device".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "numerics/functions.hpp"

class OutputFile {
 public:
  OutputFile(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile& operator=(OutputFile&&) = delete;
  // A temporary file that was not committed is removed.
  ~OutputFile();

  // Writes source in the matrix layout (see writeToFile) and puts the file
  // in place. A failure fails: "ERROR: Can not open output file "
  // when a special file cannot be opened, "ERROR while writing output file "
  // when a write, the syncing, the closing or the rename fails; the
  // temporary file is removed and an existing file of the name is left
  // untouched (unless a failure comes while it is written in place).
  void commit(const Matrix& source, bool writeRowCount, bool writeColumnCount);
  // The same for the given bytes.
  void commit(const std::string& bytes);
  // The same for what write writes to the descriptor it is given (false
  // when a write failed, errno telling why).
  void commit(const std::function<bool(int)>& write);

  // Whether opening the file completed the copy of an in-place rewrite that
  // a run ended within had left unfinished.
  bool rewriteCompleted() const { return rewriteCompleted_; }

  enum class Way { direct, descriptor, inPlace, replace };

  friend OutputFile openOutputFile(const char* fileName);
  explicit OutputFile(const char* fileName);
  void openInPlace();
  void completeInterruptedRewrite(ino_t inode);
  void commitInPlace(const std::function<bool(int)>& write);
  void discard();

  std::string name_;         // as given: for messages, and opened directly
  std::string destination_;  // what the temporary file is renamed to
  std::string temporary_;    // the temporary file's name, while it has one
  std::string kept_;         // the name it takes for an in-place rewrite
  Way way_ = Way::direct;
  int fd_ = -1;      // the temporary file, or the descriptor named
  int target_ = -1;  // the file written in place
  int slot_ = -1;    // entry in the list of names removed on a signal
  bool rewriteCompleted_ = false;
};

// Writes all of the bytes to the descriptor, again after an interrupted
// write; false when a write fails (errno tells why).
bool writeAllBytes(int fd, const char* bytes, std::size_t count);

// Prepares the output file of the given name: creates its temporary file at
// once (removing those of ended runs first), so that a name that cannot be
// written (a missing directory, a directory, a parent that is a regular file,
// a file and directory this user may not write) fails now with
// "ERROR: Can not open output file ", the name and the reason, before any
// work is done for it. Special files are only looked at, not opened.
OutputFile openOutputFile(const char* fileName);

// Ends the program with "ERROR: The output file " name " is the same file as
// the input file " input "!" when the output file is a regular file that is
// also one of the inputs (the same device and inode, under any name).
void refuseOutputOverInputs(const char* fileName, const std::vector<std::string>& inputs);

// Ends the program with "ERROR: The output file " second " is the same file
// as the output file " first "!" when two of the given output names (empty
// ones skipped) lead to one regular file, or to one place where a file would
// be created: the last one written would replace the others.
void refuseOutputsOnOneFile(const std::vector<const char*>& fileNames);

// Opens /dev/null on each of the standard descriptors 0 to 2 that is
// closed; called before anything else opens a file. A closed one would
// otherwise be the next file's descriptor, and the reports meant for the
// stream would go into that file. The name of such a descriptor
// (/dev/stdout of a closed standard output) still fails as a descriptor
// that is not open. False when /dev/null can not be opened.
bool openClosedStandardStreams();

// Once per process, whoever calls it first: the temporary files of output
// files not yet committed are removed at exit and on every signal whose
// default action ends the process (unless it is ignored or handled
// elsewhere). The program calls it at its start; an output file, when it
// opens, as well.
void protectPendingFiles();
