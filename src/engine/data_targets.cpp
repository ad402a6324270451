#include "engine/data_targets.hpp"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/run_options.hpp"
#include "engine/target_files.hpp"
#include "margins/data.hpp"
#include "multivar/corr.hpp"

namespace {

// Every variable needs a spread to be studentized and correlated: the data
// margin's checks, two of them in the words of observations.
void checkObservations(const Matrix& data, const char* dataFile) {
  if (data.rows() == 0) {
    throw Failure(messageText("\nERROR: datafile ", dataFile, " holds no variables!\n"));
  }
  for (int i = 0; i < data.rows(); i++) {
    const SampleFault fault = sampleFault(data(i, blitz::Range::all()));
    if (fault == SampleFault::none) continue;
    if (fault == SampleFault::tooFewValues)
      throw Failure(messageText("\nERROR: fewer than two observations of variable ", i + 1,
                                " in datafile ", dataFile, "!\n"));
    if (fault == SampleFault::allEqual)
      throw Failure(messageText("\nERROR: all observations of variable ", i + 1, " in datafile ",
                                dataFile, " are equal!\n"));
    throw Failure(messageText("\nERROR: observations of variable ", i + 1, " in datafile ",
                              dataFile, ": ", sampleFaultText(fault), "!\n"));
  }
}

}  // namespace

int targetsFromData(QEL_Alg& alg, Matrix data, const RunOptions& runOptions) {
  const int nmbVars = data.rows();
  const int nmbScen = runOptions.nmbScen;
  checkObservations(data, runOptions.dFile);
  requireScenariosForCorrelations(nmbVars, nmbScen);

  alg.setEquiProb(runOptions.equiProb);
  alg.initialize(nmbVars, nmbScen);

  std::vector<std::unique_ptr<MarginParam_CDF_data>> params;
  for (int i = 0; i < nmbVars; i++) {
    // A view of row i: studentizing standardizes the data matrix itself.
    const Vector sample = data(i, blitz::Range::all());
    params.push_back(std::make_unique<MarginParam_CDF_data>(sample));
    params[i]->studentize();
    alg.initMargin(i, "h", *params[i], runOptions.mError);
  }

  // Standardized rows have the correlations of the observations.
  MultivarParam_Corr corrParam;
  corrParam.setFromData(data);
  alg.initMultivar("C", corrParam, runOptions.cError);

  if (alg.settings().levOut > 4)
    std::cout << std::endl << "Target parameters estimated from data:" << std::endl;
  return nmbVars;  // the parameter objects go here; the margins keep their copies
}
