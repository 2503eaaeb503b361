#include "ov/testing/generation_stand_ins.hpp"

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace ov_testing {

using nlohmann::json;

namespace {

// The handlers' common state. The methods that touch the counter or the maps lock for themselves
// and return copies, so a handler must not hold the mutex when it calls them.
struct Shared {
  GenerationServices config;
  std::mutex mutex;
  int next_id = 0;
  std::map<std::string, int> polls;          // request id -> status polls so far
  std::map<std::string, std::string> model;  // request id -> model path

  std::string new_id(std::string_view prefix, std::string model_path = {}) {
    std::lock_guard lock(mutex);
    // One counter serves all prefixes, so ids are unique across services: a first fal job is
    // "fal-1", and an upload started after it is "u2".
    std::string id = std::string(prefix) + std::to_string(++next_id);
    model[id] = std::move(model_path);
    polls[id] = 0;
    return id;
  }
  // The number of this poll (from 1), or 0 for an unknown request.
  int poll(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = polls.find(id);
    // Looking up with find keeps an unknown id from being entered in the map, where it would then
    // pass for a real request.
    return it == polls.end() ? 0 : ++it->second;
  }
  // Looks without counting. The test is strictly greater: with polls_before_done at 2, polls 1 and
  // 2 report a running job and poll 3 finishes it. Even at 0 one poll is needed first, because a
  // new id starts with a count of 0.
  bool done(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = polls.find(id);
    return it != polls.end() && it->second > config.polls_before_done;
  }
  // The requests (of those whose ids start with `prefix`) not done yet.
  std::vector<std::string> waiting(std::string_view prefix) {
    std::lock_guard lock(mutex);
    std::vector<std::string> ids;
    // The map yields ids in text order, not in order of submission: "cui-10" comes before "cui-2".
    for (const auto& [id, n] : polls)
      if (id.starts_with(prefix) && n <= config.polls_before_done) ids.push_back(id);
    return ids;
  }
  std::string model_of(const std::string& id) {
    std::lock_guard lock(mutex);
    // operator[] would add an empty entry for an unknown id. The callers ask only after done() has
    // returned true, which proves the id is known.
    return model[id];
  }
  std::string key(const std::string& pack_id) const {
    auto it = config.keys.find(pack_id);
    return it == config.keys.end() ? std::string() : it->second;
  }
};

using SharedPtr = std::shared_ptr<Shared>;

// Every kind of media has the same bytes and differs only in its content type. The piece size and
// gap are set here alone, so the JSON replies go out without them.
HttpReply media(const Shared& s, std::string content_type) {
  HttpReply reply = HttpReply::text(200, s.config.media_bytes, std::move(content_type));
  reply.piece = s.config.media_piece;
  reply.piece_gap = s.config.media_piece_gap;
  return reply;
}

// Unlike a parser for objects alone, this lets arrays and bare values through. Handlers that index
// by name must check is_object() first; contains() is simply false for anything but an object.
std::optional<json> json_body(const HttpRequest& req) {
  auto body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

// "<prefix><id>/<rest>": the id, and whether the path goes on after it.
std::pair<std::string, std::string> split_id(std::string_view path, std::string_view prefix) {
  // The path must begin with the prefix, which is cut off by length and not compared.
  // "/v1/queue/requests/sunra-3/status" gives "sunra-3" and "/status"; without a further slash the
  // second part is empty.
  std::string_view rest = path.substr(prefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), {}};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

// --- fal and sunra: "Authorization: Key <key>" ---

bool marketplace_key_ok(const Shared& s, const HttpRequest& req, const std::string& pack_id) {
  return req.header("Authorization") == "Key " + s.key(pack_id);
}

HttpReply marketplace_unauthorized() {
  return HttpReply::json(401, {{"detail", "Authentication is required to access this application."}});
}

// The status body for poll number `poll`, counted from 1. With polls_before_done at 2 the answers
// are IN_QUEUE, IN_PROGRESS, then the final one; at 0 the first poll is already final. A
// configured queue_error takes the place of `done`, and the callers still send it with HTTP 200,
// so a client has to read the failure from the body.
json running_or_final(const Shared& s, int poll, json done) {
  if (poll <= s.config.polls_before_done)
    return {{"status", poll == 1 ? "IN_QUEUE" : "IN_PROGRESS"}, {"queue_position", 0}};
  if (s.config.queue_error) return {{"status", "FAILED"}, {"error", *s.config.queue_error}};
  return done;
}

HttpReply fal_submit(Shared& s, const HttpRequest& req) {
  if (!marketplace_key_ok(s, req, "fal")) return marketplace_unauthorized();
  auto body = json_body(req);
  if (!body || !body->is_object()) return HttpReply::json(422, {{"detail", "Request body must be a JSON object"}});
  // The path without its leading slash is the model. It is kept with the id because it later
  // decides whether the result is a video or an image.
  std::string model = req.path.substr(1);
  std::string id = s.new_id("fal-", model);
  // The links name the public host, not the local server, so a client that follows them comes back
  // through the same routing to fal_request.
  std::string base = "https://queue.fal.run/" + model + "/requests/" + id;
  return HttpReply::json(200, {{"request_id", id},
                               {"status", "IN_QUEUE"},
                               {"status_url", base + "/status"},
                               {"response_url", base},
                               {"queue_position", 0}});
}

HttpReply fal_request(Shared& s, const HttpRequest& req) {
  if (!marketplace_key_ok(s, req, "fal")) return marketplace_unauthorized();
  // A model path can have any number of segments, so the marker is searched for instead of being
  // cut at a fixed place. For "/a/b/requests/fal-1/status" the id is "fal-1" and the rest
  // "/status".
  size_t at = req.path.find("/requests/");
  if (at == std::string::npos) return HttpReply::json(404, {{"detail", "Not found"}});
  auto [id, rest] = split_id(std::string_view(req.path).substr(at), "/requests/");
  std::string base = "https://queue.fal.run" + req.path.substr(0, at) + "/requests/" + id;
  if (rest == "/status") {
    // Only this branch moves the job forward; asking for the result does not count as a poll.
    int poll = s.poll(id);
    if (poll == 0) return HttpReply::json(404, {{"detail", "Request not found"}});
    return HttpReply::json(200, running_or_final(s, poll, {{"status", "COMPLETED"}, {"response_url", base}}));
  }
  // An unknown id ends here as well, since done() is false for it, and so does any tail other than
  // "/status".
  if (!rest.empty() || !s.done(id)) return HttpReply::json(400, {{"detail", "Request is still in progress"}});
  std::string model = s.model_of(id);
  // The shape of the result follows the model's name: a path containing "video" gets one video
  // object, any other a list of images.
  if (model.find("video") != std::string::npos)
    return HttpReply::json(
        200, {{"video", {{"url", "https://v3.fal.media/files/" + id + ".mp4"}, {"content_type", "video/mp4"}}}});
  return HttpReply::json(
      200, {{"images", json::array({{{"url", "https://v3.fal.media/files/" + id + ".png"}, {"width", 1024}}})},
            {"seed", 42}});
}

HttpReply fal_upload_initiate(Shared& s, const HttpRequest& req) {
  if (!marketplace_key_ok(s, req, "fal")) return marketplace_unauthorized();
  if (req.query_param("storage_type") != "fal-cdn-v3")
    return HttpReply::json(400, {{"detail", "Unknown storage type"}});
  auto body = json_body(req);
  if (!body || !body->contains("file_name") || !body->contains("content_type"))
    return HttpReply::json(422, {{"detail", "file_name and content_type are required"}});
  // An upload takes two steps: the client sends the bytes to upload_url, then refers to the file
  // by file_url. The id in both keeps two uploads of the same file name apart.
  std::string id = s.new_id("u");
  return HttpReply::json(200, {{"upload_url", "https://v3.fal.media/upload/" + id + "?signature=stand-in"},
                               {"file_url", "https://v3.fal.media/files/" + id + "/" +
                                                (*body)["file_name"].get<std::string>()}});
}

HttpReply sunra_submit(Shared& s, const HttpRequest& req) {
  if (!marketplace_key_ok(s, req, "sunra")) return marketplace_unauthorized();
  auto body = json_body(req);
  if (!body || !body->is_object()) return HttpReply::json(422, {{"detail", "Request body must be a JSON object"}});
  // What follows "/v1/queue/" is the model. The reply carries no links, so the client has to build
  // the status path from the request id.
  std::string id = s.new_id("sunra-", req.path.substr(std::string_view("/v1/queue/").size()));
  return HttpReply::json(200, {{"request_id", id}, {"status", "QUEUED"}});
}

HttpReply sunra_request(Shared& s, const HttpRequest& req) {
  if (!marketplace_key_ok(s, req, "sunra")) return marketplace_unauthorized();
  // The model is not part of this path, unlike fal's, so the id starts at a fixed place.
  auto [id, rest] = split_id(req.path, "/v1/queue/requests/");
  std::string base = "https://api.sunra.ai/v1/queue/requests/" + id;
  if (rest == "/status") {
    int poll = s.poll(id);
    if (poll == 0) return HttpReply::json(404, {{"detail", "Request not found"}});
    return HttpReply::json(200, running_or_final(s, poll, {{"status", "COMPLETED"}, {"response_url", base}}));
  }
  // The result is withheld until a status poll has reported the job as finished.
  if (!rest.empty() || !s.done(id)) return HttpReply::json(400, {{"detail", "Request is still in progress"}});
  if (s.model_of(id).find("video") != std::string::npos)
    return HttpReply::json(200, {{"video", {{"url", "https://cdn.sunra.ai/outputs/" + id + ".mp4"}}}});
  return HttpReply::json(200, {{"images", json::array({{{"url", "https://cdn.sunra.ai/outputs/" + id + ".png"}}})}});
}

HttpReply sunra_upload_initiate(Shared& s, const HttpRequest& req) {
  if (!marketplace_key_ok(s, req, "sunra")) return marketplace_unauthorized();
  auto body = json_body(req);
  if (!body || !body->contains("file_name") || !body->contains("content_type"))
    return HttpReply::json(422, {{"detail", "file_name and content_type are required"}});
  std::string id = s.new_id("u");
  return HttpReply::json(200, {{"upload_url", "https://storage.sunra.ai/upload/" + id},
                               {"file_url", "https://cdn.sunra.ai/uploads/" + id + "/" +
                                                (*body)["file_name"].get<std::string>()}});
}

// --- ElevenLabs: the reply body is the audio ---

HttpReply elevenlabs_speech(Shared& s, const HttpRequest& req) {
  if (req.header("xi-api-key") != s.key("elevenlabs"))
    return HttpReply::json(401, {{"detail", {{"status", "invalid_api_key"}, {"message", "Invalid API key"}}}});
  auto body = json_body(req);
  // The order of the tests matters: indexing an array by name would throw, so is_object() comes
  // first. A missing "text" becomes null when indexed and is refused as not being a string.
  if (!body || !body->is_object() || !(*body)["text"].is_string() || (*body)["text"].get<std::string>().empty())
    return HttpReply::json(400, {{"detail", {{"status", "invalid_text"}, {"message", "Text is required"}}}});
  return media(s, "audio/mpeg");
}

// --- Google: inline media in the first candidate ---

HttpReply google_generate(Shared& s, const HttpRequest& req) {
  // A bad key is answered with 400 here, not 401, so a client cannot recognise it by the status
  // code alone.
  if (req.header("x-goog-api-key") != s.key("google"))
    return HttpReply::json(400, {{"error",
                                  {{"code", 400},
                                   {"message", "API key not valid. Please pass a valid API key."},
                                   {"status", "INVALID_ARGUMENT"}}}});
  auto body = json_body(req);
  // The route matches only the start of the path, so the method after the model name is checked
  // here; ":streamGenerateContent" is refused, for example.
  if (!req.path.ends_with(":generateContent") || !body || !body->contains("contents"))
    return HttpReply::json(400, {{"error", {{"code", 400}, {"message", "Invalid request"}}}});
  // A text part stands before the image, so a client has to search the parts for inlineData and
  // cannot just take the first.
  json parts = json::array({{{"text", "Here is the image."}},
                            {{"inlineData", {{"mimeType", "image/png"}, {"data", base64_encode(s.config.media_bytes)}}}}});
  return HttpReply::json(200, {{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", parts}}}}})}});
}

// --- ComfyUI ---

HttpReply comfyui_prompt(Shared& s, const HttpRequest& req) {
  auto body = json_body(req);
  if (!body || !body->is_object() || !(*body)["prompt"].is_object())
    return HttpReply::json(400, {{"error", {{"type", "invalid_prompt"}, {"message", "Prompt has no graph"}}}});
  std::string id = s.new_id("cui-");
  return HttpReply::json(200, {{"prompt_id", id}, {"number", 1}, {"node_errors", json::object()}});
}

HttpReply comfyui_history(Shared& s, const HttpRequest& req) {
  std::string id = req.path.substr(std::string_view("/history/").size());
  int poll = s.poll(id);
  // An unknown prompt and an unfinished one look alike: HTTP 200 with an empty object. Each fetch
  // of the history counts as a poll, so with polls_before_done at 2 the third fetch brings the
  // entry.
  if (poll == 0 || poll <= s.config.polls_before_done) return HttpReply::json(200, json::object());
  json image = {{"filename", "ComfyUI_00001_.png"}, {"subfolder", ""}, {"type", "output"}};
  json entry = {{"outputs", {{"9", {{"images", json::array({image})}}}}},
                {"status", {{"status_str", "success"}, {"completed", true}}}};
  return HttpReply::json(200, {{id, entry}});
}

// The prompts that have not run yet, each as ComfyUI lists one: [number, prompt id, graph,
// extra data, outputs to run]. The first is running, the rest pending.
HttpReply comfyui_queue(Shared& s, const HttpRequest&) {
  json running = json::array();
  json pending = json::array();
  int number = 0;
  // Reading the queue does not count as a poll. A prompt leaves it with the history fetch that
  // first returns its entry, because both use the same limit.
  for (const auto& id : s.waiting("cui-")) {
    json item = json::array({number++, id, json::object(), json::object(), json::array()});
    (running.empty() ? running : pending).push_back(std::move(item));
  }
  return HttpReply::json(200, {{"queue_running", running}, {"queue_pending", pending}});
}

}  // namespace

GenerationServices GenerationServices::sample() {
  GenerationServices s;
  s.keys = {{"fal", "fal-test-key"},
            {"sunra", "sunra-test-key"},
            {"elevenlabs", "eleven-test-key"},
            {"google", "google-test-key"}};
  // The PNG signature followed by plain text: enough for a check of the first bytes, but not a
  // picture that decodes. The length, 8 + 15 bytes, has to follow any change to the text, as a
  // larger number would read past the literal.
  s.media_bytes = std::string("\x89PNG\r\n\x1a\n stand-in media", 23);
  return s;
}

void GenerationServices::install(HttpStandIn& server) const {
  // Each install makes its own state from a copy of the configuration, so two servers do not share
  // ids or poll counts, and later changes to this object have no effect.
  auto shared = std::make_shared<Shared>();
  shared->config = *this;
  // Wraps a plain function as a route handler. The captured pointer keeps the state alive for as
  // long as the server holds the route.
  auto bind = [shared](HttpReply (*fn)(Shared&, const HttpRequest&)) {
    return [shared, fn](const HttpRequest& req) { return fn(*shared, req); };
  };
  auto bytes = [shared](std::string type) {
    return [shared, type](const HttpRequest&) { return media(*shared, type); };
  };
  // Uploaded bytes are dropped: a later download from the file's link returns the configured
  // media, not what was sent.
  auto accepted = [](const HttpRequest&) { return HttpReply::text(200, ""); };

  server.route_prefix("POST", "queue.fal.run", "/", bind(fal_submit));
  server.route_prefix("GET", "queue.fal.run", "/", bind(fal_request));
  server.route("POST", "rest.alpha.fal.ai", "/storage/upload/initiate", bind(fal_upload_initiate));
  server.route_prefix("PUT", "v3.fal.media", "/upload/", accepted);
  server.route_prefix("GET", "v3.fal.media", "/files/", bytes("image/png"));

  server.route_prefix("POST", "api.sunra.ai", "/v1/queue/", bind(sunra_submit));
  server.route_prefix("GET", "api.sunra.ai", "/v1/queue/requests/", bind(sunra_request));
  server.route("POST", "api.sunra.ai", "/v1/storage/upload/initiate", bind(sunra_upload_initiate));
  server.route_prefix("PUT", "storage.sunra.ai", "/upload/", accepted);
  // The one prefix covers both the results under /outputs/ and the uploaded files under /uploads/.
  server.route_prefix("GET", "cdn.sunra.ai", "/", bytes("video/mp4"));

  server.route_prefix("POST", "api.elevenlabs.io", "/v1/text-to-speech/", bind(elevenlabs_speech));
  server.route_prefix("POST", "generativelanguage.googleapis.com", "/v1beta/models/", bind(google_generate));

  server.route("POST", "127.0.0.1", "/prompt", bind(comfyui_prompt));
  server.route_prefix("GET", "127.0.0.1", "/history/", bind(comfyui_history));
  server.route("GET", "127.0.0.1", "/queue", bind(comfyui_queue));
  // The query is not looked at, so any file name gets the same image.
  server.route("GET", "127.0.0.1", "/view", bytes("image/png"));
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts a byte such as 0x89 could be negative and its sign bits would spoil the
    // rest of the group. 0x89 0x50 0x4E splits into 34, 21, 1 and 14, giving "iVBO".
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // One byte left over gives two characters and "==", two give three and "=". The 23 sample bytes
  // make seven full groups and two over, 32 characters in all; empty input gives an empty string.
  if (size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace ov_testing
