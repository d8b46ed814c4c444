#include "project/project_keys.h"

#include <algorithm>
#include <sstream>

namespace hrstrain {

const char* keyKindName(KeyKind kind) {
  switch (kind) {
    case KeyKind::Text: return "string";
    case KeyKind::Integer: return "integer";
    case KeyKind::Real: return "number";
    case KeyKind::Boolean: return "boolean";
    case KeyKind::TextList: return "array of strings";
    case KeyKind::Triple: return "inline table of three numbers";
    case KeyKind::PairList: return "array of [integer, integer] pairs";
    case KeyKind::MapLimits: return "inline table of map keys";
  }
  return "value";
}

const std::vector<ProjectKey>& projectKeys() {
  // Paths are relative to the directory of the project file unless absolute.
  static const std::vector<ProjectKey> keys = {
      // ---- [scan]: where the patterns and orientations come from, and the grid.
      {"scan", "patterns", KeyKind::Text, "", "", "(required)",
       "Pattern source: a pattern container file (UP1/UP2, HDF5, ...) or, with format "
       "\"image-folder\", the directory that holds one image file per scan point."},
      {"scan", "format", KeyKind::Text, "", "", "\"\" (recognised from the file)",
       "Format name of the pattern source as `hrstrain-map --help` lists them, or "
       "\"image-folder\"."},
      {"scan", "scan_name", KeyKind::Text, "", "", "\"\" (the only or first scan)",
       "HDF5 containers: the scan group to read."},
      {"scan", "unprocessed_patterns", KeyKind::Boolean, "", "", "true",
       "HDF5 containers that hold both (H5OINA): read the unprocessed patterns (true) or the "
       "processed ones (false)."},
      {"scan", "orientations", KeyKind::Text, "", "",
       "\"\" (from the pattern container)",
       "Indexing file (.ang, .ctf, ...) with the orientation, phase and quality of every point."},
      {"scan", "orientation_euler_deg", KeyKind::Triple, "phi1 Phi phi2", "deg",
       "(none)",
       "One orientation for every point (Bunge z-x-z, crystal to sample), for a scan without "
       "indexing, such as an image folder of one grain."},
      {"scan", "rows", KeyKind::Integer, "", "", "0 (from the files)",
       "Scan rows; overrides the grid of the files where they hold none or a wrong one."},
      {"scan", "columns", KeyKind::Integer, "", "", "0 (from the files)",
       "Scan columns (points along map x); see rows."},
      {"scan", "step_x_um", KeyKind::Real, "", "um", "0 (from the files)",
       "Distance between neighbouring columns."},
      {"scan", "step_y_um", KeyKind::Real, "", "um", "0 (from the files)",
       "Distance between neighbouring rows."},
      {"scan", "file_prefix", KeyKind::Text, "", "", "\"\"",
       "Image folder: start of every pattern file name. The pattern of row r and column c is "
       "the file file_prefix + r + index_separator + c + file_extension in the patterns "
       "directory: \"pats/scan_3_12.tiff\" for patterns = \"pats\", file_prefix = \"scan_\"."},
      {"scan", "index_separator", KeyKind::Text, "", "", "\"_\"",
       "Image folder: text between the row and the column index of a file name."},
      {"scan", "file_extension", KeyKind::Text, "", "", "\".tiff\"",
       "Image folder: end of every pattern file name."},
      {"scan", "reference_pattern", KeyKind::Text, "", "", "\"\" (none)",
       "A pattern file used as the reference of every point (as in the positional config); "
       "without it each grain's reference is a scan point (see [grains])."},

      // ---- [detector]: screen and geometry.
      {"detector", "pattern_width_px", KeyKind::Integer, "", "px", "0 (from the source)",
       "Pattern width W; when given it must agree with the source."},
      {"detector", "pattern_height_px", KeyKind::Integer, "", "px", "0 (from the source)",
       "Pattern height H; when given it must agree with the source."},
      {"detector", "pixel_size_um", KeyKind::Real, "", "um", "0 (unknown)",
       "Size of one pattern pixel on the screen (binning included). Kept for the record: "
       "the pattern centre is in fractions, so strains and rotations do not depend on it."},
      {"detector", "sample_tilt_deg", KeyKind::Real, "", "deg", "70",
       "Sample tilt about the map x axis, from horizontal."},
      {"detector", "detector_tilt_deg", KeyKind::Real, "", "deg", "0",
       "Elevation of the screen (camera tilt) from vertical."},
      {"detector", "pattern_centre", KeyKind::Triple, "x y z", "",
       "(from the files)",
       "Pattern centre in the program's convention: x = PCx / W from the left edge, y = PCy / "
       "H from the top edge, z = detector distance / H. Used for every point without a pattern "
       "centre of its own (see use_file_pattern_centres)."},
      {"detector", "use_file_pattern_centres", KeyKind::Boolean, "", "", "true",
       "Use the per-point pattern centres of the files where they have them; false: "
       "pattern_centre for every point."},

      // ---- [material]
      {"material", "phase", KeyKind::Text, "", "", "\"\" (the only indexed phase)",
       "Phase to map, by name as the indexing file writes it; its points are mapped, those of "
       "other phases are left out. The name also picks the stiffness from the built-in table."},
      {"material", "stiffness_gpa", KeyKind::Triple, "c11 c12 c44", "GPa",
       "(from the table, by phase name)",
       "Cubic single-crystal elastic constants. A run refuses to start while they are unknown "
       "(nan)."},
      {"material", "lattice_constant_nm", KeyKind::Real, "", "nm",
       "(from the table, by phase name; none: no GND maps)",
       "Cubic lattice parameter a, for the Burgers vector of the GND density maps (fcc and "
       "diamond b = a / sqrt(2), bcc b = a sqrt(3) / 2). 0: no GND maps."},
      {"material", "crystal_structure", KeyKind::Text, "", "", "(from the table, by phase name)",
       "\"fcc\", \"bcc\" or \"diamond\" (diamond cubic and zinc blende): the Burgers vectors "
       "of the GND density."},

      // ---- [rois]
      {"rois", "size_px", KeyKind::Integer, "", "px", "(from the pattern)",
       "Edge length of every (square) region of interest: a multiple of 16 from 32 to 1024 "
       "whose quotient by 16 has no prime factor above 5 (sizes the FFT handles fast). Not "
       "given: the largest such size up to 8/15 of the pattern's shorter side, at most 256 "
       "(480 px and larger patterns: 256; 240 px: 128; 60 px: 32). Why: beside one ROI, 8/15 "
       "of the side leaves room for ROI positions spread over both axes with the margin, which "
       "the fit of the eight unknowns needs; at 256 px the noise-free error is already below "
       "1e-4, and a larger ROI costs more (size^2 log size) for less. A larger ROI averages "
       "more of the pattern: less noise, fewer distinct positions. With [rois] corners and no "
       "size_px the ROIs are 256 px."},
      {"rois", "count", KeyKind::Integer, "", "", "20 (fewer when they do not fit)",
       "Number of regions of interest laid out over the pattern: the first nearest its middle, "
       "each next one farthest from those chosen. At least 4; fewer are laid out when the "
       "pattern has fewer distinct positions."},
      {"rois", "margin_px", KeyKind::Integer, "", "px", "16",
       "Distance kept between every ROI and the pattern edge; reduced (down to 4 px, what the "
       "registration needs beside a ROI) where the pattern is too small for four ROIs spread "
       "over both axes. At least 4."},
      {"rois", "screen_radius_px", KeyKind::Real, "", "px", "0 (rectangular screen)",
       "Radius of a round screen centred on the pattern: every ROI lies wholly inside it."},
      {"rois", "corners", KeyKind::PairList, "x y", "px", "(none: laid out by count)",
       "Explicit ROIs by the column x and row y of their top-left pixel; replaces count."},

      // ---- [estimator]
      {"estimator", "method", KeyKind::Text, "", "", "\"refine\"",
       "How each ROI's shift is measured: \"refine\" (least-squares registration, accurate) or "
       "\"centroid\" (the plain correlation-peak centroid of hrstrain)."},
      {"estimator", "band_pass_px", KeyKind::Real, "", "px", "8",
       "refine only: the patterns are registered less their Gaussian blur of this standard "
       "deviation, which removes what the flattening leaves of the background (a real "
       "background is never exactly the one estimated from the reference) and keeps the band "
       "edges; 0 turns it off. Costs a blur of each pattern."},
      {"estimator", "low_pass_px", KeyKind::Real, "", "px", "0",
       "refine only: the registered patterns are also blurred by a Gaussian of this standard "
       "deviation, against Poisson noise; 0 turns it off."},

      // ---- [grains]
      {"grains", "misorientation_threshold_deg", KeyKind::Real, "", "deg", "5",
       "Neighbouring points closer in orientation than this (cubic symmetry) belong to the "
       "same grain."},
      {"grains", "minimum_size_points", KeyKind::Integer, "", "", "10",
       "Grains with fewer points are not mapped."},
      {"grains", "reference_points", KeyKind::PairList, "row column", "",
       "(none: chosen per grain)",
       "Reference points as [row, column] of the scan, one per grain at most; a grain without "
       "one gets its best-quality point."},
      {"grains", "reference_neighbours", KeyKind::Integer, "", "", "0",
       "Neighbours of each grain's reference point whose patterns are averaged with its own into "
       "the grain's reference: 0 (the point's pattern alone), 4 (with the points above, below, "
       "left and right) or 8 (the 3 x 3 block). Only indexed points of the same grain count. A "
       "reference averaged over n patterns has 1/n of their Poisson noise, which every point of "
       "its grain otherwise shares as a bias: worth it for noisy patterns (about 100 counts per "
       "pixel), at the cost of the neighbours' mean lattice difference to the reference point "
       "(about 1e-5 for neighbours within 1e-4 of it)."},

      // ---- [large_rotation]
      {"large_rotation", "remap", KeyKind::Text, "", "", "\"auto\"",
       "Points whose lattice is turned from their grain's reference by more than threshold_deg "
       "(by the indexing orientations, or by their own first measurement) are measured against "
       "the pattern remapped for that rotation, which keeps them measurable up to about 10 "
       "degrees. \"auto\": on when every point has its orientation and the references are scan "
       "points (grains); \"off\": every point is measured without remapping (points turned by "
       "more than about 1.5 degrees are then lost)."},
      {"large_rotation", "threshold_deg", KeyKind::Real, "", "deg", "0.25",
       "Misorientation to the reference from which a point is remapped. Without remapping the "
       "measurement errs by about 2 % of the rotation it has to follow (measured on synthetic "
       "scans: 1e-4 - 5e-4 RMS for rotations of 0.5 - 1.5 degrees, points lost from about 1.6 "
       "degrees on); remapped points err by 3e-6 - 2e-5 and cost about 1.2 - 1.6 times a plain "
       "one. At 0.25 degrees the plain path's error stays below about 1e-4."},
      {"large_rotation", "dark_level", KeyKind::Real, "", "", "0",
       "Raw pattern value at zero signal (the camera offset; 0 when the vendor subtracts it), "
       "for the illumination correction of a remapped pattern."},
      {"large_rotation", "static_background", KeyKind::Text, "", "",
       "\"\" (the pattern container's, if any)",
       "Image file of the detector's static background (the band-free illumination, in the "
       "patterns' raw units and size), for scans whose container holds none. With it a remapped "
       "pattern gets the illumination put back (d + (raw o H - d) (T - d) / (T o H - d)); "
       "without it the remapped pattern is flattened by its own background, which leaves errors "
       "of up to about 1e-3 at 10 degrees instead of about 1e-5 (see the README)."},

      // ---- [output]
      {"output", "directory", KeyKind::Text, "", "", "\"results\"",
       "Directory the maps are written into (created when missing)."},
      {"output", "formats", KeyKind::TextList, "", "", "[\"csv\", \"hdf5\", \"png\"]",
       "Any of \"csv\" (results.csv: one line per point), \"hdf5\" (every per-point value, "
       "resumable), \"png\" (one image per map)."},
      {"output", "block_points", KeyKind::Integer, "", "", "4096",
       "Points measured before the outputs are written (whole rows, at least one row): an "
       "interrupted run loses at most one block, and a run's memory for its results grows with "
       "the block, not with the scan (the GND maps at the end are made in strips of this size "
       "too)."},
      {"output", "map_range", KeyKind::MapLimits, "", "the map's own",
       "{} (every map from its values)",
       "Fixed colour ranges of PNG maps, by map key (the column names of results.csv, and "
       "gnd_density), in the unit of the map's values (strains 1, rotations rad, stresses Pa, "
       "kam and misorientation rad, gnd_density log10(1/m^2)): a number is the limit of a "
       "signed map (the bar runs from -limit to +limit) or the upper end of a positive one (from "
       "0); [low, high] gives both ends. {e_xx = 2e-3, s_xx = 5e8, gnd_density = [12, 15]}."},
      {"output", "map_range_percentile", KeyKind::Real, "", "%", "99",
       "Maps without a fixed range: a signed map runs over +-(this percentile of |value|), a "
       "positive one from the (100 - this) to this percentile of its values, so that a few "
       "outliers do not wash out the map. 100 takes the extremes."},
  };
  return keys;
}

const std::vector<std::string>& projectSections() {
  static const std::vector<std::string> sections = {
      "scan", "detector", "material", "rois", "estimator", "grains", "large_rotation", "output"};
  return sections;
}

const ProjectKey* findProjectKey(const std::string& section, const std::string& name) {
  for (const ProjectKey& key : projectKeys())
    if (section == key.section && name == key.name) return &key;
  return nullptr;
}

int editDistance(const std::string& a, const std::string& b) {
  std::vector<int> previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::string nearestName(const std::string& name, const std::vector<std::string>& candidates) {
  std::string best;
  int bestDistance = 0;
  for (const std::string& candidate : candidates) {
    const int d = editDistance(name, candidate);
    if (best.empty() || d < bestDistance) {
      best = candidate;
      bestDistance = d;
    }
  }
  return best;
}

std::string suggestProjectKey(const std::string& section, const std::string& name) {
  // Candidates: the sections themselves (for a misspelt table name) and every key, written
  // as they would be in a message. Same-section keys go first so that they win ties.
  std::vector<std::string> plain;    // what is compared with `name`
  std::vector<std::string> written;  // how it is shown
  for (const ProjectKey& key : projectKeys())
    if (section == key.section) {
      plain.push_back(key.name);
      written.push_back(std::string("[") + key.section + "] " + key.name);
    }
  if (section.empty() || !std::count(projectSections().begin(), projectSections().end(), section))
    for (const std::string& s : projectSections()) {
      plain.push_back(s);
      written.push_back("[" + s + "]");
    }
  for (const ProjectKey& key : projectKeys())
    if (section != key.section) {
      plain.push_back(key.name);
      written.push_back(std::string("[") + key.section + "] " + key.name);
    }
  const std::string best = nearestName(name, plain);
  for (size_t i = 0; i < plain.size(); ++i)
    if (plain[i] == best) return written[i];
  return "";
}

std::string projectKeysMarkdown() {
  std::string table = "| key | type | unit | default | meaning |\n|---|---|---|---|---|\n";
  for (const ProjectKey& key : projectKeys()) {
    std::string type = keyKindName(key.kind);
    const std::vector<std::string> parts = keyParts(key);
    if (key.kind == KeyKind::Triple)
      type = "inline table {" + parts[0] + ", " + parts[1] + ", " + parts[2] + "}";
    if (key.kind == KeyKind::PairList) type = "array of [" + parts[0] + ", " + parts[1] + "]";
    std::string meaning = key.meaning, fallback = key.defaultText;
    for (std::string* cell : {&meaning, &fallback})
      for (size_t at = cell->find('|'); at != std::string::npos; at = cell->find('|', at + 2))
        cell->replace(at, 1, "\\|");
    table += std::string("| `[") + key.section + "] " + key.name + "` | " + type + " | " +
             key.unit + " | " + fallback + " | " + meaning + " |\n";
  }
  return table;
}

std::vector<std::string> keyParts(const ProjectKey& key) {
  std::vector<std::string> parts;
  std::istringstream in(key.parts);
  std::string part;
  while (in >> part) parts.push_back(part);
  return parts;
}

}  // namespace hrstrain
