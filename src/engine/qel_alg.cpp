#include "engine/qel_alg.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <utility>
#include <vector>

#include "engine/margin_step.hpp"
#include "margins/factory.hpp"
#include "numerics/parallel.hpp"

std::ostream& operator<<(std::ostream& out, const RunResult& result) {
  switch (result.end) {
    case RunEnd::notStarted:
      return out << "not started";
    case RunEnd::converged:
      return out << "converged in " << result.iterations << " iterations";
    case RunEnd::notConverged:
      return out << "not converged in " << result.iterations << " iterations";
    case RunEnd::abandoned:
      return out << "abandoned in iteration " << result.iterations;
    case RunEnd::collapsed:
      return out << "collapsed in iteration " << result.iterations;
    case RunEnd::leftBounds:
      return out << "converged in " << result.iterations
                 << " iterations, out of bounds in target units";
  }
  return out;
}

void printConvergence(const RunResult& result) {
  const int k = result.iterations;
  if (result.end == RunEnd::converged) {
    std::cout << "Algorithm converged in " << k << " iteration" << (k == 1 ? "." : "s.")
              << std::endl;
  } else if (result.end == RunEnd::leftBounds) {
    std::cout << "Algorithm did not reach convergence in " << k << " iteration"
              << (k == 1 ? "" : "s") << ": the final errors in target units are above their bounds!"
              << std::endl;
  }
}

QEL_Alg::QEL_Alg(bool equalProbs) : equiProb_(equalProbs) {}

void QEL_Alg::clearValuesSet() {
  valuesSet_.assign(nmbVars_, false);
  markNotScaled(margins_);
}

void QEL_Alg::forgetStartCells() { std::vector<double>().swap(*startCells_); }

QEL_Alg::~QEL_Alg() = default;

void QEL_Alg::initialize(int varCount, int scenCount) {
  nmbVars_ = varCount;
  nmbScen_ = scenCount;
  if (nmbVars_ > 0 && nmbScen_ > 0) {
    if (storageCheck_) storageCheck_(nmbVars_, nmbScen_);
    scenValues_.resize(nmbVars_, nmbScen_);
    probs_.resize(nmbScen_);
    probs_ = 1.0 / nmbScen_;
    margins_.clear();
    margins_.resize(nmbVars_);
    marginSet_.assign(nmbVars_, false);
    valuesSet_.assign(nmbVars_, false);
    algInitialized_ = true;
  }
  if (!settings_.rngSeeded) {
    seedRandom(-1);
    settings_.rngSeeded = true;
  }
}

void QEL_Alg::checkMarginSlot(int index) const {
  if (!algInitialized_) {
    throw Failure(std::string("\nERROR: Initializing a margin before initializing the alg.!\n"));
  }
  if (marginSet_[index]) {
    // The message says "ignored!", yet the run fails: a second registration
    // means the targets name this variable twice, and going on with either
    // one would silently drop the other.
    throw Failure(messageText("\nWARNING: Re-initializing margin ", index + 1, " - ignored!\n"));
  }
}

void QEL_Alg::checkMultivarSlot() const {
  if (!algInitialized_) {
    throw Failure(std::string("\nERROR: Initializing multivar before initializing the alg.!\n"));
  }
  if (multivarSet_) {
    // As for a margin: the wording says "ignored!", yet with two correlation
    // targets neither can be taken as meant, so the program ends.
    throw Failure(std::string("\nWARNING: Re-initializing multivariate structure - ignored!\n"));
  }
}

void QEL_Alg::initMargin(int index, const char* code, const MarginParam& param, double maxError) {
  checkMarginSlot(index);
  const MarginCode found = lookupMarginCode(code, CodeCase::either);
  if (found.kind == nullptr) {
    // The message keeps its spelling and spacing ("uknown", no blank before
    // "has"): scripts that read it match these bytes.
    throw Failure(messageText("ERROR: Margin ", index + 1, "has an uknown type '", code, "'!"));
  }
  initMargin(index, found, param, maxError);
}

void QEL_Alg::initMargin(int index, const MarginCode& code, const MarginParam& param,
                         double maxError) {
  checkMarginSlot(index);
  Vector row = scenValues_(index, blitz::Range::all());
  Margin* margin = createMargin(code, nmbScen_, row, param, maxError, equiProb_);
  margins_[index].reset(margin);
  margin->shareStartCells(startCells_);
  margin->varNumber = index + 1;
  if (settings_.levOut > 4) {
    // The parameters in the units of the input, before standardising. This
    // is the one report that numbers margins from 0.
    std::cout << "Initialized margin " << index << " as '" << margin->typeName()
              << "', with parameters:" << std::endl
              << "  ";
    printVector(std::cout, param.origParams()) << std::endl;
  }
  margin->attachProbs(probs_);
  marginSet_[index] = true;
}

