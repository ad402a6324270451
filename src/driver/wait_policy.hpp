// How the OpenMP runtime's idle threads wait when the user has not said:
// chosen from how busy the machine is when the program starts.
#pragma once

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

// When no runtime setting is given and the machine is busy, starts the
// program's own file again at once with OMP_WAIT_POLICY=passive added. Returns
// only when the program goes on as it is: no restart was needed, or it failed.
void waitPassivelyWhenBusy(char* argv[], const char* statPath = "/proc/stat");
