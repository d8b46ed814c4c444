#include "solver/solver.h"

#include <cmath>
#include <limits>

namespace hrstrain {

namespace {
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
// The gradient has eight entries, so the rank of the design matrix never exceeds eight.
constexpr int GRADIENT_SIZE = 8;
}  // namespace

Eigen::Vector2d roiShiftEquations(int roi, double shiftCol, double shiftRow,
                                  const RoiGeometry& geometry, float pixelSize, double sampleTilt) {
  // Change of the ROI's detector-frame vector (unit of pixelSize): detector x grows towards
  // smaller column numbers, detector y towards larger row numbers; no move along the normal.
  const Eigen::Vector3d detectorShift =
      Eigen::Vector3d(-shiftCol, shiftRow, 0.0) * static_cast<double>(pixelSize);
  // Change of the ROI direction scaled to length rZ, detector frame.
  const Eigen::Vector3d directionShift = geometry.directionJacobian[roi] * detectorShift;
  // Same change in the sample frame.
  const Eigen::Vector3d q =
      detectorToSample(directionShift(0), directionShift(1), directionShift(2), sampleTilt);
  const double sx = geometry.sampleDirX[roi];
  const double sy = geometry.sampleDirY[roi];
  const double sz = geometry.sampleDirZ[roi];
  return Eigen::Vector2d(sz * q(1) - sy * q(2), sz * q(0) - sx * q(2));
}

void mapRoiShift(int roi, double shiftCol, double shiftRow, const RoiGeometry& geometry,
                 float pixelSize, double sampleTilt, Eigen::VectorXd& rhsVector) {
  const Eigen::Vector2d equations =
      roiShiftEquations(roi, shiftCol, shiftRow, geometry, pixelSize, sampleTilt);
  rhsVector(2 * roi) = equations(0);
  rhsVector(2 * roi + 1) = equations(1);
}

DeformationSolver::DeformationSolver(const DesignMatrix& designMatrix)
    : designMatrix_(designMatrix), decomposition_(), usable_(false) {
  // A system without rows (no ROI) has no defined solution; it is left unusable.
  if (designMatrix.rows() == 0 || designMatrix.cols() != GRADIENT_SIZE) return;
  decomposition_.compute(designMatrix, Eigen::ComputeFullU | Eigen::ComputeFullV);
  // A design matrix with non-finite entries is refused by the SVD (InvalidInput), which then
  // leaves its singular values and vectors unset.
  usable_ = decomposition_.info() == Eigen::Success;
  if (!usable_) return;
  const Eigen::Index rank = decomposition_.rank();
  pseudoInverse_ = decomposition_.matrixV().leftCols(rank) *
                   decomposition_.singularValues().head(rank).asDiagonal().inverse() *
                   decomposition_.matrixU().leftCols(rank).adjoint();
  residualMaker_ = Eigen::MatrixXd::Identity(designMatrix.rows(), designMatrix.rows()) -
                   designMatrix * pseudoInverse_;
}

double DeformationSolver::solveDeformation(Eigen::VectorXd& rhsVector,
                                           Eigen::VectorXd& fittedVector,
                                           GradientVector& gradientVector) const {
  const Eigen::Index rows = designMatrix_.rows();
  fittedVector.resize(rows);  // no reallocation once the per-thread vector has its size

  bool finiteInput = usable_ && rhsVector.size() == rows;
  for (Eigen::Index k = 0; finiteInput && k < rows; ++k)
    finiteInput = std::isfinite(rhsVector(k));
  if (!finiteInput) {
    // A failed measurement (non-finite shift) or an unusable design matrix: no fit exists.
    gradientVector.setConstant(NOT_A_NUMBER);
    fittedVector.setConstant(NOT_A_NUMBER);
    return NOT_A_NUMBER;
  }

  // Least-squares, minimum-norm solution G = V_r S_r^-1 U_r^T rhs over the singular values that
  // count as non-zero under the decomposition's default threshold (rank()). These are the
  // operations of BDCSVD::solve, in the same order and with the same product kernels, but the
  // rank-sized intermediate lives on the stack instead of in a heap-allocated vector.
  const Eigen::Index rank = decomposition_.rank();
  double projectedStorage[GRADIENT_SIZE];
  Eigen::Map<Eigen::VectorXd> projected(projectedStorage, rank);
  projected.noalias() = decomposition_.matrixU().leftCols(rank).adjoint() * rhsVector;
  projected = decomposition_.singularValues().head(rank).asDiagonal().inverse() * projected;
  gradientVector.noalias() = decomposition_.matrixV().leftCols(rank) * projected;

  fittedVector.noalias() = designMatrix_ * gradientVector;

  double ssRes = 0.0;
  double rhsSum = 0.0;
  for (Eigen::Index k = 0; k < rows; ++k) {
    const double residual = rhsVector(k) - fittedVector(k);
    ssRes += residual * residual;
    rhsSum += rhsVector(k);
  }
  const int entryCount = static_cast<int>(rows);  // 2 * roiCount
  const double rhsMean = rhsSum / static_cast<double>(entryCount);
  double ssTot = 0.0;
  for (Eigen::Index k = 0; k < rows; ++k) {
    rhsVector(k) -= rhsMean;  // the rhs is rebuilt at the next point, so centre it in place
    ssTot += rhsVector(k) * rhsVector(k);
  }
  return 1.0 - ssRes / ssTot;
}

PointDeformation pointDeformation(const GradientVector& g, const Matrix6d& sampleStiffness) {
  PointDeformation d;
  // Tensor shear strains: symmetric parts of the off-diagonal gradient entries.
  const double eyz = (g(2) + g(4)) / 2.0;
  const double exz = (g(7) + g(3)) / 2.0;
  const double exy = (g(6) + g(1)) / 2.0;

  // Traction-free surface: sigma_zz = 0 with e_xx = G5 + e_zz and e_yy = G0 + e_zz fixes e_zz.
  // The stiffness acts on engineering shears, hence the doubled shear coefficients.
  const double c20 = sampleStiffness(2, 0);
  const double c21 = sampleStiffness(2, 1);
  const double c22 = sampleStiffness(2, 2);
  const double c23 = sampleStiffness(2, 3);
  const double c24 = sampleStiffness(2, 4);
  const double c25 = sampleStiffness(2, 5);
  const double numerator =
      c20 * g(5) + g(0) * c21 + (c23 + c23) * eyz + (c24 + c24) * exz + (c25 + c25) * exy;
  const double ezz = -numerator / (c20 + c21 + c22);
  const double eyy = g(0) + ezz;
  const double exx = g(5) + ezz;
  d.strain << exx, eyy, ezz, eyz, exz, exy;

  // The gradient itself: the fit gives the normal entries only relative to beta_zz, which the
  // traction-free condition sets to e_zz.
  d.displacementGradient << exx, g(6), g(7),  // beta_xx beta_xy beta_xz
      g(1), eyy, g(2),                        // beta_yx beta_yy beta_yz
      g(3), g(4), ezz;                        // beta_zx beta_zy beta_zz

  // Small lattice rotations: antisymmetric parts of the gradient, about sample x, y and z.
  d.rotation << -(g(2) - g(4)) / 2.0, (g(7) - g(3)) / 2.0, -(g(6) - g(1)) / 2.0;
  return d;
}

void storeStrainAndRotation(const GradientVector& g, const Matrix6d& sampleStiffness,
                            int pointIndex, StrainMap& strainMap, RotationMap& rotationMap) {
  const PointDeformation d = pointDeformation(g, sampleStiffness);
  strainMap.col(pointIndex) = d.strain;
  rotationMap.col(pointIndex) = d.rotation;
}

}  // namespace hrstrain
