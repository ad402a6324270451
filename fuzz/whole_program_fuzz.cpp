// Fuzz target of the whole program. The input is decoded into a small
// problem: at most 4 variables, 4 to 30 scenarios, at most 3 iterations and
// 2 trials; a margin of any kind per variable with parameters that are
// mostly sensible and sometimes not (0, negatives, huge, tiny, not numbers,
// plain text), a correlation matrix, optional probabilities, starting values
// and historical data, the options -m, -c, -f and -l, and always a seed. The
// files are written to a fresh directory and the program runs in-process.
//
// Every run must either end with status 1 and an ERROR message (warnings may
// come first; the usage text only for a command line made bad on purpose),
// or return 0 with only warnings on the error stream and an output file of
// the scenario count and one row of finite values per scenario; a run that
// says it converged must show final errors within bounds (see
// checkConvergedWithinBounds). The same
// input is run twice: both runs must print the same and write the same file,
// so nothing of one run carries over into the next.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/options.hpp"
#include "engine/generate.hpp"
#include "engine/run_options.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

const int maxVars = 4;
const int maxScen = 30;

// The input read front to back; past its end every byte is 0, which decodes
// to the plainest choice everywhere. Every byte is taken in a sequenced
// order, so that each compiler decodes an input alike.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int next() { return pos_ < size_ ? data_[pos_++] : 0; }
  int below(int n) { return next() % n; }
  // True for one byte value in n: never once the input is used up.
  bool rarely(int n) { return below(n) == n - 1; }
  // In (0, 1).
  double unit() { return (next() + 0.5) / 256; }
  // In [0, 1], both ends included.
  double closedUnit() { return next() / 255.0; }
  // In [-2, 2).
  double centred() { return static_cast<int8_t>(next()) / 64.0; }
  // Two bytes, the first one high.
  int twoBytes() {
    const int high = next();
    return high << 8 | next();
  }
  double rawDouble() {
    uint64_t bits = 0;
    for (int k = 0; k < 8; k++) bits = bits << 8 | static_cast<uint64_t>(next());
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

std::string formatted(double x) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", x);
  return buffer;
}

// A word of 1 to 6 printable characters, no blanks and no slash.
std::string textToken(Bytes& in) {
  std::string text;
  const int length = 1 + in.below(6);
  for (int k = 0; k < length; k++) {
    char c = static_cast<char>(33 + in.below(94));
    if (c == '/') c = '_';
    text += c;
  }
  return text;
}

// A factor that is mostly 1 and sometimes far from it.
double scale(Bytes& in) {
  static const double scales[] = {1e-300, 1e-150, 1e-20, 1e-6, 1e6, 1e20, 1e150, 1e300};
  if (!in.rarely(4)) return 1;
  return scales[in.below(8)];
}

// Any number as text, nasty ones included.
std::string anyNumber(Bytes& in) {
  static const double nasty[] = {
      0,      -0.0,    1,      -1,       0.5,       2,     3,
      4,      1e-8,    1e-300, 5e-324,   1e8,       1e300, 1.7976931348623157e308,
      -1e300, -5e-324, NAN,    INFINITY, -INFINITY, 1e-3,  0.999999};
  switch (in.below(16)) {
    case 0:
    case 1:
    case 2:
    case 3:
      return formatted(static_cast<int8_t>(in.next()) / 4.0);
    case 4:
    case 5:
    case 6:
      return formatted(nasty[in.below(sizeof nasty / sizeof nasty[0])]);
    case 7:
      return formatted(in.rawDouble());
    case 8:
    case 9: {
      const double mantissa = static_cast<int16_t>(in.twoBytes()) / 1000.0;
      return formatted(mantissa * std::pow(10.0, in.below(41) - 20));
    }
    case 10:
      return textToken(in);
    default: {
      const double x = in.centred() * 10;
      return formatted(x * scale(in));
    }
  }
}

// A sensible value as text; now and then any number instead.
std::string value(Bytes& in, bool raw, double sensible) {
  if (raw || in.rarely(8)) return anyNumber(in);
  return formatted(sensible);
}

struct Problem {
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  std::vector<std::string> args;
  int nmbScen = 0;
  int nmbVars = 0;       // of the output file, should the run succeed
  bool badArgs = false;  // a command line that must end in the usage or help text
};

// The vector layout: the count, then the values.
std::string vectorFile(int count, const std::vector<std::string>& values) {
  std::string text = std::to_string(count) + "\n";
  for (const std::string& v : values) text += v + "\n";
  return text;
}

