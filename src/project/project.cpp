#include "project/project.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "project/project_keys.h"
#include "results/map_table.h"
#include "project/roi_layout.h"

namespace hrstrain {

namespace {
const char* const kRoiSizeRange =
    "it must be 0 (chosen from the pattern) or a multiple of 16 from 32 to 1024 whose quotient "
    "by 16 has no prime factor above 5 (32, 48, 64, 80, 96, 128, 144, 160, 192, 240, 256, 288, "
    "320, 384, 400, 480, 512, ...)";
}  // namespace
namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double DEG = PI / 180.0;
constexpr double GPA = 1e9;
constexpr int32_t MAX_ROIS = 4096;  // as MAX_ROI_COUNT of the positional config

const char* foundName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

// The shortest text that reads back to exactly this double ("0.7", not "0.69999999999999996").
std::string numberText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[40];
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

// Reads one project text, stopping at the first fault with a message.
class Reader {
 public:
  Reader(const std::string& source, std::string* message) : source_(source), message_(message) {}

  bool fail(const toml::source_region& where, const std::string& text) {
    std::string location = source_;
    if (where.begin.line > 0) location += ":" + std::to_string(where.begin.line);
    *message_ = location + ": " + text;
    return false;
  }

  // The node of key.name in `section` (nullptr when absent) after checking its kind.
  // Returns false on a kind mismatch.
  bool fetch(const toml::table* section, const ProjectKey& key, const toml::node** out) {
    *out = nullptr;
    if (!section) return true;
    const toml::node* node = section->get(key.name);
    if (!node) return true;
    bool ok = false;
    switch (key.kind) {
      case KeyKind::Text: ok = node->is_string(); break;
      case KeyKind::Integer: ok = node->is_integer(); break;
      case KeyKind::Real: ok = node->is_integer() || node->is_floating_point(); break;
      case KeyKind::Boolean: ok = node->is_boolean(); break;
      case KeyKind::TextList: ok = node->is_array(); break;
      case KeyKind::Triple: ok = node->is_table(); break;
      case KeyKind::PairList: ok = node->is_array(); break;
      case KeyKind::MapLimits: ok = node->is_table(); break;
    }
    if (!ok) return wrongType(*node, key, foundText(*node));
    *out = node;
    return true;
  }

  bool wrongType(const toml::node& node, const ProjectKey& key, const std::string& found) {
    std::string expected = keyKindName(key.kind);
    if (key.kind == KeyKind::Triple) {
      expected += " {";
      const auto parts = keyParts(key);
      for (size_t i = 0; i < parts.size(); ++i)
        expected += (i ? ", " : "") + parts[i] + " = ...";
      expected += "}";
    }
    return fail(node.source(), name(key) + " must be " + article(expected) + ", found " + found);
  }

  static std::string article(const std::string& noun) {
    const char c = noun.empty() ? 'x' : noun[0];
    return (std::string("aeiou").find(c) != std::string::npos ? "an " : "a ") + noun;
  }

  static std::string foundText(const toml::node& node) {
    std::string text = foundName(node);
    if (const auto* s = node.as_string()) text += " \"" + s->get() + "\"";
    if (const auto* i = node.as_integer()) text += " " + std::to_string(i->get());
    if (const auto* f = node.as_floating_point()) text += " " + numberText(f->get());
    if (const auto* b = node.as_boolean()) text += b->get() ? " true" : " false";
    return text;
  }

  static std::string name(const ProjectKey& key) {
    return std::string("[") + key.section + "] " + key.name;
  }

  bool range(const toml::node& node, const ProjectKey& key, const std::string& what) {
    return fail(node.source(), name(key) + " is " + valueText(node) + "; " + what);
  }

  static std::string valueText(const toml::node& node) {
    if (const auto* s = node.as_string()) return "\"" + s->get() + "\"";
    if (const auto* i = node.as_integer()) return std::to_string(i->get());
    if (const auto* f = node.as_floating_point()) return numberText(f->get());
    if (const auto* b = node.as_boolean()) return b->get() ? "true" : "false";
    if (const auto* a = node.as_array()) {
      std::string text = "[";
      for (size_t i = 0; i < a->size(); ++i) text += (i ? ", " : "") + valueText((*a)[i]);
      return text + "]";
    }
    return foundName(node);
  }

  // --- typed getters: absent keys leave *value unchanged and return true. ---

  bool text(const toml::table* s, const char* sec, const char* key, std::string* value,
            bool* present = nullptr) {
    const ProjectKey& k = *findProjectKey(sec, key);
    const toml::node* n;
    if (!fetch(s, k, &n)) return false;
    if (present) *present = n != nullptr;
    if (n) *value = n->as_string()->get();
    return true;
  }

