#include "engine/start_values.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/reader_fixture.hpp"
#include "margins/lognormal.hpp"
#include "margins/moments.hpp"
#include "margins/normal.hpp"
#include "support/failure_expect.hpp"
#include "support/thread_count.hpp"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A starting-values file (one row per scenario) whose value of variable i
// in scenario s is value(s, i), so every cell can be told from the others.
double value(int s, int i) { return 10 * (s + 1) + (i + 1) + 0.25; }

std::string startFile(int nmbScen, int nmbVars) {
  std::ostringstream text;
  text << nmbScen << "\n" << nmbVars << "\n";
  for (int s = 0; s < nmbScen; s++) {
    for (int i = 0; i < nmbVars; i++) text << value(s, i) << " ";
    text << "\n";
  }
  return text.str();
}

class StartValuesTest : public ReaderTest {
 protected:
  void make(int nmbVars, int nmbScen) {
    alg.setSettings(seededAtLevel(0));
    alg.initialize(nmbVars, nmbScen);
    Matrix values = alg.scenValues();  // a view: shared storage
    values = -7;                       // nothing the reader writes
  }
  void useStartFile(int fileScen, int fileVars) {
    dir.write("start.txt", startFile(fileScen, fileVars));
    runOptions.sFile = "start.txt";
  }
  void useProbs(const std::string& content) {
    dir.write("probs.txt", content);
    runOptions.pFile = "probs.txt";
  }

  QEL_Alg alg{true};
};

TEST_F(StartValuesTest, NoProbabilitiesFileKeepsEqualProbabilities) {
  make(2, 5);
  readProbabilities(alg, runOptions);
  for (int s = 0; s < 5; s++) EXPECT_EQ(alg.probs()(s), 0.2);
}

TEST_F(StartValuesTest, ProbabilitiesWithinTheToleranceAreUsedSilently) {
  make(2, 5);
  useProbs("5\n0.1 0.3 0.2 0.2 0.200009\n");
  CaptureStderr();
  readProbabilities(alg, runOptions);
  EXPECT_EQ(GetCapturedStderr(), "");
  const double expected[5] = {0.1, 0.3, 0.2, 0.2, 0.200009};
  for (int s = 0; s < 5; s++) EXPECT_EQ(alg.probs()(s), expected[s]);
}

TEST_F(StartValuesTest, ProbabilitiesOffTheToleranceAreNormalised) {
  make(2, 5);
  useProbs("5\n0.1 0.3 0.2 0.2 0.20002\n");
  Vector probs = alg.probs();  // a view: the reader writes into the shared storage
  CaptureStderr();
  readProbabilities(alg, runOptions);
  EXPECT_EQ(GetCapturedStderr(), "Warning: Probabilities do not sum up to 1 -> normalizing!\n");
  const double raw[5] = {0.1, 0.3, 0.2, 0.2, 0.20002};
  double sum = 0;
  for (int s = 0; s < 5; s++) sum += raw[s];
  for (int s = 0; s < 5; s++) EXPECT_EQ(probs(s), raw[s] / sum);
}

TEST_F(StartValuesTest, NoStartFileSetsNothing) {
  make(2, 5);
  readStartValues(alg, runOptions.sFile);
  EXPECT_EQ(alg.valuesSet(), std::vector<bool>(2, false));
  EXPECT_EQ(alg.scenValues()(1, 4), -7);
}

TEST_F(StartValuesTest, ExactShapeIsCopiedWithoutWarningOrDraw) {
  make(3, 5);
  useStartFile(5, 3);
  seedRandom(31);
  const unsigned int next = random32();
  seedRandom(31);
  for (int trial = 0; trial < 2; trial++) {
    alg.clearValuesSet();
    CaptureStderr();
    readStartValues(alg, runOptions.sFile);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(alg.valuesSet(), std::vector<bool>(3, true));
    for (int i = 0; i < 3; i++)
      for (int s = 0; s < 5; s++) EXPECT_EQ(alg.scenValues()(i, s), value(s, i));
  }
  EXPECT_EQ(random32(), next);
}

// The file scenario that column s of the scenario matrix holds.
int fileScenarioOf(const QEL_Alg& alg, int s) {
  return static_cast<int>(alg.scenValues()(0, s) / 10) - 1;
}

