// hrstrain-mpi: hrstrain for one scan spread over the processes of an MPI job
// ("mpirun -np K hrstrain-mpi" in the scan's working directory). Every process reads the same
// "config", computes the per-run quantities and prepares the reference itself, then scans one
// contiguous block of scan columns with its own OpenMP threads. Rank 0 gathers the blocks into
// its results and alone writes the ten scripts (and starts gnuplot), so the files are those of
// hrstrain (or, with --refine, of hrstrain-refine).
//
// Console: per-ROI shift lines as in hrstrain; progress lines "rank r: Completed n/m\n" with n of
// the m points of rank r's block (with a single process exactly hrstrain's "Completed n/total").
// Standard output is line-buffered so that every line leaves the process whole.
#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "app/driver.h"
#include "common/console.h"
#include "common/version.h"
#include "output/gnuplot_pipe.h"

namespace hrstrain {
namespace {

constexpr const char* USAGE =
    "usage: mpirun -np K hrstrain-mpi [--refine]\n"
    "Runs the scan described by \"config\" in the working directory on the K processes of the\n"
    "MPI job; rank 0 writes the same ten map scripts as hrstrain.\n"
    "  --refine  refine each ROI shift by least-squares registration (as hrstrain-refine)\n"
    "  --help    print this text and exit\n"
    "  --version print the program's name and version and exit\n";

struct Command {
  bool valid = true;
  bool help = false;
  bool version = false;
  DriverOptions driver;
  std::string error;  // why the command line is not valid
};

Command parseCommand(int argc, char** argv) {
  Command command;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--refine") {
      command.driver.estimator = ShiftEstimator::Refined;
    } else if (arg == "--help" || arg == "-h") {
      command.help = true;
    } else if (arg == "--version") {
      command.version = true;
    } else {
      command.valid = false;
      command.error = "unknown option '" + arg + "'";
      return command;
    }
  }
  return command;
}

// The block's points in loop order (column by column, row by row), every per-point value of
// ScanResults each (ScanResults::packPoint). A column block is not contiguous in the row-major
// point numbering, hence the packing.
std::vector<double> packBlock(const ScanResults& results, const ColumnBlock& block) {
  const ScanGrid& grid = results.grid();
  const int perPoint = results.valuesPerPoint();
  std::vector<double> values(static_cast<size_t>(block.count) * grid.rows * perPoint);
  double* out = values.data();
  for (int c = block.first; c < block.first + block.count; ++c)
    for (int r = 0; r < grid.rows; ++r, out += perPoint)
      results.packPoint(results.localIndex(r, c), out);
  return values;
}

void unpackBlock(ScanResults& results, const ColumnBlock& block, const double* values) {
  const ScanGrid& grid = results.grid();
  const int perPoint = results.valuesPerPoint();
  for (int c = block.first; c < block.first + block.count; ++c)
    for (int r = 0; r < grid.rows; ++r, values += perPoint)
      results.unpackPoint(results.localIndex(r, c), values);
}