void QEL_Alg::initMultivar(const char* code, const MultivarParam_Corr& param, double maxError) {
  checkMultivarSlot();
  if (code[0] != 'c' && code[0] != 'C') {
    throw Failure(messageText("ERROR: Unknown type of a multivariate structure: '", code, "'!"));
  }
  multivar_.reset(new Multivar_Corr(nmbVars_, nmbScen_, scenValues_, maxError, equiProb_, param));
  if (settings_.levOut > 4) {
    std::cout << "Initialized the multivariate structure as '" << multivar_->typeName()
              << "', with param. ";
    printMatrix(std::cout, param.corrs) << std::endl;
  }
  multivar_->attachProbs(probs_);
  multivarSet_ = true;
}

void QEL_Alg::adoptMargin(int index, std::unique_ptr<Margin> margin) {
  checkMarginSlot(index);
  margin->shareStartCells(startCells_);
  margins_[index] = std::move(margin);
  marginSet_[index] = true;
}

void QEL_Alg::adoptMultivar(std::unique_ptr<Multivar> structure) {
  checkMultivarSlot();
  multivar_ = std::move(structure);
  multivarSet_ = true;
}

void QEL_Alg::setStartValues(const Matrix& values) {
  if (values.rows() != nmbVars_ || values.columns() != nmbScen_) {
    throw Failure(messageText("\nERROR: Starting values of ", values.rows(), " variables and ",
                              values.columns(), " scenarios given for ", nmbVars_,
                              " variables and ", nmbScen_, " scenarios!\n"));
  }
  scenValues_ = values;
  valuesSet_.assign(nmbVars_, true);
}

void QEL_Alg::setStartRow(int index, const Vector& values) {
  scenValues_(index, blitz::Range::all()) = values;
  valuesSet_[index] = true;
}

RunResult QEL_Alg::run() {
  lastErrors_ = IterationErrors();
  bool ready = algInitialized_ && multivarSet_;
  for (int j = 0; j < nmbVars_ && ready; j++) ready = marginSet_[j];
  if (!ready) {
    std::cerr << std::endl
              << "ERROR: Starting the alg. without proper initialization!" << std::endl;
    return RunResult{};
  }
  if (!settings_.paramsSet) {
    std::cerr << std::endl
              << "WARNING: Parameters were not set -> using default values." << std::endl;
    settings_.maxIters = 20;
    settings_.nmbTrials = 10;
    settings_.levOut = 2;
    settings_.paramsSet = true;
  }

  // A failure of the structure's measurement or correction comes of values
  // that cannot be standardized (all equal, or not numbers); so may one of a
  // margin's. When the values show it, the run has collapsed, and the
  // caller goes on with another trial; any other failure goes on.
  int iter = 0;
  RunResult result;
  try {
    result = iterate(iter);
  } catch (const Failure&) {
    if (collapse().variable == 0) throw;
    return RunResult{RunEnd::collapsed, iter};
  }
  // Values that no measurement failed on can still be beyond standardizing:
  // values that are not numbers run through the iterations without a
  // failure, and a lone variable has no correlations to measure. The
  // scaling to the targets would fail on them.
  if (result.end != RunEnd::notStarted && result.end != RunEnd::collapsed &&
      collapse().variable != 0)
    result.end = RunEnd::collapsed;
  return result;
}

namespace {

// The report of an iteration at output levels above 2.
void reportIteration(int iter, const std::vector<double>& marginErrors, double multivarError,
                     int levOut) {
  const int nmbVars = marginErrors.size();
  std::cout << std::endl << "After iteration " << iter << ":" << std::endl;
  if (levOut > 3)
    for (int j = 0; j < nmbVars; j++)
      std::cout << "Error of margin " << j + 1 << " = " << marginErrors[j] << std::endl;
  double sum = 0;
  for (int j = 0; j < nmbVars; j++) sum += marginErrors[j];
  std::cout << "Avg. marginal err. = " << sum / nmbVars << std::endl;
  std::cout << "Error of multivar. = " << multivarError << std::endl;
}

}  // namespace

