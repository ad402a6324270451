/*
 * Turns a finished run's summary into one JSON text, built by hand in a string stream. Small
 * helpers make each double, flag and string a valid JSON token, and one shared helper writes the
 * members that margins and the correlations have in common. The summary is only read, and the
 * order of the output statements is the order of the keys.
 */
#include "engine/run_summary.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

// JSON has no NaN or infinity, hence null. to_chars ignores the locale, so the decimal mark stays
// a point; it writes no terminating zero, so its end pointer sets the length. The longest double
// takes 24 characters, which fit in 32.
std::string number(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

std::string flag(bool value) { return value ? "true" : "false"; }

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The members of a final entry after its type (and for a margin its number).
std::string finalMembers(const FinalSummary& entry) {
  // An error of 0.02 against a bound of 0.01 gives ratio 2 and false. A NaN error gives null and
  // also false, since NaN fails the comparison.
  const double ratio = entry.standardizedError / entry.bound;
  return "\"bound\": " + number(entry.bound) +
         ", \"standardized_error\": " + number(entry.standardizedError) +
         ", \"ratio\": " + number(ratio) + ", \"within_bound\": " + flag(ratio <= 1) +
         ", \"target_units_error\": " + number(entry.targetUnitsError);
}

}  // namespace

std::string summaryJson(const RunSummary& summary) {
  std::ostringstream out;
  out << "{\n";
  out << "  \"program\": \"qelgen\",\n";
  out << "  \"version\": " << quoted(QELGEN_VERSION) << ",\n";
  out << "  \"scenarios\": " << summary.nmbScen << ",\n";
  out << "  \"variables\": " << summary.nmbVars << ",\n";
  out << "  \"seed\": " << summary.seed << ",\n";
  out << "  \"seed_from_clock\": " << flag(summary.seedFromClock) << ",\n";
  out << "  \"threads\": " << summary.threads << ",\n";
  out << "  \"seconds\": " << number(summary.seconds) << ",\n";
  out << "  \"converged\": " << flag(summary.converged) << ",\n";
  out << "  \"trials\": [";
  for (std::size_t k = 0; k < summary.trials.size(); k++) {
    const TrialSummary& trial = summary.trials[k];
    // The separator precedes each entry, so none trails the last one.
    out << (k == 0 ? "\n" : ",\n") << "    {\"trial\": " << trial.trial
        << ", \"iterations\": " << trial.iterations << ", \"converged\": " << flag(trial.converged)
        << ", \"abandoned\": " << flag(trial.abandoned)
        << ", \"collapsed\": " << flag(trial.collapsed)
        << ", \"standardized_margin_error\": " << number(trial.marginError)
        << ", \"standardized_corr_error\": " << number(trial.corrError) << "}";
  }
  // An empty list closes on its own line as [].
  out << (summary.trials.empty() ? "],\n" : "\n  ],\n");
  out << "  \"margins\": [";
  double standardizedSum = 0;
  double targetUnitsSum = 0;
  for (std::size_t j = 0; j < summary.margins.size(); j++) {
    const FinalSummary& margin = summary.margins[j];
    // One NaN makes the whole sum NaN, and that average null; the other sum is unaffected.
    standardizedSum += margin.standardizedError;
    targetUnitsSum += margin.targetUnitsError;
    out << (j == 0 ? "\n" : ",\n") << "    {\"variable\": " << j + 1
        << ", \"type\": " << quoted(margin.type) << ", " << finalMembers(margin) << "}";
  }
  out << (summary.margins.empty() ? "],\n" : "\n  ],\n");
  // The averages as the iterations' report and the end report take them:
  // the sum in variable order divided by the number of variables.
  const double nmbVars = summary.nmbVars;
  out << "  \"average_margin\": {\"standardized_error\": " << number(standardizedSum / nmbVars)
      << ", \"target_units_error\": " << number(targetUnitsSum / nmbVars) << "},\n";
  out << "  \"correlations\": {\"type\": " << quoted(summary.correlations.type) << ", "
      << finalMembers(summary.correlations) << "}\n";
  out << "}\n";
  return out.str();
}
