// The memory model against the peaks measured for it, and the thread count
// chosen within a budget.
#include "engine/memory_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/memory_limit.hpp"
#include "margins/beta.hpp"
#include "margins/data.hpp"
#include "margins/disc.hpp"
#include "margins/factory.hpp"
#include "margins/lognormal.hpp"
#include "margins/moments.hpp"
#include "margins/normal.hpp"
#include "margins/triang.hpp"
#include "support/test_support.hpp"

namespace {

constexpr double KiB = 1024;
constexpr double MiB = 1024 * KiB;

// A shape of the measurements in docs/memory.md, and the largest resident
// set /usr/bin/time -v gave for it at 1 and at 15 threads (KiB), the larger
// of two measurements.
struct MeasuredRun {
  const char* name;
  RunShape shape;
  double peakOneThread;
  double peakAllThreads;
};

RunShape shapeOf(double nmbVars, double nmbScen, double marginStep) {
  RunShape shape;
  shape.nmbVars = nmbVars;
  shape.nmbScen = nmbScen;
  shape.marginStepValues = marginStep;
  return shape;
}

// The steps of the margin kinds, as marginStepValues gives them.
constexpr double momentsStep = 0;
constexpr double normalAloneStep = 3.6;
constexpr double normalStep = 3.3;
constexpr double betaStep = 3.5;

std::vector<MeasuredRun> measuredRuns() {
  RunShape startFile = shapeOf(2, 1000, betaStep);
  startFile.startFileValues = 4e6 * 2 + 2 * 1000;
  startFile.keptStartFileValues = 4e6 * 2;
  startFile.discreteStart = false;
  // 200 normal margins take their turns on threads, at most 1 + 200 / 3.3.
  RunShape normals = shapeOf(200, 1e5, normalStep);
  normals.marginThreads = 61;
  return {
      {"2 x 5 M, n and b", shapeOf(2, 5e6, betaStep), 259940, 259972},
      {"2000 x 2001, moments", shapeOf(2000, 2001, momentsStep), 260876, 272164},
      {"2 x 1000 from a 4 M-row -s file", startFile, 67544, 67628},
      {"50 x 400 000, moments and n", shapeOf(50, 4e5, normalStep), 176880, 207692},
      {"50 x 400 000, moments", shapeOf(50, 4e5, momentsStep), 170496, 207876},
      {"1 x 10 M, n", shapeOf(1, 1e7, normalAloneStep), 434576, 434816},
      {"1 x 10 M, moments", shapeOf(1, 1e7, momentsStep), 317232, 317280},
      {"200 x 100 000, n", normals, 166576, 218192},
      {"1 x 2 M, n", shapeOf(1, 2e6, normalAloneStep), 90804, 90556},
      {"1 x 2 M, tx", shapeOf(1, 2e6, betaStep), 90720, 90836},
      {"1 x 2 M, b", shapeOf(1, 2e6, betaStep), 91028, 91092},
      {"1 x 2 M, d", shapeOf(1, 2e6, betaStep), 90748, 90648},
      {"2 x 2 M, n n", shapeOf(2, 2e6, normalStep), 106904, 106964},
  };
}

// The estimate must never be below a measured peak (the run would be
// admitted and then killed), and within 15 % above it.
TEST(MemoryModel, LiesBetweenTheMeasuredPeakAndFifteenPercentAbove) {
  for (const MeasuredRun& run : measuredRuns()) {
    for (const int threads : {1, 15}) {
      RunShape shape = run.shape;
      shape.threads = threads;
      const double estimate = peakMemoryBytes(shape);
      const double peak = (threads == 1 ? run.peakOneThread : run.peakAllThreads) * KiB;
      std::printf("%-34s %2d threads: estimate %7.1f MiB, measured %7.1f MiB, ratio %.3f\n",
                  run.name, threads, estimate / MiB, peak / MiB, estimate / peak);
      EXPECT_GE(estimate, peak) << run.name << ", " << threads << " threads";
      EXPECT_LE(estimate, 1.15 * peak) << run.name << ", " << threads << " threads";
    }
  }
}

TEST(MemoryModel, GrowsWithEverySize) {
  const RunShape base = shapeOf(10, 1e6, normalStep);
  const double peak = peakMemoryBytes(base);
  std::vector<RunShape> larger(7, base);
  larger[0].nmbVars = 11;
  larger[1].nmbScen = 2e6;
  larger[2].threads = 2;
  larger[3].tableValues = 1e6;
  larger[4].dataValues = 1e6;
  larger[5].startFileValues = 1e7;
  larger[6].marginStepValues = normalStep + 1;
  for (size_t k = 0; k < larger.size(); k++)
    EXPECT_GT(peakMemoryBytes(larger[k]), peak) << "size " << k;
  // Margins that take their turns on threads hold their steps at once, as
  // far as the run has threads.
  RunShape onThreads = shapeOf(4, 1e6, normalStep);
  onThreads.threads = 4;
  const double oneMarginAtATime = peakMemoryBytes(onThreads);
  onThreads.marginThreads = 4;
  EXPECT_GT(peakMemoryBytes(onThreads), oneMarginAtATime);
  onThreads.threads = 1;
  onThreads.marginThreads = 4;
  RunShape oneThread = shapeOf(4, 1e6, normalStep);
  EXPECT_EQ(peakMemoryBytes(onThreads), peakMemoryBytes(oneThread));
  // Of the address space more is mapped than touched.
  EXPECT_GE(peakMemoryBytes(base, Footprint::addressSpace), peak);
}

// What each kind of margin tells the model: its step, and the tables and
// sample it keeps (a sample of 7 points; the built-in discrete distribution
// of 6 points, with their probabilities, sorted copies and cumulative sums).
TEST(MemoryModel, EachMarginKindReportsItsStepAndTables) {
  MarginParam_moments moments;
  moments.setTargets(0, 1, 0, 3);
  MarginParam_CDF_normal normal(0, 1);
  MarginParam_CDF_lognormal lognormal(0, 0.5);
  MarginParam_CDF_triang triang(0, 4, 1);
  MarginParam_CDF_beta beta(2, 5);
  Vector sample(7);
  sample = 3, 1, 4, 1.5, 5, 9, 2.6;
  MarginParam_CDF_data data(sample);
  MarginParam_CDF_disc disc = MarginParam_CDF_disc::builtIn();
  for (MarginParam* param :
       std::vector<MarginParam*>{&normal, &lognormal, &triang, &beta, &data, &disc})
    param->studentize();
  struct Kind {
    const char* code;
    const MarginParam& param;
    double stepAlone;  // of a lone variable
    double step;       // among several
    double tables;
    double sample;
  };
  const Kind kinds[] = {
      {"m", moments, momentsStep, momentsStep, 0, 0},
      {"n", normal, normalAloneStep, normalStep, 0, 0},
      {"l", lognormal, normalAloneStep, normalStep, 0, 0},
      {"t", triang, betaStep, betaStep, 0, 0},
      {"b", beta, betaStep, betaStep, 0, 0},
      {"h", data, betaStep, betaStep, 7, 7},
      {"d", disc, betaStep, betaStep, 24, 0},
  };
  for (const Kind& kind : kinds) {
    Vector row(10);
    row = 0;
    const std::unique_ptr<Margin> margin(
        createMargin(lookupMarginCode(kind.code, CodeCase::either), 10, row, kind.param, -1, true));
    ASSERT_NE(margin, nullptr) << kind.code;
    EXPECT_EQ(marginStepValues(*margin, 1), kind.stepAlone) << kind.code;
    EXPECT_EQ(marginStepValues(*margin, 3), kind.step) << kind.code;
    EXPECT_EQ(margin->traits().tableValues, kind.tables) << kind.code;
    EXPECT_EQ(margin->traits().sampleValues, kind.sample) << kind.code;
  }
}

// A faked v1 host whose memory group allows limitBytes: what the program
// would find there.
double residentLimitUnder(double limitBytes) {
  test_support::TempDir dir;
  MemoryLimitFiles files;
  files.procDir = dir.file("proc");
  files.cgroupDir = dir.file("cgroup");
  std::filesystem::create_directories(files.procDir + "/self");
  std::filesystem::create_directories(files.cgroupDir + "/memory/job");
  test_support::writeFile(files.procDir + "/self/cgroup", "4:memory:/job\n");
  test_support::writeFile(files.cgroupDir + "/memory/job/memory.limit_in_bytes",
                          std::to_string(static_cast<long long>(limitBytes)) + "\n");
  return residentLimitBytes(files);
}

// Under a group limit anywhere around a run's measured peak, the run is
// either refused or its measured peak lies within the limit: an admitted
// run is never ended by the kernel.
TEST(MemoryModel, RunAdmittedUnderAFakedGroupLimitStaysWithinIt) {
  for (const MeasuredRun& run : measuredRuns()) {
    const double peak = std::max(run.peakOneThread, run.peakAllThreads) * KiB;
    for (const double factor : {0.8, 0.95, 1.0, 1.02, 1.05, 1.1, 1.2, 2.0}) {
      const double limit = factor * peak;
      RunShape shape = run.shape;
      shape.threads = 15;
      const int threads =
          threadsWithinMemory(shape, MemoryBudget{residentLimitUnder(limit), INFINITY, 0, 0});
      SCOPED_TRACE(std::string(run.name) + " at " + std::to_string(factor) + " x its peak");
      // The peak at the thread count admitted: between the measured ones at
      // 1 and at 15 threads it grows by the same amount with each thread.
      const double admittedPeak =
          (run.peakOneThread + (run.peakAllThreads - run.peakOneThread) * (threads - 1) / 14) * KiB;
      if (threads > 0) {
        EXPECT_LE(admittedPeak, limit) << threads << " threads";
      }
      // The estimate is within 15 % of the peak: 20 % more admits the run.
      if (factor >= 1.2) {
        EXPECT_EQ(threads, 15);
      }
    }
  }
  // The run of two variables (n and b) by 5 M scenarios peaks at 266 MB:
  // under a 250 MB limit it is refused, not killed.
  RunShape shape = measuredRuns()[0].shape;
  EXPECT_EQ(threadsWithinMemory(shape, MemoryBudget{residentLimitUnder(250e6), INFINITY, 0, 0}), 0);
}

MemoryBudget budgetOf(double resident, double addressSpace, double atStart = 10 * MiB,
                      double stack = 8 * MiB) {
  return MemoryBudget{resident, addressSpace, atStart, stack};
}

TEST(ThreadsWithinMemory, TakesTheMostThreadsThatFit) {
  RunShape shape = shapeOf(1, 1e6, normalAloneStep);
  shape.threads = 8;
  const double unlimited = INFINITY;
  EXPECT_EQ(threadsWithinMemory(shape, budgetOf(unlimited, unlimited)), 8);

  // The resident limit: all threads when they fit, none when one does not.
  RunShape one = shape;
  one.threads = 1;
  const double peakOne = peakMemoryBytes(one);
  EXPECT_EQ(threadsWithinMemory(shape, budgetOf(peakOne - 1, unlimited)), 0);
  EXPECT_EQ(threadsWithinMemory(shape, budgetOf(peakOne, unlimited)), 1);
  EXPECT_EQ(threadsWithinMemory(shape, budgetOf(100 * peakOne, unlimited)), 8);

  // The address space: each thread more takes its stack. Room for the run
  // and three stacks more gives four threads.
  const MemoryBudget noStacks = budgetOf(unlimited, unlimited, 10 * MiB, 0);
  double needOne = 0;
  for (double room = 10 * MiB; needOne == 0; room += 64 * KiB) {
    MemoryBudget b = noStacks;
    b.addressSpaceBytes = room;
    if (threadsWithinMemory(one, b) == 1) needOne = room;
  }
  const MemoryBudget tight = budgetOf(unlimited, needOne + 3 * 9 * MiB);
  EXPECT_EQ(threadsWithinMemory(shape, tight), 4);
  EXPECT_EQ(threadsWithinMemory(shape, budgetOf(unlimited, needOne - 128 * KiB)), 0);
  // What was mapped at the start counts against the limit.
  const MemoryBudget moreAtStart = budgetOf(unlimited, needOne + 3 * 9 * MiB, 40 * MiB);
  EXPECT_LT(threadsWithinMemory(shape, moreAtStart), 4);
}

TEST(ThreadsForAddressSpace, LeavesThreeQuartersOfTheFreeSpaceToTheRun) {
  const double unlimited = INFINITY;
  EXPECT_EQ(threadsForAddressSpace(15, budgetOf(unlimited, unlimited), 10 * MiB), 15);
  // 10 MiB in use of 106 MiB: a quarter of the 96 free MiB holds three stacks.
  EXPECT_EQ(threadsForAddressSpace(15, budgetOf(unlimited, 106 * MiB), 10 * MiB), 4);
  EXPECT_EQ(threadsForAddressSpace(2, budgetOf(unlimited, 106 * MiB), 10 * MiB), 2);
  EXPECT_EQ(threadsForAddressSpace(15, budgetOf(unlimited, 20 * MiB), 10 * MiB), 1);
  EXPECT_EQ(threadsForAddressSpace(15, budgetOf(unlimited, 5 * MiB), 10 * MiB), 1);
}

}  // namespace

// What the CDF margins keep of their measurements for their next step: the
// room is counted in the estimate, so it is bounded.
TEST(MemoryModel, KeptMeasurementsHaveABoundedRoom) {
  EXPECT_EQ(keptMeasurementRoom(6, 1000), 0);
  EXPECT_EQ(keptMeasurementRoom(2, 5000000), 0);
  EXPECT_EQ(keptMeasurementRoom(50, 10000), 440000);
  EXPECT_EQ(keptMeasurementRoom(50, 400000), 1 << 20);
  RunShape normals = shapeOf(50, 1e5, normalStep);
  RunShape moments = shapeOf(50, 1e5, momentsStep);
  EXPECT_GE(peakMemoryBytes(normals) - peakMemoryBytes(moments), 1.01 * (1 << 20) * sizeof(double));
}
