/*
 * Splits a transition's length into two parts by its alignment; a negative length counts as 0.
 */
#include "ov/core/model/transition.hpp"

namespace ov_core::model {

TransitionSpan transition_span(TransitionAlignment alignment, int64_t duration_frames) {
  const int64_t d = duration_frames > 0 ? duration_frames : 0;
  switch (alignment) {
    case TransitionAlignment::StartAtCut: return {0, d};
    case TransitionAlignment::EndAtCut: return {d, 0};
    case TransitionAlignment::Center: break;
  }
  // The second part takes the odd frame: 5 becomes 2 and 3.
  return {d / 2, d - d / 2};
}

}  // namespace ov_core::model