// The matrix layout: rows, columns, then the values by rows.
std::string matrixFile(int rows, int columns, const std::vector<std::string>& values) {
  std::string text = std::to_string(rows) + "\n" + std::to_string(columns) + "\n";
  for (size_t k = 0; k < values.size(); k++)
    text += values[k] + (columns > 0 && (k + 1) % columns == 0 ? "\n" : " ");
  return text;
}

// A count that is mostly right.
int countNear(Bytes& in, int count) {
  if (!in.rarely(16)) return count;
  return count + in.below(5) - 2;
}

// Values of a sample or of observations: finite and spread, mostly.
std::vector<std::string> sampleValues(Bytes& in, int count, double factor) {
  std::vector<std::string> values;
  values.reserve(count > 0 ? count : 0);
  const bool allEqual = in.rarely(16);
  const bool raw = in.rarely(8);
  const std::string first = formatted(in.centred() * factor);
  for (int k = 0; k < count; k++)
    values.push_back(allEqual ? first : value(in, raw, in.centred() * 5 * factor));
  return values;
}

std::string sampleFile(Bytes& in) {
  const int count = 1 + in.below(12);
  const int header = countNear(in, count);
  const double factor = scale(in);
  return vectorFile(header, sampleValues(in, count, factor));
}

// One entry of the margins file; sample files of h entries are added to the
// problem.
std::string marginEntry(Bytes& in, Problem& problem, int index) {
  static const char* const codes[] = {"m", "n", "l", "t", "tx", "b", "bs", "h", "hx", "d"};
  static const char* const longCodes[] = {"moments", "normal", "lognorm", "triang", "txx",
                                          "beta",    "bsx",    "hist",    "hxy",    "disc"};
  const int kind = in.below(10);
  std::string code = in.rarely(8) ? longCodes[kind] : codes[kind];
  if (in.rarely(32)) code = in.rarely(2) ? textToken(in) : "abcdefghijk";
  const bool raw = in.rarely(6);
  const double s = scale(in);
  std::vector<std::string> params;
  switch (kind) {
    case 0: {
      const double skew = in.centred() * 2;
      const double kurtosis = in.rarely(8) ? skew * skew + 1 : skew * skew + 1 + in.unit() * 8;
      params = {value(in, raw, in.centred() * 10 * s), value(in, raw, in.unit() * 5 * s),
                value(in, raw, skew), value(in, raw, kurtosis)};
      break;
    }
    case 1:
      params = {value(in, raw, in.centred() * 10 * s), value(in, raw, in.unit() * 5 * s)};
      break;
    case 2:
      params = {value(in, raw, in.centred() * 3), value(in, raw, in.unit() * 2)};
      break;
    case 3:
    case 4: {
      const double min = in.centred() * 10 * s;
      const double max = min + in.unit() * 10 * s;
      params = {value(in, raw, min), value(in, raw, max),
                value(in, raw, min + (max - min) * in.closedUnit())};
      break;
    }
    case 5:
    case 6: {
      for (int k = 0; k < 2; k++) {
        const double shape = in.unit() * 10;
        params.push_back(value(in, raw, shape * scale(in)));
      }
      if (kind == 6) {
        const double min = in.centred() * 10 * s;
        params.push_back(value(in, raw, min));
        params.push_back(value(in, raw, min + in.unit() * 10 * s));
      }
      break;
    }
    case 7:
    case 8: {
      // Names without a slash only: the entry must not reach files outside
      // the run's directory.
      static const char* const others[] = {"missing.txt", ".", "tg_corrs.txt", "probs.txt"};
      std::string name = "sample" + std::to_string(index) + ".txt";
      if (in.rarely(8))
        name = others[in.below(4)];
      else
        problem.files.emplace_back(name, sampleFile(in));
      params = {name};
      break;
    }
    default:
      params = {in.rarely(4) ? textToken(in) : "x"};
  }
  std::string entry = code;
  for (const std::string& p : params) entry += " " + p;
  return entry;
}

std::string marginsFile(Bytes& in, Problem& problem, int nmbVars) {
  std::string text = std::to_string(countNear(in, nmbVars)) + "\n";
  for (int i = 0; i < nmbVars; i++) text += marginEntry(in, problem, i + 1) + "\n";
  // A file cut anywhere.
  if (in.rarely(16)) text.resize(in.below(static_cast<int>(text.size()) + 1));
  return text;
}

