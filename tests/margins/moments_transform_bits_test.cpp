// The moments margin's transformation bit for bit: the solver's coefficients
// for the margin's own raw moments, applied to every value in Horner form.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "margins/moments.hpp"

TEST(MomentsTransformBits, OnePassAppliesTheSolversCubicInHornerForm) {
  const int n = 11;
  std::vector<double> start(n);
  for (int s = 0; s < n; s++) start[s] = 1.3 * std::sin(0.9 * s + 0.2) + 0.02 * s * s;
  MarginParam_moments param;
  param.setTargets(0, 1, 0.6, 3.8);

  for (const bool equiProb : {true, false}) {
    Vector values(n);
    Vector probs(n);
    for (int s = 0; s < n; s++) {
      values(s) = start[s];
      probs(s) = (1.0 + s % 3) / 22;
    }
    Margin_moments margin(n, values, param, -1, equiProb);
    margin.attachProbs(probs);

    // The coefficients a fresh solver finds for these moments, with the
    // generator where the margin's solver will find it.
    const Vector raw = margin.rawMoments(12);
    double xMoments[12];
    for (int k = 0; k < 12; k++) xMoments[k] = raw(k);
    CubicTransfSolver solver;
    solver.setMoments(xMoments, margin.tgParam.tgMoments);
    double c[4];
    seedRandom(17);
    solver.solve(c);

    seedRandom(17);
    margin.transform(2.0);  // correlations off their bound: a single pass
    for (int s = 0; s < n; s++) {
      const double x = start[s];
      EXPECT_EQ(values(s), ((c[3] * x + c[2]) * x + c[1]) * x + c[0])
          << "equiProb " << equiProb << " scenario " << s;
    }
  }
}