  bool integer(const toml::table* s, const char* sec, const char* key, int32_t* value,
               int64_t low, int64_t high, const char* rangeText) {
    const ProjectKey& k = *findProjectKey(sec, key);
    const toml::node* n;
    if (!fetch(s, k, &n)) return false;
    if (!n) return true;
    const int64_t v = n->as_integer()->get();
    if (v < low || v > high) return range(*n, k, rangeText);
    *value = static_cast<int32_t>(v);
    return true;
  }

  static bool isNumber(const toml::node& n) { return n.is_integer() || n.is_floating_point(); }

  static double numberOf(const toml::node& n) {
    if (const auto* i = n.as_integer()) return static_cast<double>(i->get());
    return n.as_floating_point()->get();
  }

  bool real(const toml::table* s, const char* sec, const char* key, double* value, double low,
            double high, const char* rangeText, bool* present = nullptr) {
    const ProjectKey& k = *findProjectKey(sec, key);
    const toml::node* n;
    if (!fetch(s, k, &n)) return false;
    if (present) *present = n != nullptr;
    if (!n) return true;
    const double v = numberOf(*n);
    if (!(v >= low && v <= high)) return range(*n, k, rangeText);
    *value = v;
    return true;
  }

  bool boolean(const toml::table* s, const char* sec, const char* key, bool* value) {
    const ProjectKey& k = *findProjectKey(sec, key);
    const toml::node* n;
    if (!fetch(s, k, &n)) return false;
    if (n) *value = n->as_boolean()->get();
    return true;
  }

  // A Triple: exactly its three sub-keys, each a number (nan allowed when allowNan).
  bool triple(const toml::table* s, const char* sec, const char* key, double out[3],
              bool* present, bool allowNan) {
    const ProjectKey& k = *findProjectKey(sec, key);
    const toml::node* n;
    *present = false;
    if (!fetch(s, k, &n)) return false;
    if (!n) return true;
    const toml::table& t = *n->as_table();
    const std::vector<std::string> parts = keyParts(k);
    for (auto&& [subKey, subNode] : t) {
      const std::string sub(subKey.str());
      if (std::find(parts.begin(), parts.end(), sub) == parts.end())
        return fail(subKey.source(), "unknown key '" + sub + "' in " + name(k) +
                                         "; did you mean '" + nearestName(sub, parts) + "'?");
      if (!subNode.is_integer() && !subNode.is_floating_point())
        return fail(subNode.source(), name(k) + "." + sub + " must be a number, found " +
                                          foundText(subNode));
    }
    for (size_t i = 0; i < 3; ++i) {
      const toml::node* part = t.get(parts[i]);
      if (!part) return fail(n->source(), name(k) + " has no " + parts[i]);
      out[i] = numberOf(*part);
      if (std::isinf(out[i]) || (std::isnan(out[i]) && !allowNan))
        return fail(part->source(), name(k) + "." + parts[i] + " is " + numberText(out[i]) +
                                        "; it must be a finite number");
    }
    *present = true;
    return true;
  }

  bool textList(const toml::table* s, const char* sec, const char* key,
                std::vector<std::string>* out) {
    const ProjectKey& k = *findProjectKey(sec, key);
    const toml::node* n;
    if (!fetch(s, k, &n)) return false;
    if (!n) return true;
    out->clear();
    for (const toml::node& e : *n->as_array()) {
      if (!e.is_string())
        return wrongType(e, k, "an array holding " + foundText(e));
      out->push_back(e.as_string()->get());
    }
    return true;
  }

  // [output] map_range: every sub-key a map key (the map table's, or gnd_density), every value
  // a positive finite number or a [low, high] pair of finite numbers with low < high.
  bool mapLimits(const toml::table* s, const char* sec, const char* key,
                 std::map<std::string, ProjectOutput::MapLimits>* out) {
    const ProjectKey& k = *findProjectKey(sec, key);
    const toml::node* n;
    if (!fetch(s, k, &n)) return false;
    if (!n) return true;
    std::vector<std::string> maps;
    for (const MapDescriptor& m : mapTable()) maps.push_back(m.key);
    maps.push_back("gnd_density");
    out->clear();
    for (auto&& [subKey, subNode] : *n->as_table()) {
      const std::string map(subKey.str());
      if (std::find(maps.begin(), maps.end(), map) == maps.end())
        return fail(subKey.source(), name(k) + " names '" + map + "', which is no map; did you "
                                     "mean '" + nearestName(map, maps) + "'?");
      const std::string what = name(k) + "." + map;
      ProjectOutput::MapLimits limits;
      if (isNumber(subNode)) {
        limits.high = numberOf(subNode);
        if (!(std::isfinite(limits.high) && limits.high > 0))
          return fail(subNode.source(), what + " is " + numberText(limits.high) +
                                            "; a limit must be a positive finite number");
      } else if (const toml::array* pair = subNode.as_array();
                 pair && pair->size() == 2 && isNumber((*pair)[0]) && isNumber((*pair)[1])) {
        limits.low = numberOf((*pair)[0]);
        limits.high = numberOf((*pair)[1]);
        if (!(std::isfinite(limits.low) && std::isfinite(limits.high) && limits.low < limits.high))
          return fail(subNode.source(), what + " is " + valueText(subNode) +
                                            "; [low, high] must be finite with low < high");
      } else {
        return fail(subNode.source(), what + " must be a number or a [low, high] pair, found " +
                                          foundText(subNode));
      }
      (*out)[map] = limits;
    }
    return true;
  }

