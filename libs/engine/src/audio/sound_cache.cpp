/*
 * Keeps decoded, channel-split, generated and retimed sounds in memory within a byte budget, and
 * hands them out as shared vectors that outlive their eviction. A list holds the entries with the
 * latest used in front, a map finds them by key, and a running byte total decides when the last
 * ones go; the three must change together, which keep, drop and clear see to. Entries read from a
 * file carry its size and modification time, taken before the decode and compared at the next
 * lookup. Files whose decoded form exceeds the budget are remembered apart, so that later span
 * reads decode just the part asked for.
 */
#include "ov/engine/sound_cache.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <thread>
#include <unordered_set>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "ov/engine/audio.hpp"

namespace ov_engine::audio {

namespace fs = std::filesystem;

namespace {

uint64_t bytes_of(const std::vector<float>& v) { return static_cast<uint64_t>(v.size()) * sizeof(float); }

}  // namespace

// The error_code overloads keep a missing or unreadable file from throwing. It yields nullopt
// instead, which matches no stamped entry, so such a file is never answered from the cache.
std::optional<SoundCache::Stamp> SoundCache::stamp_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return Stamp{size, modified};
}

// The empty functions passed here make the setters install their defaults, so every decoder and
// the retimer can be called without a check.
SoundCache::SoundCache(std::uint64_t budget_bytes, Decoder decoder, SpanDecoder span_decoder)
    : budget_(budget_bytes) {
  set_decoders(std::move(decoder), std::move(span_decoder));
  set_channel_decoder({});
  set_retimer({});
}

// An empty decoder restores the default. That one falls back, on any error, to the mono span
// decoder: `read` is then ignored, the right side is empty, and the caller sees the second
// decoder's error, not the first's. Entries already kept stay.
void SoundCache::set_channel_decoder(ChannelDecoder decoder) {
  channel_decoder_ = std::move(decoder);
  if (!channel_decoder_) {
    channel_decoder_ = [](const fs::path& p, uint64_t first, uint64_t count,
                          const ChannelRead& read) -> EngineResult<DecodedSound> {
      auto here = decode_sound_channels(p, kSoundRate, first, count, read);
      if (here) return here;
      auto child = decode_audio_span_mono_f32(p, kSoundRate, first, count);
      if (!child) return std::unexpected(std::move(child.error()));
      return DecodedSound{std::move(*child), {}};
    };
  }
}

void SoundCache::set_decoders(Decoder decoder, SpanDecoder span_decoder) {
  decoder_ = std::move(decoder);
  if (!decoder_) decoder_ = [](const fs::path& p) { return decode_audio_file_mono_f32(p, kSoundRate); };
  span_decoder_ = std::move(span_decoder);
  if (!span_decoder_) {
    span_decoder_ = [](const fs::path& p, uint64_t first, uint64_t count) {
      return decode_audio_span_mono_f32(p, kSoundRate, first, count);
    };
  }
}

void SoundCache::set_retimer(Retimer retimer) {
  retimer_ = std::move(retimer);
  if (!retimer_) {
    retimer_ = [](std::span<const float> sound, uint64_t at, double speed, uint64_t count) {
      return retime_span(sound, at, kSoundRate, speed, count);
    };
  }
}

// The size and the key are read from the entry, so erasing it from the list comes last.
void SoundCache::drop(std::list<Entry>::iterator it) {
  bytes_ -= bytes_of(*it->samples);
  by_path_.erase(it->key);
  entries_.erase(it);
}

void SoundCache::clear() {
  entries_.clear();
  by_path_.clear();
  too_large_.clear();
  has_sound_.clear();
  bytes_ = 0;
}

// Asks about the whole-file entry alone, not its channel or retimed readings, and leaves the order
// of eviction as it is.
bool SoundCache::holds(const fs::path& path) const {
  auto it = by_path_.find(path.string());
  if (it == by_path_.end()) return false;
  const auto stamp = stamp_of(path);
  return stamp == it->second->stamp;
}

EngineResult<SoundCache::Samples> SoundCache::sound(const fs::path& path) {
  const std::string key = path.string();
  // Read before the decode: a file written while ffmpeg reads it is decoded again next time.
  const auto stamp = stamp_of(path);
  if (auto it = by_path_.find(key); it != by_path_.end()) {
    if (stamp == it->second->stamp) {
      // Splicing moves the node without invalidating its iterator, so the map needs no update.
      entries_.splice(entries_.begin(), entries_, it->second);
      return it->second->samples;
    }
    // The stale entry must go before the new one is kept: keep's emplace would leave the old
    // iterator under an existing key.
    drop(it->second);
  }
  auto decoded = decoder_(path);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto samples = std::make_shared<const std::vector<float>>(std::move(*decoded));
  // This call still returns the whole sound, which keep then refuses. The record lets the next
  // span() decode only its part.
  if (stamp && bytes_of(*samples) > budget_) too_large_[key] = *stamp;
  if (stamp) keep(Entry{key, *stamp, samples});
  return samples;
}

