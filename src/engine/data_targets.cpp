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
void checkObservations(const Matrix& data) {
  if (data.rows() == 0) {
    std::cerr << std::endl
              << "ERROR: datafile " << options::dFile << " holds no variables!" << std::endl;
    endProgram(1);
  }
  for (int i = 0; i < data.rows(); i++) {
    const SampleFault fault = sampleFault(data(i, blitz::Range::all()));
    if (fault == SampleFault::none) continue;
    std::cerr << std::endl;
    if (fault == SampleFault::tooFewValues) {
      std::cerr << "ERROR: fewer than two observations of variable " << i + 1 << " in datafile "
                << options::dFile << "!" << std::endl;
    } else if (fault == SampleFault::allEqual) {
      std::cerr << "ERROR: all observations of variable " << i + 1 << " in datafile "
                << options::dFile << " are equal!" << std::endl;
    } else {
      std::cerr << "ERROR: observations of variable " << i + 1 << " in datafile " << options::dFile
                << ": " << describe(fault) << "!" << std::endl;
    }
    endProgram(1);
  }
}

}  // namespace

int targetsFromData(QEL_Alg& alg, int nmbScen, Matrix data, double mError, double cError) {
  const int nmbVars = data.rows();
  checkObservations(data);
  requireScenariosForCorrelations(nmbVars, nmbScen);

  alg.equiProb = options::equiProb;
  alg.initialize(nmbVars, nmbScen);

  std::vector<std::unique_ptr<MarginParam_CDF_data>> params;
  for (int i = 0; i < nmbVars; i++) {
    // A view of row i: studentizing standardizes the data matrix itself.
    const Vector sample = data(i, blitz::Range::all());
    params.push_back(std::make_unique<MarginParam_CDF_data>(sample));
    params[i]->studentize();
    alg.initMargin(i, "h", *params[i], mError);
  }

  // Standardized rows have the correlations of the observations.
  MultivarParam_Corr corrParam;
  corrParam.setFromData(data);
  alg.initMultivar("C", corrParam, cError);

  if (alg.levOut > 4)
    std::cout << std::endl << "Target parameters estimated from data:" << std::endl;
  return nmbVars;  // the parameter objects go here; the margins keep their copies
}
