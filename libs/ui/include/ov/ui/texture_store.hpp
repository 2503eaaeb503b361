#pragma once
// Textures by name: RGBA8 pictures uploaded under a name (a thumbnail's media id, "viewer", a
// waveform key) and drawn with ImGui::Image. Views get the store handed in and never talk to
// OpenGL themselves; tests use MemoryTextureStore, which keeps the pixels for inspection.
//
//     auto tex = store.upload("thumb:" + media_id, w, h, rgba);   // replaces an older one
//     if (tex) ImGui::Image(tex->id, size);
//     if (auto t = store.find("thumb:" + media_id)) ...           // uploaded before
//
// Textures use linear filtering. Uploads happen on the UI thread (the GL context's thread);
// pictures made on other threads are handed over first (see desktop-notes).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace ov_app::ui {

struct TextureInfo {
  ImTextureID id = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
};

class TextureStore {
 public:
  virtual ~TextureStore() = default;
  // Uploads `rgba` (exactly width x height x 4 bytes, rows top-down) under `name`, replacing a
  // texture of that name (in place when the size is the same). Fails on a wrong byte count or
  // a zero size, without touching the texture stored under the name.
  virtual std::expected<TextureInfo, std::string> upload(std::string_view name, uint32_t width, uint32_t height,
                                                         std::span<const uint8_t> rgba) = 0;
  virtual std::optional<TextureInfo> find(std::string_view name) const = 0;
  virtual void remove(std::string_view name) = 0;
  virtual void clear() = 0;
  virtual size_t size() const = 0;
};

// Checks the arguments of an upload; an error text or nothing.
std::optional<std::string> check_upload(uint32_t width, uint32_t height, size_t bytes);

// GL_RGBA8 textures in the current OpenGL context. Destroy it while that context is current.
class GlTextureStore final : public TextureStore {
 public:
  GlTextureStore() = default;
  ~GlTextureStore() override;
  GlTextureStore(const GlTextureStore&) = delete;
  GlTextureStore& operator=(const GlTextureStore&) = delete;

  std::expected<TextureInfo, std::string> upload(std::string_view name, uint32_t width, uint32_t height,
                                                 std::span<const uint8_t> rgba) override;
  std::optional<TextureInfo> find(std::string_view name) const override;
  void remove(std::string_view name) override;
  void clear() override;
  size_t size() const override { return textures_.size(); }

 private:
  std::map<std::string, TextureInfo, std::less<>> textures_;
};

// In memory, for tests: ids are small increasing numbers; the pixels are kept.
class MemoryTextureStore final : public TextureStore {
 public:
  std::expected<TextureInfo, std::string> upload(std::string_view name, uint32_t width, uint32_t height,
                                                 std::span<const uint8_t> rgba) override;
  std::optional<TextureInfo> find(std::string_view name) const override;
  void remove(std::string_view name) override;
  void clear() override;
  size_t size() const override { return textures_.size(); }

  // The pixels last uploaded under `name`, or nullptr.
  const std::vector<uint8_t>* pixels(std::string_view name) const;
  // How many uploads were made (replacements included).
  size_t upload_count() const { return uploads_; }

 private:
  struct Entry {
    TextureInfo info;
    std::vector<uint8_t> rgba;
  };
  std::map<std::string, Entry, std::less<>> textures_;
  uintptr_t next_id_ = 1;
  size_t uploads_ = 0;
};

}  // namespace ov_app::ui
