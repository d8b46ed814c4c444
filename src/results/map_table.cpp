#include "results/map_table.h"

#include <cstring>
#include <limits>

namespace hrstrain {
namespace {

template <int Row>
double strainValue(const ScanResults& r, int64_t i) { return r.strain(Row, i); }
template <int Row>
double rotationValue(const ScanResults& r, int64_t i) { return r.rotation(Row, i); }
template <int Row>
double stressValue(const ScanResults& r, int64_t i) { return r.stress(Row, i); }
template <int Row>
double smallStrainValue(const ScanResults& r, int64_t i) { return r.smallStrain(Row, i); }
template <int Row>
double smallRotationValue(const ScanResults& r, int64_t i) { return r.smallRotation(Row, i); }
template <int Row>
double orientationValue(const ScanResults& r, int64_t i) { return r.orientation(Row, i); }
template <int Row>
double strainSdValue(const ScanResults& r, int64_t i) { return r.strainSd(Row, i); }
template <int Row>
double rotationSdValue(const ScanResults& r, int64_t i) { return r.rotationSd(Row, i); }
template <int Row>
double stressSdValue(const ScanResults& r, int64_t i) { return r.stressSd(Row, i); }
// 1 when every strain component's standard deviation is at most PRECISE_STRAIN_LIMIT, 0 when
// one is above it, NaN without a precision.
double preciseValue(const ScanResults& r, int64_t i) {
  const auto sd = r.strainSd.col(i);
  if (!sd.allFinite()) return std::numeric_limits<double>::quiet_NaN();
  return sd.maxCoeff() <= PRECISE_STRAIN_LIMIT ? 1.0 : 0.0;
}
double fitValue(const ScanResults& r, int64_t i) { return r.fitQuality(i); }
double misorientationValue(const ScanResults& r, int64_t i) {
  return r.referenceMisorientation(i);
}
double kamValue(const ScanResults& r, int64_t i) { return r.kam(i); }
double grainDepthValue(const ScanResults& r, int64_t i) { return r.grainDepth(i); }

}  // namespace

const std::vector<MapDescriptor>& mapTable() {
  // The gnuplot script names are the historic ones ("strain_tensor_e_{xx}.txt", with gnuplot's
  // subscript braces in the file name): users' scripts and the render script expect them.
  static const std::vector<MapDescriptor> table = {
      {"e_xx", "e_{xx}", "", "sample", "strain_tensor_e_{xx}.txt", MapGroup::Strain, true, strainValue<0>},
      {"e_yy", "e_{yy}", "", "sample", "strain_tensor_e_{yy}.txt", MapGroup::Strain, true, strainValue<1>},
      {"e_zz", "e_{zz}", "", "sample", "strain_tensor_e_{zz}.txt", MapGroup::Strain, true, strainValue<2>},
      {"e_yz", "e_{yz}", "", "sample", "strain_tensor_e_{yz}.txt", MapGroup::Strain, true, strainValue<3>},
      {"e_xz", "e_{xz}", "", "sample", "strain_tensor_e_{xz}.txt", MapGroup::Strain, true, strainValue<4>},
      {"e_xy", "e_{xy}", "", "sample", "strain_tensor_e_{xy}.txt", MapGroup::Strain, true, strainValue<5>},
      {"phi_x", "phi_x", "rad", "sample", "rotation_phi_x.txt", MapGroup::Rotation, true, rotationValue<0>},
      {"phi_y", "phi_y", "rad", "sample", "rotation_phi_y.txt", MapGroup::Rotation, true, rotationValue<1>},
      {"phi_z", "phi_z", "rad", "sample", "rotation_phi_z.txt", MapGroup::Rotation, true, rotationValue<2>},
      {"fit_r2", "fit R^2", "", "", "coeff_determination.txt", MapGroup::FitQuality, false, fitValue},
      {"s_xx", "sigma_{xx}", "Pa", "sample", nullptr, MapGroup::Stress, true, stressValue<0>},
      {"s_yy", "sigma_{yy}", "Pa", "sample", nullptr, MapGroup::Stress, true, stressValue<1>},
      {"s_zz", "sigma_{zz}", "Pa", "sample", nullptr, MapGroup::Stress, true, stressValue<2>},
      {"s_yz", "sigma_{yz}", "Pa", "sample", nullptr, MapGroup::Stress, true, stressValue<3>},
      {"s_xz", "sigma_{xz}", "Pa", "sample", nullptr, MapGroup::Stress, true, stressValue<4>},
      {"s_xy", "sigma_{xy}", "Pa", "sample", nullptr, MapGroup::Stress, true, stressValue<5>},
      {"misorientation", "misorientation to the reference", "rad", "", nullptr, MapGroup::Other, false, misorientationValue},
      {"kam", "kernel average misorientation", "rad", "", nullptr, MapGroup::Other, false, kamValue},
      {"grain_depth", "depth in the grain (0: grain boundary)", "points", "", nullptr, MapGroup::Other, false, grainDepthValue},
      // The small-strain values of the same points (runs with finite-deformation values only;
      // NaN otherwise): what the plain method reports, for comparison with hrstrain-refine.
      {"e_small_xx", "e^{small}_{xx}", "", "sample", nullptr, MapGroup::Strain, true, smallStrainValue<0>},
      {"e_small_yy", "e^{small}_{yy}", "", "sample", nullptr, MapGroup::Strain, true, smallStrainValue<1>},
      {"e_small_zz", "e^{small}_{zz}", "", "sample", nullptr, MapGroup::Strain, true, smallStrainValue<2>},
      {"e_small_yz", "e^{small}_{yz}", "", "sample", nullptr, MapGroup::Strain, true, smallStrainValue<3>},
      {"e_small_xz", "e^{small}_{xz}", "", "sample", nullptr, MapGroup::Strain, true, smallStrainValue<4>},
      {"e_small_xy", "e^{small}_{xy}", "", "sample", nullptr, MapGroup::Strain, true, smallStrainValue<5>},
      {"phi_small_x", "phi^{small}_x", "rad", "sample", nullptr, MapGroup::Rotation, true, smallRotationValue<0>},
      {"phi_small_y", "phi^{small}_y", "rad", "sample", nullptr, MapGroup::Rotation, true, smallRotationValue<1>},
      {"phi_small_z", "phi^{small}_z", "rad", "sample", nullptr, MapGroup::Rotation, true, smallRotationValue<2>},
      // The lattice orientation measured at the point, R g_ref, as Bunge angles (crystal ->
      // sample): the reference's indexed orientation turned by the point's rotation.
      {"orientation_phi1", "phi_1 (R g_{ref})", "rad", "sample", nullptr, MapGroup::Other, false, orientationValue<0>},
      {"orientation_Phi", "Phi (R g_{ref})", "rad", "sample", nullptr, MapGroup::Other, false, orientationValue<1>},
      {"orientation_phi2", "phi_2 (R g_{ref})", "rad", "sample", nullptr, MapGroup::Other, false, orientationValue<2>},
      // The precision of every point (solver/precision.h): the standard deviation of each
      // component from the noise of the point's own pattern, and the flag it gives.
      {"sd_e_xx", "sd(e_{xx})", "", "sample", nullptr, MapGroup::Precision, false, strainSdValue<0>},
      {"sd_e_yy", "sd(e_{yy})", "", "sample", nullptr, MapGroup::Precision, false, strainSdValue<1>},
      {"sd_e_zz", "sd(e_{zz})", "", "sample", nullptr, MapGroup::Precision, false, strainSdValue<2>},
      {"sd_e_yz", "sd(e_{yz})", "", "sample", nullptr, MapGroup::Precision, false, strainSdValue<3>},
      {"sd_e_xz", "sd(e_{xz})", "", "sample", nullptr, MapGroup::Precision, false, strainSdValue<4>},
      {"sd_e_xy", "sd(e_{xy})", "", "sample", nullptr, MapGroup::Precision, false, strainSdValue<5>},
      {"sd_phi_x", "sd(phi_x)", "rad", "sample", nullptr, MapGroup::Precision, false, rotationSdValue<0>},
      {"sd_phi_y", "sd(phi_y)", "rad", "sample", nullptr, MapGroup::Precision, false, rotationSdValue<1>},
      {"sd_phi_z", "sd(phi_z)", "rad", "sample", nullptr, MapGroup::Precision, false, rotationSdValue<2>},
      {"sd_s_xx", "sd(sigma_{xx})", "Pa", "sample", nullptr, MapGroup::Precision, false, stressSdValue<0>},
      {"sd_s_yy", "sd(sigma_{yy})", "Pa", "sample", nullptr, MapGroup::Precision, false, stressSdValue<1>},
      {"sd_s_zz", "sd(sigma_{zz})", "Pa", "sample", nullptr, MapGroup::Precision, false, stressSdValue<2>},
      {"sd_s_yz", "sd(sigma_{yz})", "Pa", "sample", nullptr, MapGroup::Precision, false, stressSdValue<3>},
      {"sd_s_xz", "sd(sigma_{xz})", "Pa", "sample", nullptr, MapGroup::Precision, false, stressSdValue<4>},
      {"sd_s_xy", "sd(sigma_{xy})", "Pa", "sample", nullptr, MapGroup::Precision, false, stressSdValue<5>},
      {"precise", "precise (every sd(e) <= 1e-4)", "", "", nullptr, MapGroup::Other, false, preciseValue},
  };
  return table;
}

const MapDescriptor* findMap(const char* key) {
  for (const MapDescriptor& map : mapTable())
    if (std::strcmp(map.key, key) == 0) return &map;
  return nullptr;
}

}  // namespace hrstrain
