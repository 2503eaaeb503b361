#include "ov/engine/sound_cache.hpp"

#include <optional>
#include <system_error>

#include "ov/engine/audio.hpp"

namespace ov_engine::audio {

namespace fs = std::filesystem;

namespace {

struct Stamp {
  std::uintmax_t size;
  fs::file_time_type modified;
};

std::optional<Stamp> stamp_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return Stamp{size, modified};
}

uint64_t bytes_of(const std::vector<float>& v) { return static_cast<uint64_t>(v.size()) * sizeof(float); }

}  // namespace

SoundCache::SoundCache(std::uint64_t budget_bytes, Decoder decoder) : budget_(budget_bytes) {
  set_decoder(std::move(decoder));
}

void SoundCache::set_decoder(Decoder decoder) {
  decoder_ = std::move(decoder);
  if (!decoder_) decoder_ = [](const fs::path& p) { return decode_audio_file_mono_f32(p, kMixSampleRate); };
}

void SoundCache::drop(std::list<Entry>::iterator it) {
  bytes_ -= bytes_of(*it->samples);
  by_path_.erase(it->key);
  entries_.erase(it);
}

void SoundCache::clear() {
  entries_.clear();
  by_path_.clear();
  bytes_ = 0;
}

bool SoundCache::holds(const fs::path& path) const {
  auto it = by_path_.find(path.string());
  if (it == by_path_.end()) return false;
  const auto stamp = stamp_of(path);
  return stamp && stamp->size == it->second->size && stamp->modified == it->second->modified;
}

std::expected<SoundCache::Samples, std::string> SoundCache::sound(const fs::path& path) {
  const std::string key = path.string();
  // Read before the decode: a file written while ffmpeg reads it is decoded again next time.
  const auto stamp = stamp_of(path);
  if (auto it = by_path_.find(key); it != by_path_.end()) {
    if (stamp && stamp->size == it->second->size && stamp->modified == it->second->modified) {
      entries_.splice(entries_.begin(), entries_, it->second);
      return it->second->samples;
    }
    drop(it->second);
  }
  auto decoded = decoder_(path);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto samples = std::make_shared<const std::vector<float>>(std::move(*decoded));
  if (stamp) keep(Entry{key, stamp->size, stamp->modified, samples});
  return samples;
}

SoundCache::Samples SoundCache::made(const std::string& key, const std::function<std::vector<float>()>& make) {
  const std::string kept_as = std::string(1, '\0') + key;
  if (auto it = by_path_.find(kept_as); it != by_path_.end()) {
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->samples;
  }
  auto samples = std::make_shared<const std::vector<float>>(make());
  keep(Entry{kept_as, 0, {}, samples});
  return samples;
}

void SoundCache::keep(Entry entry) {
  const uint64_t size = bytes_of(*entry.samples);
  if (size > budget_) return;
  while (!entries_.empty() && bytes_ + size > budget_) drop(std::prev(entries_.end()));
  std::string key = entry.key;
  entries_.push_front(std::move(entry));
  by_path_.emplace(std::move(key), entries_.begin());
  bytes_ += size;
}

}  // namespace ov_engine::audio
