#pragma once
// Sound files decoded once and kept: the preview mixes the whole cut again at every start, jump
// and mute, and decoding a long music file with ffmpeg each time held the window for seconds.
//
// A file's whole sound at 48 kHz is kept under its path (as mono, or with its channels read as a
// clip reads them: each reading its own), together with the file's size and modification time
// when it was read: a file changed on disk is decoded again. Synthesised cues,
// made anew at every start as well, are kept the same way under a key of their own. The samples kept
// are bounded in bytes; past the bound the least recently used files are dropped. A file larger
// than the whole bound is decoded and handed over but not kept; from then on (until it changes)
// only the spans asked of it are decoded, as decoding it whole again could never be saved.
//
// Spans of files played at another speed are kept too, retimed, under the file's size and
// modification time, the span and the speed: retiming costs more than mixing, and a clip that
// has not changed is never retimed again. Whether a file has an audio stream at all is
// remembered for it as it is on disk, so a picture-only file on a video track costs nothing.
//
// One thread at a time (the desktop's UI thread); retime_ahead runs its retimer on helpers of
// its own, joined before it returns.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "ov/engine/error.hpp"
#include "ov/engine/sound_decode.hpp"

namespace ov_engine::audio {

class SoundCache {
 public:
  // A file's whole sound at 48 kHz mono, or the decoder's error.
  using Decoder = std::function<EngineResult<std::vector<float>>(const std::filesystem::path&)>;
  // At most `count` samples of that sound from sample `first` on, or the decoder's error.
  using SpanDecoder = std::function<EngineResult<std::vector<float>>(const std::filesystem::path&, std::uint64_t first,
                                                                     std::uint64_t count)>;
  // `count` samples of `sound` (48 kHz mono) from index `at` on played `speed` times as fast
  // (retime_span reads around them), or the retimer's error.
  using Retimer = std::function<EngineResult<std::vector<float>>(std::span<const float> sound, std::uint64_t at,
                                                                 double speed, std::uint64_t count)>;
  using Samples = std::shared_ptr<const std::vector<float>>;
  // At most `count` samples of a file's sound from sample `first` on with its channels read as
  // `read` says (UINT64_MAX: to the end), or the decoder's error.
  using ChannelDecoder = std::function<EngineResult<DecodedSound>(const std::filesystem::path&, std::uint64_t first,
                                                                  std::uint64_t count, const ChannelRead& read)>;

  static constexpr std::uint64_t kDefaultBudgetBytes = std::uint64_t{1} << 30;  // 1 GiB

  // Without decoders: decode_audio_file_mono_f32 and decode_audio_span_mono_f32 at 48 kHz;
  // the retimer is retime_span at 48 kHz until set_retimer says otherwise.
  explicit SoundCache(std::uint64_t budget_bytes = kDefaultBudgetBytes, Decoder decoder = {},
                      SpanDecoder span_decoder = {});

  // The file's sound: from memory when this path was decoded with the size and modification
  // time it has now, else decoded (and kept when it fits the bound). A failed decode is not kept.
  EngineResult<Samples> sound(const std::filesystem::path& path);

  // Samples holding the file's sound from sample `first` on (at most `count` of them are
  // wanted), which begins at index `offset` of `samples`.
  struct Span {
    Samples samples;
    std::uint64_t offset = 0;
  };
  // The file's whole sound as sound() gives it (offset `first`); for a file found too large to
  // keep, only the span is decoded (offset 0).
  EngineResult<Span> span(const std::filesystem::path& path, std::uint64_t first, std::uint64_t count);

  // A file's sound with its channels read as `read` says, as a clip plays it: `samples` holds
  // the left side (a mono sound's only one) and, for two sides, the right one after it from
  // index `right` on (0: mono). Kept whole as sound() keeps a file, under the file and the
  // reading; the span alone for a file too large to keep. Its span from sample `first` on begins
  // at index `offset` of each side.
  struct Sides {
    Samples samples;
    std::uint64_t right = 0;
    std::uint64_t offset = 0;
  };
  EngineResult<Sides> sides(const std::filesystem::path& path, const ChannelRead& read, std::uint64_t first = 0,
                            std::uint64_t count = UINT64_MAX);