  bool pairList(const toml::table* s, const char* sec, const char* key,
                std::vector<std::pair<int64_t, int64_t>>* out, bool* present) {
    const ProjectKey& k = *findProjectKey(sec, key);
    const toml::node* n;
    *present = false;
    if (!fetch(s, k, &n)) return false;
    if (!n) return true;
    out->clear();
    const std::vector<std::string> parts = keyParts(k);
    for (const toml::node& e : *n->as_array()) {
      const toml::array* pair = e.as_array();
      if (!pair || pair->size() != 2 || !(*pair)[0].is_integer() || !(*pair)[1].is_integer())
        return fail(e.source(), name(k) + " must be " + article(keyKindName(k.kind)) + " [" +
                                    parts[0] + ", " + parts[1] + "], found " +
                                    (pair ? valueText(e) : foundText(e)));
      out->emplace_back((*pair)[0].as_integer()->get(), (*pair)[1].as_integer()->get());
    }
    *present = true;
    return true;
  }

 private:
  std::string source_;
  std::string* message_;
};

// Every section and key of the file must be known; the first that is not is refused with the
// nearest known name.
bool checkKnownKeys(const toml::table& root, Reader& reader) {
  const auto& sections = projectSections();
  for (auto&& [key, node] : root) {
    const std::string name(key.str());
    const bool isSection = std::find(sections.begin(), sections.end(), name) != sections.end();
    if (!isSection) {
      const std::string what = node.is_table() ? "unknown section [" + name + "]"
                                               : "unknown key '" + name + "' outside any section";
      return reader.fail(key.source(), what + "; did you mean " + suggestProjectKey("", name) +
                                           "?");
    }
    if (!node.is_table())
      return reader.fail(node.source(), "[" + name + "] must be a table (a section), found " +
                                            Reader::foundText(node));
    for (auto&& [subKey, subNode] : *node.as_table()) {
      (void)subNode;
      const std::string sub(subKey.str());
      if (!findProjectKey(name, sub))
        return reader.fail(subKey.source(), "unknown key '" + sub + "' in [" + name +
                                                "]; did you mean " +
                                                suggestProjectKey(name, sub) + "?");
    }
  }
  return true;
}

bool readSections(const toml::table& root, Reader& r, Project& p) {
  const toml::table* scan = root["scan"].as_table();
  const toml::table* detector = root["detector"].as_table();
  const toml::table* material = root["material"].as_table();
  const toml::table* rois = root["rois"].as_table();
  const toml::table* estimator = root["estimator"].as_table();
  const toml::table* grains = root["grains"].as_table();
  const toml::table* output = root["output"].as_table();
  const toml::table* largeRotation = root["large_rotation"].as_table();

  // [scan]
  ProjectScan& s = p.scan;
  bool present = false;
  if (!r.text(scan, "scan", "patterns", &s.patterns, &present)) return false;
  if (!present || s.patterns.empty())
    return r.fail(scan ? scan->source() : root.source(),
                  "[scan] patterns is missing; it names the pattern file or image folder");
  if (!r.text(scan, "scan", "format", &s.format)) return false;
  if (!r.text(scan, "scan", "scan_name", &s.scanName)) return false;
  if (!r.boolean(scan, "scan", "unprocessed_patterns", &s.unprocessedPatterns)) return false;
  if (!r.text(scan, "scan", "orientations", &s.orientations)) return false;
  double euler[3];
  if (!r.triple(scan, "scan", "orientation_euler_deg", euler, &s.hasUniformOrientation, false))
    return false;
  if (s.hasUniformOrientation) {
    s.phi1 = euler[0] * DEG;
    s.Phi = euler[1] * DEG;
    s.phi2 = euler[2] * DEG;
  }
  const char* countRange = "it must be 0 (from the files) or a positive count";
  if (!r.integer(scan, "scan", "rows", &s.rows, 0, INT32_MAX, countRange)) return false;
  if (!r.integer(scan, "scan", "columns", &s.columns, 0, INT32_MAX, countRange)) return false;
  if (static_cast<int64_t>(s.rows) * s.columns > INT32_MAX)
    return r.fail(scan->source(), "[scan] rows x columns is " + std::to_string(s.rows) + " x " +
                                      std::to_string(s.columns) +
                                      ", more points than a scan can hold (2147483647)");
  const double huge = 1e12;
  if (!r.real(scan, "scan", "step_x_um", &s.stepXUm, 0, huge, "it must be 0 or positive"))
    return false;
  if (!r.real(scan, "scan", "step_y_um", &s.stepYUm, 0, huge, "it must be 0 or positive"))
    return false;
  if (!r.text(scan, "scan", "file_prefix", &s.filePrefix)) return false;
  if (!r.text(scan, "scan", "index_separator", &s.indexSeparator)) return false;
  if (!r.text(scan, "scan", "file_extension", &s.fileExtension)) return false;
  if (!r.text(scan, "scan", "reference_pattern", &s.referencePattern)) return false;

  // [detector]
  ProjectDetector& d = p.detector;
  const char* sizeRange = "it must be 0 (from the source) or a pattern size of at least 40";
  if (!r.integer(detector, "detector", "pattern_width_px", &d.patternWidth, 0, 1 << 20,
                 sizeRange))
    return false;
  if (!r.integer(detector, "detector", "pattern_height_px", &d.patternHeight, 0, 1 << 20,
                 sizeRange))
    return false;
  for (const char* key : {"pattern_width_px", "pattern_height_px"}) {
    const int32_t v = std::string(key) == "pattern_width_px" ? d.patternWidth : d.patternHeight;
    if (v > 0 && v < MIN_PATTERN_SIZE_PX)
      return r.range(*detector->get(key), *findProjectKey("detector", key), sizeRange);
  }
  if (!r.real(detector, "detector", "pixel_size_um", &d.pixelSizeUm, 0, huge,
              "it must be 0 (unknown) or positive"))
    return false;
  double tilt = 70;
  if (!r.real(detector, "detector", "sample_tilt_deg", &tilt, 0, 90,
              "it must lie between 0 and 90 degrees"))
    return false;
  d.sampleTilt = tilt * DEG;
  double elevation = 0;
  if (!r.real(detector, "detector", "detector_tilt_deg", &elevation, -90, 90,
              "it must lie between -90 and 90 degrees"))
    return false;
  d.detectorTilt = elevation * DEG;
  double pc[3];
  if (!r.triple(detector, "detector", "pattern_centre", pc, &present, false)) return false;
  if (present) {
    if (!(pc[2] > 0))
      return r.fail(detector->get("pattern_centre")->source(),
                    "[detector] pattern_centre.z is " + numberText(pc[2]) +
                        "; the detector distance must be positive");
    d.patternCentre = PatternCentre{pc[0], pc[1], pc[2]};
  }
  if (!r.boolean(detector, "detector", "use_file_pattern_centres", &d.useFilePatternCentres))
    return false;

  // [material]
  ProjectMaterial& m = p.material;
  if (!r.text(material, "material", "phase", &m.phase)) return false;
  double c[3];
  if (!r.triple(material, "material", "stiffness_gpa", c, &m.hasStiffness, true)) return false;
  if (m.hasStiffness) {
    const int nans = std::isnan(c[0]) + std::isnan(c[1]) + std::isnan(c[2]);
    const toml::node& node = *material->get("stiffness_gpa");
    if (nans != 0 && nans != 3)
      return r.fail(node.source(), "[material] stiffness_gpa is partly nan; give all three "
                                   "constants c11, c12, c44 in GPa (or nan for all three)");
    // Positive-definite cubic stiffness: c44 > 0, c11 > |c12|, c11 + 2 c12 > 0.
    if (nans == 0 && !(c[2] > 0 && c[0] > std::abs(c[1]) && c[0] + 2 * c[1] > 0))
      return r.fail(node.source(),
                    "[material] stiffness_gpa {c11 = " + numberText(c[0]) + ", c12 = " +
                        numberText(c[1]) + ", c44 = " + numberText(c[2]) +
                        "} is not a stable cubic stiffness (needs c44 > 0, c11 > |c12|, "
                        "c11 + 2 c12 > 0)");
    m.c11 = c[0] * GPA;
    m.c12 = c[1] * GPA;
    m.c44 = c[2] * GPA;
  }
  const char* latticeRange =
      "it must be 0 (no GND maps) or a lattice parameter between 0.1 and 2 nm (5.431 angstrom "
      "= 0.5431 nm)";
  if (!r.real(material, "material", "lattice_constant_nm", &m.latticeConstantNm, 0, 2,
              latticeRange,
              &m.hasLatticeConstant))
    return false;
  if (m.latticeConstantNm > 0 && m.latticeConstantNm < 0.1)
    return r.range(*material->get("lattice_constant_nm"),
                   *findProjectKey("material", "lattice_constant_nm"),
                   latticeRange);
  if (!r.text(material, "material", "crystal_structure", &m.crystalStructure, &present))
    return false;
  if (present && m.crystalStructure != "fcc" && m.crystalStructure != "bcc" &&
      m.crystalStructure != "diamond")
    return r.range(*material->get("crystal_structure"),
                   *findProjectKey("material", "crystal_structure"),
                   "it must be \"fcc\", \"bcc\" or \"diamond\"");

  // [rois]
  ProjectRois& o = p.rois;
  if (!r.integer(rois, "rois", "size_px", &o.sizePx, 0, MAX_ROI_SIZE, kRoiSizeRange)) return false;
  if (o.sizePx != 0 && !isSupportedRoiSize(o.sizePx))
    return r.range(*rois->get("size_px"), *findProjectKey("rois", "size_px"), kRoiSizeRange);
  if (!r.integer(rois, "rois", "count", &o.count, MIN_ROI_COUNT, MAX_ROIS,
                 "it must lie between 4 (the eight unknowns need them) and 4096"))
    return false;
  if (!r.integer(rois, "rois", "margin_px", &o.marginPx, MIN_ROI_MARGIN_PX, 1 << 20,
                 "it must be at least 4: the registration reads 1 px before a ROI and 2 after "
                 "it, and a pattern moved towards the edge needs one more"))
    return false;
  if (!r.real(rois, "rois", "screen_radius_px", &o.screenRadiusPx, 0, huge,
              "it must be 0 (rectangular screen) or positive"))
    return false;
  std::vector<std::pair<int64_t, int64_t>> pairs;
  if (!r.pairList(rois, "rois", "corners", &pairs, &present)) return false;
  if (present) {
    const toml::node& node = *rois->get("corners");
    if (pairs.size() < MIN_ROI_COUNT || pairs.size() > MAX_ROIS)
      return r.fail(node.source(), "[rois] corners lists " + std::to_string(pairs.size()) +
                                       " ROI(s); between 4 and 4096 are needed");
    o.corners.resize(static_cast<Eigen::Index>(pairs.size()), 2);
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i].first < 0 || pairs[i].second < 0 || pairs[i].first > INT32_MAX ||
          pairs[i].second > INT32_MAX)
        return r.fail(node.source(), "[rois] corners entry " + std::to_string(i) + " [" +
                                         std::to_string(pairs[i].first) + ", " +
                                         std::to_string(pairs[i].second) +
                                         "] is not a pixel of a pattern");
      o.corners(static_cast<Eigen::Index>(i), 0) = static_cast<int32_t>(pairs[i].first);
      o.corners(static_cast<Eigen::Index>(i), 1) = static_cast<int32_t>(pairs[i].second);
    }
  }

  // [estimator]
  std::string method = "refine";
  if (!r.text(estimator, "estimator", "method", &method, &present)) return false;
  if (method == "refine")
    p.estimator = EstimatorMethod::Refine;
  else if (method == "centroid")
    p.estimator = EstimatorMethod::Centroid;
  else
    return r.range(*estimator->get("method"), *findProjectKey("estimator", "method"),
                   "it must be \"refine\" or \"centroid\"");

  if (!r.real(estimator, "estimator", "band_pass_px", &p.bandPassPx, 0, 1000,
              "it must be 0 (off) or a blur of at most 1000 px"))
    return false;
  if (!r.real(estimator, "estimator", "low_pass_px", &p.lowPassPx, 0, 100,
              "it must be 0 (off) or a blur of at most 100 px"))
    return false;

  // [grains]
  ProjectGrains& g = p.grains;
  double threshold = 5;
  if (!r.real(grains, "grains", "misorientation_threshold_deg", &threshold, 1e-6, 62.8,
              "it must lie above 0 and at most 62.8 degrees (the largest cubic misorientation)"))
    return false;
  g.misorientationThreshold = threshold * DEG;
  if (!r.integer(grains, "grains", "minimum_size_points", &g.minimumSizePoints, 1, INT32_MAX,
                 "it must be at least 1"))
    return false;
  if (!r.integer(grains, "grains", "reference_neighbours", &g.referenceNeighbours, 0, 8,
                 "it must be 0, 4 or 8"))
    return false;
  if (g.referenceNeighbours != 0 && g.referenceNeighbours != 4 && g.referenceNeighbours != 8)
    return r.fail(grains->get("reference_neighbours")->source(),
                  "[grains] reference_neighbours is " + std::to_string(g.referenceNeighbours) +
                      "; it must be 0, 4 or 8");
  if (!r.pairList(grains, "grains", "reference_points", &pairs, &present)) return false;
  if (present) {
    g.referencePoints.clear();
    for (const auto& pr : pairs) {
      if (pr.first < 0 || pr.second < 0 || pr.first > INT32_MAX || pr.second > INT32_MAX)
        return r.fail(grains->get("reference_points")->source(),
                      "[grains] reference_points entry [" + std::to_string(pr.first) + ", " +
                          std::to_string(pr.second) + "] is not a scan point");
      g.referencePoints.emplace_back(static_cast<int32_t>(pr.first),
                                     static_cast<int32_t>(pr.second));
    }
  }

  // [large_rotation]
  ProjectLargeRotation& lr = p.largeRotation;
  std::string remap = "auto";
  if (!r.text(largeRotation, "large_rotation", "remap", &remap)) return false;
  if (remap == "auto")
    lr.remap = RemapMode::Auto;
  else if (remap == "off")
    lr.remap = RemapMode::Off;
  else
    return r.range(*largeRotation->get("remap"), *findProjectKey("large_rotation", "remap"),
                   "it must be \"auto\" or \"off\"");
  double remapThreshold = 0.25;
  if (!r.real(largeRotation, "large_rotation", "threshold_deg", &remapThreshold, 0, 62.8,
              "it must lie between 0 and 62.8 degrees"))
    return false;
  lr.threshold = remapThreshold * DEG;
  if (!r.real(largeRotation, "large_rotation", "dark_level", &lr.darkLevel, -huge, huge,
              "it must be a finite number"))
    return false;
  if (!r.text(largeRotation, "large_rotation", "static_background", &lr.staticBackground))
    return false;

  // [output]
  ProjectOutput& out = p.output;
  if (!r.text(output, "output", "directory", &out.directory, &present)) return false;
  if (present && out.directory.empty())
    return r.fail(output->get("directory")->source(),
                  "[output] directory is empty; it names where the maps go");
  if (!r.textList(output, "output", "formats", &out.formats)) return false;
  for (const std::string& f : out.formats)
    if (std::find(outputFormatNames().begin(), outputFormatNames().end(), f) ==
        outputFormatNames().end())
      return r.fail(output->get("formats")->source(),
                    "[output] formats names \"" + f + "\"; the formats are csv, hdf5 and png "
                    "(did you mean \"" + nearestName(f, outputFormatNames()) + "\"?)");
  if (out.formats.empty())
    return r.fail(output->get("formats")->source(),
                  "[output] formats is empty; name at least one of csv, hdf5, png");
  if (!r.integer(output, "output", "block_points", &out.blockPoints, 1, 1 << 24,
                 "it must lie between 1 and 16777216"))
    return false;
  if (!r.mapLimits(output, "output", "map_range", &out.mapRange)) return false;
  if (!r.real(output, "output", "map_range_percentile", &out.mapRangePercentile, 50, 100,
              "it must lie between 50 and 100 (percent)"))
    return false;
  return true;
}

