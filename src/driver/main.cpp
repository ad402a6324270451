#include <exception>
#include <iostream>
#include <new>

#include "driver/options.hpp"
#include "driver/process.hpp"
#include "engine/generate.hpp"
#include "engine/run_options.hpp"
#include "numerics/failure.hpp"
#include "numerics/npy_file.hpp"
#include "numerics/output_file.hpp"

// The command line, the run, the output file. The one place that ends the
// process: a failure found anywhere in the run is written here, with its
// status.
int main(int argc, char* argv[]) {
  // Before anything else opens a file. With no /dev/null to be had there is
  // no safe place for the reports, nor a stream to say so.
  if (!openClosedStandardStreams()) return 1;
  prepareProcess(argv);
  try {
    options::current.nmbScen = parseOptions(argc, argv);
    RunOutcome outcome = generateScenarios(options::current);
    if (outcome.npyOutput)
      outcome.npyOutput->commit([&](int fd) { return writeNpyLayout(fd, outcome.scenarios); });
    if (outcome.summaryOutput) outcome.summaryOutput->commit(summaryJson(outcome.summary));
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
