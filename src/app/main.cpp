// hrstrain: high-resolution EBSD strain mapping. Takes no options; works in the current
// directory, which must hold the positional "config" file.
#include "app/driver.h"

int main() {
  return hrstrain::runMain(hrstrain::DriverOptions{hrstrain::ShiftEstimator::Centroid});
}
