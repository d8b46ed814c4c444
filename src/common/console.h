#pragma once
// Console output shared by the scan threads and the driver.

#include <cstddef>
#include <string>

namespace hrstrain {

// Text of a number as a default-configured C++ output stream writes it: printf's %g with six
// significant digits ("0.25", "-1.5", "1e-07", "nan").
std::string formatNumber(double value);

// Writes text to standard output in one call, so that lines written by different threads
// never interleave inside a line. The text is written as given (include the "\n").
void writeConsole(const std::string& text);
// Same for size characters at text: the form the scan's per-point path uses, with lines built
// in a buffer of its own so that no heap allocation is needed.
void writeConsole(const char* text, std::size_t size);

// Turns writeConsole on (the default) or off for the whole process: a program that shows its
// progress on standard error switches the per-ROI and per-point lines of the shared stages off.
// writeError is not affected.
void setConsoleOutput(bool enabled);

// Same, to standard error, flushed at once.
void writeError(const std::string& text);

}  // namespace hrstrain
