/*
 * Measures how far the strain and rotation maps of a run lie from a table of true values.
 * compareRun reads the truth first, takes the scan size from it, loads the map scripts in the
 * fixed order of scriptPaths and gathers error sums per component; formatComparison prints the
 * result and withinBound judges it against a limit. A map cell that is not a finite number becomes
 * NaN and is counted apart from the errors, whereas such a value in the truth refuses the whole
 * file. The readers and compareRun return false on failure and put the cause in *reason.
 */
#include "compare/compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "results/map_table.h"

namespace hrstrain::compare {

namespace {

// The plot command that ends the script header; the inline data follows it. Only its start is
// matched, so that plotting options after "matrix" (a using clause, say) do not matter.
constexpr const char* PLOT_LINE = "splot '-' matrix";
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
// Row, column, 9 beta, 8 G, 6 strains and 3 rotations: 28 fields, in the order readTruth unpacks
// them.
constexpr int TRUTH_FIELDS = 2 + 9 + 8 + 6 + 3;

// The value of a cell, NaN unless the whole text is a finite number.
double cellValue(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.5x" is caught by the leftover text
  // and an empty cell by end not moving. It also accepts "nan" and "inf" and turns 1e999 into
  // infinity, hence the finite test.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return NOT_A_NUMBER;
  return v;
}

// The files are opened in binary mode, so a CRLF line ending leaves its '\r' on the line that
// getline returns.
void stripCarriageReturn(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3e", value);
  return buffer;
}

}  // namespace

// *image is resized only after the whole data block has been read, so a failed read leaves it as
// it was.
bool readMapScript(const std::string& path, Eigen::MatrixXd* image, std::string* reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *reason = "cannot open '" + path + "'";
    return false;
  }
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    stripCarriageReturn(line);
    // rfind with position 0 can match only at the start of the line, which makes this a prefix
    // test. Leaving the loop here puts the stream at the first line of data.
    if (line.rfind(PLOT_LINE, 0) == 0) {
      found = true;
      break;
    }
  }
  if (!found) {
    *reason = "'" + path + "' has no plot command \"" + PLOT_LINE + " ...\"";
    return false;
  }
  // An empty line separates the command from the data; blank lines are skipped below.
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    stripCarriageReturn(line);
    std::istringstream fields(line);
    std::vector<double> row;
    std::string token;
    while (fields >> token) row.push_back(cellValue(token));
    if (row.empty()) continue;
    // The first data row sets the width. A token that is not a number still fills its cell as NaN,
    // so it neither shortens the row nor shifts its neighbours.
    if (!rows.empty() && row.size() != rows.front().size()) {
      *reason = "'" + path + "': data row " + std::to_string(rows.size()) + " has " +
                std::to_string(row.size()) + " cells, row 0 has " +
                std::to_string(rows.front().size());
      return false;
    }
    rows.push_back(std::move(row));
  }
  if (rows.empty()) {
    *reason = "'" + path + "' has an empty data block";
    return false;
  }
  image->resize(static_cast<Eigen::Index>(rows.size()),
                static_cast<Eigen::Index>(rows.front().size()));
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c)
      (*image)(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = rows[r][c];
  return true;
}

// *points is cleared once the header line has been read; after a bad line it still holds the
// points parsed before it, so use it only when the result is true.
bool readTruth(const std::string& path, std::vector<TruthPoint>* points, std::string* reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *reason = "cannot open '" + path + "'";
    return false;
  }
  std::string line;
  if (!std::getline(in, line)) {
    *reason = "'" + path + "' is empty";
    return false;
  }
  points->clear();
  int lineNumber = 1;
  while (std::getline(in, line)) {
    ++lineNumber;
    stripCarriageReturn(line);
    if (line.empty()) continue;
    std::vector<double> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) fields.push_back(cellValue(cell));
    const bool complete = fields.size() == static_cast<size_t>(TRUTH_FIELDS) &&
                          std::all_of(fields.begin(), fields.end(),
                                      [](double v) { return std::isfinite(v); });
    // The count is tested first, so fields[0] and fields[1] exist when they are read. Both become
    // matrix indices, hence no negative or fractional values.
    if (!complete || fields[0] < 0 || fields[1] < 0 || fields[0] != std::floor(fields[0]) ||
        fields[1] != std::floor(fields[1])) {
      *reason = "'" + path + "' line " + std::to_string(lineNumber) + ": expected " +
                std::to_string(TRUTH_FIELDS) + " numbers (row, column, 9 beta, 8 G, 6 strains, " +
                "3 rotations)";
      return false;
    }
    TruthPoint p;
    p.row = static_cast<int>(fields[0]);
    p.column = static_cast<int>(fields[1]);
    // k runs on through the four loops, so their order is the column order of the CSV.
    size_t k = 2;
    for (double& v : p.beta) v = fields[k++];
    for (double& v : p.gradient) v = fields[k++];
    for (double& v : p.strain) v = fields[k++];
    for (double& v : p.rotation) v = fields[k++];
    points->push_back(p);
  }
  if (points->empty()) {
    *reason = "'" + path + "' holds no points";
    return false;
  }
  return true;
}

