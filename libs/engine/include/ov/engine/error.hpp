#pragma once
// EngineError: the one error of the media engine (GPU pictures, probing, decoding,
// stills, sheets and encoding). Callers outside the engine only show its display text.
#include <expected>
#include <string>
#include <system_error>

namespace ov_engine::image {
struct ImageError;
}

namespace ov_engine::error {

class EngineError {
 public:
  enum class Kind { Io, Gpu, Image, Media, Lut };

  // Io wraps a system input/output error (file, folder or child process), Image an
  // image-codec error; both keep the cause's own text.
  static EngineError io(std::string cause) { return EngineError(Kind::Io, std::move(cause)); }
  static EngineError gpu(std::string text) { return EngineError(Kind::Gpu, std::move(text)); }
  static EngineError image(std::string cause) { return EngineError(Kind::Image, std::move(cause)); }
  static EngineError media(std::string text) { return EngineError(Kind::Media, std::move(text)); }
  static EngineError lut(std::string text) { return EngineError(Kind::Lut, std::move(text)); }

  // Plain conversions, so an operation can pass a system or codec error up unchanged.
  EngineError(const std::error_code& ec) : EngineError(Kind::Io, ec.message()) {}  // NOLINT
  EngineError(const image::ImageError& e);                                         // NOLINT

  Kind kind() const { return kind_; }
  // The payload: the cause's text for Io and Image, the text of the others.
  const std::string& text() const { return text_; }
  // The fixed display text, e.g. "Media probe/decode error: Cannot export 0 frames".
  std::string display() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  EngineError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, EngineError>;

}  // namespace ov_engine::error

namespace ov_engine {
using error::EngineError;
template <class T>
using EngineResult = std::expected<T, EngineError>;
}  // namespace ov_engine