  // Sound made rather than read (a synthesised cue), kept under `key` within the same bound:
  // `make` runs only when the key is not held.
  Samples made(const std::string& key, const std::function<std::vector<float>()>& make);

  // `count` samples of the file's sound from sample `first` on played `speed` times as fast
  // with their pitch and place kept (retime_span, over what span() gives of the file around
  // them): from memory when this span of the file as it is now was retimed so before, else
  // retimed and kept within the same bound. A failed decode or retime is not kept.
  EngineResult<Samples> retimed(const std::filesystem::path& path, std::uint64_t first, double speed,
                                std::uint64_t count);

  // One retimed span, as retimed() takes it.
  struct RetimeAsk {
    std::filesystem::path path;
    std::uint64_t first = 0;
    double speed = 1.0;
    std::uint64_t count = 0;
  };
  // Makes and keeps every span of `asks` that is not held yet, as retimed() would one by one,
  // but retimed side by side on up to `threads` threads (the files are read first, on this
  // thread): a cut's first start retimes its clips at once. The retimer must allow that (the
  // default does). Failures are left for retimed() to meet.
  void retime_ahead(std::span<const RetimeAsk> asks, unsigned threads);

  // Whether the file has an audio stream (file_has_sound), asked once for the file as it is on
  // disk; a file that cannot be read as media has none until it changes.
  bool has_sound(const std::filesystem::path& path);

  // How the files decoded from now on are decoded (none: the defaults).
  void set_decoders(Decoder decoder, SpanDecoder span_decoder = {});
  // How the files read with their channels from now on are decoded (none: decode_sound_channels
  // at 48 kHz, or the file mixed down by decode_audio_span_mono_f32 where the libraries here
  // cannot read it).
  void set_channel_decoder(ChannelDecoder decoder);
  // How the spans retimed from now on are retimed (none: retime_span).
  void set_retimer(Retimer retimer);
  // Lets go of every file kept.
  void clear();

  std::uint64_t bytes() const { return bytes_; }
  // How many sounds are kept: files and made ones.
  std::size_t files() const { return entries_.size(); }
  // Whether the file's current contents are held (does not count as a use).
  bool holds(const std::filesystem::path& path) const;

 private:
  // A file's size and modification time.
  struct Stamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    bool operator==(const Stamp&) const = default;
  };
  static std::optional<Stamp> stamp_of(const std::filesystem::path& path);
  struct Entry {
    // The path's text; a made sound's key after a NUL, which no path holds; or a retimed span's
    // after a 0x01 byte, with the path and the span after a NUL.
    std::string key;
    Stamp stamp;  // the file's when it was read
    Samples samples;
    std::uint64_t right = 0;  // a file read with its channels: where its right side starts (0: mono)
  };
  void drop(std::list<Entry>::iterator it);
  static std::string sides_key(const std::filesystem::path& path, const ChannelRead& read);
  static std::string retimed_key(const std::filesystem::path& path, std::uint64_t first, double speed,
                                 std::uint64_t count);
  // The samples kept under `key` when they were made from the file as it is now (a use); else
  // none, and samples made from an older file are let go.
  std::optional<Samples> held(const std::string& key, const std::optional<Stamp>& stamp);
  // What the retimer reads for a span: the sound (kept whole, or the span's own decode) and the
  // span's first sample in it.
  struct RetimeSource {
    Samples sound;
    std::uint64_t at = 0;
  };
  EngineResult<RetimeSource> retime_source(const std::filesystem::path& path, std::uint64_t first, double speed,
                                           std::uint64_t count);
  void keep(Entry entry);

  std::uint64_t budget_;
  Decoder decoder_;
  SpanDecoder span_decoder_;
  ChannelDecoder channel_decoder_;
  Retimer retimer_;
  // What file_has_sound said of each file, as it was then.
  std::unordered_map<std::string, std::pair<Stamp, bool>> has_sound_;
  // Files whose whole sound was larger than the bound, as they were then (read with their
  // channels: under sides_key).
  std::unordered_map<std::string, Stamp> too_large_;
  std::uint64_t bytes_ = 0;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_path_;
};

}  // namespace ov_engine::audio
