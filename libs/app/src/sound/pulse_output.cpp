// The program's sound device through a sound server's client library (PulseAudio's; PipeWire's
// pulse server answers it the same way).
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "ov/app/sound_output.hpp"

namespace ov_app {

namespace {

// One frame: a 16-bit sample for each side.
constexpr std::uint32_t kFrameBytes = SoundBlocks::kChannels * sizeof(std::int16_t);

constexpr std::uint32_t bytes_of_ms(std::uint32_t ms) {
  return static_cast<std::uint32_t>(std::uint64_t{kSoundRate} * ms / 1000) * kFrameBytes;
}

// A player's sound thread: real-time round robin at a low real-time priority, else a raised nice
// level, else as it is. Which one it got, for the output's description.
const char* raise_priority() {
  sched_param p{};
  p.sched_priority = std::min(sched_get_priority_min(SCHED_RR) + 4, sched_get_priority_max(SCHED_RR));
  if (pthread_setschedparam(pthread_self(), SCHED_RR, &p) == 0) return "real-time";
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -11) == 0) return "raised";
  return "normal";
}

void drop(pa_operation* op) {
  if (op != nullptr) pa_operation_unref(op);
}

}  // namespace

struct PulseSoundOutput::Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  SoundFeed* feed = nullptr;
  std::shared_ptr<std::atomic<std::uint64_t>> underruns;
  std::atomic<bool> lost{false};
  // On the library's thread, or under the loop's lock:
  bool ready = false;    // connected and playing into the server: a failure from now on is a loss
  bool running = false;  // the feed is read; while resting the server is given silence
  bool priority_tried = false;
  const char* priority = "normal";
  std::uint64_t latency = 0;  // the last the server reported, in samples

  void lose() {
    if (ready && !lost.exchange(true)) feed->lose();
  }

  void on_library_thread() {
    if (priority_tried) return;
    priority_tried = true;
    priority = raise_priority();
  }

  static void context_state(pa_context* c, void* self) {
    auto* conn = static_cast<Connection*>(self);
    conn->on_library_thread();
    const auto state = pa_context_get_state(c);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) conn->lose();
    pa_threaded_mainloop_signal(conn->loop, 0);
  }

  static void stream_state(pa_stream* s, void* self) {
    auto* conn = static_cast<Connection*>(self);
    const auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) conn->lose();
    pa_threaded_mainloop_signal(conn->loop, 0);
  }

  static void underflow(pa_stream*, void* self) {
    auto* conn = static_cast<Connection*>(self);
    if (conn->running) conn->underruns->fetch_add(1);
  }

  // The server asks for `bytes` more: the feed's next samples, each write told how long until it
  // is heard.
  static void write(pa_stream* s, std::size_t bytes, void* self) {
    auto* conn = static_cast<Connection*>(self);
    conn->on_library_thread();
    while (bytes >= kFrameBytes) {
      void* data = nullptr;
      std::size_t n = bytes;
      if (pa_stream_begin_write(s, &data, &n) < 0 || data == nullptr) return;
      n -= n % kFrameBytes;
      if (n == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      auto out = std::span<std::int16_t>(static_cast<std::int16_t*>(data), n / sizeof(std::int16_t));
      if (conn->running) {
        pa_usec_t usec = 0;
        int negative = 0;
        // From the server's last timing report, moved on by the time since: what it holds of this
        // stream plus the sink's own delay. Without a report yet, the last figure stands.
        if (pa_stream_get_latency(s, &usec, &negative) == 0)
          conn->latency = negative != 0 ? 0 : usec * kSoundRate / 1000000;
        conn->feed->set_latency(conn->latency);
        conn->feed->fill(out, std::chrono::steady_clock::now());
      } else {
        std::fill(out.begin(), out.end(), std::int16_t{0});
      }
      if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      bytes -= n;
    }
  }
};

PulseSoundOutput::PulseSoundOutput() : PulseSoundOutput(Options{}) {}

PulseSoundOutput::PulseSoundOutput(Options options)
    : options_(std::move(options)), underruns_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

PulseSoundOutput::~PulseSoundOutput() { close(); }

