#pragma once
// The HDF5 pattern containers, as entries for the format registry.
//
//   h5ebsd     open h5ebsd as written by kikuchipy ("Scan N/EBSD/Data/patterns")
//   edax-h5    EDAX OIM Analysis HDF5 ("Scan 1" or "Scan_1"/EBSD/Data/Pattern)
//   h5oina     Oxford Instruments AZtec H5OINA ("1/EBSD/Data/Unprocessed Patterns" or
//              "Processed Patterns", LZF-compressed in format versions 5 to 7)
//   bruker-h5  Bruker Esprit HDF5 ("<scan>/EBSD/Data/RawPatterns")
//
// Each entry recognises its files by their HDF5 structure (the names of the header fields),
// never by the extension. readIndexing returns the orientations, phases and pattern centres the
// container holds, converted to the program's conventions (indexing.h, pattern_centre.h):
//   - Euler angles: Bunge, radians, crystal -> sample; the vendor's map frame is taken as the
//     program's sample frame (no frame rotation is applied; Bruker degrees become radians).
//   - Pattern centre: internal convention (x / W from the left, y / H from the top, DD / H).
//     h5ebsd and Bruker store it so; EDAX (x*, y* from the bottom, z*) and Oxford (y from the
//     bottom and DD, both in units of W) are converted.
// readIndexing fails (false, reason) when the container holds no orientations.

#include <vector>

#include "io/format_registry.h"

namespace hrstrain {

PatternFormat h5ebsdFormat();
PatternFormat edaxHdf5Format();
PatternFormat h5oinaFormat();
PatternFormat brukerHdf5Format();

// All four, for the registry: one line there adds every HDF5 container.
std::vector<PatternFormat> hdf5PatternFormats();

}  // namespace hrstrain
