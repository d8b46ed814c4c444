#pragma once
// Crystal orientation and the cubic stiffness turned into the sample frame.
//
// Six-component order everywhere: xx, yy, zz, yz, xz, xy (indices 0..5). The stiffness acts on
// engineering shear strains.

#include <Eigen/Core>

namespace hrstrain {

using Matrix6d = Eigen::Matrix<double, 6, 6>;

// OrientationMatrix g = Rz(phi1) * Rx(Phi) * Rz(phi2) (Bunge z-x-z), angles in radians. It takes
// components along the crystal axes to components along the sample axes.
Eigen::Matrix3d orientationMatrix(double phi1, double Phi, double phi2);

// StressTransform: for a symmetric stress written as the six-vector (s11, s22, s33, s23, s13, s12)
// in the crystal frame, StressTransform * vector is the six-vector of g s g^T (sample frame).
Matrix6d stressTransform(const Eigen::Matrix3d& g);

// InverseStressTransform: the same construction for g^T; the inverse of stressTransform(g).
Matrix6d inverseStressTransform(const Eigen::Matrix3d& g);

// The cubic stiffness matrix in the crystal frame, Pa (crystal/stiffness_tensor.h checks it).
Matrix6d cubicStiffnessMatrix(double c11, double c12, double c44);

// CubicStiffness in the crystal frame, Pa; the single-precision constants are widened to double.
Matrix6d cubicStiffness(float c11, float c12, float c44);

// SampleStiffness = (StressTransform * CubicStiffness) * InverseStressTransform, Pa, sample
// frame. Not symmetric in general and deliberately not symmetrised: the traction-free
// correction reads its zz row as it stands. Angles in radians, constants in Pa.
Matrix6d buildSampleStiffness(double phi1, double Phi, double phi2, float c11, float c12,
                              float c44);

// The stiffness of the crystal turned into the sample frame as a fourth-order tensor turns:
// StressTransform * CubicStiffness * StressTransform^T (Pa, sample frame, symmetric, acting on
// engineering shears). This is the stiffness that gives the stress of a strained, oriented
// crystal. It differs from buildSampleStiffness, whose right factor is the inverse stress
// transform rather than the transposed one, as soon as the crystal axes are not the sample axes
// (for a 45 degree turn about z its xx entry is (c11 + c12)/2 + c44/2 instead of
// (c11 + c12)/2 + c44).
Matrix6d rotatedStiffness(double phi1, double Phi, double phi2, float c11, float c12, float c44);

// A stiffness (Pa, six-vector form acting on engineering strains) turned by the rotation g:
// stress turns as sigma' = T sigma and engineering strain as epsilon = T^T epsilon', so
// C' = T C T^T with T = stressTransform(g). Since T(R g) = T(R) T(g), turning the stiffness of
// an orientation g by R gives that of R g.
Matrix6d turnedStiffness(const Eigen::Matrix3d& g, const Matrix6d& stiffness);

// Six-component stress or strain, order xx, yy, zz, yz, xz, xy.
using Vector6d = Eigen::Matrix<double, 6, 1>;

// Stress (Pa, sample frame, order xx yy zz yz xz xy) of a point from its strain (dimensionless,
// sample frame, TENSOR shears e_yz e_xz e_xy as ScanResults holds them) and the point's own
// sample-frame stiffness (rotatedStiffness, Pa). The stiffness acts on engineering shears,
// so the shear strains are doubled before the product: sigma = C (e_xx, e_yy, e_zz, 2e_yz,
// 2e_xz, 2e_xy). NaN strains give NaN stresses.
Vector6d stressFromStrain(const Matrix6d& sampleStiffness, const Vector6d& strain);

}  // namespace hrstrain
