/*
 * Collects the four container entries from their factories.
 */
#include "io/hdf5/hdf5_formats.h"

namespace hrstrain {

// Each call builds a new list.
std::vector<PatternFormat> hdf5PatternFormats() {
  return {h5ebsdFormat(), edaxHdf5Format(), h5oinaFormat(), brukerHdf5Format()};
}

}  // namespace hrstrain
