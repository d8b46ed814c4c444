// Reading of a run's map scripts and of the truth, and the error statistics of hrstrain-compare.
#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "../e2e/e2e_support.h"
#include "compare/compare.h"
#include "output/map_scripts.h"

namespace hrstrain::compare {
namespace {

using e2e::TempDir;
using e2e::writeFile;
namespace fs = std::filesystem;

constexpr int ROWS = 2;
constexpr int COLUMNS = 3;

// True strain (k = 0..5) and rotation (k = 6..8) at scan point (r, c): distinct everywhere, so a
// transposed or shifted map cannot match by accident.
double truthValue(int k, int r, int c) {
  return (k + 1) * 1e-4 * (1.0 + r * COLUMNS + c) * (k % 2 == 0 ? 1.0 : -1.0);
}

// A run whose component k reads gains[k] times the truth, with one cell of phi_y missing, and
// its truth.csv.
void writeRun(const fs::path& dir, const double gains[9], int rows = ROWS, int columns = COLUMNS) {
  std::ofstream truth(dir / "truth.csv");
  truth << "row,column,b_xx,b_xy,b_xz,b_yx,b_yy,b_yz,b_zx,b_zy,b_zz,G0,G1,G2,G3,G4,G5,G6,G7,"
           "e_xx,e_yy,e_zz,e_yz,e_xz,e_xy,phi_x,phi_y,phi_z\n";
  for (int r = 0; r < ROWS; ++r)
    for (int c = 0; c < COLUMNS; ++c) {
      truth << r << "," << c;
      for (int k = 0; k < 17; ++k) truth << ",0";  // beta and G are not compared
      for (int k = 0; k < 9; ++k) truth << "," << truthValue(k, r, c);
      truth << "\n";
    }
  for (int k = 0; k < 9; ++k) {
    Eigen::MatrixXd image(rows, columns);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) image(r, c) = gains[k] * truthValue(k, r, c);
    if (k == 7) image(rows - 1, columns - 1) = std::numeric_limits<double>::quiet_NaN();
    // The script names as users know them, written out here rather than taken from the table
    // the comparison reads them from.
    static const char* const LABELS[9] = {"e_{xx}", "e_{yy}", "e_{zz}", "e_{yz}", "e_{xz}",
                                          "e_{xy}", "phi_x",  "phi_y",  "phi_z"};
    const bool strain = k < 6;
    const std::string label = LABELS[k];
    writeFile(dir / ((strain ? "strain_tensor_" : "rotation_") + label + ".txt"),
              mapScriptText(strain ? MapGroup::Strain : MapGroup::Rotation, label, image, 20));
  }
  Eigen::MatrixXd fit(rows, columns);
  fit << 0.9, 0.95, 0.99, std::numeric_limits<double>::quiet_NaN(), 0.97, 0.93;
  writeFile(dir / "coeff_determination.txt", mapScriptText(MapGroup::FitQuality, "", fit, 20));
}

TEST(Compare, ErrorStatisticsOfEveryComponentAgainstTheTruth) {
  TempDir dir;
  const double gains[9] = {1.0, 0.5, 0.8, -1.0, 1.2, 0.9, 0.7, 1.0, 0.6};
  writeRun(dir.path(), gains);
  Comparison result;
  std::string reason;
  ASSERT_TRUE(compareRun(dir.path().string() + "/", (dir.path() / "truth.csv").string(), &result,
                         &reason))
      << reason;
  EXPECT_EQ(result.scanRows, ROWS);
  EXPECT_EQ(result.scanColumns, COLUMNS);
  ASSERT_EQ(result.components.size(), 11u);

  for (int k = 0; k < 9; ++k) {
    const ComponentError& c = result.components[static_cast<size_t>(k)];
    // phi_y lacks its last cell (point 5).
    const int used = k == 7 ? 5 : 6;
    double squares = 0, sum = 0, largest = 0;
    for (int p = 0; p < used; ++p) {
      const double t = truthValue(k, p / COLUMNS, p % COLUMNS);
      squares += t * t;
      sum += t;
      largest = std::max(largest, std::abs(t));
    }
    const double miss = gains[k] - 1.0;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.count, used);
    EXPECT_EQ(c.nanCount, 6 - used);
    EXPECT_NEAR(c.rms, std::abs(miss) * std::sqrt(squares / used), 1e-12);
    EXPECT_NEAR(c.maxAbs, std::abs(miss) * largest, 1e-12);
    EXPECT_NEAR(c.bias, miss * sum / used, 1e-12);
    EXPECT_NEAR(c.gain, gains[k], 1e-5);  // the scripts hold six significant digits
  }
  EXPECT_EQ(result.components[0].name, "e_xx");
  EXPECT_EQ(result.components[8].name, "phi_z");
  // Deviatoric strains: e_xx - e_zz with e_xx exact and e_zz at 0.8 of the truth.
  const ComponentError& deviatoric = result.components[9];
  EXPECT_EQ(deviatoric.name, "e_xx-e_zz");
  double squares = 0;
  for (int p = 0; p < 6; ++p) {
    const double e = -0.2 * truthValue(2, p / COLUMNS, p % COLUMNS);
    squares += e * e;
  }
  EXPECT_NEAR(deviatoric.rms, std::sqrt(squares / 6), 1e-12);
  EXPECT_EQ(result.components[10].name, "e_yy-e_zz");

