#pragma once
// The misorientation between two orientations of a cubic crystal (the Laue group m-3m of
// crystal/laue_group.h), and Bunge Euler angles of a rotation matrix.
//
// Frames. An orientation g is the rotation matrix that takes components along the crystal axes
// to components along the program's sample axes (v_sample = g v_crystal), the matrix of
// elasticity/stiffness.h orientationMatrix. A crystal symmetry rotation S acts on crystal
// components, so g and g S describe the same crystal: the 24 matrices g S are one orientation.
// Angles are radians.

#include <vector>

#include <Eigen/Core>

#include "crystal/laue_group.h"

namespace hrstrain {

// The 24 proper rotations of the cubic point group (the rotations of m-3m), crystal frame: the
// signed permutation matrices with determinant +1. Entry 0 is the identity.
const std::vector<Eigen::Matrix3d>& cubicSymmetryRotations();

// Misorientation angle between orientations a and b (crystal -> sample), radians, in
// [0, 62.8 degrees]: misorientation(a, b, m-3m), the smallest rotation angle of a^T b S over the
// 24 cubic rotations S, the rotation that takes the crystal axes of one onto a
// symmetry-equivalent set of the other. (The same angle as min over S of the angle of a S b^T,
// the rotation written in the sample frame.)
double cubicMisorientation(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b);

// The symmetry-equivalent matrix b S of b nearest to a under the cubic group (the S of
// cubicMisorientation), and in *angle (when not null) the misorientation angle, radians. Used
// to average orientations of one grain without the jumps between equivalent descriptions.
Eigen::Matrix3d nearestEquivalent(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b,
                                  double* angle = nullptr);

// Bunge Euler angles (phi1, Phi, phi2), radians, of the rotation matrix g (crystal -> sample),
// with phi1, phi2 in [0, 2 pi) and Phi in [0, pi]; orientationMatrix of the result is g. When
// Phi is 0 or pi only phi1 + phi2 (or phi1 - phi2) is defined: phi2 is then 0.
Eigen::Vector3d bungeEulerAngles(const Eigen::Matrix3d& g);

}  // namespace hrstrain
