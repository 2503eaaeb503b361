/*
 * Keeps RGBA images under names and hands out ids for drawing them: one store holds OpenGL
 * textures, the other plain memory with counted ids and readable pixels. Both check the size first
 * and replace an image in place, so a name keeps its id until it is removed. The OpenGL store
 * needs its context current for uploads and removals, and also when it is destroyed, since the
 * destructor clears it.
 */
#include "ov/ui/texture_store.hpp"

#include <GL/gl.h>

#include <fmt/format.h>

namespace ov_app::ui {

std::optional<std::string> check_upload(uint32_t width, uint32_t height, size_t bytes) {
  if (width == 0 || height == 0) return fmt::format("texture size {}x{} is empty", width, height);
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
  const uint64_t want = uint64_t{width} * height * 4;
  if (bytes != want) return fmt::format("texture of {}x{} needs {} bytes, got {}", width, height, want, bytes);
  return std::nullopt;
}

namespace {
// The id carries the OpenGL name as a number; it points at nothing.
GLuint gl_name(ImTextureID id) { return static_cast<GLuint>(reinterpret_cast<uintptr_t>(id)); }
}  // namespace

GlTextureStore::~GlTextureStore() { clear(); }

std::expected<TextureInfo, std::string> GlTextureStore::upload(std::string_view name, uint32_t width, uint32_t height,
                                                               std::span<const uint8_t> rgba) {
  if (auto err = check_upload(width, height, rgba.size())) return std::unexpected(*err);
  // Unpack state belongs to the context and other code may have changed it; these two values say
  // that rows follow each other without gaps.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  auto it = textures_.find(name);
  // With the same size the storage is kept and only the pixels are written. Another size keeps the
  // texture name but allocates anew below.
  if (it != textures_.end() && it->second.width == width && it->second.height == height) {
    glBindTexture(GL_TEXTURE_2D, gl_name(it->second.id));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA,
                    GL_UNSIGNED_BYTE, rgba.data());
    return it->second;
  }
  GLuint tex = 0;
  if (it != textures_.end()) {
    tex = gl_name(it->second.id);
  } else {
    glGenTextures(1, &tex);
    if (tex == 0) return std::unexpected(std::string("no OpenGL texture could be made"));
  }
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, rgba.data());
  TextureInfo info{reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(tex)), width, height};
  textures_.insert_or_assign(std::string(name), info);
  return info;
}

std::optional<TextureInfo> GlTextureStore::find(std::string_view name) const {
  auto it = textures_.find(name);
  if (it == textures_.end()) return std::nullopt;
  return it->second;
}

void GlTextureStore::remove(std::string_view name) {
  auto it = textures_.find(name);
  if (it == textures_.end()) return;
  GLuint tex = gl_name(it->second.id);
  // Ids handed out earlier for this name are dead from here on.
  glDeleteTextures(1, &tex);
  textures_.erase(it);
}

void GlTextureStore::clear() {
  for (auto& [name, info] : textures_) {
    GLuint tex = gl_name(info.id);
    glDeleteTextures(1, &tex);
  }
  textures_.clear();
}

std::expected<TextureInfo, std::string> MemoryTextureStore::upload(std::string_view name, uint32_t width,
                                                                   uint32_t height, std::span<const uint8_t> rgba) {
  if (auto err = check_upload(width, height, rgba.size())) return std::unexpected(*err);
  // Counted after the check, so refused uploads don't show.
  ++uploads_;
  auto it = textures_.find(name);
  if (it == textures_.end()) {
    // The counter moves on with each new entry, so a name removed and uploaded again gets a new
    // id.
    TextureInfo info{reinterpret_cast<ImTextureID>(next_id_++), width, height};
    it = textures_.emplace(std::string(name), Entry{info, {}}).first;
  }
  it->second.info.width = width;
  it->second.info.height = height;
  it->second.rgba.assign(rgba.begin(), rgba.end());
  return it->second.info;
}

std::optional<TextureInfo> MemoryTextureStore::find(std::string_view name) const {
  auto it = textures_.find(name);
  if (it == textures_.end()) return std::nullopt;
  return it->second.info;
}

void MemoryTextureStore::remove(std::string_view name) {
  auto it = textures_.find(name);
  if (it != textures_.end()) textures_.erase(it);
}

void MemoryTextureStore::clear() { textures_.clear(); }

// Gives a pointer into the store, not a copy: the next upload under this name rewrites the pixels,
// and remove or clear ends their life. An unknown name gives null.
const std::vector<uint8_t>* MemoryTextureStore::pixels(std::string_view name) const {
  auto it = textures_.find(name);
  return it == textures_.end() ? nullptr : &it->second.rgba;
}

}  // namespace ov_app::ui