  EXPECT_DOUBLE_EQ(result.fitMin, 0.9);
  EXPECT_DOUBLE_EQ(result.fitMax, 0.99);
  EXPECT_EQ(result.fitNanCount, 1);

  // The bound covers the deviatoric strains, shears and rotations; a missing cell fails it.
  std::string failures;
  EXPECT_FALSE(withinBound(result, 1.0, &failures));
  EXPECT_NE(failures.find("phi_y"), std::string::npos);
  EXPECT_EQ(failures.find("e_xx:"), std::string::npos);
}

TEST(Compare, BoundNamesTheComponentsBeyondIt) {
  TempDir dir;
  // e_yz has a sign error; e_xx reads zero, which is not bounded itself but enters e_xx - e_zz.
  const double gains[9] = {0.0, 1.0, 1.0, -1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  writeRun(dir.path(), gains);
  Comparison result;
  std::string reason;
  ASSERT_TRUE(compareRun(dir.path().string() + "/", (dir.path() / "truth.csv").string(), &result,
                         &reason));
  result.components[7].nanCount = 0;  // judge the RMS errors alone
  const double eyzError = result.components[3].rms;
  const double deviatoricError = result.components[9].rms;
  ASSERT_GT(eyzError, 2.0 * deviatoricError);
  std::string failures;
  EXPECT_FALSE(withinBound(result, 0.5 * deviatoricError, &failures));
  EXPECT_NE(failures.find("e_yz"), std::string::npos);
  EXPECT_NE(failures.find("e_xx-e_zz"), std::string::npos);
  EXPECT_EQ(failures.find("e_xx:"), std::string::npos);
  EXPECT_FALSE(withinBound(result, 2.0 * deviatoricError, &failures));
  EXPECT_NE(failures.find("e_yz"), std::string::npos);
  EXPECT_EQ(failures.find("e_xx-e_zz"), std::string::npos);
  EXPECT_TRUE(withinBound(result, 1.01 * eyzError, &failures)) << failures;
}

TEST(Compare, RefusesMissingOrMismatchedInput) {
  TempDir dir;
  const double gains[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  Comparison result;
  std::string reason;
  // No scripts at all.
  writeRun(dir.path(), gains);
  fs::remove(dir.path() / "rotation_phi_z.txt");
  EXPECT_FALSE(compareRun(dir.path().string() + "/", (dir.path() / "truth.csv").string(),
                          &result, &reason));
  EXPECT_NE(reason.find("rotation_phi_z.txt"), std::string::npos) << reason;
  // Maps of another size than the truth's scan.
  TempDir other;
  writeRun(other.path(), gains, COLUMNS, ROWS);
  EXPECT_FALSE(compareRun(other.path().string() + "/", (other.path() / "truth.csv").string(),
                          &result, &reason));
  EXPECT_NE(reason.find("2 x 3"), std::string::npos) << reason;
  // A truth line with a missing field.
  writeRun(dir.path(), gains);
  writeFile(dir.path() / "truth.csv", "header\n0,0,1,2,3\n");
  EXPECT_FALSE(compareRun(dir.path().string() + "/", (dir.path() / "truth.csv").string(),
                          &result, &reason));
  EXPECT_NE(reason.find("line 2"), std::string::npos) << reason;
}

TEST(Compare, ReadsTheDataBlockAfterThePlotCommand) {
  TempDir dir;
  writeFile(dir.path() / "map.txt",
            "reset session\nset title 'x'\nsplot '-' matrix with image\n\n"
            "1 2.5 nan\n-inf 1e-07 -3");
  Eigen::MatrixXd image;
  std::string reason;
  ASSERT_TRUE(readMapScript((dir.path() / "map.txt").string(), &image, &reason)) << reason;
  ASSERT_EQ(image.rows(), 2);
  ASSERT_EQ(image.cols(), 3);
  EXPECT_EQ(image(0, 1), 2.5);
  EXPECT_TRUE(std::isnan(image(0, 2)));
  EXPECT_TRUE(std::isnan(image(1, 0)));  // not a finite number: no value
  EXPECT_EQ(image(1, 1), 1e-7);
  EXPECT_EQ(image(1, 2), -3.0);

  writeFile(dir.path() / "ragged.txt", "splot '-' matrix with image\n\n1 2\n3\n");
  EXPECT_FALSE(readMapScript((dir.path() / "ragged.txt").string(), &image, &reason));
  writeFile(dir.path() / "noplot.txt", "1 2\n3 4\n");
  EXPECT_FALSE(readMapScript((dir.path() / "noplot.txt").string(), &image, &reason));
}

}  // namespace
}  // namespace hrstrain::compare