// A correlation matrix: mostly one of a positive definite kind, sometimes
// near singular, sometimes any numbers, or of another shape.
std::string corrsFile(Bytes& in, int nmbVars) {
  const int n = nmbVars;
  std::vector<std::string> values;
  switch (in.below(8)) {
    case 0:  // the identity
      for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) values.push_back(i == j ? "1" : "0");
      return matrixFile(n, n, values);
    case 1:  // any numbers
      for (int k = 0; k < n * n; k++) values.push_back(anyNumber(in));
      return matrixFile(n, n, values);
    case 2: {  // another shape, or too few values
      const int near = countNear(in, n);
      const int rows = near + in.below(2);
      const int columns = in.rarely(2) ? rows : rows + 1;
      const int count = rows * columns - in.below(2);
      for (int k = 0; k < count; k++) values.push_back(formatted(in.centred()));
      return matrixFile(rows, columns, values);
    }
    default: {  // A A' scaled to a unit diagonal
      double a[maxVars][maxVars];
      for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) a[i][j] = in.centred();
      double c[maxVars][maxVars];
      for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
          c[i][j] = i == j ? 1e-9 : 0;
          for (int k = 0; k < n; k++) c[i][j] += a[i][k] * a[j][k];
        }
      const bool perturb = in.rarely(8);
      for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
          const double r = i == j ? 1 : c[i][j] / std::sqrt(c[i][i] * c[j][j]);
          values.push_back(perturb && in.rarely(4) ? anyNumber(in) : formatted(r));
        }
      return matrixFile(n, n, values);
    }
  }
}

std::string probabilitiesFile(Bytes& in, int nmbScen) {
  const int count = countNear(in, nmbScen);
  const bool raw = in.rarely(8);
  const bool normalised = in.below(2) == 0;
  std::vector<double> weights(count > 0 ? count : 0);
  double sum = 0;
  for (double& w : weights) {
    w = in.rarely(6) ? 0 : in.unit();
    sum += w;
  }
  std::vector<std::string> values;
  values.reserve(weights.size());
  for (double w : weights) values.push_back(value(in, raw, normalised && sum > 0 ? w / sum : w));
  return vectorFile(count, values);
}

// Starting values: mostly one row per scenario and one column per variable,
// sometimes more or fewer of either.
std::string startValuesFile(Bytes& in, int nmbScen, int nmbVars) {
  const int rows = in.rarely(3) ? 1 + in.below(40) : nmbScen;
  const int columns = in.rarely(4) ? 1 + in.below(5) : nmbVars;
  const bool raw = in.rarely(8);
  const bool constant = in.rarely(16);
  const double factor = scale(in);
  std::vector<std::string> values;
  values.reserve(static_cast<std::size_t>(rows) * columns);
  for (int k = 0; k < rows * columns; k++)
    values.push_back(constant ? "1" : value(in, raw, in.centred() * factor));
  return matrixFile(countNear(in, rows), columns, values);
}

std::string dataFile(Bytes& in, int nmbVars, const double factor) {
  const int rows = 1 + in.below(40);
  std::vector<std::string> values;
  for (int i = 0; i < rows; i++) {
    const std::vector<std::string> row = sampleValues(in, nmbVars, factor);
    values.insert(values.end(), row.begin(), row.end());
  }
  return matrixFile(rows, nmbVars, values);
}

// Breaks a good command line in one of the ways that end in the usage or
// help text.
void breakArgs(Bytes& in, std::vector<std::string>& args) {
  static const char* const badCounts[] = {"3", "abc", "-5", "0", ""};
  switch (in.below(5)) {
    case 0:
      args[1] = badCounts[in.below(5)];
      break;
    case 1:
      args.push_back("-z");
      args.push_back("1");
      break;
    case 2:
      args.push_back("-t");
      break;
    case 3:
      args.push_back("5");
      args.push_back("-t");
      break;
    default:
      args.push_back("-h");
  }
}

std::string optionNumber(Bytes& in) {
  return in.rarely(4) ? anyNumber(in) : formatted(in.unit() / 10);
}

