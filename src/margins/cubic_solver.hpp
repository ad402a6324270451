// Finds c0..c3 so that the cubic c0 + c1 X + c2 X^2 + c3 X^3 of the values
// has its first four raw moments as near the targets as possible; the raw
// moments of X to order 12 are all it needs. Runs of Newton steps on the
// exact gradient and Hessian of the sum of squared moment differences; a run
// that does not end at a minimum, or ends above where it began, is followed
// by a random restart around the start coefficients. The solve ends at such
// a minimum or when the iteration budget is spent, and then returns the best
// point seen if that is better than the point reached.
#pragma once

class CubicTransfSolver {
 public:
  CubicTransfSolver();

  // raw[k] is the raw moment of order k + 1 of the values (k = 0..11);
  // targets[k] the wanted raw moment of order k + 1 of the cubic (k = 0..3).
  void setMoments(const double raw[12], const double targets[4]);
  // Leaves the chosen coefficients in coef and returns their error (the
  // square root of the objective); on a singular Hessian returns at once.
  double solve(double coef[4]);

  // Settings, fixed at construction.
  int maxIter;
  double tolerance;
  double startCoef[4];
  double perturbWidth;

  // Work tables.
  double xMoments[13];  // E[X^0] .. E[X^12]
  double targets[4];
  double momTable[5][7];  // row p: E[X^k Y^p], k = 0 .. 6

 private:
  friend struct CubicTransfSolverProbe;  // the unit tests reach the internal steps

  // How a run of Newton steps ended.
  enum class RunEnd {
    converged,        // a short step or a zero gradient
    singularHessian,  // no further step can be taken
    budgetSpent,      // maxIter iterations are spent
  };
  // The best point seen in a solve and its error, the fallback at the finish.
  struct BestPoint {
    double coef[4];
    double error;
    // Keeps c when its error is strictly below the best so far.
    void offer(const double c[4], double cError);
  };

  // Newton steps from c, whose derivatives are current, until one of the
  // ends; counts an iteration for every step after which the run goes on.
  RunEnd newtonRun(double c[4], BestPoint& best, int& iterations);
  // The finish: leaves in coef the better of c (whose derivatives are
  // current) and the best point seen, and returns its error.
  double keepBetterOf(const double c[4], const BestPoint& best, double coef[4]) const;
  double currentError() const;  // the square root of the objective
  void evalDerivatives(const double c[4]);
  double objective() const;
  double maxAbsGrad() const;
  // LU with scaled partial pivoting of hessian, then its inverse into
  // hessianInverse; false when the matrix is singular.
  bool invertHessian();
  double newtonStep(double c[4]);
  // Whether hessian is positive definite, by a Cholesky factorisation of a
  // copy; hessian is left as it is.
  bool isPosDefinite() const;
  // Restart: c = startCoef + (u - 0.5) * perturbWidth * 2^(iter / 50).
  void perturb(double c[4], int iter);

  double gradient[4];
  double hessian[4][4];
  double hessianInverse[4][4];
};