TEST_F(StartValuesTest, MoreFileScenariosAreSampledWithReplacementFollowingTheSeed) {
  make(3, 4);
  useStartFile(10, 3);
  // A seed whose first four picks repeat a file scenario.
  int seed = 1;
  std::vector<int> picks;
  for (;; seed++) {
    seedRandom(seed);
    picks.clear();
    for (int s = 0; s < 8; s++) picks.push_back(static_cast<int>(random32() % 10));
    if (std::set<int>(picks.begin(), picks.begin() + 4).size() < 4) break;
  }
  seedRandom(seed);
  for (int trial = 0; trial < 2; trial++) {
    CaptureStderr();
    readStartValues(alg, runOptions.sFile);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(alg.valuesSet(), std::vector<bool>(3, true));
    // Every trial draws anew, continuing the generator's sequence.
    for (int s = 0; s < 4; s++) {
      const int k = picks[4 * trial + s];
      EXPECT_EQ(fileScenarioOf(alg, s), k) << "trial " << trial << " scenario " << s;
      for (int i = 0; i < 3; i++) EXPECT_EQ(alg.scenValues()(i, s), value(k, i));
    }
  }
}

TEST_F(StartValuesTest, FewerFileScenariosArePaddedWithNormalDraws) {
  make(3, 5);
  useStartFile(3, 3);
  seedRandom(17);
  // Variable by variable, and within it scenario by scenario.
  double draws[3][2];
  for (int i = 0; i < 3; i++)
    for (int s = 0; s < 2; s++) draws[i][s] = normalDraw();
  seedRandom(17);
  CaptureStderr();
  readStartValues(alg, runOptions.sFile);
  EXPECT_EQ(GetCapturedStderr(),
            "WARNING: Not enough scenarios in file start.txt!\n"
            "         Sampling the rest of values from N(0,1)..\n");
  EXPECT_EQ(alg.valuesSet(), std::vector<bool>(3, true));
  for (int i = 0; i < 3; i++) {
    for (int s = 0; s < 3; s++) EXPECT_EQ(alg.scenValues()(i, s), value(s, i));
    for (int s = 3; s < 5; s++) EXPECT_EQ(alg.scenValues()(i, s), draws[i][s - 3]);
  }
}

TEST_F(StartValuesTest, FewerFileVariablesLeaveTheRestUnset) {
  make(3, 5);
  useStartFile(5, 2);
  CaptureStderr();
  readStartValues(alg, runOptions.sFile);
  EXPECT_EQ(GetCapturedStderr(),
            "WARNING: Not enough random variables in file start.txt!\n"
            "         Using a standard initialization for the rest..\n");
  EXPECT_EQ(alg.valuesSet(), std::vector<bool>({true, true, false}));
  for (int s = 0; s < 5; s++) {
    EXPECT_EQ(alg.scenValues()(0, s), value(s, 0));
    EXPECT_EQ(alg.scenValues()(1, s), value(s, 1));
    EXPECT_EQ(alg.scenValues()(2, s), -7);
  }
}

TEST_F(StartValuesTest, ExtraFileVariablesAreIgnored) {
  make(3, 5);
  useStartFile(5, 4);
  CaptureStderr();
  readStartValues(alg, runOptions.sFile);
  EXPECT_EQ(GetCapturedStderr(),
            "WARNING: Too many random variables in file start.txt!\n"
            "         Ignoring all the extra variables..\n");
  EXPECT_EQ(alg.valuesSet(), std::vector<bool>(3, true));
  for (int i = 0; i < 3; i++)
    for (int s = 0; s < 5; s++) EXPECT_EQ(alg.scenValues()(i, s), value(s, i));
}

TEST_F(StartValuesTest, ExtraVariablesAndTooFewScenariosPadOnlyTheUsedVariables) {
  make(2, 4);
  useStartFile(2, 3);
  seedRandom(5);
  double draws[2][2];
  for (int i = 0; i < 2; i++)
    for (int s = 0; s < 2; s++) draws[i][s] = normalDraw();
  seedRandom(5);
  CaptureStderr();
  readStartValues(alg, runOptions.sFile);
  EXPECT_EQ(GetCapturedStderr(),
            "WARNING: Too many random variables in file start.txt!\n"
            "         Ignoring all the extra variables..\n"
            "WARNING: Not enough scenarios in file start.txt!\n"
            "         Sampling the rest of values from N(0,1)..\n");
  for (int i = 0; i < 2; i++) {
    for (int s = 0; s < 2; s++) EXPECT_EQ(alg.scenValues()(i, s), value(s, i));
    for (int s = 2; s < 4; s++) EXPECT_EQ(alg.scenValues()(i, s), draws[i][s - 2]);
  }
}