Problem decode(Bytes& in) {
  Problem problem;
  const int nmbVars = 1 + in.below(maxVars);
  problem.nmbVars = nmbVars;
  problem.nmbScen = 4 + in.below(maxScen - 3);
  const int seed = in.twoBytes();
  static const char* const iterations[] = {"3", "2", "1", "0", "-1", "x"};
  static const char* const trialCounts[] = {"2", "1", "0", "-3", "x"};
  std::vector<std::string>& args = problem.args;
  args = {"qelgen", std::to_string(problem.nmbScen), "-r", std::to_string(seed),
          "-i",     iterations[in.below(6)],         "-t", trialCounts[in.below(5)]};

  const int flags = in.next();
  if (flags & 1) args.insert(args.end(), {"-m", optionNumber(in)});
  if (flags & 2) args.insert(args.end(), {"-c", optionNumber(in)});
  if (flags & 4)
    args.insert(args.end(), {"-f", in.rarely(2) ? textToken(in) : std::to_string(in.below(16))});
  if (flags & 8) args.insert(args.end(), {"-l", std::to_string(in.below(9) - 1)});
  if (flags & 16) {
    args.insert(args.end(), {"-p", "probs.txt"});
    problem.files.emplace_back("probs.txt", probabilitiesFile(in, problem.nmbScen));
  }
  if (flags & 32) {
    static const char* const names[] = {"start.txt", "missing.txt", "probs.txt", "."};
    const char* const name = in.rarely(8) ? names[in.below(4)] : names[0];
    args.insert(args.end(), {"-s", name});
    problem.files.emplace_back("start.txt", startValuesFile(in, problem.nmbScen, nmbVars));
  }
  if (flags & 64) {
    // The historical-data road: the target files are not read.
    args.insert(args.end(), {"-d", "data.txt"});
    problem.files.emplace_back("data.txt", dataFile(in, nmbVars, scale(in)));
  }
  if (in.rarely(32)) {
    problem.badArgs = true;
    breakArgs(in, args);
  }
  problem.files.emplace_back("tg_corrs.txt", corrsFile(in, nmbVars));
  problem.files.emplace_back("tg_margins.txt", marginsFile(in, problem, nmbVars));
  return problem;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// What one run left behind.
struct Result {
  fuzz::Outcome outcome;
  int returned = -1;
  bool wroteOutput = false;
  std::string output;
  RunSummary summary;  // of a run that returned
};

Result run(const Problem& problem) {
  const std::string dir = fuzz::scratchDir() + "/run";
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fuzz::check(mkdir(dir.c_str(), 0755) == 0, "cannot make the run directory");
  for (const auto& [name, content] : problem.files)
    fuzz::writeScratchFile("run/" + name, reinterpret_cast<const uint8_t*>(content.data()),
                           content.size());

  std::vector<std::string> args = problem.args;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Result result;
  options::resetToDefaults();
  result.outcome = fuzz::captureAll([&] {
    fuzz::inScratchDir([&] {
      fuzz::check(chdir("run") == 0, "cannot enter the run directory");
      // As main runs the program, but for the process's end.
      options::current.nmbScen = parseOptions(static_cast<int>(argv.size()) - 1, argv.data());
      RunOutcome outcome = generateScenarios(options::current);
      outcome.output.commit(outcome.scenarios, true, false);
      result.summary = outcome.summary;
      result.returned = 0;
    });
  });
  const std::string outputPath = dir + "/out_scen.txt";
  result.wroteOutput = fs::exists(outputPath, ignored);
  if (result.wroteOutput) result.output = readFile(outputPath);
  return result;
}

// The line of the elapsed time differs from run to run.
std::string withoutTimes(const std::string& out) {
  std::istringstream in(out);
  std::string kept;
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 10, "Generated ") != 0) kept += line + "\n";
  return kept;
}

void checkOutputFile(const std::string& text, int nmbScen, int nmbVars) {
  fuzz::check(!text.empty() && text.back() == '\n', "the output file does not end a line");
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  fuzz::check(line == std::to_string(nmbScen), "the output file does not begin with the count");
  for (int s = 0; s < nmbScen; s++) {
    fuzz::check(static_cast<bool>(std::getline(in, line)), "the output file lacks scenarios");
    const char* p = line.c_str();
    int count = 0;
    for (;;) {
      while (*p == ' ' || *p == '\t') p++;
      if (*p == '\0') break;
      char* end = nullptr;
      const double x = std::strtod(p, &end);
      fuzz::check(end != p, "the output file holds something that is not a number");
      fuzz::check(std::isfinite(x), "the output file holds a value that is not finite");
      p = end;
      count++;
    }
    fuzz::check(count == nmbVars, "a row of the output file has a wrong number of values");
  }
  fuzz::check(!std::getline(in, line), "the output file has more rows than scenarios");
}

