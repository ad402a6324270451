#include "engine/qel_alg.hpp"

#include <algorithm>
#include <iostream>
#include <vector>

#include "margins/factory.hpp"
#include "numerics/parallel.hpp"

QEL_Alg::QEL_Alg(bool equalProbs) : equiProb(equalProbs) {}

QEL_Alg::~QEL_Alg() = default;

void QEL_Alg::initialize(int varCount, int scenCount) {
  nmbVars = varCount;
  nmbScen = scenCount;
  if (nmbVars > 0 && nmbScen > 0) {
    scenValues.resize(nmbVars, nmbScen);
    probs.resize(nmbScen);
    probs = 1.0 / nmbScen;
    margins.clear();
    margins.resize(nmbVars);
    marginSet.assign(nmbVars, false);
    valuesSet.assign(nmbVars, false);
    algInitialized = true;
  }
  if (!rngSeeded) {
    seedRandom(-1);
    rngSeeded = true;
  }
}

void QEL_Alg::initMargin(int index, const char* code, const MarginParam& param, double maxError) {
  if (!algInitialized) {
    throw Failure(std::string("\nERROR: Initializing a margin before initializing the alg.!\n"));
  }
  if (marginSet[index]) {
    // The message says "ignored!", yet the run fails: a second registration
    // means the targets name this variable twice, and going on with either
    // one would silently drop the other.
    throw Failure(messageText("\nWARNING: Re-initializing margin ", index + 1, " - ignored!\n"));
  }
  Vector row = scenValues(index, blitz::Range::all());
  Margin* margin = createMargin(code, nmbScen, row, param, maxError, equiProb);
  if (margin == nullptr) {
    // The message keeps its spelling and spacing ("uknown", no blank before
    // "has"): scripts that read it match these bytes.
    throw Failure(messageText("ERROR: Margin ", index + 1, "has an uknown type '", code, "'!"));
  }
  margins[index].reset(margin);
  margin->varNumber = index + 1;
  if (levOut > 4) {
    // The parameters in the units of the input, before standardising. This
    // is the one report that numbers margins from 0.
    std::cout << "Initialized margin " << index << " as '" << margin->typeName()
              << "', with parameters:" << std::endl
              << "  ";
    printVector(std::cout, param.origParams()) << std::endl;
  }
  margin->attachProbs(probs);
  marginSet[index] = true;
}

void QEL_Alg::initMultivar(const char* code, const MultivarParam_Corr& param, double maxError) {
  if (!algInitialized) {
    throw Failure(std::string("\nERROR: Initializing multivar before initializing the alg.!\n"));
  }
  if (multivarSet) {
    // As for a margin: the wording says "ignored!", yet with two correlation
    // targets neither can be taken as meant, so the program ends.
    throw Failure(std::string("\nWARNING: Re-initializing multivariate structure - ignored!\n"));
  }
  if (code[0] != 'c' && code[0] != 'C') {
    throw Failure(messageText("ERROR: Unknown type of a multivariate structure: '", code, "'!"));
  }
  multivar.reset(new Multivar_Corr(nmbVars, nmbScen, scenValues, maxError, equiProb, param));
  if (levOut > 4) {
    std::cout << "Initialized the multivariate structure as '" << multivar->typeName()
              << "', with param. ";
    printMatrix(std::cout, param.corrs) << std::endl;
  }
  multivar->attachProbs(probs);
  multivarSet = true;
}

void QEL_Alg::setStartValues(const Matrix& values) {
  if (values.rows() != nmbVars || values.columns() != nmbScen) {
    throw Failure(messageText("\nERROR: Starting values of ", values.rows(), " variables and ",
                              values.columns(), " scenarios given for ", nmbVars, " variables and ",
                              nmbScen, " scenarios!\n"));
  }
  scenValues = values;
  valuesSet.assign(nmbVars, true);
}

