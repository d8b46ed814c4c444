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

// CubicStiffness in the crystal frame, Pa; the single-precision constants are widened to double.
Matrix6d cubicStiffness(float c11, float c12, float c44);

// SampleStiffness = (StressTransform * CubicStiffness) * InverseStressTransform, Pa, sample
// frame. Not symmetric in general and deliberately not symmetrised: the traction-free
// correction reads its zz row as it stands. Angles in radians, constants in Pa.
Matrix6d buildSampleStiffness(double phi1, double Phi, double phi2, float c11, float c12,
                              float c44);

}  // namespace hrstrain
