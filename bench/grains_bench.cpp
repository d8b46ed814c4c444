// Cost of splitting a scan into grains and choosing their references: a Voronoi polycrystal of
// N x N points (100 grains), orientations as a program would index them. Prints figures; not a
// test.
#include <benchmark/benchmark.h>

#include "grains/cubic_symmetry.h"
#include "grains/grains.h"
#include "synth/polycrystal.h"

namespace {

using namespace hrstrain;

// Each point takes the Euler angles of its grain through grainOf, so orientations are identical
// within a grain and change only across boundaries; no indexing scatter is added.
IndexingData voronoiIndexing(int side) {
  synth::PolycrystalSettings settings;
  settings.rows = side;
  settings.columns = side;
  settings.grains = 100;
  const synth::Polycrystal crystal = synth::makePolycrystal(settings);
  IndexingData data;
  data.grid.rows = side;
  data.grid.columns = side;
  Phase phase;
  phase.id = 1;
  phase.symmetry = CrystalSymmetry::Cubic;
  data.phases.push_back(phase);
  for (size_t p = 0; p < crystal.grainOf.size(); ++p) {
    const Eigen::Vector3d& e = crystal.euler[static_cast<size_t>(crystal.grainOf[p])];
    PointIndexing point;
    point.status = IndexingStatus::Indexed;
    // Matches the id of the single phase declared above.
    point.phase = 1;
    point.phi1 = e(0);
    point.Phi = e(1);
    point.phi2 = e(2);
    // Quality is the one value that varies inside a grain, since it is computed from the point's
    // distance to the boundary.
    point.quality = static_cast<float>(synth::imageQualityAt(crystal.boundaryDistance[p]));
    data.points.push_back(point);
  }
  return data;
}

void BM_SegmentAndChooseReferences(benchmark::State& state) {
  // Built before the loop, so generating the polycrystal is not timed.
  const IndexingData data = voronoiIndexing(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh map per iteration keeps results from carrying over; its construction and destruction
    // are timed too.
    GrainMap map;
    std::string reason;
    if (!segmentGrains(data, GrainOptions(), &map, &reason)) state.SkipWithError(reason.c_str());
    chooseReferences(data, &map);
    benchmark::DoNotOptimize(map.grains.data());
  }
  // Makes the reported rate scan points per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(data.points.size()));
}
// Side 500 has 25 times the points of side 100 with the same 100 grains requested, so a time ratio
// well above 25 means worse than linear scaling.
BENCHMARK(BM_SegmentAndChooseReferences)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_CubicMisorientation(benchmark::State& state) {
  const Eigen::Matrix3d a = orientationMatrix(0.4, 1.1, 2.3);
  const Eigen::Matrix3d b = orientationMatrix(2.0, 0.5, 4.0);
  // DoNotOptimize keeps the otherwise unused result from being optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(cubicMisorientation(a, b));
}
BENCHMARK(BM_CubicMisorientation);

}  // namespace

BENCHMARK_MAIN();
