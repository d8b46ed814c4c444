// Messages as data and the run's summary: how the programs' console sink writes a message, that
// lines of concurrent reporters never mix, the collected messages' fields, and the summary's
// counts, brief report and exit status.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/diagnostics.h"
#include "scan/run_summary.h"

namespace hrstrain {
namespace {

TEST(ConsoleDiagnostics, WritesOneLinePerMessageAfterTheProgramsName) {
  struct Case {
    Severity severity;
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {Severity::Error, "config: line 3 is not a number", "prog: config: line 3 is not a number\n"},
      {Severity::Warning, "reference is dark", "prog: warning: reference is dark\n"},
      {Severity::Note, "25 points: 25 measured", "prog: 25 points: 25 measured\n"},
      {Severity::Error, "", "prog: \n"},
  };
  ConsoleDiagnostics sink("prog");
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    Diagnostic d;
    d.severity = c.severity;
    d.text = c.text;
    d.file = "ignored.txt";  // data for other sinks, not printed
    d.row = 2;
    sink.report(d);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  // A null sink drops the message.
  testing::internal::CaptureStderr();
  report(nullptr, Severity::Error, "lost");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ConsoleDiagnostics, LinesOfConcurrentReportersNeverMix) {
  ConsoleDiagnostics sink("p");
  constexpr int THREADS = 8, MESSAGES = 300;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&sink, t] {
      // Long enough to need several writes of the stream's buffer.
      const std::string text = "thread " + std::to_string(t) + " " + std::string(300, 'a' + t);
      for (int i = 0; i < MESSAGES; ++i) report(&sink, Severity::Warning, text);
    });
  for (std::thread& thread : threads) thread.join();
  std::istringstream lines(testing::internal::GetCapturedStderr());
  std::vector<int> counts(THREADS, 0);
  for (std::string line; std::getline(lines, line);) {
    bool known = false;
    for (int t = 0; t < THREADS; ++t)
      if (line == "p: warning: thread " + std::to_string(t) + " " + std::string(300, 'a' + t)) {
        ++counts[t];
        known = true;
      }
    ASSERT_TRUE(known) << line.substr(0, 80);
  }
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(counts[t], MESSAGES) << t;
}

TEST(CollectedDiagnostics, KeepsEveryFieldInOrder) {
  CollectedDiagnostics sink;
  Diagnostic d;
  d.severity = Severity::Warning;
  d.text = "unknown key";
  d.file = "p.toml";
  d.key = "detector.tilt";
  sink.report(d);
  {
    // The views may end with the report: the sink keeps copies.
    const std::string text = "scan point (row 4, column 7) failed";
    Diagnostic point;
    point.text = text;
    point.row = 4;
    point.column = 7;
    sink.report(point);
  }
  const auto messages = sink.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].severity, Severity::Warning);
  EXPECT_EQ(messages[0].text, "unknown key");
  EXPECT_EQ(messages[0].file, "p.toml");
  EXPECT_EQ(messages[0].key, "detector.tilt");
  EXPECT_EQ(messages[0].row, -1);
  EXPECT_EQ(messages[1].severity, Severity::Error);
  EXPECT_EQ(messages[1].text, "scan point (row 4, column 7) failed");
  EXPECT_EQ(messages[1].row, 4);
  EXPECT_EQ(messages[1].column, 7);
  EXPECT_EQ(messages[1].file, "");
  EXPECT_STREQ(severityName(Severity::Note), "note");
}

TEST(RunSummary, ExitStatusIsPartialOnlyForFailedPointsOrUnwrittenOutputs) {
  struct Case {
    int64_t failedPoints, unmeasurableRois, unwrittenOutputs;
    int status;
  };
  const Case cases[] = {{0, 0, 0, EXIT_RUN_OK},
                        {0, 5, 0, EXIT_RUN_OK},  // ROIs lost, every point still measured
                        {1, 0, 0, EXIT_RUN_PARTIAL},
                        {0, 0, 1, EXIT_RUN_PARTIAL},
                        {3, 2, 4, EXIT_RUN_PARTIAL}};
  for (const Case& c : cases) {
    RunSummary summary;
    ScanReport part;
    part.failedPoints = c.failedPoints;
    part.unmeasurableRois = c.unmeasurableRois;
    summary.add(part);
    summary.unwrittenOutputs = c.unwrittenOutputs;
    EXPECT_EQ(summary.exitStatus(), c.status)
        << c.failedPoints << " " << c.unmeasurableRois << " " << c.unwrittenOutputs;
  }
  EXPECT_NE(EXIT_RUN_OK, EXIT_RUN_REFUSED);
  EXPECT_NE(EXIT_RUN_REFUSED, EXIT_RUN_PARTIAL);
}

TEST(RunSummary, AddsPartsAndCountsStatusesIntoOneBriefLine) {
  RunSummary summary;
  EXPECT_EQ(summary.brief(), "0 points");

  // Two blocks of a 2 x 3 scan, as two processes would measure them.
  ScanResults first(ScanGrid{2, 3, 0, 0}, 4, 0, 3), second(ScanGrid{2, 3, 0, 0}, 4, 3, 3);
  first.status = {PointStatus::Measured, PointStatus::Measured, PointStatus::PatternUnavailable};
  second.status = {PointStatus::Measured, PointStatus::RoiUnmeasured, PointStatus::NotIndexed};
  ScanReport a, b;
  a.completedPoints = 3;
  a.failedPoints = 1;
  a.roiOutcomes[static_cast<int>(RoiOutcome::Converged)] = 8;
  b.completedPoints = 3;
  b.unmeasurableRois = 2;
  b.remappedPoints = 1;
  b.roiOutcomes[static_cast<int>(RoiOutcome::Converged)] = 6;
  b.roiOutcomes[static_cast<int>(RoiOutcome::LeftImage)] = 2;
  summary.add(a);
  summary.countStatuses(first);
  summary.add(b);
  summary.countStatuses(second);

  EXPECT_EQ(summary.scan.completedPoints, 6);
  EXPECT_EQ(summary.scan.failedPoints, 1);
  EXPECT_EQ(summary.scan.unmeasurableRois, 2);
  EXPECT_EQ(summary.scan.remappedPoints, 1);
  EXPECT_EQ(summary.pointsByStatus[static_cast<int>(PointStatus::Measured)], 3);
  EXPECT_EQ(summary.pointsByStatus[static_cast<int>(PointStatus::Pending)], 0);
  // Statuses and outcomes in their enums' order, zero counts left out.
  EXPECT_EQ(summary.brief(),
            "6 points: 3 measured, 1 pattern unavailable, 1 ROI not measured, 1 not indexed; "
            "16 ROI measurements: 14 converged, 2 left the image");
  EXPECT_EQ(summary.exitStatus(), EXIT_RUN_PARTIAL);
}

}  // namespace
}  // namespace hrstrain
