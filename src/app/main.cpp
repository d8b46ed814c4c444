// hrstrain: high-resolution EBSD strain mapping. Takes no options; works in the current
// directory, which must hold the positional "config" file.
#include <exception>
#include <new>

#include "app/driver.h"
#include "common/console.h"

int main() {
  try {
    return hrstrain::runDriver();
  } catch (const std::bad_alloc&) {
    hrstrain::writeError("hrstrain: not enough memory for this run (scan or ROI count too large)\n");
  } catch (const std::exception& e) {
    hrstrain::writeError(std::string("hrstrain: ") + e.what() + "\n");
  }
  return hrstrain::EXIT_RUN_REFUSED;
}