// The number after label in text; nan when the label is not there.
double reportedNumber(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return NAN;
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

// The bound an option gives, as the program reads it: atof, and a negative
// value (none given) selects the fallback.
double boundOf(const Problem& problem, const char* option, double fallback) {
  double bound = fallback;
  for (size_t i = 2; i + 1 < problem.args.size(); i += 2)
    if (problem.args[i] == option) {
      const double given = std::atof(problem.args[i + 1].c_str());
      bound = given >= 0 ? given : fallback;
    }
  return bound;
}

// A run that says it converged must show final errors that are numbers,
// each within its bound: the report measures the scaled values before it
// says so. Below level 2 nothing is measured after the iterations, and the
// line is the iterations' own.
void checkConvergedWithinBounds(const Problem& problem, const Result& result) {
  const std::string& out = result.outcome.out;
  if (out.find("Algorithm converged in ") == std::string::npos) return;
  if (out.find("Final error of margs = ") == std::string::npos) return;
  const double margins = reportedNumber(out, "Final error of margs = ");
  const double multivar = reportedNumber(out, "Final multivar error = ");
  fuzz::check(std::isfinite(margins),
              "a converged run reports a final margin error that is no number");
  fuzz::check(std::isfinite(multivar) || problem.nmbVars == 1,
              "a converged run reports a final multivar error that is no number");
  const RunSummary& summary = result.summary;
  fuzz::check(summary.converged, "the summary of a run that says it converged says it did not");
  // A moments margin's error in target units follows the units of its
  // targets (it divides by the target standard deviation): the verdict
  // measures its values standardized by the target mean and deviation
  // instead, which the summary does not hold. Every other kind's final
  // error is in its bound's units.
  for (const FinalSummary& margin : summary.margins)
    fuzz::check(margin.type == "moments" || !(margin.targetUnitsError > margin.bound),
                "a converged run reports a final margin error above its bound");
  fuzz::check(!(summary.correlations.targetUnitsError > summary.correlations.bound),
              "a converged run reports a final multivar error above its bound");
  const double cBound = boundOf(problem, "-c", 0.001);
  fuzz::check(!(multivar > cBound * (1 + 1e-5)),
              "a converged run reports a final multivar error above its bound");
}

void checkResult(const Problem& problem, const Result& result) {
  const fuzz::Outcome& outcome = result.outcome;
  if (outcome.ended) {
    fuzz::check(!result.wroteOutput, "a failed run left an output file");
    if (problem.badArgs && outcome.err.empty() && outcome.status == 1 &&
        (outcome.out.find("\nUsage: ") != std::string::npos ||
         outcome.out.compare(0, 9, "HELP for ") == 0))
      return;
    fuzz::expectCleanFailureAfterWarnings(outcome, "the program");
    return;
  }
  fuzz::check(!problem.badArgs, "a bad command line ran");
  fuzz::check(result.returned == 0, "the program returned a status other than 0");
  if (!fuzz::onlyWarnings(outcome.err)) {
    std::fprintf(stderr, "a successful run wrote to the error stream:\n%s\n", outcome.err.c_str());
    std::abort();
  }
  fuzz::check(result.wroteOutput, "a successful run wrote no output file");
  checkOutputFile(result.output, problem.nmbScen, problem.nmbVars);
  checkConvergedWithinBounds(problem, result);
}

// With QELGEN_FUZZ_SHOW set, each problem is shown on the error stream
// before it runs (the command line and every file), and what its first run
// printed after it.
bool showWanted() {
  static const bool wanted = std::getenv("QELGEN_FUZZ_SHOW") != nullptr;
  return wanted;
}

void showResult(const Result& result) {
  if (!showWanted()) return;
  const fuzz::Outcome& outcome = result.outcome;
  std::fprintf(stderr, "%s %d\n--- standard output\n%s--- error stream\n%s---\n",
               outcome.ended ? "ended with status" : "returned",
               outcome.ended ? outcome.status : result.returned, outcome.out.c_str(),
               outcome.err.c_str());
}

void show(const Problem& problem) {
  if (!showWanted()) return;
  std::string text = "command line:";
  for (const std::string& arg : problem.args) {
    text += " '";
    text += arg;
    text += "'";
  }
  text += "\n";
  for (const auto& [name, content] : problem.files) {
    text += "--- ";
    text += name;
    text += "\n";
    text += content;
  }
  std::fprintf(stderr, "%s---\n", text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const Problem problem = decode(in);
  show(problem);

  const Result first = run(problem);
  showResult(first);
  checkResult(problem, first);
  const Result second = run(problem);
  fuzz::check(
      second.outcome.ended == first.outcome.ended && second.outcome.status == first.outcome.status,
      "a second run of the same input ended otherwise");
  fuzz::check(second.outcome.err == first.outcome.err,
              "a second run of the same input printed other messages");
  fuzz::check(withoutTimes(second.outcome.out) == withoutTimes(first.outcome.out),
              "a second run of the same input printed other reports");
  fuzz::check(second.output == first.output, "a second run of the same input wrote another file");
  return 0;
}