// The prefix is joined without a separator: a directory needs its trailing slash, as in "maps/".
// findMap must know each key, since its result is dereferenced directly.
std::vector<std::string> scriptPaths(const std::string& runPrefix) {
  // By key from the map table, in the order the comparison indexes them.
  static const char* const KEYS[] = {"e_xx",  "e_yy",  "e_zz",  "e_yz", "e_xz",
                                     "e_xy",  "phi_x", "phi_y", "phi_z", "fit_r2"};
  std::vector<std::string> paths;
  for (const char* key : KEYS) paths.push_back(runPrefix + findMap(key)->scriptFile);
  return paths;
}

bool compareRun(const std::string& runPrefix, const std::string& truthPath,
                Comparison* comparison, std::string* reason) {
  std::vector<TruthPoint> truth;
  if (!readTruth(truthPath, &truth, reason)) return false;
  int rows = 0;
  int columns = 0;
  // The largest indices give the scan size whatever the order of the points: a last point at row
  // 1, column 2 means 2 x 3.
  for (const TruthPoint& p : truth) {
    rows = std::max(rows, p.row + 1);
    columns = std::max(columns, p.column + 1);
  }

  const std::vector<std::string> paths = scriptPaths(runPrefix);
  std::vector<Eigen::MatrixXd> maps(paths.size());
  for (size_t k = 0; k < paths.size(); ++k) {
    if (!readMapScript(paths[k], &maps[k], reason)) return false;
    // Equal sizes are what make p.row and p.column valid indices into the maps further down.
    if (maps[k].rows() != rows || maps[k].cols() != columns) {
      *reason = "'" + paths[k] + "' holds a " + std::to_string(maps[k].rows()) + " x " +
                std::to_string(maps[k].cols()) + " map, the truth a " + std::to_string(rows) +
                " x " + std::to_string(columns) + " scan";
      return false;
    }
  }

  // measured(k, point) and true(k, point) for the eleven compared quantities.
  static const char* const NAMES[] = {"e_xx",  "e_yy",  "e_zz",  "e_yz",      "e_xz",     "e_xy",
                                      "phi_x", "phi_y", "phi_z", "e_xx-e_zz", "e_yy-e_zz"};
  // The three normal strains are reported but not held to the bound; their differences from e_zz
  // are.
  static const bool BOUNDED[] = {false, false, false, true, true, true,
                                 true,  true,  true,  true, true};
  comparison->scanRows = rows;
  comparison->scanColumns = columns;
  comparison->components.assign(11, ComponentError());
  for (size_t k = 0; k < 11; ++k) {
    comparison->components[k].name = NAMES[k];
    comparison->components[k].bounded = BOUNDED[k];
  }
  std::vector<double> crossSum(11, 0.0);
  std::vector<double> truthSquares(11, 0.0);
  for (const TruthPoint& p : truth) {
    double measured[11];
    double expected[11];
    for (int k = 0; k < 6; ++k) {
      measured[k] = maps[static_cast<size_t>(k)](p.row, p.column);
      expected[k] = p.strain[k];
    }
    for (int k = 0; k < 3; ++k) {
      measured[6 + k] = maps[static_cast<size_t>(6 + k)](p.row, p.column);
      expected[6 + k] = p.rotation[k];
    }
    // A NaN in either strain carries over to the difference, so that point counts as missing there
    // too.
    measured[9] = measured[0] - measured[2];
    expected[9] = p.strain[0] - p.strain[2];
    measured[10] = measured[1] - measured[2];
    expected[10] = p.strain[1] - p.strain[2];
    for (size_t k = 0; k < 11; ++k) {
      ComponentError& c = comparison->components[k];
      // Summed before the NaN test, so rms_truth covers all the points, while truthSquares covers
      // those with a measured value. With one NaN among four points, truthRms divides by 4 and rms
      // by 3.
      c.truthRms += expected[k] * expected[k];
      if (!std::isfinite(measured[k])) {
        ++c.nanCount;
        continue;
      }
      const double e = measured[k] - expected[k];
      ++c.count;
      crossSum[k] += measured[k] * expected[k];
      truthSquares[k] += expected[k] * expected[k];
      c.bias += e;
      c.rms += e * e;
      c.maxAbs = std::max(c.maxAbs, std::abs(e));
    }
  }
  const double points = static_cast<double>(truth.size());
  for (size_t k = 0; k < 11; ++k) {
    ComponentError& c = comparison->components[k];
    c.truthRms = std::sqrt(c.truthRms / points);
    // Least-squares slope through the origin of measured against true. Truth 1 and 2 with measured
    // 0.9 and 1.8 gives (0.9 + 3.6) / (1 + 4) = 0.9. A truth of zero everywhere has no slope,
    // hence NaN.
    c.gain = truthSquares[k] > 0.0 ? crossSum[k] / truthSquares[k] : NOT_A_NUMBER;
    if (c.count > 0) {
      c.bias /= c.count;
      c.rms = std::sqrt(c.rms / c.count);
    } else {
      c.bias = c.rms = c.maxAbs = NOT_A_NUMBER;
    }
  }

  // fit_r2 is the last key in scriptPaths. Its range is taken over the whole map, including cells
  // for which the truth has no point.
  const Eigen::MatrixXd& fit = maps.back();
  bool any = false;
  comparison->fitNanCount = 0;
  for (Eigen::Index i = 0; i < fit.size(); ++i) {
    const double v = fit.data()[i];
    if (!std::isfinite(v)) {
      ++comparison->fitNanCount;
      continue;
    }
    comparison->fitMin = any ? std::min(comparison->fitMin, v) : v;
    comparison->fitMax = any ? std::max(comparison->fitMax, v) : v;
    any = true;
  }
  if (!any) comparison->fitMin = comparison->fitMax = NOT_A_NUMBER;
  return true;
}

