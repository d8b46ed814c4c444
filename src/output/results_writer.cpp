#include "output/results_writer.h"

#include <algorithm>
#include <stdexcept>

namespace hrstrain {
namespace {

struct WriterEntry {
  const char* name;
  std::unique_ptr<ResultsWriter> (*make)();
};

// Every output a run can be asked for. A new output: one file with its writer and factory, and
// one line here.
const std::vector<WriterEntry>& writerTable() {
  static const std::vector<WriterEntry> table = {
      {"csv", makeCsvWriter},
      {"hdf5", makeHdf5ResultsWriter},
      {"png", makePngMapsWriter},
  };
  return table;
}

// Points handed per block when earlier points are replayed to a writer on resume.
constexpr int64_t REPLAY_BLOCK_POINTS = 16384;

}  // namespace

std::vector<std::string> resultsWriterNames() {
  std::vector<std::string> names;
  for (const WriterEntry& entry : writerTable()) names.emplace_back(entry.name);
  return names;
}

std::unique_ptr<ResultsWriter> createResultsWriter(const std::string& name) {
  for (const WriterEntry& entry : writerTable())
    if (name == entry.name) return entry.make();
  return nullptr;
}

ResultsOutputs::ResultsOutputs(const std::vector<std::string>& names) : names_(names) {
  for (const std::string& name : names) {
    std::unique_ptr<ResultsWriter> writer = createResultsWriter(name);
    if (!writer) {
      std::string known;
      for (const std::string& n : resultsWriterNames()) known += (known.empty() ? "" : ", ") + n;
      throw std::runtime_error("unknown output \"" + name + "\" (known outputs: " + known + ")");
    }
    writers_.push_back(std::move(writer));
  }
}

int64_t ResultsOutputs::begin(const WriterContext& context) {
  std::vector<int64_t> held(writers_.size(), 0);
  int64_t start = context.grid.pointCount();
  bool anyResumable = false;
  for (size_t w = 0; w < writers_.size(); ++w) {
    held[w] = writers_[w]->begin(context);
    if (writers_[w]->resumable()) {
      anyResumable = true;
      start = std::min(start, held[w]);
    }
  }
  if (!context.resume || !anyResumable) start = 0;

  ResultsWriter* source = nullptr;
  for (size_t w = 0; w < writers_.size(); ++w) {
    if (!writers_[w]->resumable()) continue;
    if (held[w] != start) writers_[w]->restartAt(start);
    if (!source) source = writers_[w].get();
  }
  // The writers that keep nothing on disk get the points done before from the resumed file.
  for (int64_t first = 0; first < start; first += REPLAY_BLOCK_POINTS) {
    const int64_t count = std::min(REPLAY_BLOCK_POINTS, start - first);
    const ScanResults block = source->readBack(first, count);
    for (auto& writer : writers_)
      if (!writer->resumable()) writer->writeBlock(block);
  }
  next_ = start;
  return start;
}

void ResultsOutputs::writeBlock(const ScanResults& block) {
  if (block.firstPoint() != next_)
    throw std::logic_error("results block starts at point " + std::to_string(block.firstPoint()) +
                           ", expected " + std::to_string(next_));
  for (auto& writer : writers_) writer->writeBlock(block);
  next_ += block.size();
}

void ResultsOutputs::finish() {
  for (auto& writer : writers_) writer->finish();
}

}  // namespace hrstrain
