// The program's sound device through SDL2's audio.
#include <SDL.h>

#include <chrono>
#include <string_view>

#include "ov/app/sound_output.hpp"

namespace ov_app {

struct SdlSoundOutput::Device {
  SDL_AudioDeviceID id = 0;
  SoundFeed* feed = nullptr;

  // SDL's thread: with the format asked for exactly (SDL converts after), `len` is whole frames.
  static void pull(void* self, Uint8* stream, int len) {
    const auto at = std::chrono::steady_clock::now();
    auto* d = static_cast<Device*>(self);
    auto* samples = reinterpret_cast<std::int16_t*>(stream);
    d->feed->fill(std::span<std::int16_t>(samples, static_cast<std::size_t>(len) / sizeof(std::int16_t)), at);
  }
};

SdlSoundOutput::SdlSoundOutput() = default;

SdlSoundOutput::~SdlSoundOutput() { close(); }

std::expected<SoundOutputInfo, std::string> SdlSoundOutput::open(SoundFeed& feed) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("the sound output is closed"));
    if (opening_ || (device_ && SDL_GetAudioDeviceStatus(device_->id) != SDL_AUDIO_STOPPED))
      return std::unexpected(std::string("the sound output is already open"));
    opening_ = true;
    if (device_) {
      // The old device went away: let it go before SDL looks for one again.
      SDL_CloseAudioDevice(device_->id);
      device_.reset();
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
  }
  // Not under the lock: SDL's start can take long (it asks the session bus, which may never
  // answer), and close() must never wait for it.
  // SDL's audio brings its event queue, which would otherwise take SIGINT and SIGTERM for itself:
  // the program's own handlers close it.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  auto fail = [&](std::string why) -> std::expected<SoundOutputInfo, std::string> {
    std::lock_guard lock(mutex_);
    opening_ = false;
    return std::unexpected(std::move(why));
  };
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return fail(std::string("no sound: ") + SDL_GetError());
  auto device = std::make_unique<Device>();
  device->feed = &feed;
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(kSoundRate);
  want.format = AUDIO_S16SYS;
  want.channels = SoundBlocks::kChannels;
  want.samples = kBufferSamples;
  want.callback = &Device::pull;
  want.userdata = device.get();
  SDL_AudioSpec have{};
  // No change allowed: SDL converts to whatever the device takes, so each pull is our format. It
  // opens paused.
  device->id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device->id == 0) {
    std::string why = std::string("no sound device: ") + SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return fail(std::move(why));
  }
  SoundOutputInfo info;
  const char* driver = SDL_GetCurrentAudioDriver();
  info.driver = driver != nullptr ? driver : "";
  info.buffer_samples = have.samples;
  // The disk driver writes each pull as it takes it and the dummy one drops it; a sound card's
  // driver holds about two pulls before the ear.
  const bool held = info.driver != "disk" && info.driver != "dummy";
  info.latency_samples = held ? 2 * static_cast<std::uint64_t>(have.samples) : 0;
  feed.set_latency(info.latency_samples);
  std::lock_guard lock(mutex_);
  opening_ = false;
  if (closed_) {
    // Closed while it opened: let it go at once.
    SDL_CloseAudioDevice(device->id);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return std::unexpected(std::string("the sound output is closed"));
  }
  SDL_PauseAudioDevice(device->id, running_ ? 0 : 1);
  device_ = std::move(device);
  return info;
}

bool SdlSoundOutput::lost() const {
  std::lock_guard lock(mutex_);
  // SDL stops a device it lost and leaves it so.
  return device_ && SDL_GetAudioDeviceStatus(device_->id) == SDL_AUDIO_STOPPED;
}

void SdlSoundOutput::set_running(bool running) {
  std::lock_guard lock(mutex_);
  running_ = running;
  if (device_) SDL_PauseAudioDevice(device_->id, running ? 0 : 1);
}

void SdlSoundOutput::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (!device_) return;
  // Joins SDL's thread: no pull comes after this.
  SDL_CloseAudioDevice(device_->id);
  device_.reset();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace ov_app