int QEL_Alg::run() {
  bool ready = algInitialized && multivarSet;
  for (int j = 0; j < nmbVars && ready; j++) ready = marginSet[j];
  if (!ready) {
    std::cerr << std::endl
              << "ERROR: Starting the alg. without proper initialization!" << std::endl;
    return 0;
  }
  if (!paramsSet) {
    std::cerr << std::endl
              << "WARNING: Parameters were not set -> using default values." << std::endl;
    maxIters = 20;
    nmbTrials = 10;
    levOut = 2;
    paramsSet = true;
  }

  double corrRatio = multivar->error() / multivar->maxError;
  if (maxIters <= 0) {
    if (levOut > 0)
      std::cout << "Algorithm did not reach convergence in " << 0 << " iteration"
                << "s!" << std::endl;
    return 0;
  }

  // What the margins kept from the start values is of no use from here on.
  for (int j = 0; j < nmbVars; j++) margins[j]->forgetKeptResults();
  std::vector<double> marginErrors(nmbVars);
  // errorKnown[j]: marginErrors[j] is margin j's error of its values as they
  // are now. A margin's error depends only on its own row (and isScaled,
  // which stays false after the first clearing); the row changes only
  // through the multivariate step and the margin's own transform. So an
  // error measured after the marginal step serves the next iteration's test
  // when no multivariate step runs in between, and the error that kept a
  // margin from being transformed is still its error after the marginal step.
  std::vector<bool> errorKnown(nmbVars, false);
  for (int iter = 1;; iter++) {
    // corrRatio still measures the values as they are now: nothing has
    // changed them since it was computed.
    if (corrRatio > 1) {
      if (!multivar->transform()) return runAbandoned;
      errorKnown.assign(nmbVars, false);
    }
    for (int j = 0; j < nmbVars; j++) margins[j]->isScaled = false;
    for (int j = 0; j < nmbVars; j++) {
      Margin& margin = *margins[j];
      if (!errorKnown[j]) {
        marginErrors[j] = margin.error();
        errorKnown[j] = true;
      }
      if (marginErrors[j] / margin.maxError > 1) {
        margin.transform(corrRatio);
        // A quiet error is measured at once, while what the transformation
        // knows of the new values is at hand; the others wait for the pass
        // after the marginal step, where a plain loop meets their failures.
        errorKnown[j] = margin.errorIsQuiet();
        if (errorKnown[j]) marginErrors[j] = margin.error();
      }
      margin.forgetKeptResults();
    }

    const double multivarError = multivar->error();
    corrRatio = multivarError / multivar->maxError;
    // Without a correlation step before the next marginal step, a margin
    // found out of bounds here is transformed next on the values measured
    // now, and may keep what it measured for that. What all of them keep
    // stays within the copy of the scenario matrix that the memory check
    // before the trials allows a correlation step, less a margin's own needs
    // while it is transformed. Room 0 keeps nothing.
    const bool valuesStayForNextStep = !(corrRatio > 1) && iter < maxIters;
    long long room = valuesStayForNextStep ? static_cast<long long>(nmbVars - 6) * nmbScen : 0;
    for (int j = 0; j < nmbVars; j++) {
      if (!errorKnown[j]) {
        Margin& margin = *margins[j];
        marginErrors[j] = margin.error();
        errorKnown[j] = true;
        if (valuesStayForNextStep && marginErrors[j] / margin.maxError > 1)
          room -= margin.keepMeasurement(room);
        else
          margin.forgetKeptResults();
      }
    }

    if (levOut > 2) {
      std::cout << std::endl << "After iteration " << iter << ":" << std::endl;
      if (levOut > 3)
        for (int j = 0; j < nmbVars; j++)
          std::cout << "Error of margin " << j + 1 << " = " << marginErrors[j] << std::endl;
      double sum = 0;
      for (int j = 0; j < nmbVars; j++) sum += marginErrors[j];
      std::cout << "Avg. marginal err. = " << sum / nmbVars << std::endl;
      std::cout << "Error of multivar. = " << multivarError << std::endl;
    }

    // A ratio that is not a number does not count as within bounds.
    bool converged = corrRatio <= 1;
    for (int j = 0; j < nmbVars && converged; j++)
      converged = marginErrors[j] / margins[j]->maxError <= 1;

    if (converged) {
      if (levOut > 0)
        std::cout << "Algorithm converged in " << iter << " iteration" << (iter == 1 ? "." : "s.")
                  << std::endl;
      return iter;
    }
    if (iter >= maxIters) {
      if (levOut > 0)
        std::cout << "Algorithm did not reach convergence in " << iter << " iteration"
                  << (iter == 1 ? "!" : "s!") << std::endl;
      return -iter;
    }
  }
}

void scaleMarginsToTarget(QEL_Alg& alg) {
  const int nmbVars = alg.nmbVars;
  // Per scenario: a test for equal values, the two moments and the rescaling.
  const int threads =
      std::min(nmbVars, threadsFor(4LL * static_cast<long long>(nmbVars) * alg.nmbScen));
  bool together = threads > 1;
  for (int j = 0; j < nmbVars && together; j++) {
    const MarginParam* param = alg.margins[j]->param;
    together = param != nullptr && param->studentized;
  }
  if (together) {
    std::vector<char> unscalable(nmbVars, 0);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int j = 0; j < nmbVars; j++) unscalable[j] = allValuesEqual(alg.margins[j]->values);
    for (int j = 0; j < nmbVars && together; j++) together = unscalable[j] == 0;
  }
  if (!together) {
    for (int j = 0; j < nmbVars; j++) alg.margins[j]->scaleToTarget();
    return;
  }
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (int j = 0; j < nmbVars; j++) alg.margins[j]->scaleToTarget();
}
