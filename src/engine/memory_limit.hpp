// How much memory this process may use: its control groups' limits (cgroup
// v2 and v1), its address-space limit (ulimit -v) and the physical memory.
#pragma once

#include <string>

// Where the kernel's files are read from; tests point these at a tree of
// their own.
struct MemoryLimitFiles {
  std::string procDir = "/proc";             // holds meminfo, self/cgroup and self/statm
  std::string cgroupDir = "/sys/fs/cgroup";  // the mount point of the hierarchies
};

// The smallest memory limit of the groups that hold this process, each
// group and its ancestors alike: memory.max of the unified (v2) hierarchy
// and memory.limit_in_bytes of the v1 memory controller. "max", a missing
// or unreadable file count as no limit; infinity when there is none.
double controlGroupLimitBytes(const MemoryLimitFiles& files = MemoryLimitFiles());

// The least room left in the groups that hold this process, each group and
// its ancestors alike: its limit less what its processes use now
// (memory.current of v2, memory.usage_in_bytes of v1; none read counts as
// none used); infinity when no group is limited.
double controlGroupRoomBytes(const MemoryLimitFiles& files = MemoryLimitFiles());

// The installed memory; infinity when the system does not tell.
double physicalMemoryBytes();

// The memory the system can give without swapping (MemAvailable of
// meminfo); the installed memory when meminfo does not tell.
double availableMemoryBytes(const MemoryLimitFiles& files = MemoryLimitFiles());

// The lesser of the memory available and the room left in the control
// groups: what a run may take before the kernel ends it or other programs
// are pushed out.
double residentLimitBytes(const MemoryLimitFiles& files = MemoryLimitFiles());

// The soft limit on the address space (RLIMIT_AS); infinity when unlimited.
double addressSpaceLimitBytes();

// The address space the process has mapped now (the first field of
// self/statm); 0 when it cannot be read.
double addressSpaceInUseBytes(const MemoryLimitFiles& files = MemoryLimitFiles());

// The tasks (processes and threads) of the user with real user id uid, as
// the kernel counts them against the process limit: the Threads lines of the
// status files under procDir of that user's processes.
long long userTasks(unsigned uid, const MemoryLimitFiles& files = MemoryLimitFiles());

// How many more tasks this process's user may start under the soft limit on
// processes (RLIMIT_NPROC, ulimit -u): the limit less the user's tasks now,
// at least 0; infinity when there is no limit or it does not hold (the
// superuser).
double taskRoom(const MemoryLimitFiles& files = MemoryLimitFiles());

// The address space one more thread of the runtime takes: its stack as the
// runtime sizes it (OMP_STACKSIZE when set, else the default of the threads
// library) and a guard page.
double threadStackBytes();

// The bytes of a stack size in the runtime's notation: a number with an
// optional unit B, K, M or G (kilobytes when there is none); 0 when the text
// is no such size.
double parseStackSize(const std::string& text);
