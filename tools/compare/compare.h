#pragma once
// Comparison of an hrstrain run (its ten map scripts) with the truth written by hrstrain-synth.

#include <string>
#include <vector>

#include <Eigen/Core>

namespace hrstrain::compare {

// The data block of one map script: the lines after the plot command ("splot '-' matrix with
// image", or any line that begins "splot '-' matrix") and the empty line that follows it, one
// line per scan row. A cell whose text is not a finite number (the
// program writes missing values as "nan") becomes NaN. False with a reason when the file cannot
// be read, has no data block, or its rows differ in length.
bool readMapScript(const std::string& path, Eigen::MatrixXd* image, std::string* reason);

// One row of truth.csv.
struct TruthPoint {
  int row = 0;
  int column = 0;
  double beta[9] = {};            // b_xx b_xy b_xz b_yx ... b_zz, sample frame
  double gradient[8] = {};        // G0..G7
  double strain[6] = {};          // e_xx e_yy e_zz e_yz e_xz e_xy (tensor shears)
  double rotation[3] = {};        // phi_x phi_y phi_z, radians
};

// Reads truth.csv (a header line, then 28 comma-separated fields per point).
bool readTruth(const std::string& path, std::vector<TruthPoint>* points, std::string* reason);

// Error statistics of one component over the points whose measured value is a finite number.
struct ComponentError {
  std::string name;
  bool bounded = false;  // counts for --bound (deviatoric strains, shears, rotations)
  int count = 0;         // finite measured cells
  int nanCount = 0;      // cells without a finite value
  double truthRms = 0;   // RMS of the true values, for scale
  double bias = 0;       // mean of measured - true
  double rms = 0;        // RMS of measured - true
  double maxAbs = 0;     // largest |measured - true|
  double gain = 0;       // least-squares slope of measured against true through the origin,
                         // sum(m t) / sum(t^2): 1 unbiased, below 1 under-measured, negative a
                         // sign error; NaN when every true value is 0
};

struct Comparison {
  int scanRows = 0;
  int scanColumns = 0;
  // e_xx e_yy e_zz e_yz e_xz e_xy phi_x phi_y phi_z e_xx-e_zz e_yy-e_zz, in this order.
  std::vector<ComponentError> components;
  double fitMin = 0;   // range of the finite fit-quality cells
  double fitMax = 0;
  int fitNanCount = 0;
};

// Script file names of a run whose output prefix is runPrefix (names from the map table), in
// the order
// e_xx e_yy e_zz e_yz e_xz e_xy phi_x phi_y phi_z fit-quality.
std::vector<std::string> scriptPaths(const std::string& runPrefix);

// Reads the ten scripts and the truth and compares them. False with a reason when a file is
// missing or malformed, or the map size does not match the truth's points.
bool compareRun(const std::string& runPrefix, const std::string& truthPath,
                Comparison* comparison, std::string* reason);

// The printed table.
std::string formatComparison(const Comparison& comparison, const std::string& label);

// True when every bounded component has all cells finite and an RMS error <= bound; otherwise
// false with one line per offending component in *failures.
bool withinBound(const Comparison& comparison, double bound, std::string* failures);

}  // namespace hrstrain::compare
