// An output file that a reader of its name sees complete or not at all.
//
// A regular file (or a name not yet taken) is written to a new temporary file
// in the same directory, named "." + the file's name + ".XXXXXX", and renamed
// over the name only once it is complete and closed without error. Until
// then the temporary file is removed on every way out: a failure (by the
// owner's destructor as the failure passes), an exit, and the signals that end a process
// (SIGINT, SIGTERM, SIGHUP, SIGXFSZ and SIGPIPE, unless they are ignored or
// handled elsewhere), after which the signal ends the process as before. An
// existing file of the name stays as it was until the rename. A name that
// leads through symbolic links to a regular file is replaced at the end of
// the links; the links stay.
//
// Any other kind of file (a device such as /dev/stdout or /dev/full, a FIFO,
// a symbolic link that leads nowhere) is opened and written directly when
// the file is committed, as a plain writer would.
#pragma once

#include <string>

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
  // when a write, the closing or the rename fails; the temporary file is
  // removed and an existing file of the name is left untouched.
  void commit(const Matrix& source, bool writeRowCount, bool writeColumnCount);

 private:
  friend OutputFile openOutputFile(const char* fileName);
  explicit OutputFile(const char* fileName);
  void discard();

  std::string name_;         // as given: for messages, and opened directly
  std::string destination_;  // what the temporary file is renamed to
  std::string temporary_;    // empty when the name is written directly
  int fd_ = -1;
  int slot_ = -1;  // entry in the list of names removed on a signal
};

// Prepares the output file of the given name: creates its temporary file at
// once, so that a name that cannot be written (a missing directory, a
// directory, a parent that is a regular file) fails now with
// "ERROR: Can not open output file " and the name, before any work is done
// for it. Special files are only looked at, not opened.
OutputFile openOutputFile(const char* fileName);