// The processes agree on the outcome of their preparation. Returns true when all are ready;
// otherwise every process returns false with *status set, and rank 0 has printed the one
// message: the reason of the lowest refusing rank, or the missing-"config" stop when no process
// found a "config".
bool agreeOnPreparation(PrepareOutcome outcome, std::string message, int rank, int size,
                        int* status) {
  // Ready 0 < NoConfig 1 < Refused 2; [max, -min] over the processes in one reduction.
  const int local = static_cast<int>(outcome);
  int bounds[2] = {local, -local};
  int global[2];
  MPI_Allreduce(bounds, global, 2, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  const int worst = global[0];
  const int best = -global[1];
  if (worst == static_cast<int>(PrepareOutcome::Ready)) return true;
  if (best == static_cast<int>(PrepareOutcome::NoConfig) &&
      worst == static_cast<int>(PrepareOutcome::NoConfig)) {
    if (rank == 0) stopWithoutConfig();
    *status = EXIT_RUN_OK;
    return false;
  }
  // Some processes found "config" and others did not (working directories differ): refused.
  if (outcome == PrepareOutcome::NoConfig) {
    outcome = PrepareOutcome::Refused;
    message = "\"config\" cannot be opened in the working directory of this process";
  }
  int first = outcome == PrepareOutcome::Refused ? rank : size;
  int lowest = size;
  MPI_Allreduce(&first, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  if (lowest != 0) {
    if (rank == lowest) {
      char host[MPI_MAX_PROCESSOR_NAME];
      int length = 0;
      MPI_Get_processor_name(host, &length);
      message = "rank " + std::to_string(rank) + " (" + std::string(host, length) + "): " + message;
      MPI_Send(message.data(), static_cast<int>(message.size()), MPI_CHAR, 0, 0, MPI_COMM_WORLD);
    } else if (rank == 0) {
      MPI_Status probe;
      MPI_Probe(lowest, 0, MPI_COMM_WORLD, &probe);
      int length = 0;
      MPI_Get_count(&probe, MPI_CHAR, &length);
      message.assign(static_cast<size_t>(length), '\0');
      MPI_Recv(&message[0], length, MPI_CHAR, lowest, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
  }
  if (rank == 0) refuseRun(message);
  *status = EXIT_RUN_REFUSED;
  return false;
}

int runDistributed(const DriverOptions& options, int rank, int size) {
  DriverRun run;
  std::string message;
  PrepareOutcome outcome = PrepareOutcome::Refused;
  try {
    RunValues values;
    outcome = loadRunValues(values, &message);
    if (outcome == PrepareOutcome::Ready)
      outcome = prepareDriverRun(values, options, rank == 0, run, &message);
    // Rank 0 receives the whole scan in one message, whose element count is an int.
    if (outcome == PrepareOutcome::Ready &&
        run.results.size() * run.results.valuesPerPoint() > INT_MAX) {
      outcome = PrepareOutcome::Refused;
      message = "scan of " + std::to_string(run.results.size()) +
                " points is too large to gather on one process";
    }
  } catch (const std::bad_alloc&) {
    message = "not enough memory for this run (scan or ROI count too large)";
  } catch (const std::exception& e) {
    message = e.what();
  }
  int status = EXIT_RUN_OK;
  if (!agreeOnPreparation(outcome, message, rank, size, &status)) return status;

  const ScanGrid grid = run.results.grid();
  const int perPoint = run.results.valuesPerPoint();
  const ColumnBlock block = columnBlock(grid.columns, size, rank);
  run.scanOptions.firstColumn = block.first;
  run.scanOptions.endColumn = block.first + block.count;
  if (size > 1) {
    run.scanOptions.progressPrefix = "rank " + std::to_string(rank) + ": ";
    run.scanOptions.progressTotal = static_cast<int64_t>(block.count) * grid.rows;
  }
  const ScanReport report = scanDriverRun(run);

  // Rank 0 gathers every block into its results (its own block is already in place, and
  // arrives unchanged).
  const std::vector<double> mine = packBlock(run.results, block);
  std::vector<int> counts;
  std::vector<int> offsets;
  std::vector<double> all;
  if (rank == 0) {
    counts.resize(size);
    offsets.resize(size);
    int offset = 0;
    for (int k = 0; k < size; ++k) {
      counts[k] = columnBlock(grid.columns, size, k).count * grid.rows * perPoint;
      offsets[k] = offset;
      offset += counts[k];
    }
    all.resize(static_cast<size_t>(offset));
  }
  MPI_Gatherv(mine.data(), static_cast<int>(mine.size()), MPI_DOUBLE, all.data(), counts.data(),
              offsets.data(), MPI_DOUBLE, 0, MPI_COMM_WORLD);

  // failedPoints, unmeasurableRois, then the ROI outcome counts.
  constexpr int REPORT_COUNTS = 2 + ROI_OUTCOME_COUNT;
  int64_t local[REPORT_COUNTS] = {report.failedPoints, report.unmeasurableRois};
  std::copy(report.roiOutcomes.begin(), report.roiOutcomes.end(), local + 2);
  int64_t total[REPORT_COUNTS] = {};
  MPI_Reduce(local, total, REPORT_COUNTS, MPI_INT64_T, MPI_SUM, 0, MPI_COMM_WORLD);

  if (rank == 0) {
    for (int k = 0; k < size; ++k)
      unpackBlock(run.results, columnBlock(grid.columns, size, k), all.data() + offsets[k]);
    ScanReport whole;
    whole.failedPoints = total[0];
    whole.unmeasurableRois = total[1];
    std::copy(total + 2, total + REPORT_COUNTS, whole.roiOutcomes.begin());
    status = finishRun(run, whole);
  }
  // Every process ends with the run's status, so mpirun reports it whichever rank it takes.
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return status;
}

}  // namespace
}  // namespace hrstrain

int main(int argc, char** argv) {
  using namespace hrstrain;
  int provided = 0;
  // Only the main thread calls MPI, never inside the scan's OpenMP region.
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  // mpirun forwards each process's output as it arrives: hand it whole lines only (the gnuplot
  // lines too, which hrstrain writes in two pieces around starting gnuplot).
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  setGnuplotAnnouncement(GnuplotAnnouncement::WholeLine);

  int status = EXIT_RUN_OK;
  const Command command = parseCommand(argc, argv);
  if (!command.valid) {
    if (rank == 0) writeError("hrstrain-mpi: " + command.error + "\n" + USAGE);
    status = EXIT_RUN_REFUSED;
  } else if (command.help) {
    if (rank == 0) writeConsole(USAGE);
  } else if (command.version) {
    if (rank == 0) writeConsole("hrstrain-mpi " HRSTRAIN_VERSION "\n");
  } else {
    try {
      status = runDistributed(command.driver, rank, size);
    } catch (const std::bad_alloc&) {
      report(&positionalDiagnostics(), Severity::Error,
             "rank " + std::to_string(rank) +
                 ": not enough memory for this run (scan or ROI count too large)");
      MPI_Abort(MPI_COMM_WORLD, EXIT_RUN_REFUSED);  // the other processes must not wait for it
    } catch (const std::exception& e) {
      report(&positionalDiagnostics(), Severity::Error,
             "rank " + std::to_string(rank) + ": " + e.what());
      MPI_Abort(MPI_COMM_WORLD, EXIT_RUN_REFUSED);
    }
  }
  std::fflush(stdout);
  MPI_Finalize();
  return status;
}