// ---------------------------------------------------------------- writer

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// A value converted from internal units (degrees from radians, GPa from Pa): 15 significant
// digits, so that 70 degrees reads 70 and not 70.000000000000014.
std::string convertedText(double value) {
  if (!std::isfinite(value)) return numberText(value);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

std::string exactText(double value) { return numberText(value); }

// Wraps words into comment lines of at most `width` characters.
void comment(std::ostringstream& out, const std::string& text, size_t width = 96) {
  std::istringstream words(text);
  std::string word, line = "#";
  while (words >> word) {
    if (line.size() + 1 + word.size() > width && line.size() > 1) {
      out << line << "\n";
      line = "#";
    }
    line += " " + word;
  }
  if (line.size() > 1) out << line << "\n";
}

std::string triple(const char* names, double a, double b, double c, bool converted) {
  std::istringstream in(names);
  std::string n[3];
  in >> n[0] >> n[1] >> n[2];
  auto t = converted ? convertedText : exactText;
  return "{" + n[0] + " = " + t(a) + ", " + n[1] + " = " + t(b) + ", " + n[2] + " = " + t(c) +
         "}";
}

}  // namespace

const char* estimatorMethodName(EstimatorMethod method) {
  return method == EstimatorMethod::Refine ? "refine" : "centroid";
}

