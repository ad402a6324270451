#include "margins/cubic_solver.hpp"

#include <algorithm>
#include <cmath>

#include "numerics/functions.hpp"

namespace {

// A Newton step shorter than this ends a run: Newton's method has converged.
constexpr double shortStepLength = 1e-6;

void copyCoefficients(const double from[4], double to[4]) {
  for (int i = 0; i <= 3; i++) to[i] = from[i];
}

}  // namespace

CubicTransfSolver::CubicTransfSolver()
    : maxIter(1000),
      tolerance(1e-12),
      startCoef{0, 1, 0, 0},
      perturbWidth(0.5),
      xMoments{},
      targets{},
      momTable{},
      gradient{},
      hessian{},
      hessianInverse{} {}

void CubicTransfSolver::setMoments(const double raw[12], const double tg[4]) {
  xMoments[0] = 1;
  for (int k = 1; k <= 12; k++) xMoments[k] = raw[k - 1];
  for (int q = 0; q < 4; q++) targets[q] = tg[q];
}

void CubicTransfSolver::evalDerivatives(const double c[4]) {
  // Coefficients of Y^2, Y^3 and Y^4 as polynomials in X, each the previous
  // power convolved with c.
  double y2[7];
  double y3[10];
  double y4[13];
  // Each sum runs over the j with 0 <= i - j <= 3, ascending.
  for (int i = 0; i <= 6; i++) {
    y2[i] = 0;
    for (int j = std::max(0, i - 3); j <= std::min(3, i); j++) y2[i] += c[j] * c[i - j];
  }
  for (int i = 0; i <= 9; i++) {
    y3[i] = 0;
    for (int j = std::max(0, i - 3); j <= std::min(6, i); j++) y3[i] += y2[j] * c[i - j];
  }
  for (int i = 0; i <= 12; i++) {
    y4[i] = 0;
    for (int j = std::max(0, i - 3); j <= std::min(9, i); j++) y4[i] += y3[j] * c[i - j];
  }

  for (int k = 0; k <= 6; k++) momTable[0][k] = xMoments[k];
  for (int k = 0; k <= 6; k++) {
    double sum = 0;
    for (int i = 0; i <= 3; i++) sum += c[i] * xMoments[i + k];
    momTable[1][k] = sum;
  }
  for (int k = 0; k <= 6; k++) {
    double sum = 0;
    for (int i = 0; i <= 6; i++) sum += y2[i] * xMoments[i + k];
    momTable[2][k] = sum;
  }
  for (int k = 0; k <= 3; k++) {
    double sum = 0;
    for (int i = 0; i <= 9; i++) sum += y3[i] * xMoments[i + k];
    momTable[3][k] = sum;
  }
  double sum = 0;
  for (int i = 0; i <= 12; i++) sum += y4[i] * xMoments[i];
  momTable[4][0] = sum;

  // r[q] = E[Y^q] - t_q; r[0] is unused.
  double r[5];
  r[0] = 0;
  for (int q = 1; q <= 4; q++) r[q] = momTable[q][0] - targets[q - 1];

  for (int i = 0; i <= 3; i++) {
    double g = 0;
    for (int q = 1; q <= 4; q++) g += 2 * q * r[q] * momTable[q - 1][i];
    gradient[i] = g;
  }

  // Exact second derivatives of the objective; lower triangle, mirrored.
  for (int i = 0; i <= 3; i++) {
    for (int j = 0; j <= i; j++) {
      double h = 2 * momTable[0][i] * momTable[0][j];
      for (int q = 2; q <= 4; q++)
        h +=
            2 * q *
            ((q - 1) * r[q] * momTable[q - 2][i + j] + q * momTable[q - 1][i] * momTable[q - 1][j]);
      hessian[i][j] = h;
      hessian[j][i] = h;
    }
  }
}

double CubicTransfSolver::objective() const {
  const double r1 = momTable[1][0] - targets[0];
  const double r2 = momTable[2][0] - targets[1];
  const double r3 = momTable[3][0] - targets[2];
  const double r4 = momTable[4][0] - targets[3];
  return r1 * r1 + r2 * r2 + r3 * r3 + r4 * r4;
}

double CubicTransfSolver::maxAbsGrad() const {
  // Components that are not numbers fail the comparison and are skipped.
  double gmax = 0;
  for (int i = 0; i <= 3; i++)
    if (std::fabs(gradient[i]) > gmax) gmax = std::fabs(gradient[i]);
  return gmax;
}

