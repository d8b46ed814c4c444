#pragma once
// The true displacement gradient of a point relative to a reference point of the same grain.
//
// A polycrystal's truth file gives each point's absolute distortion beta_p (sample frame,
// dimensionless; the lattice of the point is (I + beta_p) applied to its grain's undistorted
// lattice). A strain map measures each point against a reference pattern r of the same grain,
// whose own lattice is (I + beta_r) applied to the same undistorted lattice, so what it can
// recover is the distortion that takes the reference lattice to the point's:
//     F_rel = (I + beta_p) (I + beta_r)^-1,   beta_rel = F_rel - I.
// To first order this is beta_p - beta_r; at the 1e-3 strains of a synthetic scan the two
// differ by about |beta|^2 ~ 1e-6.

#include <Eigen/Core>
#include <Eigen/LU>

namespace hrstrain::synth {

// beta_rel = (I + betaPoint) (I + betaReference)^-1 - I, sample frame, dimensionless.
inline Eigen::Matrix3d relativeDisplacementGradient(const Eigen::Matrix3d& betaPoint,
                                                    const Eigen::Matrix3d& betaReference) {
  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
  return (identity + betaPoint) * (identity + betaReference).inverse() - identity;
}

// The first-order value betaPoint - betaReference.
inline Eigen::Matrix3d relativeDisplacementGradientSmall(const Eigen::Matrix3d& betaPoint,
                                                         const Eigen::Matrix3d& betaReference) {
  return betaPoint - betaReference;
}

}  // namespace hrstrain::synth
