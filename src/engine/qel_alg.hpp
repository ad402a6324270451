// The algorithm object: the scenario matrix, the probabilities, one margin
// per variable, the multivariate structure and the QEL iterations.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "margins/kinds.hpp"
#include "margins/margin.hpp"
#include "multivar/corr.hpp"
#include "numerics/functions.hpp"

// How a run ended: a run of the iterations (run), or a whole run of trials
// once its scenarios are in target units (the verdict that the end report,
// the summary and the failure warning read).
enum class RunEnd {
  notStarted,    // the object was not ready, or no iteration was allowed
  converged,     // every error within its bound
  notConverged,  // the iterations ran out with some error above its bound
  abandoned,     // the scenarios' correlation matrix became singular
  // The values of a variable collapsed: they cannot be standardized (see
  // QEL_Alg::collapse), so neither the iterations nor the scaling to the
  // targets can go on with them.
  collapsed,
  // The iterations converged, and the values in target units miss a bound
  // in the bound's own units.
  leftBounds,
};

struct RunResult {
  RunEnd end = RunEnd::notStarted;
  // The iterations that reached the convergence test (for abandoned, the
  // one in which it happened).
  int iterations = 0;

  bool converged() const { return end == RunEnd::converged; }
  bool operator==(const RunResult& other) const {
    return end == other.end && iterations == other.iterations;
  }
  bool operator!=(const RunResult& other) const { return !(*this == other); }
};

// In words, for messages of tests and tools: "converged in 3 iterations".
std::ostream& operator<<(std::ostream& out, const RunResult& result);

// The convergence line of a run that converged, or that converged and left
// its bounds in target units, on standard output: "Algorithm converged in "
// k " iteration." (or "iterations."), or "Algorithm did not reach
// convergence in " k " iteration(s): the final errors in target units are
// above their bounds!". Nothing for other endings.
void printConvergence(const RunResult& result);

// The run parameters of the object, handed over before the targets are read.
struct QEL_AlgSettings {
  int nmbTrials = 0;  // kept for the caller: the object does not loop over trials
  int maxIters = 0;   // the most iterations of one run
  int levOut = 0;     // output level of the reports
  // The generator that draws is seeded already: initialize leaves it alone.
  bool rngSeeded = false;
  // The three numbers above are the caller's; without them run takes its
  // defaults (20 iterations, 10 trials, level 2) with a warning.
  bool paramsSet = false;
  // Whether run prints "Algorithm converged in ..." itself. A caller that
  // judges the run once its values are in target units prints it from that
  // verdict.
  bool announceConvergence = true;
};

// What the convergence test of a run's last completed iteration saw: the
// errors measured after its marginal step, in standardized units.
struct IterationErrors {
  int iteration = 0;                 // 0: no iteration of the run got that far
  std::vector<double> marginErrors;  // one per variable (empty when iteration is 0)
  double multivarError = std::numeric_limits<double>::quiet_NaN();
};

// A variable whose values cannot be standardized: not all finite numbers,
// or all equal wherever their probability is not 0. variable counts from 1;
// 0 when every variable's values can be standardized.
struct Collapse {
  int variable = 0;
  bool notFinite = false;
};

class QEL_Alg {
 public:
  explicit QEL_Alg(bool equalProbs);
  ~QEL_Alg();
  QEL_Alg(const QEL_Alg&) = delete;
  QEL_Alg& operator=(const QEL_Alg&) = delete;

  void setSettings(const QEL_AlgSettings& settings) { settings_ = settings; }
  const QEL_AlgSettings& settings() const { return settings_; }
  // Handed to every margin and to the structure registered after it.
  void setEquiProb(bool equalProbs) { equiProb_ = equalProbs; }

  // Sizes, storage and equal probabilities (when both sizes are positive);
  // seeds the active generator from the clock unless rngSeeded.
  void initialize(int varCount, int scenCount);
  // Called by initialize with both sizes before any storage of that size is
  // taken; it ends the run by a Failure when the storage must not be taken.
  void setStorageCheck(std::function<void(int varCount, int scenCount)> check) {
    storageCheck_ = std::move(check);
  }
  // Creates and registers the margin of variable index from the first
  // character of code; param must be of the class the code names. A
  // negative maxError selects the margin's default bound.
  void initMargin(int index, const char* code, const MarginParam& param, double maxError);
  // The same for a code word looked up already (code.kind not null).
  void initMargin(int index, const MarginCode& code, const MarginParam& param, double maxError);
  // Creates and registers the correlation structure (code c or C).
  void initMultivar(const char* code, const MultivarParam_Corr& param, double maxError);
  // Registers a margin or structure built by the caller, as it is: nothing
  // is attached to it and nothing is reported. The same failures as
  // initMargin and initMultivar before initialize and for a second one.
  void adoptMargin(int index, std::unique_ptr<Margin> margin);
  void adoptMultivar(std::unique_ptr<Multivar> structure);

