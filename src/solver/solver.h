#pragma once
// From ROI shifts to the displacement gradient, fit quality, strain and rotation.
//
// GradientVector entries (beta = displacement gradient in the sample frame, beta_ab = d u_a /
// d x_b): G0 = beta_yy - beta_zz, G1 = beta_yx, G2 = beta_yz, G3 = beta_zx, G4 = beta_zy,
// G5 = beta_xx - beta_zz, G6 = beta_xy, G7 = beta_xz. Dimensionless.

#include <Eigen/Core>
#include <Eigen/SVD>

#include "elasticity/stiffness.h"
#include "geometry/roi_geometry.h"

namespace hrstrain {

using GradientVector = Eigen::Matrix<double, 8, 1>;

// Turns ROI roi's measured shift (shiftCol: image columns, right positive; shiftRow: image rows,
// down positive; pixels) into rhsVector entries 2 roi and 2 roi + 1 (unit of pixelSize squared).
void mapRoiShift(int roi, double shiftCol, double shiftRow, const RoiGeometry& geometry,
                 float pixelSize, double sampleTilt, Eigen::VectorXd& rhsVector);
// The same two entries as a value: linear in the shift.
Eigen::Vector2d roiShiftEquations(int roi, double shiftCol, double shiftRow,
                                  const RoiGeometry& geometry, float pixelSize, double sampleTilt);

// The least-squares solver of one run. The design matrix is decomposed once (BDCSVD with full U
// and V) and the decomposition is only read afterwards, so one object serves every thread.
// It keeps a reference to the design matrix: the matrix must outlive the solver.
class DeformationSolver {
 public:
  explicit DeformationSolver(const DesignMatrix& designMatrix);

  // Solves for the gradient and returns the fit quality, the coefficient of determination
  // R^2 = 1 - ssRes / ssTot. rhsVector is consumed
  // (its mean is subtracted in place); fittedVector is per-thread working storage of 2N rows.
  // A design matrix or right-hand side with non-finite entries gives NaN everywhere.
  double solveDeformation(Eigen::VectorXd& rhsVector, Eigen::VectorXd& fittedVector,
                          GradientVector& gradientVector) const;

  // The solve as a matrix, for the precision of a point (solver/precision.h): the pseudo-inverse
  // A^+ = V_r S_r^-1 U_r^T (8 x 2N), so that G = A^+ rhs, and the residual maker R = I - A A^+
  // (2N x 2N), so that rhs - A G = R rhs. Made once with the decomposition; empty when the
  // solver is not usable.
  const Eigen::MatrixXd& pseudoInverse() const { return pseudoInverse_; }
  const Eigen::MatrixXd& residualMaker() const { return residualMaker_; }
  bool usable() const { return usable_; }

 private:
  const DesignMatrix& designMatrix_;
  Eigen::MatrixXd pseudoInverse_;
  Eigen::MatrixXd residualMaker_;
  Eigen::BDCSVD<Eigen::MatrixXd> decomposition_;
  bool usable_;  // false when the decomposition failed (non-finite design matrix)
};

// One point's deformation, all in the sample frame and dimensionless (rotations in radians):
// the full displacement gradient beta (row 3a + b holds beta_ab = d u_a / d x_b, a, b = x, y, z)
// with beta_zz = e_zz fixed by a traction-free surface (sigma_zz = 0), the strain (tensor shear
// components, order xx yy zz yz xz xy) and the small lattice rotations about sample x, y, z.
struct PointDeformation {
  Eigen::Matrix<double, 9, 1> displacementGradient;
  Eigen::Matrix<double, 6, 1> strain;
  Eigen::Vector3d rotation;
};

// The deformation of a point from its fitted gradient entries, with e_zz from the traction-free
// condition through the zz row of sampleStiffness (Pa). NaN entries of g give NaN values.
PointDeformation pointDeformation(const GradientVector& g, const Matrix6d& sampleStiffness);

// Strain (6 x pointCount, order xx yy zz yz xz xy) and rotation (3 x pointCount, radians, about
// sample x, y, z) maps, one column per point, for callers that keep whole maps.
using StrainMap = Eigen::MatrixXd;
using RotationMap = Eigen::MatrixXd;

// Six strain components (dimensionless, tensor shears, order xx yy zz yz xz xy, sample frame).
using StrainVector = Eigen::Matrix<double, 6, 1>;

// Writes column pointIndex of both maps from pointDeformation(g, sampleStiffness).
void storeStrainAndRotation(const GradientVector& g, const Matrix6d& sampleStiffness,
                            int pointIndex, StrainMap& strainMap, RotationMap& rotationMap);

}  // namespace hrstrain