std::string formatComparison(const Comparison& comparison, const std::string& label) {
  std::ostringstream out;
  if (!label.empty()) out << "== " << label << "\n";
  out << "scan " << comparison.scanRows << " x " << comparison.scanColumns << "\n";
  char line[160];
  std::snprintf(line, sizeof line, "%-10s %10s %10s %10s %10s %7s %5s\n", "component",
                "rms_error", "max_error", "bias", "rms_truth", "gain", "nan");
  out << line;
  for (const ComponentError& c : comparison.components) {
    char gain[16];
    std::snprintf(gain, sizeof gain, "%.3f", c.gain);
    // The strings returned by number() live until the end of this full expression, so their
    // c_str() pointers hold for the call.
    std::snprintf(line, sizeof line, "%-10s %10s %10s %10s %10s %7s %5d\n", c.name.c_str(),
                  number(c.rms).c_str(), number(c.maxAbs).c_str(), number(c.bias).c_str(),
                  number(c.truthRms).c_str(), gain, c.nanCount);
    out << line;
  }
  std::snprintf(line, sizeof line, "%-10s min %.6g max %.6g nan %d\n", "fit_R2", comparison.fitMin,
                comparison.fitMax, comparison.fitNanCount);
  out << line;
  return out.str();
}

bool withinBound(const Comparison& comparison, double bound, std::string* failures) {
  bool ok = true;
  std::ostringstream out;
  for (const ComponentError& c : comparison.components) {
    if (!c.bounded) continue;
    if (c.nanCount > 0) {
      out << c.name << ": " << c.nanCount << " cell(s) without a value\n";
      ok = false;
    }
    // Written as a negation so that a NaN rms, left when no cell had a value, fails as well; rms >
    // bound would let it pass. An rms equal to the bound is accepted.
    if (!(c.rms <= bound)) {
      out << c.name << ": rms error " << number(c.rms) << " exceeds " << number(bound) << "\n";
      ok = false;
    }
  }
  if (failures) *failures = out.str();
  return ok;
}

}  // namespace hrstrain::compare
