// How the OpenMP runtime's idle threads wait when the user has not said:
// chosen from how busy the machine is when the program starts.
#pragma once

#include <cstdint>
#include <string>

// Whether the environment holds a setting of the OpenMP runtime (a variable
// whose name begins with OMP_ or GOMP_).
bool threadSettingsGiven(char** environment);

// The tasks that are running or ready to run, as the kernel's statistics
// text (the contents of /proc/stat) counts them on its "procs_running" line;
// -1 when the text has no such line.
int runnableTasks(const std::string& statText);

// The smallest count of runnable tasks over a few readings of the file
// (a task that only passes by is not counted); -1 when it cannot be read.
int runnableTasksNow(const char* statPath);

// Whether idle threads should sleep at once rather than spin: when the other
// programs alone keep more tasks running than the run has cores. Near as many
// as the cores both ways measure alike, and a task that passes by at the
// moment of reading must not tip a machine with a core to spare. otherTasks
// below 0 (not known) keeps the runtime's default.
bool waitPassively(int otherTasks, int cores);

// The cores this process may run on.
int usableCores();

// A file as the kernel names it: its device and inode.
struct FileIdentity {
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long inode = 0;
  bool operator==(const FileIdentity& other) const {
    return major == other.major && minor == other.minor && inode == other.inode;
  }
};

// The file mapped at address, as the kernel's table of this process's
// mappings (the contents of /proc/self/maps) shows it; false when no file is
// mapped there or the text has no such line.
bool fileMappedAt(const std::string& mapsText, std::uintptr_t address, FileIdentity& file);

// A descriptor of the file that the kernel started this process from, opened
// through exePath (the kernel's own link to it), when it is the very file
// that holds mapsPath's mapping of this code: -1 otherwise (the dynamic
// loader was started with the program as its argument, or either cannot be
// read).
int openRunningProgram(const char* exePath = "/proc/self/exe",
                       const char* mapsPath = "/proc/self/maps");

// When no runtime setting is given and the machine is busy, starts the
// running program's own file again at once with OMP_WAIT_POLICY=passive
// added. Returns only when the program goes on as it is: no restart was
// needed, the running file could not be proven, or the restart failed.
void waitPassivelyWhenBusy(char* argv[], const char* statPath = "/proc/stat");