// The numbers kept from the first reading serve the later trials as a new
// reading would: the same rows, warnings, draws and generator state, in
// every shape of file, and without the file once it has been read.
TEST_F(StartValuesTest, KeptFileNumbersStartEveryTrialAsTheFileWould) {
  struct Shape {
    int fileScen, fileVars;
  };
  for (const Shape shape : {Shape{4, 3}, Shape{9, 3}, Shape{2, 3}, Shape{4, 2}, Shape{3, 5}}) {
    SCOPED_TRACE(testing::Message() << shape.fileScen << " by " << shape.fileVars);
    make(3, 4);
    useStartFile(shape.fileScen, shape.fileVars);
    std::vector<std::string> messages;
    std::vector<std::vector<double>> rows;
    std::vector<std::vector<bool>> marked;
    seedRandom(23);
    for (int trial = 0; trial < 3; trial++) {
      alg.clearValuesSet();
      Matrix values = alg.scenValues();
      values = -7;
      CaptureStderr();
      readStartValues(alg, runOptions.sFile);
      messages.push_back(GetCapturedStderr());
      rows.emplace_back(alg.scenValues().begin(), alg.scenValues().end());
      marked.push_back(alg.valuesSet());
    }
    const unsigned int next = random32();

    seedRandom(23);
    StartFileValues kept;
    for (int trial = 0; trial < 3; trial++) {
      alg.clearValuesSet();
      Matrix values = alg.scenValues();
      values = -7;
      CaptureStderr();
      readStartValues(alg, runOptions.sFile, kept);
      EXPECT_EQ(GetCapturedStderr(), messages[trial]) << "trial " << trial;
      EXPECT_EQ(std::vector<double>(alg.scenValues().begin(), alg.scenValues().end()), rows[trial])
          << "trial " << trial;
      EXPECT_EQ(alg.valuesSet(), marked[trial]) << "trial " << trial;
      if (trial == 0) dir.write("start.txt", "not a matrix");
    }
    EXPECT_EQ(random32(), next);
  }
}

using StartValuesFailureTest = StartValuesTest;

TEST_F(StartValuesFailureTest, ProbabilitiesOfAnotherCount) {
  make(2, 5);
  useProbs("4\n0.25 0.25 0.25 0.25\n");
  EXPECT_FAILURE(readProbabilities(alg, runOptions),
                 literal("ERROR: wrong number of probabilities in file probs.txt!\n") + "$");
}

TEST_F(StartValuesFailureTest, InvalidProbabilities) {
  make(2, 3);
  for (const char* content : {"3 0.5 0.6 -0.1", "3 0 0 0", "3 1e308 1e308 1e308"}) {
    SCOPED_TRACE(content);
    useProbs(content);
    EXPECT_FAILURE(readProbabilities(alg, runOptions),
                   exactly("ERROR: invalid probabilities in file probs.txt!\n"));
  }
}

TEST_F(StartValuesFailureTest, MissingFilesAreReportedByTheReader) {
  make(2, 3);
  runOptions.pFile = "no-probs.txt";
  EXPECT_FAILURE(readProbabilities(alg, runOptions),
                 literal("ERROR: Can not open datafile no-probs.txt"));
  runOptions.sFile = "no-start.txt";
  EXPECT_FAILURE(readStartValues(alg, runOptions.sFile),
                 literal("ERROR: Can not open datafile no-start.txt"));
}

// ---------------------------------------------------------------------------
// Filling the rows that are not set: drawn ahead and shuffled on several
// threads, the values and the draws of the plain loop over the margins.

// A kind whose start takes a number of draws that is not known before it
// runs, in either kind of start: a normal draw per scenario (which rejects
// some pairs of uniforms), and a uniform one more after each negative draw.
class UncountedStartMargin : public Margin {
 public:
  UncountedStartMargin(int scenarioCount, Vector row) : Margin(scenarioCount, row, 0.01, true) {}
  void genStdValues(bool) override {
    for (int s = 0; s < nmbScen; s++) {
      values(s) = normalDraw();
      if (values(s) < 0) values(s) -= uniformDraw();
    }
  }
  MarginTraits traits() const override {
    MarginTraits traits;
    traits.knownStartDraws = false;
    return traits;
  }
  void transform(double, StepCache&) override {}
  double error(StepCache&) override { return 0; }
  std::string typeName() const override { return "uncounted"; }
  std::string description() const override { return "start of uncounted draws"; }
};

