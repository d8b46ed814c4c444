// hrstrain-map-mpi: one hrstrain-map run shared by the processes of an MPI job.
//
//   mpirun -np K hrstrain-map-mpi run project.toml [--resume] [--threads N]
//                                                  [--estimator centroid|refine]
//
// Every process reads and resolves the same project and prepares the same run (references,
// geometries, stiffnesses); the blocks of [output] block_points points are measured round-robin
// (block b by process b mod K); process 0 owns the outputs and writes every block in order, so
// the output directory holds the files a single-process `hrstrain-map run` writes, including
// the resumable results.h5 (--resume continues it with any K). Messages come from process 0,
// except the names of points that failed on another process.
//
// Exit status as hrstrain-map: 0 done, 1 refused, 2 partial; the same on every process.
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/version.h"
#include "map/map_run.h"
#include "map/resolve.h"
#include "project/project.h"

namespace {

using namespace hrstrain;
constexpr const char* PROGRAM = "hrstrain-map-mpi";
// The program's messages and those of each process's share of the run: one line each on
// standard error.
ConsoleDiagnostics console(PROGRAM);

// Blocks travel as messages of one tag between a pair of processes, so MPI's ordering of
// messages between the same pair keeps them in block order: first the placement (first point,
// count), then the per-point values of ScanResults::packPoint, then the stresses.
constexpr int BLOCK_TAG = 7;

class MpiBlockExchange : public BlockExchange {
 public:
  int rank() const override {
    int r = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &r);
    return r;
  }
  int processCount() const override {
    int n = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &n);
    return n;
  }
  void broadcast(int64_t* value) override {
    MPI_Bcast(value, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
  }
  void sum(int64_t* value) override {
    MPI_Allreduce(MPI_IN_PLACE, value, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  }
  void send(const ScanResults& block) override {
    const int64_t placement[2] = {block.firstPoint(), block.size()};
    MPI_Send(placement, 2, MPI_INT64_T, 0, BLOCK_TAG, MPI_COMM_WORLD);
    const int perPoint = block.valuesPerPoint();
    buffer_.resize(static_cast<size_t>(block.size() * perPoint));
    for (int64_t i = 0; i < block.size(); ++i)
      block.packPoint(i, buffer_.data() + i * perPoint);
    sendDoubles(buffer_.data(), buffer_.size());
    sendDoubles(block.stress.data(), static_cast<size_t>(block.stress.size()));
  }
  void receive(int from, ScanResults& block) override {
    int64_t placement[2] = {0, 0};
    MPI_Recv(placement, 2, MPI_INT64_T, from, BLOCK_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    if (placement[0] != block.firstPoint() || placement[1] != block.size())
      throw std::logic_error("process " + std::to_string(from) + " sent the block at point " +
                             std::to_string(placement[0]) + ", expected " +
                             std::to_string(block.firstPoint()));
    const int perPoint = block.valuesPerPoint();
    buffer_.resize(static_cast<size_t>(block.size() * perPoint));
    receiveDoubles(from, buffer_.data(), buffer_.size());
    for (int64_t i = 0; i < block.size(); ++i)
      block.unpackPoint(i, buffer_.data() + i * perPoint);
    receiveDoubles(from, block.stress.data(), static_cast<size_t>(block.stress.size()));
  }

 private:
  // In pieces below INT_MAX elements (MPI counts are int).
  static constexpr size_t PIECE = size_t(1) << 28;
  static void sendDoubles(const double* data, size_t n) {
    for (size_t at = 0; at < n; at += PIECE)
      MPI_Send(data + at, static_cast<int>(std::min(PIECE, n - at)), MPI_DOUBLE, 0, BLOCK_TAG,
               MPI_COMM_WORLD);
  }
  static void receiveDoubles(int from, double* data, size_t n) {
    for (size_t at = 0; at < n; at += PIECE)
      MPI_Recv(data + at, static_cast<int>(std::min(PIECE, n - at)), MPI_DOUBLE, from,
               BLOCK_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
  std::vector<double> buffer_;
};

int run(int argc, char** argv, int rank) {
  CLI::App app{"hrstrain-map-mpi: one hrstrain-map run shared by the processes of an MPI job"};
  app.set_version_flag("--version", std::string(PROGRAM) + " " + HRSTRAIN_VERSION);
  app.require_subcommand(1);
  std::string projectFile, estimator;
  bool resume = false;
  int threads = 0;
  CLI::App* runCommand = app.add_subcommand("run", "Map the scan of a project file");
  runCommand->add_option("project", projectFile, "project file (TOML)")->required();
  runCommand->add_flag("--resume", resume, "continue an interrupted run from its results.h5");
  runCommand->add_option("--threads", threads, "worker threads per process")
      ->check(CLI::Range(1, 4096));
  runCommand->add_option("--estimator", estimator, "overrides [estimator] method")
      ->check(CLI::IsMember({"centroid", "refine"}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (rank != 0) return e.get_exit_code() == 0 ? 0 : 1;
    if (e.get_exit_code() == 0) return app.exit(e);
    report(&console, Severity::Error, std::string(e.what()) + " (see " + PROGRAM + " --help)");
    return EXIT_RUN_REFUSED;
  }

  // Every process resolves the same files and so refuses alike; process 0 alone says why.
  Project project;
  std::string message;
  ResolvedRun resolved;
  bool ok = readProjectFile(projectFile, &project, &message);
  if (ok && !estimator.empty())
    project.estimator =
        estimator == "centroid" ? EstimatorMethod::Centroid : EstimatorMethod::Refine;
  if (ok) {
    ok = resolveRun(project, defaultSourceAccess(), &resolved, &message);
    if (!ok) message = projectFile + ": " + message;
  }
  int64_t failures = ok ? 0 : 1;
  MPI_Allreduce(MPI_IN_PLACE, &failures, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  if (failures > 0) {
    if (!ok && rank == 0) report(&console, Severity::Error, message);
    return EXIT_RUN_REFUSED;
  }
  // Each process reports the messages of its own blocks; process 0 those of the outputs.
  MapRunOptions options;
  options.threads = threads;
  options.resume = resume;
  options.diagnostics = &console;
  MpiBlockExchange exchange;
  return runResolvedScan(resolved, options, &exchange);
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  int status = EXIT_RUN_REFUSED;
  try {
    status = run(argc, argv, rank);
  } catch (const std::bad_alloc&) {
    report(&console, Severity::Error, "not enough memory for this run");
    MPI_Abort(MPI_COMM_WORLD, EXIT_RUN_REFUSED);
  } catch (const std::exception& e) {
    // A process that cannot go on would leave the others waiting for its blocks.
    report(&console, Severity::Error, e.what());
    MPI_Abort(MPI_COMM_WORLD, EXIT_RUN_REFUSED);
  }
  MPI_Finalize();
  return status;
}