const char* remapModeName(RemapMode mode) { return mode == RemapMode::Off ? "off" : "auto"; }

const std::vector<std::string>& outputFormatNames() {
  static const std::vector<std::string> names = {"csv", "hdf5", "png"};
  return names;
}

bool readProjectText(const std::string& text, const std::string& sourceName, Project* project,
                     std::string* message) {
  toml::table root;
  try {
    root = toml::parse(text, sourceName);
  } catch (const toml::parse_error& e) {
    *message = sourceName + ":" + std::to_string(e.source().begin.line) + ":" +
               std::to_string(e.source().begin.column) + ": not a TOML file: " +
               std::string(e.description());
    return false;
  }
  Reader reader(sourceName, message);
  if (!checkKnownKeys(root, reader)) return false;
  Project p;
  p.filePath = sourceName;
  p.text = text;
  if (!readSections(root, reader, p)) return false;
  *project = std::move(p);
  return true;
}

bool readProjectFile(const std::string& path, Project* project, std::string* message) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::error_code ec;
    *message = path + ": " +
               (std::filesystem::exists(path, ec) ? "cannot be read" : "does not exist");
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return readProjectText(text.str(), path, project, message);
}

std::string projectPath(const Project& project, const std::string& path) {
  if (path.empty()) return path;
  const std::filesystem::path p(path);
  if (p.is_absolute() || project.filePath.empty()) return path;
  const std::filesystem::path base = std::filesystem::path(project.filePath).parent_path();
  if (base.empty()) return path;
  std::string joined = (base / p).string();
  // Keep a trailing separator (a directory written as a prefix).
  return joined;
}