// The offset says where `first` lies in the returned samples. Asked for 100 samples from 48000, a
// kept file gives its whole vector with offset 48000, a file too large gives a short vector with
// offset 0. With a whole vector `count` is not applied, and `first` may lie past its end.
EngineResult<SoundCache::Span> SoundCache::span(const fs::path& path, std::uint64_t first, std::uint64_t count) {
  if (auto it = too_large_.find(path.string()); it != too_large_.end()) {
    if (stamp_of(path) == it->second) {
      auto part = span_decoder_(path, first, count);
      if (!part) return std::unexpected(std::move(part.error()));
      return Span{std::make_shared<const std::vector<float>>(std::move(*part)), 0};
    }
    too_large_.erase(it);  // changed since: it may fit now
  }
  auto whole = sound(path);
  if (!whole) return std::unexpected(std::move(whole.error()));
  return Span{std::move(*whole), first};
}

// The leading byte keeps these keys apart from plain paths, made sounds (zero byte) and retimed
// spans (0x01). The zero byte after the path, which no path contains, keeps its end from running
// into the numbers.
std::string SoundCache::sides_key(const fs::path& path, const ChannelRead& read) {
  return fmt::format("\x02{}{}{} {} {}", path.string(), '\0', static_cast<int>(read.choice), read.channel,
                     read.mixed_down ? 1 : 0);
}

EngineResult<SoundCache::Sides> SoundCache::sides(const fs::path& path, const ChannelRead& read, std::uint64_t first,
                                                  std::uint64_t count) {
  const std::string key = sides_key(path, read);
  // Both sides in one vector, the right after the left; a mono sound as it is.
  auto joined = [](DecodedSound&& d) {
    // The index where the right side starts, 0 meaning mono. Two sides of 3 samples give 6 with
    // right at 3; sides of unequal length are treated as mono and the right one is dropped.
    const uint64_t right = d.right.size() == d.left.size() && !d.left.empty() ? d.left.size() : 0;
    if (right > 0) d.left.insert(d.left.end(), d.right.begin(), d.right.end());
    return std::pair{std::make_shared<const std::vector<float>>(std::move(d.left)), right};
  };
  // Read before the decode: a file written while it is read is decoded again next time.
  const auto stamp = stamp_of(path);
  // The record is per reading, not per file: a stereo reading takes twice the bytes of a mono one,
  // so one may exceed the budget where the other fits.
  if (auto it = too_large_.find(key); it != too_large_.end()) {
    if (stamp == it->second) {
      auto part = channel_decoder_(path, first, count, read);
      if (!part) return std::unexpected(std::move(part.error()));
      auto [samples, right] = joined(std::move(*part));
      return Sides{std::move(samples), right, 0};
    }
    too_large_.erase(it);  // changed since: it may fit now
  }
  if (auto it = by_path_.find(key); it != by_path_.end()) {
    if (stamp == it->second->stamp) {
      entries_.splice(entries_.begin(), entries_, it->second);
      return Sides{it->second->samples, it->second->right, first};
    }
    drop(it->second);
  }
  auto decoded = channel_decoder_(path, 0, UINT64_MAX, read);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto [samples, right] = joined(std::move(*decoded));
  if (stamp && bytes_of(*samples) > budget_) too_large_[key] = *stamp;
  if (stamp) keep(Entry{key, *stamp, samples, right});
  return Sides{std::move(samples), right, first};
}

// There is no file to compare with, so an entry stays valid until evicted or cleared; `key` must
// therefore name everything the sound depends on. A sound over the budget is made again at each
// call.
SoundCache::Samples SoundCache::made(const std::string& key, const std::function<std::vector<float>()>& make) {
  const std::string kept_as = std::string(1, '\0') + key;
  if (auto it = by_path_.find(kept_as); it != by_path_.end()) {
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->samples;
  }
  auto samples = std::make_shared<const std::vector<float>>(make());
  keep(Entry{kept_as, {}, samples});
  return samples;
}

std::string SoundCache::retimed_key(const fs::path& path, std::uint64_t first, double speed, std::uint64_t count) {
  // The speed goes in as its exact bits, so two speeds that would print alike when rounded do not
  // share an entry.
  return fmt::format("\x01{}{}{} {} {}", path.string(), '\0', first, std::bit_cast<uint64_t>(speed), count);
}

// Absent and stale both give nullopt, and a stale entry is dropped on the way, so the caller may
// keep a new one under the same key.
std::optional<SoundCache::Samples> SoundCache::held(const std::string& key, const std::optional<Stamp>& stamp) {
  auto it = by_path_.find(key);
  if (it == by_path_.end()) return std::nullopt;
  if (stamp == it->second->stamp) {
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->samples;
  }
  drop(it->second);
  return std::nullopt;
}

