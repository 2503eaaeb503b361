/*
 * Turns an engine error's kind and text into one display message, and wraps an image error by
 * keeping just its message under the Image kind.
 */
#include "ov/engine/error.hpp"

#include "ov/engine/image.hpp"

namespace ov_engine::error {

EngineError::EngineError(const image::ImageError& e) : EngineError(Kind::Image, e.message) {}

std::string EngineError::display() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + text_;
    case Kind::Gpu: return "GPU initialization error: " + text_;
    case Kind::Image: return "Image error: " + text_;
    case Kind::Media: return "Media probe/decode error: " + text_;
    case Kind::Lut: return "LUT parse error: " + text_;
  }
  // Reached only when kind_ matches no case above.
  return {};
}

}  // namespace ov_engine::error
