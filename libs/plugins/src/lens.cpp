#include "ov/plugins/lens.hpp"

#include <cmath>

namespace ov_plugins::lens_math {

float LensPrescription::horizontal_fov_deg() const noexcept {
    // fmax ignores a NaN operand, which is what makes NaN count as 1.
    const float f = std::fmax(focal_length_mm, 1.0f);
    const float s = std::fmax(anamorphic_squeeze, 1.0f);
    const float w = sensor_width_mm;
    const float radians = std::atan(w * s / (2.0f * f));
    return radians * 57.29578f * 2.0f;
}

}  // namespace ov_plugins::lens_math
