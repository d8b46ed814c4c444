#pragma once
// hrstrain-map's results of a synthetic single-crystal scan set against hrstrain-synth's truth
// (its truth.csv, written by the generator from the distortions it rendered). Per point, the
// eight quantities the fit fixes without the stiffness: the deviatoric normal strains
// e_xx - e_zz and e_yy - e_zz, the shears e_yz, e_xz, e_xy and the rotations phi_x, phi_y,
// phi_z, from results.csv's small-strain columns (the primary e_* and phi_* are the finite-
// deformation values of the same F, which differ from these by O(|beta|^2), ~1e-6).
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace hrstrain::e2e {

inline std::vector<std::string> splitCsvLine(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  return fields;
}

constexpr const char* TRUTH_QUANTITY_NAMES[8] = {"e_xx-e_zz", "e_yy-e_zz", "e_yz",  "e_xz",
                                                 "e_xy",      "phi_x",     "phi_y", "phi_z"};

// One row of results.csv against the truth of its point.
struct TruthComparison {
  int point = 0;                    // row-major grid index
  double got[8] = {};               // the measured quantities (NaN where not measured)
  double expected[8] = {};          // the truth's
  std::vector<std::string> fields;  // the whole row
  int smallColumn = 0;              // index of e_small_xx in fields
  int patternCentreColumn = -1;     // index of pc_x in fields (pc_y, pc_z follow); -1: none
};

// The distortion beta (row-major b_xx .. b_zz) of every point of truth.csv, by grid index.
inline std::vector<Eigen::Matrix3d> readTruthBeta(const std::string& truthCsv, int rows,
                                                  int columns) {
  std::vector<Eigen::Matrix3d> truth(static_cast<size_t>(rows) * columns,
                                     Eigen::Matrix3d::Constant(std::nan("")));
  std::ifstream in(truthCsv);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const auto f = splitCsvLine(line);
    if (f.size() < 11) continue;
    const int point = std::stoi(f[0]) * columns + std::stoi(f[1]);
    if (point < 0 || point >= rows * columns) continue;
    for (int k = 0; k < 9; ++k)
      truth[static_cast<size_t>(point)](k / 3, k % 3) = std::stod(f[2 + k]);
  }
  return truth;
}

// Every row of resultsCsv set against truthCsv (a scan of rows x columns points). Empty when a
// file or its header is not as expected.
inline std::vector<TruthComparison> compareWithTruth(const std::string& truthCsv,
                                                     const std::string& resultsCsv, int rows,
                                                     int columns) {
  const std::vector<Eigen::Matrix3d> truth = readTruthBeta(truthCsv, rows, columns);
  std::vector<TruthComparison> out;
  std::ifstream in(resultsCsv);
  std::string line;
  if (!std::getline(in, line)) return out;
  const std::vector<std::string> header = splitCsvLine(line);
  int small = -1, pc = -1;
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == "e_small_xx") small = static_cast<int>(i);
    if (header[i] == "pc_x") pc = static_cast<int>(i);
  }
  if (small < 0 || small + 8 >= static_cast<int>(header.size())) return out;
  while (std::getline(in, line)) {
    TruthComparison c;
    c.fields = splitCsvLine(line);
    if (c.fields.size() != header.size()) return {};
    c.smallColumn = small;
    c.patternCentreColumn = pc;
    c.point = std::stoi(c.fields[0]) * columns + std::stoi(c.fields[1]);
    const Eigen::Matrix3d& b = truth[static_cast<size_t>(c.point)];
    const Eigen::Matrix3d e = (b + b.transpose()) / 2;
    const double expected[8] = {e(0, 0) - e(2, 2),
                                e(1, 1) - e(2, 2),
                                e(1, 2),
                                e(0, 2),
                                e(0, 1),
                                (b(2, 1) - b(1, 2)) / 2,
                                (b(0, 2) - b(2, 0)) / 2,
                                (b(1, 0) - b(0, 1)) / 2};
    auto v = [&](int i) { return std::strtod(c.fields[static_cast<size_t>(i)].c_str(), nullptr); };
    const int S = small;
    const double got[8] = {
        v(S) - v(S + 2), v(S + 1) - v(S + 2), v(S + 3), v(S + 4), v(S + 5), v(S + 6), v(S + 7),
        v(S + 8)};
    for (int k = 0; k < 8; ++k) {
      c.got[k] = got[k];
      c.expected[k] = expected[k];
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace hrstrain::e2e