std::string formatProject(const Project& p, const ProjectNotes& notes, const std::string& header) {
  std::ostringstream out;
  if (!header.empty()) {
    std::istringstream lines(header);
    std::string line;
    while (std::getline(lines, line)) out << (line.empty() ? "#" : "# " + line) << "\n";
    out << "\n";
  }
  comment(out, "hrstrain-map project. Units are in the key names (um = micrometres, deg = "
               "degrees, px = pattern pixels, GPa); relative paths are relative to this file's "
               "directory. A key written as a comment holds its default.");

  const ProjectScan& s = p.scan;
  const ProjectDetector& d = p.detector;
  const ProjectMaterial& m = p.material;
  const bool imageFolder = s.format == "image-folder";
  const double rad = 180.0 / PI;

  // Value text of every key, and whether it is written active (a key the project leaves at its
  // default is written as a comment).
  auto value = [&](const ProjectKey& k, bool* active) -> std::string {
    auto shown = [&](std::string text, bool isSet) {
      *active = isSet;
      return text;
    };
    const std::string key = std::string(k.section) + "." + k.name;
    *active = true;
    if (key == "scan.patterns") return quoted(s.patterns);
    if (key == "scan.format") return shown(quoted(s.format), !s.format.empty());
    if (key == "scan.scan_name") return shown(quoted(s.scanName), !s.scanName.empty());
    if (key == "scan.unprocessed_patterns")
      return shown(s.unprocessedPatterns ? "true" : "false", !s.unprocessedPatterns);
    if (key == "scan.orientations")
      return shown(quoted(s.orientations), !s.orientations.empty());
    if (key == "scan.orientation_euler_deg") {
      *active = s.hasUniformOrientation;
      return triple(k.parts, s.phi1 * rad, s.Phi * rad, s.phi2 * rad, true);
    }
    if (key == "scan.rows") return shown(std::to_string(s.rows), s.rows > 0);
    if (key == "scan.columns") return shown(std::to_string(s.columns), s.columns > 0);
    if (key == "scan.step_x_um") return shown(exactText(s.stepXUm), s.stepXUm > 0);
    if (key == "scan.step_y_um") return shown(exactText(s.stepYUm), s.stepYUm > 0);
    if (key == "scan.file_prefix")
      return shown(quoted(s.filePrefix), imageFolder || !s.filePrefix.empty());
    if (key == "scan.index_separator")
      return shown(quoted(s.indexSeparator), imageFolder || s.indexSeparator != "_");
    if (key == "scan.file_extension")
      return shown(quoted(s.fileExtension), imageFolder || s.fileExtension != ".tiff");
    if (key == "scan.reference_pattern")
      return shown(quoted(s.referencePattern), !s.referencePattern.empty());
    if (key == "detector.pattern_width_px")
      return shown(std::to_string(d.patternWidth), d.patternWidth > 0);
    if (key == "detector.pattern_height_px")
      return shown(std::to_string(d.patternHeight), d.patternHeight > 0);
    if (key == "detector.pixel_size_um")
      return shown(exactText(d.pixelSizeUm), d.pixelSizeUm > 0);
    if (key == "detector.sample_tilt_deg") return convertedText(d.sampleTilt * rad);
    if (key == "detector.detector_tilt_deg") return convertedText(d.detectorTilt * rad);
    if (key == "detector.pattern_centre") {
      *active = d.patternCentre.known();
      return triple(k.parts, d.patternCentre.x, d.patternCentre.y, d.patternCentre.z, false);
    }
    if (key == "detector.use_file_pattern_centres")
      return d.useFilePatternCentres ? "true" : "false";
    if (key == "material.phase") return quoted(m.phase);
    if (key == "material.stiffness_gpa") {
      *active = m.hasStiffness;
      return triple(k.parts, m.c11 / GPA, m.c12 / GPA, m.c44 / GPA, true);
    }
    if (key == "material.lattice_constant_nm")
      return shown(exactText(m.latticeConstantNm), m.hasLatticeConstant);
    if (key == "material.crystal_structure")
      return shown(quoted(m.crystalStructure.empty() ? "fcc" : m.crystalStructure),
                   !m.crystalStructure.empty());
    if (key == "rois.size_px") return shown(std::to_string(p.rois.sizePx), p.rois.sizePx != 0);
    if (key == "rois.count")
      return shown(std::to_string(p.rois.count), p.rois.corners.rows() == 0);
    if (key == "rois.margin_px") return std::to_string(p.rois.marginPx);
    if (key == "rois.screen_radius_px")
      return shown(exactText(p.rois.screenRadiusPx), p.rois.screenRadiusPx > 0);
    if (key == "rois.corners") {
      *active = p.rois.corners.rows() > 0;
      std::string list = "[";
      for (Eigen::Index i = 0; i < p.rois.corners.rows(); ++i)
        list += std::string(i ? ", " : "") + "[" + std::to_string(p.rois.corners(i, 0)) + ", " +
                std::to_string(p.rois.corners(i, 1)) + "]";
      return list + "]";
    }
    if (key == "estimator.method") return quoted(estimatorMethodName(p.estimator));
    if (key == "estimator.band_pass_px") return exactText(p.bandPassPx);
    if (key == "estimator.low_pass_px") return exactText(p.lowPassPx);
    if (key == "grains.misorientation_threshold_deg")
      return convertedText(p.grains.misorientationThreshold * rad);
    if (key == "grains.minimum_size_points") return std::to_string(p.grains.minimumSizePoints);
    if (key == "grains.reference_points") {
      *active = !p.grains.referencePoints.empty();
      std::string list = "[";
      for (size_t i = 0; i < p.grains.referencePoints.size(); ++i)
        list += std::string(i ? ", " : "") + "[" +
                std::to_string(p.grains.referencePoints[i].first) + ", " +
                std::to_string(p.grains.referencePoints[i].second) + "]";
      return list + "]";
    }
    if (key == "grains.reference_neighbours")
      return shown(std::to_string(p.grains.referenceNeighbours), p.grains.referenceNeighbours != 0);
    if (key == "large_rotation.remap")
      return shown(quoted(remapModeName(p.largeRotation.remap)),
                   p.largeRotation.remap != RemapMode::Auto);
    if (key == "large_rotation.threshold_deg")
      return shown(convertedText(p.largeRotation.threshold * rad),
                   std::abs(p.largeRotation.threshold * rad - 0.25) > 1e-12);
    if (key == "large_rotation.dark_level")
      return shown(exactText(p.largeRotation.darkLevel), p.largeRotation.darkLevel != 0);
    if (key == "large_rotation.static_background")
      return shown(quoted(p.largeRotation.staticBackground),
                   !p.largeRotation.staticBackground.empty());
    if (key == "output.directory") return quoted(p.output.directory);
    if (key == "output.formats") {
      std::string list = "[";
      for (size_t i = 0; i < p.output.formats.size(); ++i)
        list += std::string(i ? ", " : "") + quoted(p.output.formats[i]);
      return list + "]";
    }
    if (key == "output.block_points")
      return shown(std::to_string(p.output.blockPoints), p.output.blockPoints != 4096);
    if (key == "output.map_range") {
      if (p.output.mapRange.empty()) {
        *active = false;
        return "{e_xx = 2e-3, s_xx = 5e8, gnd_density = [12, 15]}";
      }
      std::string table = "{";
      for (const auto& [map, limits] : p.output.mapRange) {
        table += std::string(table.size() > 1 ? ", " : "") + map + " = ";
        table += std::isnan(limits.low)
                     ? exactText(limits.high)
                     : "[" + exactText(limits.low) + ", " + exactText(limits.high) + "]";
      }
      return table + "}";
    }
    if (key == "output.map_range_percentile")
      return shown(exactText(p.output.mapRangePercentile), p.output.mapRangePercentile != 99);
    *active = false;
    return "";
  };

  for (const std::string& section : projectSections()) {
    out << "\n[" << section << "]\n";
    for (const ProjectKey& k : projectKeys()) {
      if (section != k.section) continue;
      out << "\n";
      std::string unit = k.unit[0] ? std::string(" Unit: ") + k.unit + "." : std::string();
      comment(out, std::string(k.meaning) + unit + " Default: " + k.defaultText + ".");
      const auto note = notes.find(std::string(k.section) + "." + k.name);
      if (note != notes.end())
        for (const std::string& line : note->second) comment(out, line);
      bool active = true;
      const std::string text = value(k, &active);
      out << (active ? "" : "# ") << k.name << " = " << text << "\n";
    }
  }
  return out.str();
}

}  // namespace hrstrain
