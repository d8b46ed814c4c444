// The parallel scan loop: work division, file names, and results that do not depend on the
// number of threads.
#include <omp.h>

#include <cstring>

#include <gtest/gtest.h>

#include "correlation/preprocess.h"
#include "e2e_support.h"
#include "scan/scan_loop.h"

namespace hrstrain {
namespace {

using e2e::TempDir;

TEST(ColumnBlock, FirstThreadsTakeOneColumnMore) {
  struct Case {
    int columns, workers;
    std::vector<std::pair<int, int>> blocks;  // (first, count) per worker
  };
  const Case cases[] = {
      {10, 4, {{0, 3}, {3, 3}, {6, 2}, {8, 2}}},
      {3, 5, {{0, 1}, {1, 1}, {2, 1}, {3, 0}, {3, 0}}},
      {8, 2, {{0, 4}, {4, 4}}},
      {1, 1, {{0, 1}}},
      {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
      {-2, 2, {{0, 0}, {0, 0}}},
  };
  for (const Case& c : cases)
    for (int w = 0; w < c.workers; ++w) {
      const ColumnBlock b = columnBlock(c.columns, c.workers, w);
      EXPECT_EQ(b.first, c.blocks[w].first) << c.columns << " columns, worker " << w;
      EXPECT_EQ(b.count, c.blocks[w].second) << c.columns << " columns, worker " << w;
    }
}

// Everything a scan needs, built from a scan directory as the driver builds it.
struct Fixture {
  RunConfig config;
  RoiCorners corners;
  int32_t roiSize = ROI_SIZE;
  int32_t pointCount = 0;
  Matrix6d stiffness;
  RoiGeometry geometry;
  DesignMatrix design;
  std::unique_ptr<DeformationSolver> solver;
  std::unique_ptr<ReferenceSpectra> spectra;
  StrainMap strain;
  RotationMap rotation;
  FitQualityMap fit;
  cv::Mat referenceImage, referenceBackground;

  Fixture(const e2e::fs::path& dir, int rows, int columns) {
    const e2e::SmallScan scan = e2e::writeSmallScan(dir, rows, columns);
    std::istringstream text(formatConfig(scan.config, scan.corners));
    readConfigText(text, config, corners);
    config.referencePatternPath = (dir / "ref.tiff").string();
    config.patternDirectory = (dir / "p/").string();
    pointCount = config.scanRows * config.scanColumns;
    stiffness = buildSampleStiffness(config.phi1, config.Phi, config.phi2, config.c11,
                                     config.c12, config.c44);
    geometry = buildRoiGeometry(config, corners);
    design = buildDesignMatrix(geometry);
    solver = std::make_unique<DeformationSolver>(design);
    spectra = std::make_unique<ReferenceSpectra>(config.roiCount);
    strain.resize(6, pointCount);
    rotation.resize(3, pointCount);
    fit.resize(config.scanRows, config.scanColumns);
    std::string reason;
    EXPECT_TRUE(prepareReference(config.referencePatternPath, referenceImage,
                                 referenceBackground, &reason)) << reason;
  }

  ScanContext context() {
    return ScanContext{config.patternDirectory, config.patternPrefix, config.indexSeparator,
                       config.patternExtension, config.sampleTilt,    roiSize,
                       config.roiCount,         config.scanRows,      config.scanColumns,
                       config.pixelSize,        corners,              pointCount,
                       stiffness,               geometry,             design,
                       *solver,                 *spectra,             strain,
                       rotation,                fit,                  referenceImage,
                       referenceBackground,     0};
  }
};

TEST(PatternFileName, JoinsThePiecesWithTheRowFirst) {
  TempDir dir;
  Fixture f(dir.path(), 1, 1);
  f.config.patternDirectory = "dir/";
  f.config.patternPrefix = "scan";
  ScanContext c = f.context();
  EXPECT_EQ(patternFileName(c, 3, 12), "dir/scan3_12.tiff");
  EXPECT_EQ(patternFileName(c, 0, 0), "dir/scan0_0.tiff");
}

bool sameBits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

TEST(RunScan, MapsAreBitIdenticalForAnyNumberOfThreads) {
  TempDir dir;
  Fixture f(dir.path(), 3, 5);
  std::vector<Eigen::MatrixXd> first;
  for (int threads : {1, 2, 4, 7}) {
    omp_set_num_threads(threads);
    f.strain.setConstant(-7);  // anything the loop fails to write shows up
    f.rotation.setConstant(-7);
    f.fit.setConstant(-7);
    ScanContext c = f.context();
    testing::internal::CaptureStdout();
    const ScanReport report = runScan(c);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(report.failedPoints, 0);
    EXPECT_EQ(report.unmeasurableRois, 0);
    // Every ROI of every point counted once, as measured.
    EXPECT_EQ(report.roiOutcomes[static_cast<int>(RoiOutcome::Converged)], 15 * 4);
    EXPECT_EQ(c.progressCount, 15);
    EXPECT_NE(out.find("Completed 15/15\n"), std::string::npos);
    EXPECT_TRUE(f.strain.allFinite());
    EXPECT_TRUE(f.fit.allFinite());
    if (first.empty()) {
      first = {f.strain, f.rotation, f.fit};
    } else {
      EXPECT_TRUE(sameBits(first[0], f.strain)) << threads << " threads";
      EXPECT_TRUE(sameBits(first[1], f.rotation)) << threads << " threads";
      EXPECT_TRUE(sameBits(first[2], f.fit)) << threads << " threads";
    }
  }
  omp_set_num_threads(omp_get_num_procs());
}

TEST(RunScan, PointLandsInItsOwnColumnAndCell) {
  // Point (row 1, column 2) of a 2 x 3 scan is replaced by the reference itself: zero shift
  // everywhere, so its strains are (near) zero while its neighbours are not.
  TempDir dir;
  Fixture f(dir.path(), 2, 3);
  e2e::fs::copy_file(dir.path() / "ref.tiff", dir.path() / "p/s1_2.tiff",
                     e2e::fs::copy_options::overwrite_existing);
  ScanContext c = f.context();
  testing::internal::CaptureStdout();
  runScan(c);
  testing::internal::GetCapturedStdout();
  const int p = 1 * 3 + 2;
  EXPECT_LT(f.rotation.col(p).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LT(f.strain.col(p).cwiseAbs().maxCoeff(), 1e-9);
  // Its neighbour in the same row was shifted by a whole pixel and has a clear rotation.
  EXPECT_GT(f.rotation.col(p - 1).cwiseAbs().maxCoeff(), 1e-5);
}

TEST(RunScan, ColumnRangeProcessesOnlyThoseColumns) {
  TempDir dir;
  Fixture f(dir.path(), 2, 4);
  f.strain.setConstant(-7);
  ScanContext c = f.context();
  ScanOptions options;
  options.firstColumn = 1;
  options.endColumn = 3;
  testing::internal::CaptureStdout();
  runScan(c, options);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.progressCount, 4);
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 4; ++col)
      EXPECT_EQ(f.strain(0, row * 4 + col) == -7, col == 0 || col == 3) << row << ", " << col;
}

}  // namespace
}  // namespace hrstrain
