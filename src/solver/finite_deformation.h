#pragma once
// Finite lattice rotations: strain and rotation from the deformation gradient without the
// small-rotation approximation.
//
// The small-strain formulas (solver.h) split beta = F - I into a symmetric part (strain) and an
// antisymmetric part (rotation). For a rotation by an angle theta, F - I = (cos theta - 1)(I - n n^T)
// + sin theta [n]x: its symmetric part is (cos theta - 1)(I - n n^T), a false compression of about
// theta^2 / 2 (3.8e-4 at 5 degrees), and the antisymmetric part reports sin theta instead of
// theta. Here F is split exactly by the polar decomposition F = R U = V R (R a proper rotation,
// U and V symmetric positive definite stretches).
//
// Which strain. The reported strain is the Biot strain of the left stretch, V - I. Both
// stretches hold the same principal stretches; U is expressed along the axes the lattice had
// before it turned (the reference's), V along the axes it has now (V = R U R^T). A map in the
// sample frame describes the crystal as it sits in the sample, whose free surface is the sample
// plane z = 0 now, so the traction-free condition must be applied to V with the stiffness of the
// crystal's present orientation (R g_ref); U - I rotated by R^T would put a 5-degree rotation's
// O(theta e) = 1.7e-4 (for e = 2e-3) into the components. The Biot measure (rather than
// Green-Lagrange (U^2 - I) / 2 = (U - I) + (U - I)^2 / 2) is linear in the stretch, so it is
// the small strain of the existing method wherever that one is right, and the linear elastic
// stiffness applies to it unchanged: at elastic strains of 1e-3 the two measures differ by 5e-7,
// but only the Biot one lets the traction-free scale below be solved in closed form.
//
// The scale of F. Pattern directions do not see a uniform dilation of the lattice: the shifts
// fix F only up to a positive factor (the small-strain solver's beta up to a multiple of I, hence
// its eight differences G0..G7). With F = lambda F0 the left stretch is lambda V0, and
// sigma_zz(lambda V0 - I) = 0 is linear in lambda, so the traction-free condition fixes lambda
// exactly in one step: lambda = (c20 + c21 + c22) / (c20 v_xx + c21 v_yy + c22 v_zz + 2 c23 v_yz
// + 2 c24 v_xz + 2 c25 v_xy), with c the zz row of the stiffness in the present orientation
// (sample frame, acting on engineering shears). R does not depend on lambda.
//
// Frames and units: every matrix and vector is in the sample frame; F, R, U, V and the strains are
// dimensionless; rotation vectors and angles in radians; stiffness in Pa.

#include <Eigen/Core>

#include "elasticity/stiffness.h"
#include "solver/solver.h"

namespace hrstrain {

// Polar decomposition F = R U = V R of a deformation gradient with det F > 0, by the singular
// value decomposition F = W S Z^T: R = W Z^T, U = Z S Z^T, V = W S W^T. valid = false (and NaN
// everywhere) for det F <= 0 or non-finite entries: no proper rotation exists then.
struct PolarDecomposition {
  bool valid = false;
  Eigen::Matrix3d rotation;      // R, proper (det +1)
  Eigen::Matrix3d rightStretch;  // U = R^T F, symmetric, reference axes
  Eigen::Matrix3d leftStretch;   // V = F R^T, symmetric, present axes
};
PolarDecomposition polarDecompose(const Eigen::Matrix3d& deformation);

// Rotation vector (axis times angle, radians) of a proper rotation matrix, angle in [0, pi]; exact
// also near 0 (sin theta / theta handled) and near pi (axis from the symmetric part).
Eigen::Vector3d rotationVector(const Eigen::Matrix3d& rotation);

// Rotation matrix of a rotation vector (Rodrigues): turns by |w| radians about w / |w|,
// counter-clockwise looking down the axis; the identity for w = 0. For a small w it is I + [w]x,
// the convention of the small-strain rotations (phi_x = (beta_zy - beta_yz) / 2, ...).
Eigen::Matrix3d rotationMatrix(const Eigen::Vector3d& rotationVector);

// Strain and rotation of one point from its deformation gradient.
struct FiniteStrain {
  bool valid = false;              // false when F had no proper polar decomposition
  double scale = 1;                // lambda applied to the given F (traction-free condition)
  Eigen::Matrix3d deformation;     // F = lambda F0
  Eigen::Matrix3d rotation;        // R
  Eigen::Vector3d rotationVector;  // axis times angle of R
  double rotationAngle = 0;        // |rotationVector|, radians
  StrainVector strain;             // V - I, tensor shears, order xx yy zz yz xz xy
  StrainVector rightStrain;        // U - I (the same strain along the reference's axes)
  // The small-strain formulas (solver.h, pointDeformation) applied to beta = F - I with the
  // reference's stiffness: what the plain method reports for the same F.
  StrainVector smallStrain;
  Eigen::Vector3d smallRotation;
};

// deformationUpToScale: F0, the deformation gradient of the point relative to the reference,
// known up to a positive factor (e.g. I + beta with beta_zz = 0). referenceStiffness: sample-frame
// stiffness of the reference orientation g_ref (buildSampleStiffness); the stiffness of the
// present orientation R g_ref is formed from it. Allocates nothing.
FiniteStrain finiteStrain(const Eigen::Matrix3d& deformationUpToScale,
                          const Matrix6d& referenceStiffness);

// F0 = I + beta with beta from the eight measured differences G0..G7 (solver.h) and beta_zz = 0.
Eigen::Matrix3d deformationFromGradient(const GradientVector& g);

// The eight differences G0..G7 of beta = F - I (G0 = F_yy - F_zz, G1 = F_yx, ...).
GradientVector gradientFromDeformation(const Eigen::Matrix3d& deformation);

}  // namespace hrstrain
