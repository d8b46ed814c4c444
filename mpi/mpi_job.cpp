#include "mpi_job.h"

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace hrstrain {
namespace {

// Pieces of point-to-point messages: well below INT_MAX doubles.
constexpr size_t PIECE = size_t(1) << 28;
// The tag of the refusal message sent to rank 0.
constexpr int REFUSAL_TAG = 3;

}  // namespace

MpiJob::MpiJob(int* argc, char*** argv) {
  int provided = 0;
  MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

MpiJob::~MpiJob() {
  std::fflush(stdout);
  MPI_Finalize();
}

bool MpiJob::all(bool condition) const {
  int local = condition ? 1 : 0;
  int every = 0;
  MPI_Allreduce(&local, &every, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  return every == 1;
}

bool MpiJob::agree(bool ready, std::string* message) const {
  int mine = ready ? size_ : rank_;
  int lowest = size_;
  MPI_Allreduce(&mine, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  if (lowest == size_) return true;
  if (lowest == 0) return false;  // rank 0's own message is the one
  if (rank_ == lowest) {
    char host[MPI_MAX_PROCESSOR_NAME];
    int length = 0;
    MPI_Get_processor_name(host, &length);
    const std::string text =
        "rank " + std::to_string(rank_) + " (" + std::string(host, length) + "): " + *message;
    MPI_Send(text.data(), static_cast<int>(text.size()), MPI_CHAR, 0, REFUSAL_TAG,
             MPI_COMM_WORLD);
  } else if (rank_ == 0) {
    MPI_Status probe;
    MPI_Probe(lowest, REFUSAL_TAG, MPI_COMM_WORLD, &probe);
    int length = 0;
    MPI_Get_count(&probe, MPI_CHAR, &length);
    message->assign(static_cast<size_t>(length), '\0');
    MPI_Recv(&(*message)[0], length, MPI_CHAR, lowest, REFUSAL_TAG, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
  }
  return false;
}

void MpiJob::sum(int64_t* values, int count) const {
  MPI_Allreduce(MPI_IN_PLACE, values, count, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
}

void MpiJob::broadcast(int64_t* value) const {
  MPI_Bcast(value, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
}

int MpiJob::shareStatus(int status) const {
  MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return status;
}

void MpiJob::sendDoubles(const double* data, size_t count, int to, int tag) const {
  for (size_t at = 0; at < count; at += PIECE)
    MPI_Send(data + at, static_cast<int>(std::min(PIECE, count - at)), MPI_DOUBLE, to, tag,
             MPI_COMM_WORLD);
}

void MpiJob::receiveDoubles(double* data, size_t count, int from, int tag) const {
  for (size_t at = 0; at < count; at += PIECE)
    MPI_Recv(data + at, static_cast<int>(std::min(PIECE, count - at)), MPI_DOUBLE, from, tag,
             MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

void MpiJob::sendIntegers(const int64_t* data, int count, int to, int tag) const {
  MPI_Send(data, count, MPI_INT64_T, to, tag, MPI_COMM_WORLD);
}

void MpiJob::receiveIntegers(int64_t* data, int count, int from, int tag) const {
  MPI_Recv(data, count, MPI_INT64_T, from, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

void MpiJob::sendPoints(const ScanResults& results, const std::vector<int64_t>& points, int to,
                        int tag, std::vector<double>& buffer) const {
  const size_t perPoint = static_cast<size_t>(results.valuesPerPoint());
  buffer.resize(points.size() * perPoint);
  for (size_t k = 0; k < points.size(); ++k) results.packPoint(points[k], &buffer[k * perPoint]);
  sendDoubles(buffer.data(), buffer.size(), to, tag);
}

void MpiJob::receivePoints(ScanResults& results, const std::vector<int64_t>& points, int from,
                           int tag, std::vector<double>& buffer) const {
  const size_t perPoint = static_cast<size_t>(results.valuesPerPoint());
  buffer.resize(points.size() * perPoint);
  receiveDoubles(buffer.data(), buffer.size(), from, tag);
  for (size_t k = 0; k < points.size(); ++k)
    results.unpackPoint(points[k], &buffer[k * perPoint]);
}

void MpiJob::abort(DiagnosticSink* sink, const std::string& what, int status) const {
  report(sink, Severity::Error, "rank " + std::to_string(rank_) + ": " + what);
  std::fflush(stdout);
  MPI_Abort(MPI_COMM_WORLD, status);
  std::_Exit(status);  // MPI_Abort does not return; should it, this process still ends
}

std::string currentExceptionMessage() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "not enough memory for this run (scan or ROI count too large)";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace hrstrain
