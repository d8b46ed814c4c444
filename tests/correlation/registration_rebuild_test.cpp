// Templates rebuilt in place (the per-point reference of a remapped scan point) must equal
// templates made anew from the same image, whatever the templates held before.

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "correlation/registration.h"
#include "support/roi_fixtures.h"

namespace hrstrain {
namespace {

cv::Mat texture(int seed) {
  cv::Mat image(400, 400, CV_32F);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0.0, 1000.0);
  cv::GaussianBlur(image, image, cv::Size(0, 0), 4.0);
  return image;
}

void expectSame(const RoiRegistration::Template& a, const RoiRegistration::Template& b) {
  EXPECT_EQ(a.usable, b.usable);
  EXPECT_EQ(a.affine, b.affine);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.norm, b.norm);
  EXPECT_EQ(a.zeroMean, b.zeroMean);
  EXPECT_EQ(a.weightedGradX, b.weightedGradX);
  EXPECT_EQ(a.weightedGradY, b.weightedGradY);
  EXPECT_EQ(a.affineHessian, b.affineHessian);
  EXPECT_EQ(a.affineInverseHessian, b.affineInverseHessian);
  EXPECT_EQ(a.inverseHessian, b.inverseHessian);
  EXPECT_EQ(a.affineSum, b.affineSum);
  EXPECT_EQ(a.affineTemplate, b.affineTemplate);
}

TEST(RegistrationRebuild, InPlaceEqualsFreshWhateverWasThereBefore) {
  const RoiCorners corners = cornersOf({{20, 30}, {120, 100}, {140, 10}});
  const cv::Mat first = texture(1), second = texture(2);
  // A flat image leaves every template unusable; rebuilding a usable one over it, and a flat one
  // over a usable one, must not keep anything from before.
  const cv::Mat flat(400, 400, CV_32F, cv::Scalar(5.0f));
  RoiRegistration registration(first, corners);
  RoiRegistration::BuildScratch scratch;
  for (const cv::Mat* image : {&second, &flat, &first}) {
    registration.rebuild(*image, corners, scratch);
    const RoiRegistration fresh(*image, corners);
    for (int l = 0; l < corners.rows(); ++l) {
      SCOPED_TRACE(l);
      expectSame(registration.roi(l), fresh.roi(l));
    }
  }
  // One ROI alone, and one taken out of use.
  registration.rebuildRoi(second, corners, 1, scratch);
  const RoiRegistration fromSecond(second, corners);
  const RoiRegistration fromFirst(first, corners);
  expectSame(registration.roi(1), fromSecond.roi(1));
  expectSame(registration.roi(0), fromFirst.roi(0));
  registration.markUnusable(2);
  EXPECT_FALSE(registration.roi(2).usable);
  EXPECT_TRUE(registration.roi(0).usable);
}

}  // namespace
}  // namespace hrstrain
