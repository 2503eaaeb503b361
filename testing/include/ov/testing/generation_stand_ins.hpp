#pragma once
// Stand-ins for the generation side of the built-in providers' services, as far
// as the job executor talks to them:
//   fal    queue submit, status and result (queue.fal.run), storage upload
//          (rest.alpha.fal.ai initiate, PUT and files on v3.fal.media);
//   sunra  queue submit, status and result (api.sunra.ai), storage upload
//          (initiate on api.sunra.ai, PUT on storage.sunra.ai), files on cdn.sunra.ai;
//   ElevenLabs  text-to-speech, whose reply is the audio itself;
//   Google      generateContent with inline media;
//   ComfyUI     prompt, history, queue and view on 127.0.0.1 (plain HTTP).
// Each refuses a wrong key the way its service does. Every served media file
// holds `media_bytes`; the requests themselves are recorded by the HttpStandIn.
// Installing the routes again starts the services afresh, as a restarted server
// would: requests made before are unknown to them.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ov/testing/http_stand_in.hpp"

namespace ov_testing {

struct GenerationServices {
  // The key each service accepts, by pack id.
  std::map<std::string, std::string> keys;
  // How many status polls (history reads for ComfyUI) answer "still running"
  // before a request completes.
  int polls_before_done = 2;
  // When set, a queue request ends in status "FAILED" with this "error" value.
  std::optional<nlohmann::json> queue_error;
  // The content of every media file served.
  std::string media_bytes;
  // Media files are sent `media_piece` bytes at a time with `media_piece_gap` after each,
  // for a download slow enough to be cut short; 0 sends them at once.
  std::size_t media_piece = 0;
  std::chrono::milliseconds media_piece_gap{0};

  // The keys of ProviderServices::sample(), two polls, a few bytes of media.
  static GenerationServices sample();

  // Installs (or replaces) the routes; the handlers keep a copy of this and
  // share one counter of requests.
  void install(HttpStandIn& server) const;
};

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace ov_testing
