// The acts of the program that hold for the whole process rather than one
// run: the wait policy of the runtime's threads, the allocator's settings and
// the signals.
#pragma once

// Once, at the start of main, after the standard streams are open: may start
// the program again under a passive wait policy (waitPassivelyWhenBusy);
// sets the allocator up for the runs' arrays; installs the handlers that
// remove unfinished output files on an ending signal; and ignores SIGPIPE.
void prepareProcess(char* argv[]);
