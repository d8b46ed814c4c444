#pragma once
// The eleven Laue groups as data: the proper rotations of each in the crystal frame, its names
// and its crystal system, and the misorientation between two orientations under a group.
//
// Why proper rotations only. A diffraction pattern (like any measurement of the elastic
// lattice distortion) cannot tell a crystal from its inverted image, so the symmetry that
// matters is the point group plus the inversion: a Laue group. Orientations are rotations, and
// the rotations that leave a Laue group's crystal unchanged are the proper rotations of the
// group (its rotation subgroup, the "enantiomorphic" group: 432 for m-3m, 622 for 6/mmm, ...).
//
// Crystal frame. Right-handed Cartesian axes fixed to the lattice:
// - cubic, tetragonal, orthorhombic: x, y, z along a, b, c;
// - hexagonal and trigonal (hexagonal axes): z along c, x along a, y along b* (the
//   direction [1 2 0] of the hexagonal cell, 90 degrees from a in the basal plane). The
//   two-fold axes of 6/mmm lie along x and every 30 degrees about z; those of -3m lie along x
//   and every 60 degrees (the two-folds along the a axes, the setting of the rhombohedral
//   space groups such as R-3c of corundum);
// - monoclinic: y along the unique axis b (the two-fold of 2/m), z along c;
// - triclinic: any right-handed frame (the group has the identity only).
// The tetragonal 4/mmm has two-folds along x, y and the face diagonals; mmm along x, y, z.
//
// Frames of an orientation, as everywhere in the program: an orientation g takes crystal
// components to sample components (v_sample = g v_crystal); a symmetry rotation S acts on
// crystal components, so g and g S are the same orientation. Angles are radians.

#include <string>
#include <vector>

#include <Eigen/Core>

namespace hrstrain {

enum class CrystalSystem { Triclinic, Monoclinic, Orthorhombic, Tetragonal, Trigonal, Hexagonal,
                           Cubic };

// Lower-case name of a crystal system ("cubic", "hexagonal", ...).
const char* crystalSystemName(CrystalSystem system);

// The eleven Laue groups, in the order of the International Tables.
enum class LaueGroupId { Triclinic, Monoclinic, Orthorhombic, TetragonalLow, TetragonalHigh,
                         TrigonalLow, TrigonalHigh, HexagonalLow, HexagonalHigh, CubicLow,
                         CubicHigh };

struct LaueGroup {
  LaueGroupId id;
  const char* name;          // Hermann-Mauguin symbol of the Laue group: "-1", "2/m", "m-3m"
  const char* rotationName;  // the rotation subgroup: "1", "2", "222", ..., "432"
  CrystalSystem system;
  // The proper rotations, crystal frame; entry 0 is the identity. The order is fixed (the cubic
  // group lists the signed permutation matrices in the order misorientations have always been
  // searched, so that ties resolve as before).
  std::vector<Eigen::Matrix3d> rotations;
  // The largest misorientation two orientations can have under the group, radians (the
  // farthest point of the group's fundamental zone from the identity).
  double maxMisorientation;
};

// The group of an id; the eleven groups are built once and live for the program's lifetime.
const LaueGroup& laueGroup(LaueGroupId id);

// All eleven, in the order of LaueGroupId.
const std::vector<const LaueGroup*>& laueGroups();

// The Laue group of a point group written in Hermann-Mauguin symbols, spaces and case ignored:
// any of the 32 crystallographic point groups ("6/mmm", "622", "6mm", "-6m2", "m-3m", "m3m",
// "-43m", "4/mmm", "mmm", "2/m", "-1", ...), and the trigonal groups in the setting of this
// program's frame ("32", "321", "3m", "3m1", "-3m", "-3m1": two-folds, or mirror normals, along
// a). nullptr for anything else, including the other trigonal setting ("312", "31m", "-31m":
// two-folds along a*), which is not this program's crystal frame (a reader turns such a phase at
// the file boundary).
const LaueGroup* findLaueGroup(const std::string& text);

// The Laue group of the highest symmetry of a crystal system (m-3m for cubic, 6/mmm for
// hexagonal, -3m for trigonal, 4/mmm, mmm, 2/m, -1).
const LaueGroup& highestLaueGroup(CrystalSystem system);

// Rotation angle of a rotation matrix r, radians in [0, pi]. Taken as atan2 of the sine (from
// the antisymmetric part) and the cosine (from the trace), so angles near 0 keep full relative
// precision, unlike acos of the trace.
double rotationAngle(const Eigen::Matrix3d& r);

// The symmetry-equivalent matrix b S of b (S in group) nearest to a, and in *angle (when not
// null) the misorientation angle, radians: the smallest rotation angle of a^T b S. Ties go to
// the first S in the group's order.
Eigen::Matrix3d nearestEquivalent(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b,
                                  const LaueGroup& group, double* angle = nullptr);

// Misorientation angle between orientations a and b (crystal -> sample) of one crystal under
// group, radians in [0, group.maxMisorientation]: the smallest rotation angle of a^T b S over
// the group's rotations S.
double misorientation(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b, const LaueGroup& group);

}  // namespace hrstrain
