// The contract every CDF margin kind meets: cdf non-decreasing in [0, 1],
// invCdf of cdf close to the value inside the support, studentized
// parameters of mean 0 and standard deviation 1 (recomputed here from Boost's
// distributions or by hand, not through the margin), the standardization of
// values in target units, and the names.
#include <gtest/gtest.h>

#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/lognormal.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/triangular.hpp>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "margins/beta.hpp"
#include "margins/data.hpp"
#include "margins/disc.hpp"
#include "margins/lognormal.hpp"
#include "margins/normal.hpp"
#include "margins/triang.hpp"
#include "support/vectors.hpp"

namespace {

namespace bm = boost::math;

// Length of the fixture's value vector only. The tests pass cdf and invCdf vectors of other
// lengths, such as 1001 probabilities.
const int kScen = 10;

struct StdMoments {
  double mean;
  double sd;
};

// Describes one kind to the shared tests: how to build a margin over given values, and what to
// expect of it. The callbacks take the margin itself because moments and support depend on its
// studentized parameters.
struct KindCase {
  std::string label;
  std::function<std::unique_ptr<Margin_CDF>(Vector)> make;
  std::string typeName;
  std::string description;
  // Mean and standard deviation of the studentized target, computed
  // independently of cdf and invCdf.
  std::function<StdMoments(Margin_CDF&)> targetMoments;
  // Support in standardized units (infinite ends allowed).
  std::function<std::pair<double, double>(Margin_CDF&)> support;
  double roundTripTol;  // |invCdf(cdf(x)) - x| inside the support; < 0: only at support points
  bool converges;       // repeated transformations bring the error close to 0
};

// GoogleTest prints a case through this operator when a test fails; without it the message would
// show raw bytes.
std::ostream& operator<<(std::ostream& os, const KindCase& c) { return os << c.label; }

template <class M>
M& as(Margin_CDF& m) {
  // The cast to a reference throws std::bad_cast if a case is paired with a margin of another
  // kind, so a wrong pairing cannot go on with a null pointer.
  return dynamic_cast<M&>(m);
}

KindCase normalCase(double mu, double sigma) {
  KindCase c;
  c.label = "normal";
  // Captures mu and sigma by value, because the lambda is called long after normalCase has
  // returned.
  c.make = [=](Vector values) {
    MarginParam_CDF_normal p(mu, sigma);
    p.studentize();
    return std::unique_ptr<Margin_CDF>(
        new Margin_CDF_normal(static_cast<int>(values.size()), values, p, -1, true));
  };
  c.typeName = "normal";
  c.description = "normal distribution via CDF";
  c.targetMoments = [](Margin_CDF& m) {
    const auto& p = as<Margin_CDF_normal>(m).tgParam;
    bm::normal d(p.mu, p.sigma);
    return StdMoments{bm::mean(d), bm::standard_deviation(d)};
  };
  // Infinite ends are skipped where the monotonicity test adds the ends to its grid, and cut to -4
  // and 4 in the round trip.
  c.support = [](Margin_CDF&) { return std::make_pair(-HUGE_VAL, HUGE_VAL); };
  c.roundTripTol = 5e-4;  // normalQuantile is an approximation
  c.converges = true;
  return c;
}

KindCase lognormalCase(double mu, double sigma) {
  KindCase c;
  c.label = "lognormal";
  c.make = [=](Vector values) {
    MarginParam_CDF_lognormal p(mu, sigma);
    p.studentize();
    return std::unique_ptr<Margin_CDF>(
        new Margin_CDF_lognormal(static_cast<int>(values.size()), values, p, -1, true));
  };
  c.typeName = "log-normal";
  c.description = "log-normal distribution via CDF";
  c.targetMoments = [](Margin_CDF& m) {
    auto& ln = as<Margin_CDF_lognormal>(m);
    // A standardized value z stands for X / stDev = z + shift.
    bm::lognormal d(ln.tgParam.mu, ln.tgParam.sigma);
    // Moving by the shift changes the mean but not the spread. For mu = 0 and sigma = 1 the
    // unstandardized mean is about 1.649 and the deviation 2.161, so the shift is about 0.763 and
    // the difference comes to 0.
    return StdMoments{bm::mean(d) - ln.shift, bm::standard_deviation(d)};
  };
  c.support = [](Margin_CDF& m) {
    return std::make_pair(-as<Margin_CDF_lognormal>(m).shift, HUGE_VAL);
  };
  c.roundTripTol = 3e-3;  // the normalQuantile error, magnified by exp
  c.converges = true;
  return c;
}

KindCase triangCase(double min, double max, double mode, bool useExtremes) {
  KindCase c;
  c.label = "triang";
  c.make = [=](Vector values) {
    MarginParam_CDF_triang p(min, max, mode);
    p.studentize();
    return std::unique_ptr<Margin_CDF>(
        new Margin_CDF_triang(static_cast<int>(values.size()), values, p, -1, true, useExtremes));
  };
  c.typeName = "triang";
  c.description = "triangular distribution via CDF";
  c.targetMoments = [](Margin_CDF& m) {
    const auto& p = as<Margin_CDF_triang>(m).tgParam;
    // Boost takes lower end, mode and upper end, while MarginParam_CDF_triang takes the mode last;
    // swapping the two orders would describe another triangle.
    bm::triangular d(p.min, p.mode, p.max);
    return StdMoments{bm::mean(d), bm::standard_deviation(d)};
  };
  c.support = [](Margin_CDF& m) {
    const auto& p = as<Margin_CDF_triang>(m).tgParam;
    return std::make_pair(p.min, p.max);
  };
  c.roundTripTol = 1e-12;
  c.converges = true;
  return c;
}

KindCase betaCase(double alpha, double beta, double min, double max) {
  KindCase c;
  c.label = "beta";
  c.make = [=](Vector values) {
    MarginParam_CDF_beta p(alpha, beta, min, max);
    p.studentize();
    return std::unique_ptr<Margin_CDF>(
        new Margin_CDF_beta(static_cast<int>(values.size()), values, p, -1, true));
  };
  c.typeName = "beta";
  c.description = "beta distribution via CDF";
  c.targetMoments = [](Margin_CDF& m) {
    const auto& b = as<Margin_CDF_beta>(m);
    bm::beta_distribution<double> d(b.tgParam.alpha, b.tgParam.beta);
    // Boost's beta lives on [0, 1]. Stretching to [min, max] moves and scales the mean but only
    // scales the deviation: shapes 2 and 2 give the ends -2.236 and 2.236, mean 0, and 4.472 *
    // 0.2236 = 1.
    return StdMoments{b.tgParam.min + (b.tgParam.max - b.tgParam.min) * bm::mean(d),
                      (b.tgParam.max - b.tgParam.min) * bm::standard_deviation(d)};
  };
  c.support = [](Margin_CDF& m) {
    const auto& b = as<Margin_CDF_beta>(m);
    return std::make_pair(b.lower, b.upper);
  };
  c.roundTripTol = 1e-9;
  c.converges = true;
  return c;
}

KindCase dataCase(const std::vector<double>& sample) {
  KindCase c;
  c.label = "data";
  c.make = [=](Vector values) {
    MarginParam_CDF_data p(vec(sample));
    p.studentize();
    return std::unique_ptr<Margin_CDF>(
        new Margin_CDF_data(static_cast<int>(values.size()), values, p, -1, true, false));
  };
  c.typeName = "data";
  c.description = "distribution given by data; via CDF";
  c.targetMoments = [](Margin_CDF& m) {
    const Vector& x = as<Margin_CDF_data>(m).sortedData;
    const int n = x.size();
    double sum = 0;
    for (int i = 0; i < n; i++) sum += x(i);
    const double mean = sum / n;
    double sq = 0;
    for (int i = 0; i < n; i++) sq += (x(i) - mean) * (x(i) - mean);
    // Divides by n, as the studentization does. Dividing by n - 1 would give about 1.155 instead
    // of 1 for the sample of four points.
    return StdMoments{mean, std::sqrt(sq / n)};
  };
  c.support = [](Margin_CDF& m) {
    const Vector& x = as<Margin_CDF_data>(m).sortedData;
    // The range of the sample, although the cdf is still above 0 just below it and under 1 just
    // above it.
    return std::make_pair(x(0), x(x.size() - 1));
  };
  c.roundTripTol = 1e-12;  // the two are inverse between the outer sample points
  c.converges = false;     // the tails of cdf and invCdf differ
  return c;
}

KindCase discCase() {
  KindCase c;
  c.label = "disc";
  c.make = [](Vector values) {
    MarginParam_CDF_disc p = MarginParam_CDF_disc::builtIn();
    p.studentize();
    return std::unique_ptr<Margin_CDF>(
        new Margin_CDF_disc(static_cast<int>(values.size()), values, p, -1, true));
  };
  c.typeName = "disc";
  c.description = "discrete distribution via CDF";
  c.targetMoments = [](Margin_CDF& m) {
    const auto& p = as<Margin_CDF_disc>(m).tgParam;
    double mean = 0;
    for (int i = 0; i < static_cast<int>(p.discValues.size()); i++)
      mean += p.discProbs(i) * p.discValues(i);
    double var = 0;
    for (int i = 0; i < static_cast<int>(p.discValues.size()); i++)
      var += p.discProbs(i) * (p.discValues(i) - mean) * (p.discValues(i) - mean);
    return StdMoments{mean, std::sqrt(var)};
  };
  c.support = [](Margin_CDF& m) {
    const Vector& x = as<Margin_CDF_disc>(m).sortedValues;
    return std::make_pair(x(0), x(x.size() - 1));
  };
  // Negative, so that the round trip uses the support points alone and the units test compares
  // midway between them. A step cdf sends everything between two points back to the lower one.
  c.roundTripTol = -1;
  c.converges = false;
  return c;
}

// Gives each test a newly built margin of its kind, so a test may set isScaled without affecting
// the next one.
class CdfKindContract : public ::testing::TestWithParam<KindCase> {
 protected:
  void SetUp() override {
    values.resize(kScen);
    // Fills every element before the margin is made from the vector, since resizing alone leaves
    // the contents undefined.
    values = 0;
    margin = GetParam().make(values);
  }
  Vector values;
  std::unique_ptr<Margin_CDF> margin;
};

TEST_P(CdfKindContract, NamesAreExact) {
  EXPECT_EQ(margin->typeName(), GetParam().typeName);
  EXPECT_EQ(margin->description(), GetParam().description);
}

TEST_P(CdfKindContract, StudentizedTargetHasMeanZeroAndStandardDeviationOne) {
  EXPECT_TRUE(margin->param->studentized);
  const StdMoments m = GetParam().targetMoments(*margin);
  EXPECT_NEAR(m.mean, 0, 1e-12);
  EXPECT_NEAR(m.sd, 1, 1e-12);
}

TEST_P(CdfKindContract, CdfIsNonDecreasingWithinZeroAndOne) {
  const auto support = GetParam().support(*margin);
  std::vector<double> xs;
  for (double x = -8; x <= 8; x += 0.005) xs.push_back(x);
  // The ends of the support themselves, where the formulas switch.
  for (double e : {support.first, support.second})
    if (std::isfinite(e)) {
      // Adds each finite end with its nearest neighbours on both sides, where a wrong branch could
      // make the cdf step down or leave [0, 1].
      xs.push_back(e);
      xs.push_back(std::nextafter(e, -HUGE_VAL));
      xs.push_back(std::nextafter(e, HUGE_VAL));
    }
  // The loop below compares each result with the one before it, so the added ends have to be put
  // in their places first.
  std::sort(xs.begin(), xs.end());
  const Vector f = margin->cdf(vec(xs));
  ASSERT_EQ(f.size(), xs.size());
  for (size_t i = 0; i < xs.size(); i++) {
    // Written as two comparisons that must hold, so a nan, for which both are false, fails as
    // well.
    ASSERT_TRUE(f(i) >= 0 && f(i) <= 1) << "cdf(" << xs[i] << ") = " << f(i);
    if (i > 0) {
      ASSERT_GE(f(i), f(i - 1)) << "at " << xs[i];
    }
  }
}

TEST_P(CdfKindContract, InvCdfAcceptsTheClosedUnitIntervalAndIsNonDecreasing) {
  std::vector<double> ps;
  // Dividing by 1000.0 makes the first and last probabilities exactly 0 and 1, the closed ends
  // that invCdf must take without a warning.
  for (int i = 0; i <= 1000; i++) ps.push_back(i / 1000.0);
  const Vector arg = vec(ps);
  testing::internal::CaptureStderr();
  const Vector x = margin->invCdf(arg);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto support = GetParam().support(*margin);
  for (size_t i = 0; i < ps.size(); i++) {
    // Rules out nan only; an infinite quantile at 0 or 1 would pass this check and the ordering
    // below.
    ASSERT_FALSE(std::isnan(x(i))) << "at p = " << ps[i];
    if (i > 0) {
      ASSERT_GE(x(i), x(i - 1)) << "at p = " << ps[i];
    }
  }
  // The argument is left alone.
  for (size_t i = 0; i < ps.size(); i++) ASSERT_EQ(arg(i), ps[i]);
  if (GetParam().label != "data") {  // the data tails extend beyond the sample
    EXPECT_GE(x(0), support.first - 1e-12);
    EXPECT_LE(x(ps.size() - 1), support.second + 1e-12);
  }
}

TEST_P(CdfKindContract, InvCdfOfCdfGivesTheValueBackInsideTheSupport) {
  const auto support = GetParam().support(*margin);
  std::vector<double> xs;
  if (GetParam().roundTripTol < 0) {
    const Vector& points = as<Margin_CDF_disc>(*margin).sortedValues;
    for (int i = 0; i < static_cast<int>(points.size()); i++) xs.push_back(points(i));
  } else {
    const double lo = std::max(support.first, -4.0);
    const double hi = std::min(support.second, 4.0);
    // Far out in a tail the cdf rounds to 0 or 1 and no quantile can come back.
    for (int i = 1; i < 400; i++) {
      const double x = lo + (hi - lo) * i / 400;
      // For the normal kind x = -4 has a cdf value of about 3e-5, well above the cut; the filter
      // matters for kinds whose cdf nears 0 or 1 inside the range.
      const double f = margin->cdf(vec({x}))(0);
      if (f > 1e-9 && f < 1 - 1e-9) xs.push_back(x);
    }
    // Of the 399 candidates more than 100 must remain, or the comparison below could pass on next
    // to nothing.
    ASSERT_GT(xs.size(), 100u);
  }
  const Vector back = margin->invCdf(margin->cdf(vec(xs)));
  // A negative tolerance becomes 0 here, so the discrete points must come back exactly.
  const double tol = std::max(GetParam().roundTripTol, 0.0);
  for (size_t i = 0; i < xs.size(); i++) EXPECT_NEAR(back(i), xs[i], tol) << "x = " << xs[i];
}

TEST_P(CdfKindContract, CdfStandardizesValuesInTargetUnits) {
  std::vector<double> zs;
  // The step 1/16 is exact in binary, so the 97 values from -3 to 3 gather no rounding error.
  for (double z = -3; z <= 3; z += 0.0625) zs.push_back(z);
  const Vector standardized = margin->cdf(vec(zs));
  // These are the moments in target units, not those of the studentized target: for normalCase(5,
  // 2), z = 1.5 stands for x = 8. The standardized results above are computed before isScaled is
  // switched on.
  const double mean = margin->param->mean;
  const double sd = margin->param->stDev;
  std::vector<double> xs;
  for (double z : zs) xs.push_back(mean + sd * z);
  margin->isScaled = true;
  const Vector scaled = margin->cdf(vec(xs));
  for (size_t i = 0; i < zs.size(); i++) {
    // On a step of the discrete cdf rounding may cross the step; stay off them.
    if (GetParam().roundTripTol < 0) continue;
    EXPECT_NEAR(scaled(i), standardized(i), 1e-12) << "z = " << zs[i];
  }
  if (GetParam().roundTripTol < 0) {
    // Midway between the points of the discrete target instead.
    const Vector& p = as<Margin_CDF_disc>(*margin).sortedValues;
    for (int i = 0; i + 1 < static_cast<int>(p.size()); i++) {
      const double z = (p(i) + p(i + 1)) / 2;
      Vector one(1);
      one(0) = mean + sd * z;
      const double viaScaled = margin->cdf(one)(0);
      // The flag goes off to read the same place in standardized units, and on again at the end of
      // the pass for the next midpoint. Between two points the cdf is flat, so a rounding in z
      // cannot change it.
      margin->isScaled = false;
      one(0) = z;
      EXPECT_DOUBLE_EQ(viaScaled, margin->cdf(one)(0));
      margin->isScaled = true;
    }
  }
}

TEST_P(CdfKindContract, RepeatedTransformationsApproachTheTarget) {
  const int n = 400;
  Vector v(n);
  discretisedNormal(v, false);
  // Scramble the order so that ranks matter.
  for (int s = 0; s < n; s++) std::swap(v(s), v((s * 131) % n));
  std::unique_ptr<Margin_CDF> m = GetParam().make(v);
  const double before = m->error();
  // A ratio below 1 lowers the mixing weight, so each call leans more on the rank probabilities
  // and less on the current cdf values.
  for (int i = 0; i < 60; i++) m->transform(0.5);
  if (GetParam().converges) {
    EXPECT_LT(m->error(), 1e-3);
  } else if (const auto* disc = dynamic_cast<const Margin_CDF_disc*>(m.get())) {
    // A step CDF keeps the error away from 0; the values end on the support.
    for (int s = 0; s < n; s++)
      EXPECT_TRUE(blitz::any(disc->sortedValues == m->values(s))) << m->values(s);
  } else {
    // A sample's exponential tails keep the error away from 0.
    EXPECT_LT(m->error(), before);
  }
}

// Covers the awkward shapes as well: triangles with the mode at min and at max, a beta density
// unbounded at its lower end, and a sample with repeated points.
INSTANTIATE_TEST_SUITE_P(AllKinds, CdfKindContract,
                         ::testing::Values(normalCase(5, 2), lognormalCase(0, 1),
                                           lognormalCase(1, 0.25), triangCase(0, 1, 0.5, false),
                                           triangCase(2, 5, 2, false), triangCase(-1, 3, 3, true),
                                           betaCase(2, 2, 0, 1), betaCase(0.5, 3, 10, 20),
                                           dataCase({1, 2, 3, 4}),
                                           dataCase({3.5, 1, 2, 2, 2, 7, 0.5, 4, 2.2, 1.5}),
                                           discCase()),
                         [](const ::testing::TestParamInfo<KindCase>& caseInfo) {
                           // Test names must be unique within the suite and some labels occur more
                           // than once; the index turns the two lognormal cases into lognormal1
                           // and lognormal2.
                           return caseInfo.param.label + std::to_string(caseInfo.index);
                         });

}  // namespace
