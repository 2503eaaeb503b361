#pragma once

// Lens values of an evaluated camera, shared by the 3D renderer and the
// desktop viewer so both derive the same projection from the same glass.

namespace ov_plugins::lens_math {

struct LensPrescription {
    float focal_length_mm = 0.0f;
    float sensor_width_mm = 0.0f;
    float f_stop = 0.0f;
    float focus_distance_m = 0.0f;
    float anamorphic_squeeze = 1.0f;
    float distortion_k1 = 0.0f;

    // Horizontal field of view in degrees, computed in 32-bit floats.
    // A focal length below 1 mm (or NaN) counts as 1 mm and a squeeze below 1
    // (or NaN) counts as 1, so the result is always finite for a finite width.
    [[nodiscard]] float horizontal_fov_deg() const noexcept;

    friend bool operator==(const LensPrescription&, const LensPrescription&) = default;
};

}  // namespace ov_plugins::lens_math
