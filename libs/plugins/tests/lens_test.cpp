/*
 * Checks the horizontal field of view computed from a lens description. The expected angles follow
 * twice the arctangent of sensor width times squeeze over twice the focal length. A table compares
 * rounded reference angles within 0.01 degree, and two further tests compare pairs of results for
 * exact equality.
 */
#include "ov/plugins/lens.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ov/testing/param_name.hpp"

using ov_plugins::lens_math::LensPrescription;

namespace {

LensPrescription lens(float focal, float sensor, float squeeze) {
    LensPrescription p;
    p.focal_length_mm = focal;
    p.sensor_width_mm = sensor;
    // The f-stop, focus distance and distortion are fixed fillers: the angle must not depend on
    // them, which OnlyFocalSensorAndSqueezeEnter checks.
    p.f_stop = 2.8f;
    p.focus_distance_m = 3.0f;
    p.anamorphic_squeeze = squeeze;
    p.distortion_k1 = -0.1f;
    return p;
}

struct FovCase {
    float focal;
    float sensor;
    float squeeze;
    float expected;
};

}  // namespace

class HorizontalFov : public ::testing::TestWithParam<FovCase> {};

TEST_P(HorizontalFov, MatchesReferenceAngles) {
    const FovCase& c = GetParam();
    EXPECT_NEAR(lens(c.focal, c.sensor, c.squeeze).horizontal_fov_deg(), c.expected, 0.01f);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// For 50 mm, 36 mm and squeeze 2 the half angle is atan(72 / 100), about 35.75 degrees, which
// gives 71.51. At the 1 mm floor it is atan(18), which gives 173.64.
INSTANTIATE_TEST_SUITE_P(
    Lens, HorizontalFov,
    ::testing::Values(FovCase{50.0f, 36.0f, 1.0f, 39.60f},
                      FovCase{50.0f, 36.0f, 2.0f, 71.51f},
                      // a squeeze below 1 (or NaN) counts as spherical
                      FovCase{50.0f, 36.0f, 0.5f, 39.60f},
                      FovCase{50.0f, 36.0f, kNaN, 39.60f},
                      // a focal length below 1 mm (or NaN) counts as 1 mm
                      FovCase{0.0f, 36.0f, 1.0f, 173.64f},
                      FovCase{0.5f, 36.0f, 1.0f, 173.64f},
                      FovCase{1.0f, 36.0f, 1.0f, 173.64f},
                      FovCase{kNaN, 36.0f, 1.0f, 173.64f},
                      FovCase{50.0f, 0.0f, 1.0f, 0.0f}),
    [](const auto& info) {
        const FovCase& c = info.param;
        // The three inputs go into the name because gtest needs distinct test names within a
        // suite.
        return ov_testing::param_name(fmt::format("focal {} sensor {} squeeze {}", c.focal, c.sensor, c.squeeze));
    });

TEST(Lens, ClampedInputsGiveBitIdenticalAngles) {
    // The clamps must reproduce the 1 mm / squeeze-1 result exactly, not approximately.
    EXPECT_EQ(lens(0.5f, 36.0f, 1.0f).horizontal_fov_deg(), lens(1.0f, 36.0f, 1.0f).horizontal_fov_deg());
    EXPECT_EQ(lens(50.0f, 36.0f, 0.5f).horizontal_fov_deg(), lens(50.0f, 36.0f, 1.0f).horizontal_fov_deg());
}

TEST(Lens, OnlyFocalSensorAndSqueezeEnter) {
    LensPrescription a = lens(35.0f, 24.89f, 1.0f);
    LensPrescription b = a;
    b.f_stop = 16.0f;
    b.focus_distance_m = 100.0f;
    b.distortion_k1 = 0.3f;
    EXPECT_EQ(a.horizontal_fov_deg(), b.horizontal_fov_deg());
}