// kinds: one letter per variable, n normal, l log-normal, m moments, u the
// kind above; an upper-case letter marks a row set already (as a
// starting-values file sets it), which its margin must leave alone.
std::unique_ptr<QEL_Alg> startingAlg(const std::string& kinds, int nmbScen) {
  auto alg = std::make_unique<QEL_Alg>(true);
  QEL_AlgSettings settings = alg->settings();
  settings.rngSeeded = true;
  alg->setSettings(settings);
  const int nmbVars = kinds.size();
  alg->initialize(nmbVars, nmbScen);
  MarginParam_CDF_normal normal(5, 2);
  normal.studentize();
  MarginParam_CDF_lognormal lognormal(0.1, 0.6);
  lognormal.studentize();
  MarginParam_moments moments;
  moments.setTargets(1, 2, 0.5, 4);
  for (int j = 0; j < nmbVars; j++) {
    const char kind = static_cast<char>(std::tolower(kinds[j]));
    if (kind == 'n') alg->initMargin(j, "n", normal, -1);
    if (kind == 'l') alg->initMargin(j, "l", lognormal, -1);
    if (kind == 'm') alg->initMargin(j, "m", moments, -1);
    Vector row = alg->scenValues()(j, blitz::Range::all());
    if (kind == 'u') alg->adoptMargin(j, std::make_unique<UncountedStartMargin>(nmbScen, row));
    const bool set = kinds[j] != kind;
    if (set) alg->markValuesSet(j);
    for (int s = 0; s < nmbScen; s++) row(s) = set ? 1000 + j : -1;
  }
  return alg;
}

// The bits of the scenario matrix and of the draws that follow.
std::vector<unsigned char> stateBits(const QEL_Alg& alg) {
  const size_t bytes = sizeof(double) * alg.nmbVars() * alg.nmbScen();
  std::vector<unsigned char> bits(bytes);
  std::memcpy(bits.data(), alg.scenValues().data(), bytes);
  for (double d : {static_cast<double>(random32()), uniformDraw(), normalDraw()}) {
    const auto* p = reinterpret_cast<const unsigned char*>(&d);
    bits.insert(bits.end(), p, p + sizeof d);
  }
  return bits;
}

using test_support::ThreadCount;

struct StartLayout {
  std::string kinds;
  int nmbScen;
};

std::ostream& operator<<(std::ostream& os, const StartLayout& layout) {
  return os << layout.kinds << " x " << layout.nmbScen;
}

class InitUnsetValuesTest : public ::testing::TestWithParam<StartLayout> {};

TEST_P(InitUnsetValuesTest, GivesThePlainLoopsValuesAndDrawsAtEveryThreadCount) {
  const StartLayout layout = GetParam();
  for (bool discrete : {true, false}) {
    seedRandom(21);
    std::unique_ptr<QEL_Alg> plain = startingAlg(layout.kinds, layout.nmbScen);
    for (int j = 0; j < plain->nmbVars(); j++)
      if (!plain->valuesSet()[j]) plain->margin(j).initValues(discrete);
    const std::vector<unsigned char> expected = stateBits(*plain);
    plain.reset();

    for (int threads : {1, 2, 3, 7}) {
      ThreadCount count(threads);
      seedRandom(21);
      std::unique_ptr<QEL_Alg> alg = startingAlg(layout.kinds, layout.nmbScen);
      initUnsetValues(*alg, discrete);
      EXPECT_EQ(alg->valuesSet(), std::vector<bool>(alg->nmbVars(), true));
      EXPECT_TRUE(stateBits(*alg) == expected)
          << layout.kinds << ", discrete " << discrete << ", threads " << threads;
    }
  }
}

// Runs of margins, a row set between them, margins of another kind drawing
// between the runs; a run too short for threads; few variables with many
// scenarios, whose draws ahead are taken two margins at a time.
INSTANTIATE_TEST_SUITE_P(Layouts, InitUnsetValuesTest,
                         ::testing::Values(StartLayout{"nlmNnunmlnnuunU", 100000},
                                           StartLayout{"unnlu", 1000}, StartLayout{"nml", 250000}));

}  // namespace