bool QEL_Alg::withinBounds(const std::vector<double>& marginErrors, double corrRatio) const {
  // A ratio that is not a number does not count as within bounds.
  bool converged = corrRatio <= 1;
  for (int j = 0; j < nmbVars_ && converged; j++)
    converged = marginErrors[j] / margins_[j]->maxError <= 1;
  return converged;
}

RunResult QEL_Alg::iterate(int& iter) {
  double corrRatio = multivar_->error() / multivar_->maxError;
  if (settings_.maxIters <= 0) {
    if (settings_.levOut > 0)
      std::cout << "Algorithm did not reach convergence in " << 0 << " iteration"
                << "s!" << std::endl;
    return RunResult{};
  }
  // The start values are drawn: their cells are of no use from here on.
  forgetStartCells();
  MarginStep marginStep(margins_, nmbScen_);
  for (iter = 1;; iter++) {
    // corrRatio still measures the values as they are now: nothing has
    // changed them since it was computed.
    if (corrRatio > 1) {
      marginStep.valuesWillChange();
      if (!multivar_->transform()) return RunResult{RunEnd::abandoned, iter};
    }
    marginStep.transformOutOfBounds(corrRatio);
    const double multivarError = multivar_->error();
    corrRatio = multivarError / multivar_->maxError;
    // Without a correlation step before the next marginal step, a margin
    // found out of bounds now is transformed next on the values measured now.
    const bool valuesStay = !(corrRatio > 1) && iter < settings_.maxIters;
    const std::vector<double>& marginErrors = marginStep.errors(valuesStay);

    lastErrors_.iteration = iter;
    lastErrors_.marginErrors = marginErrors;
    lastErrors_.multivarError = multivarError;
    if (settings_.levOut > 2) reportIteration(iter, marginErrors, multivarError, settings_.levOut);

    if (withinBounds(marginErrors, corrRatio)) {
      const RunResult result{RunEnd::converged, iter};
      if (settings_.levOut > 0 && settings_.announceConvergence) printConvergence(result);
      return result;
    }
    if (iter >= settings_.maxIters) {
      if (settings_.levOut > 0)
        std::cout << "Algorithm did not reach convergence in " << iter << " iteration"
                  << (iter == 1 ? "!" : "s!") << std::endl;
      return RunResult{RunEnd::notConverged, iter};
    }
  }
}

Collapse QEL_Alg::collapse() const {
  const int threads =
      std::min(nmbVars_, threadsFor(2LL * static_cast<long long>(nmbVars_) * nmbScen_));
  // Per row: 0 standardizable, 1 all equal where it counts, 2 not finite.
  std::vector<char> state(nmbVars_, 0);
  parallelForThreads(nmbVars_, threads, [&](int i) {
    bool seen = false;
    double first = 0;
    bool spread = false;
    for (int s = 0; s < nmbScen_; s++) {
      const double x = scenValues_(i, s);
      if (!std::isfinite(x)) {
        state[i] = 2;
        break;
      }
      // A value of probability 0 weighs nothing in the standardization.
      if (!equiProb_ && !(probs_(s) > 0)) continue;
      if (!seen) {
        first = x;
        seen = true;
      } else if (x != first) {
        spread = true;
      }
    }
    if (state[i] == 0 && !spread) state[i] = 1;
  });
  for (int i = 0; i < nmbVars_; i++)
    if (state[i] != 0) return Collapse{i + 1, state[i] == 2};
  return Collapse{};
}

int QEL_Alg::marginStepThreads() const { return ::marginStepThreads(margins_, nmbScen_); }

void scaleMarginsToTarget(QEL_Alg& alg) {
  const int nmbVars = alg.nmbVars();
  // Per scenario: a test for equal values, the two moments and the rescaling.
  const int threads =
      std::min(nmbVars, threadsFor(4LL * static_cast<long long>(nmbVars) * alg.nmbScen()));
  bool together = threads > 1;
  for (int j = 0; j < nmbVars && together; j++) {
    const MarginParam* param = alg.margin(j).param;
    together = param != nullptr && param->studentized;
  }
  if (together) {
    std::vector<char> unscalable(nmbVars, 0);
    parallelForThreads(nmbVars, threads,
                       [&](int j) { unscalable[j] = allValuesEqual(alg.margin(j).values); });
    for (int j = 0; j < nmbVars && together; j++) together = unscalable[j] == 0;
  }
  if (!together) {
    for (int j = 0; j < nmbVars; j++) alg.margin(j).scaleToTarget();
    return;
  }
  parallelForThreads(nmbVars, threads, [&](int j) { alg.margin(j).scaleToTarget(); });
}