  // Copies values (nmbVars by nmbScen) into scenValues; marks every row set.
  void setStartValues(const Matrix& values);
  // Copies values (nmbScen of them) into row index of scenValues and marks
  // that row set.
  void setStartRow(int index, const Vector& values);
  // Marks every row not set, and no margin's values as scaled: a trial's
  // start sets them anew.
  void clearValuesSet();
  // Lets go of the start cells that the margins' discretised starts share;
  // the next start works them out again.
  void forgetStartCells();
  // Marks row index as set for this trial.
  void markValuesSet(int index) { valuesSet_[index] = true; }

  // Copies fileProbs (nmbScen of them) into probs, the storage every margin
  // and the structure share.
  void setProbs(const Vector& fileProbs) { probs_ = fileProbs; }

  // One run of at most maxIters iterations: converged or notConverged after
  // k of them, notStarted when the object is not ready or maxIters <= 0,
  // abandoned when the scenarios' correlation matrix became singular, and
  // collapsed when a failure met in iteration k (0: before the first) came
  // of values that cannot be standardized (nothing more is reported for
  // these two).
  RunResult run();
  // The first variable whose values cannot be standardized, if any; rows
  // are looked at on several threads when there is work enough.
  Collapse collapse() const;
  // The errors of the latest run's last iteration that reached the
  // convergence test: the iteration it ended in, or for an abandoned run
  // the one before it was abandoned.
  const IterationErrors& lastErrors() const { return lastErrors_; }

  int nmbVars() const { return nmbVars_; }
  int nmbScen() const { return nmbScen_; }
  // nmbVars by nmbScen; the margins' rows and the structure share its storage.
  const Matrix& scenValues() const { return scenValues_; }
  const Vector& probs() const { return probs_; }
  bool equiProb() const { return equiProb_; }
  // The margin of variable index, once registered.
  Margin& margin(int index) { return *margins_[index]; }
  const Margin& margin(int index) const { return *margins_[index]; }
  // The structure, once registered.
  Multivar& multivar() { return *multivar_; }
  const Multivar& multivar() const { return *multivar_; }
  bool algInitialized() const { return algInitialized_; }
  const std::vector<bool>& marginSet() const { return marginSet_; }
  const std::vector<bool>& valuesSet() const { return valuesSet_; }
  bool multivarSet() const { return multivarSet_; }
  // The threads on which the margins take their turns of a marginal step at
  // once: 1 unless every margin's error and transformation are quiet and
  // there is work enough for threads.
  int marginStepThreads() const;

 private:
  // The iterations of run once the object is ready, iter the current one.
  RunResult iterate(int& iter);
  // The convergence test: corrRatio not above 1, then the margins in
  // order, up to the first one out of its bound.
  bool withinBounds(const std::vector<double>& marginErrors, double corrRatio) const;
  // The failures of a registration before initialize or a second one.
  void checkMarginSlot(int index) const;
  void checkMultivarSlot() const;

  int nmbVars_ = 0;
  int nmbScen_ = 0;
  Matrix scenValues_;  // nmbVars by nmbScen
  Vector probs_;       // nmbScen
  bool equiProb_;
  QEL_AlgSettings settings_;
  std::vector<std::unique_ptr<Margin>> margins_;
  // The start cells every margin of this object shares.
  std::shared_ptr<std::vector<double>> startCells_ = std::make_shared<std::vector<double>>();
  std::unique_ptr<Multivar> multivar_;
  bool algInitialized_ = false;
  std::vector<bool> marginSet_;
  std::vector<bool> valuesSet_;
  bool multivarSet_ = false;
  IterationErrors lastErrors_;
  std::function<void(int, int)> storageCheck_;
};

// Every margin's scaleToTarget, as a loop over the margins in index order
// does it. The margins scale their own rows, each in its own order, so they
// may do it at once on several threads; when some margin could fail (values
// all equal, parameters not yet studentized), they go one by one, and the
// first failure is the one reported.
void scaleMarginsToTarget(QEL_Alg& alg);