bool CubicTransfSolver::invertHessian() {
  // The factors overwrite hessian; rows are addressed through order[].
  double scale[4];
  int order[4];
  for (int r = 0; r <= 3; r++) {
    order[r] = r;
    scale[r] = 0;
    for (int j = 0; j <= 3; j++)
      if (std::fabs(hessian[r][j]) > scale[r]) scale[r] = std::fabs(hessian[r][j]);
  }

  for (int k = 0; k <= 2; k++) {
    int pivot = -1;
    double best = 0;
    for (int i = k; i <= 3; i++) {
      const double scaled = std::fabs(hessian[order[i]][k]) / scale[order[i]];
      if (scaled > best) {
        best = scaled;
        pivot = i;
      }
    }
    if (pivot < 0) return false;
    const int swap = order[k];
    order[k] = order[pivot];
    order[pivot] = swap;

    const int p = order[k];
    for (int i = k + 1; i <= 3; i++) {
      const int r = order[i];
      const double factor = hessian[r][k] / hessian[p][k];
      hessian[r][k] = factor;
      for (int j = k + 1; j <= 3; j++) hessian[r][j] -= factor * hessian[p][j];
    }
  }

  for (int col = 0; col <= 3; col++) {
    // Forward: the multipliers applied to the permuted identity column.
    double y[4];
    for (int i = 0; i <= 3; i++) {
      const int r = order[i];
      y[i] = r == col ? 1 : 0;
      for (int j = 0; j < i; j++) y[i] -= hessian[r][j] * y[j];
    }
    // Back substitution.
    double x[4];
    for (int i = 3; i >= 0; i--) {
      const int r = order[i];
      double sum = y[i];
      for (int j = i + 1; j <= 3; j++) sum -= hessian[r][j] * x[j];
      x[i] = sum / hessian[r][i];
    }
    for (int i = 0; i <= 3; i++) hessianInverse[i][col] = x[i];
  }
  return true;
}

double CubicTransfSolver::newtonStep(double c[4]) {
  double delta[4];
  for (int i = 0; i <= 3; i++) {
    double sum = 0;
    for (int j = 0; j <= 3; j++) sum += hessianInverse[i][j] * gradient[j];
    delta[i] = -sum;
  }
  for (int i = 0; i <= 3; i++) c[i] = c[i] + delta[i];
  return std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2] +
                   delta[3] * delta[3]);
}

bool CubicTransfSolver::isPosDefinite() const {
  // The Cholesky factor of hessian, built in a copy of its lower triangle so
  // that hessian itself stays as evalDerivatives left it. A pivot that is
  // not a number does not reject.
  double factor[4][4];
  for (int i = 0; i <= 3; i++)
    for (int j = 0; j <= i; j++) factor[i][j] = hessian[i][j];
  for (int i = 0; i <= 3; i++) {
    for (int j = 0; j <= i; j++) {
      double sum = factor[i][j];
      for (int k = 0; k < j; k++) sum -= factor[i][k] * factor[j][k];
      if (i == j) {
        if (sum <= 0) return false;
        factor[i][i] = std::sqrt(sum);
      } else {
        factor[i][j] = sum / factor[j][j];
      }
    }
  }
  return true;
}

void CubicTransfSolver::perturb(double c[4], int iter) {
  // The box doubles in width every 50 iterations.
  const double widening = std::pow(2.0, iter / 50);
  for (int j = 0; j <= 3; j++) {
    const double u = uniformDraw();
    c[j] = startCoef[j] + (u - 0.5) * perturbWidth * widening;
  }
  evalDerivatives(c);
}

double CubicTransfSolver::currentError() const { return std::sqrt(objective()); }

void CubicTransfSolver::BestPoint::offer(const double c[4], double cError) {
  if (cError < error) {
    copyCoefficients(c, coef);
    error = cError;
  }
}

CubicTransfSolver::RunEnd CubicTransfSolver::newtonRun(double c[4], BestPoint& best,
                                                       int& iterations) {
  if (!invertHessian()) return RunEnd::singularHessian;
  for (;;) {
    if (iterations >= maxIter) return RunEnd::budgetSpent;
    const double stepLength = newtonStep(c);
    evalDerivatives(c);
    if (stepLength < shortStepLength) return RunEnd::converged;
    best.offer(c, currentError());
    if (maxAbsGrad() < tolerance) return RunEnd::converged;
    if (!invertHessian()) return RunEnd::singularHessian;
    iterations++;
  }
}

double CubicTransfSolver::keepBetterOf(const double c[4], const BestPoint& best,
                                       double coef[4]) const {
  const double cError = currentError();
  if (cError > best.error) {
    copyCoefficients(best.coef, coef);
    return best.error;
  }
  copyCoefficients(c, coef);
  return cError;
}

double CubicTransfSolver::solve(double coef[4]) {
  double c[4];
  copyCoefficients(startCoef, c);
  evalDerivatives(c);
  BestPoint best;
  copyCoefficients(startCoef, best.coef);
  best.error = currentError();
  int iterations = 0;

  for (;;) {
    if (maxAbsGrad() < tolerance) {
      // Stationary already: done at a minimum; a restart from any other
      // stationary point costs no iteration.
      if (isPosDefinite()) break;
      perturb(c, iterations);
      continue;
    }
    const double runStartError = currentError();
    const RunEnd end = newtonRun(c, best, iterations);
    if (end == RunEnd::singularHessian) {
      // No Newton step can be taken from here: the solve ends at once, with
      // the point reached and the error where the run began.
      copyCoefficients(c, coef);
      return runStartError;
    }
    if (end == RunEnd::budgetSpent) break;
    // Newton's method has converged: done at a minimum that the run reached
    // without raising the error.
    const double endError = currentError();
    if (isPosDefinite() && endError <= runStartError) break;
    // Not a minimum, or worse than where the run began: a restart, which
    // counts an iteration.
    perturb(c, iterations);
    iterations++;
  }
  return keepBetterOf(c, best, coef);
}
