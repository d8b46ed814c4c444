#pragma once
// One process of an MPI job, as hrstrain-mpi and hrstrain-map-mpi use it: MPI's start and end,
// the job's agreement on a refusal (one message, from rank 0), the moving of scan points to
// rank 0, the sums and the exit status every process ends with, and the last-resort stop of a
// process that cannot go on. Only the main thread calls MPI, never inside an OpenMP region.

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "common/diagnostics.h"
#include "results/scan_results.h"

namespace hrstrain {

class MpiJob {
 public:
  // MPI_Init_thread with MPI_THREAD_FUNNELED (the scan's OpenMP threads never call MPI).
  MpiJob(int* argc, char*** argv);
  // Flushes standard output, then MPI_Finalize.
  ~MpiJob();
  MpiJob(const MpiJob&) = delete;
  MpiJob& operator=(const MpiJob&) = delete;

  int rank() const { return rank_; }
  int size() const { return size_; }
  bool primary() const { return rank_ == 0; }

  // True on every process when every process's condition is true (one reduction).
  bool all(bool condition) const;

  // The job's agreement after each process prepared its run. True on every process when all
  // are ready. Otherwise false on every process, and rank 0's *message becomes the reason of the
  // lowest refusing rank: its own, or another rank's as "rank R (HOST): " + that rank's message
  // (working directories or files can differ between hosts). Other ranks' *message is unchanged.
  bool agree(bool ready, std::string* message) const;

  // Every process ends with the sum over the processes of each of values[0 .. count).
  void sum(int64_t* values, int count) const;
  // Every process ends with rank 0's *value.
  void broadcast(int64_t* value) const;
  // Every process ends with rank 0's status (so that the launcher reports the run's status
  // whichever process it takes it from).
  int shareStatus(int status) const;

  // Point-to-point messages of doubles, in pieces below INT_MAX elements (MPI counts are int).
  // Messages between one pair of processes with one tag arrive in the order they were sent.
  void sendDoubles(const double* data, size_t count, int to, int tag) const;
  void receiveDoubles(double* data, size_t count, int from, int tag) const;
  // The same for a few whole numbers (counts, placements: one message).
  void sendIntegers(const int64_t* data, int count, int to, int tag) const;
  void receiveIntegers(int64_t* data, int count, int from, int tag) const;

  // The per-point values (ScanResults::packPoint) of results' local points `points`, in that
  // order, to rank `to` / from rank `from` into the same local points of results. buffer is
  // reused storage.
  void sendPoints(const ScanResults& results, const std::vector<int64_t>& points, int to,
                  int tag, std::vector<double>& buffer) const;
  void receivePoints(ScanResults& results, const std::vector<int64_t>& points, int from,
                     int tag, std::vector<double>& buffer) const;

  // Reports "rank R: " + what a process cannot recover from (an exception that escaped its
  // run; "not enough memory for this run (scan or ROI count too large)" for std::bad_alloc) to
  // sink, then ends the whole job with status `status`: the other processes would otherwise
  // wait for this one for ever.
  [[noreturn]] void abort(DiagnosticSink* sink, const std::string& what, int status) const;

  // body() with every exception it lets escape turned into abort(sink, ..., status).
  template <class Body>
  int guard(DiagnosticSink* sink, int status, Body&& body) const;

 private:
  int rank_ = 0;
  int size_ = 1;
};

// The message of the exception being handled (call inside a catch block only).
std::string currentExceptionMessage();

template <class Body>
int MpiJob::guard(DiagnosticSink* sink, int status, Body&& body) const {
  try {
    return body();
  } catch (...) {
    abort(sink, currentExceptionMessage(), status);
  }
}

}  // namespace hrstrain