EngineResult<SoundCache::RetimeSource> SoundCache::retime_source(const fs::path& path, std::uint64_t first,
                                                                 double speed, std::uint64_t count) {
  // What the retimer reads around the span: of the kept whole file, or of a file too large to
  // keep decoded for this span alone.
  const RetimeReach reach = retime_reach(speed, count, kSoundRate);
  // Near the start there is less to read before the span: with first at 100 and a reach of 400,
  // only 100. The sum below saturates instead of wrapping.
  const uint64_t before = std::min(reach.before, first);
  const uint64_t wanted = reach.from > UINT64_MAX - before ? UINT64_MAX : before + reach.from;
  auto source = span(path, first - before, wanted);
  if (!source) return std::unexpected(std::move(source.error()));
  // Where the span starts within the source. With first at 1000 and 400 before it, the read starts
  // at 600: a whole file has offset 600 and gives 1000, a part has offset 0 and gives 400.
  return RetimeSource{std::move(source->samples), source->offset + before};
}

EngineResult<SoundCache::Samples> SoundCache::retimed(const fs::path& path, std::uint64_t first, double speed,
                                                      std::uint64_t count) {
  const std::string key = retimed_key(path, first, speed, count);
  const auto stamp = stamp_of(path);
  if (auto kept = held(key, stamp)) return std::move(*kept);
  auto source = retime_source(path, first, speed, count);
  if (!source) return std::unexpected(std::move(source.error()));
  auto made = retimer_(*source->sound, source->at, speed, count);
  if (!made) return std::unexpected(std::move(made.error()));
  auto samples = std::make_shared<const std::vector<float>>(std::move(*made));
  if (stamp) keep(Entry{key, *stamp, samples});
  return samples;
}

// Fills the cache for later retimed() calls. Asks that fail are passed over without a report;
// retimed() tries them again and returns the error.
void SoundCache::retime_ahead(std::span<const RetimeAsk> asks, unsigned threads) {
  struct Job {
    std::string key;
    Stamp stamp;
    // Shares ownership of the samples, so a source evicted while later asks are read stays alive
    // for its job.
    RetimeSource source;
    double speed;
    std::uint64_t count;
    EngineResult<std::vector<float>> made = std::vector<float>{};
  };
  // The sources are read here, one after another (a file's first decode among them); only the
  // retimer runs side by side.
  std::vector<Job> jobs;
  std::unordered_set<std::string> asked;
  for (const RetimeAsk& ask : asks) {
    std::string key = retimed_key(ask.path, ask.first, ask.speed, ask.count);
    const auto stamp = stamp_of(ask.path);
    // The insert comes last, so only keys not yet held are noted, and a repeated ask makes one
    // job.
    if (!stamp || held(key, stamp) || !asked.insert(key).second) continue;
    auto source = retime_source(ask.path, ask.first, ask.speed, ask.count);
    if (!source) continue;
    jobs.push_back(Job{std::move(key), *stamp, std::move(*source), ask.speed, ask.count});
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic counter gives each index to one thread, so no two write the same job. The retimer
    // itself must bear concurrent calls.
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      Job& job = jobs[i];
      job.made = retimer_(*job.source.sound, job.source.at, job.speed, job.count);
    }
  };
  {
    // Leaving this block joins the helpers, so every result is written before the loop below reads
    // it. The calling thread works too: 4 threads and 10 jobs start 3 helpers, 0 or 1 threads
    // none.
    std::vector<std::jthread> helpers;
    const std::size_t more = std::min<std::size_t>(std::max(threads, 1u), jobs.size());
    for (std::size_t i = 1; i < more; ++i) helpers.emplace_back(work);
    work();
  }
  for (Job& job : jobs) {
    if (job.made) keep(Entry{std::move(job.key), job.stamp, std::make_shared<const std::vector<float>>(std::move(*job.made))});
  }
}

// The answer, a failed probe's false included, is remembered for the file's stamp, outside the
// byte budget.
bool SoundCache::has_sound(const fs::path& path) {
  const auto stamp = stamp_of(path);
  if (!stamp) return false;
  const std::string key = path.string();
  if (auto it = has_sound_.find(key); it != has_sound_.end() && it->second.first == *stamp) return it->second.second;
  auto found = file_has_sound(path);
  // A file that is not media (yet: a copy still arriving) is asked again once it changes.
  const bool sound = found.value_or(false);
  has_sound_[key] = {*stamp, sound};
  return sound;
}

// The key must not be in the map already.
void SoundCache::keep(Entry entry) {
  const uint64_t size = bytes_of(*entry.samples);
  // Refused before the eviction below, which would otherwise empty the cache for a sound that
  // cannot fit.
  if (size > budget_) return;
  while (!entries_.empty() && bytes_ + size > budget_) drop(std::prev(entries_.end()));
  std::string key = entry.key;
  entries_.push_front(std::move(entry));
  by_path_.emplace(std::move(key), entries_.begin());
  bytes_ += size;
}

}  // namespace ov_engine::audio
