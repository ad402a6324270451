#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>

#include "driver/options.hpp"
#include "engine/generate.hpp"
#include "engine/run_options.hpp"
#include "numerics/failure.hpp"
#include "numerics/npy_file.hpp"

namespace {

// Whether the environment holds a setting of the OpenMP runtime.
bool threadSettingsGiven(char** environment) {
  for (char** entry = environment; entry != nullptr && *entry != nullptr; entry++) {
    if (std::strncmp(*entry, "OMP_", 4) == 0 || std::strncmp(*entry, "GOMP_", 5) == 0) return true;
  }
  return false;
}

// Idle OpenMP threads spin for a while after each loop before they sleep. On
// a machine whose other programs keep the cores busy, those spinning threads
// take the cores from the threads that hold work, and a run with every core
// becomes slower than one on a single thread. Threads that sleep as soon as
// they are idle cost nothing measurable on an idle machine, so they are the
// default here. The runtime reads its settings once, when it is loaded,
// before main: so the program starts itself again, at once, with that
// setting added. A user who sets any of the runtime's own variables keeps
// the runtime's defaults for the others.
void waitPassivelyUnlessTold(char* argv[]) {
  if (threadSettingsGiven(environ)) return;
  // The program's own file by its name (valgrind, for one, shows its
  // client's name here and runs that, not itself, when it is started).
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  // A name that fills the buffer may have been cut short.
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof path)) return;
  path[length] = '\0';
  if (setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
  execv(path, argv);
  // Not started again: the run goes on here with the runtime's defaults.
  unsetenv("OMP_WAIT_POLICY");
}

}  // namespace

// The command line, the run, the output file. The one place that ends the
// process: a failure found anywhere in the run is written here, with its
// status.
int main(int argc, char* argv[]) {
  waitPassivelyUnlessTold(argv);
  try {
    // A closed standard output (a pager or head that has quit) must not end
    // the run: the reports then fail silently and the scenario file is still
    // written. The output file's own writes report their failure.
    std::signal(SIGPIPE, SIG_IGN);
    options::current.nmbScen = parseOptions(argc, argv);
    RunOutcome outcome = generateScenarios(options::current);
    if (options::bFile[0] != '\0') writeNpyFile(options::bFile, outcome.scenarios);
    if (options::jFile[0] != '\0') writeSummaryFile(options::jFile, outcome.summary);
    outcome.output.commit(outcome.scenarios, true, false);
    return 0;
  } catch (const Failure& failure) {
    std::cerr << failure.text() << std::flush;
    return failure.status();
  } catch (const std::bad_alloc&) {
    std::cerr << std::endl << "ERROR: not enough memory!" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << std::endl << "ERROR: " << e.what() << std::endl;
  }
  return 1;
}