void PulseSoundOutput::let_go(std::unique_ptr<Connection> c) {
  if (!c || c->loop == nullptr) return;
  pa_threaded_mainloop_lock(c->loop);
  // No callback reaches the feed from here on.
  if (c->stream != nullptr) {
    pa_stream_set_state_callback(c->stream, nullptr, nullptr);
    pa_stream_set_write_callback(c->stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(c->stream, nullptr, nullptr);
    if (pa_stream_get_state(c->stream) == PA_STREAM_READY) pa_stream_disconnect(c->stream);
    pa_stream_unref(c->stream);
    c->stream = nullptr;
  }
  if (c->context != nullptr) {
    pa_context_set_state_callback(c->context, nullptr, nullptr);
    pa_context_disconnect(c->context);
    pa_context_unref(c->context);
    c->context = nullptr;
  }
  pa_threaded_mainloop_unlock(c->loop);
  pa_threaded_mainloop_stop(c->loop);  // joins the library's thread
  pa_threaded_mainloop_free(c->loop);
  c->loop = nullptr;
}

std::expected<SoundOutputInfo, std::string> PulseSoundOutput::open(SoundFeed& feed) {
  std::unique_ptr<Connection> old;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("the sound output is closed"));
    if (opening_ || (connection_ && !connection_->lost.load()))
      return std::unexpected(std::string("the sound output is already open"));
    opening_ = true;
    old = std::move(connection_);
  }
  let_go(std::move(old));
  auto c = std::make_unique<Connection>();
  c->feed = &feed;
  c->underruns = underruns_;
  auto fail = [&](std::string why) -> std::expected<SoundOutputInfo, std::string> {
    if (c->loop != nullptr) pa_threaded_mainloop_unlock(c->loop);
    let_go(std::move(c));
    std::lock_guard lock(mutex_);
    opening_ = false;
    return std::unexpected(std::move(why));
  };

  c->loop = pa_threaded_mainloop_new();
  if (c->loop == nullptr) {
    std::lock_guard lock(mutex_);
    opening_ = false;
    return std::unexpected(std::string("no sound: the sound server's library did not start"));
  }
  pa_threaded_mainloop_set_name(c->loop, "ov-sound");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Orvane");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "orvane");
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "video");
  c->context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop), "Orvane", props);
  pa_proplist_free(props);
  pa_threaded_mainloop_lock(c->loop);
  if (c->context == nullptr) return fail("no sound: the sound server's library did not start");
  pa_context_set_state_callback(c->context, &Connection::context_state, c.get());
  if (pa_context_connect(c->context, options_.server.empty() ? nullptr : options_.server.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(std::string("no sound server: ") + pa_strerror(pa_context_errno(c->context)));
  if (pa_threaded_mainloop_start(c->loop) < 0) return fail("no sound: the sound server's library did not start");
  while (true) {
    const auto state = pa_context_get_state(c->context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state))
      return fail(std::string("no sound server: ") + pa_strerror(pa_context_errno(c->context)));
    pa_threaded_mainloop_wait(c->loop);
  }

  const pa_sample_spec spec{PA_SAMPLE_S16NE, kSoundRate, SoundBlocks::kChannels};
  pa_channel_map sides;
  pa_channel_map_init_stereo(&sides);  // the mix's left first, then its right
  c->stream = pa_stream_new(c->context, "Preview", &spec, &sides);
  if (c->stream == nullptr)
    return fail(std::string("no sound stream: ") + pa_strerror(pa_context_errno(c->context)));
  pa_stream_set_state_callback(c->stream, &Connection::stream_state, c.get());
  pa_stream_set_write_callback(c->stream, &Connection::write, c.get());
  pa_stream_set_underflow_callback(c->stream, &Connection::underflow, c.get());
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = bytes_of_ms(std::max<std::uint32_t>(options_.buffer_ms, 10));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = bytes_of_ms(10);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  // The whole delay to the ear as asked (the server sizes its sink's share to it), timing reports
  // kept up to date, and nothing played before Play.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
  if (pa_stream_connect_playback(c->stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
    return fail(std::string("no sound stream: ") + pa_strerror(pa_context_errno(c->context)));
  while (true) {
    const auto state = pa_stream_get_state(c->stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state))
      return fail(std::string("no sound stream: ") + pa_strerror(pa_context_errno(c->context)));
    pa_threaded_mainloop_wait(c->loop);
  }
  c->ready = true;
  SoundOutputInfo info;
  info.driver = "pulse";
  if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(c->stream)) info.buffer_samples = got->tlength / kFrameBytes;
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(c->stream, &usec, &negative) == 0 && negative == 0)
    c->latency = usec * kSoundRate / 1000000;
  else
    c->latency = info.buffer_samples;
  info.latency_samples = c->latency;
  info.priority = c->priority;
  feed.set_latency(c->latency);
  pa_threaded_mainloop_unlock(c->loop);

  std::unique_lock lock(mutex_);
  opening_ = false;
  if (closed_) {
    lock.unlock();
    let_go(std::move(c));
    return std::unexpected(std::string("the sound output is closed"));
  }
  connection_ = std::move(c);
  const bool running = running_;
  lock.unlock();
  set_running(running);
  return info;
}

bool PulseSoundOutput::lost() const {
  std::lock_guard lock(mutex_);
  return connection_ && connection_->lost.load();
}

std::uint64_t PulseSoundOutput::underruns() const { return underruns_->load(); }

void PulseSoundOutput::set_running(bool running) {
  std::lock_guard lock(mutex_);
  running_ = running;
  Connection* c = connection_.get();
  if (c == nullptr || c->lost.load()) return;
  pa_threaded_mainloop_lock(c->loop);
  if (pa_stream_get_state(c->stream) == PA_STREAM_READY && c->running != running) {
    c->running = running;
    // Whatever the server holds goes either way: silence written while resting, or the run that
    // ended. The server asks again for what the flush freed, and the feed's run starts there.
    // (A new run while running, a jump, follows what is queued: each write says when it is heard.)
    if (running) {
      drop(pa_stream_flush(c->stream, nullptr, nullptr));
      drop(pa_stream_cork(c->stream, 0, nullptr, nullptr));
      drop(pa_stream_update_timing_info(c->stream, nullptr, nullptr));
    } else {
      drop(pa_stream_cork(c->stream, 1, nullptr, nullptr));
      drop(pa_stream_flush(c->stream, nullptr, nullptr));
    }
  }
  pa_threaded_mainloop_unlock(c->loop);
}

void PulseSoundOutput::close() {
  std::unique_ptr<Connection> c;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    c = std::move(connection_);
  }
  let_go(std::move(c));
}

std::shared_ptr<SoundOutput> system_sound_output() {
  const char* driver = std::getenv("SDL_AUDIODRIVER");
  if (driver != nullptr && *driver != '\0') return std::make_shared<SdlSoundOutput>();
  return std::make_shared<PulseSoundOutput>();
}

}  // namespace ov_app
