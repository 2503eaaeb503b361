// The job executor against stand-ins of the five services: each flow end to end, the
// failures each flow reports, local media uploads, and stopping a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "ov/core/sys/files.hpp"
#include "ov/providers/executor/job.hpp"
#include "ov/providers/executor/upload.hpp"
#include "ov/testing/temp_dir.hpp"
#include "job_fixture.hpp"

using namespace ov_providers::executor;
using ov_core::json::Value;
using ov_core::model::MediaKind;
using ov_provider_spec::ProviderKind;
using ov_provider_spec::ProviderPack;
using ov_providers::test::builtin_pack;
using ov_providers::test::StandInEnv;
using ov_testing::GenerationServices;
using ov_testing::HttpReply;
using ov_testing::HttpRequest;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ov_providers::test::JobTest;
using ov_providers::test::kJobId;
namespace fs = std::filesystem;

namespace {

// Dereferences the parse result without a check, so it is for text known to be valid JSON. Request
// bodies are passed through it too where a test compares them as values, so spacing does not
// count.
Value parse(const std::string& text) { return *ov_core::json::parse_value(text); }

// ---- The four flows end to end ----

TEST_F(JobTest, FalQueueJobSubmitsPollsAndDownloadsTheImage) {
  services.polls_before_done = 16;
  services.install(env.server);
  // The prompt travels apart from the inputs, and the executor merges it into them under "prompt"
  // before it submits.
  auto r = run(builtin_pack("fal"), "fal-ai/flux/dev", "a red fox", Value{{"image_size", "square_hd"}});
  ASSERT_TRUE(r.result.has_value()) << r.result.error();

  EXPECT_EQ(r.result->rel_path, "media/generated/job_0f1e2d3c.png");
  EXPECT_EQ(r.result->abs_path, root / "media/generated/job_0f1e2d3c.png");
  EXPECT_EQ(r.result->kind, MediaKind::Image);
  EXPECT_EQ(file_text(r.result->abs_path), services.media_bytes);
  // The reply headers go to a hidden temporary file beside the output while the job runs. It must
  // be gone once the job has succeeded, or the project folder would collect one for each job.
  EXPECT_FALSE(fs::exists(root / "media/generated/.job_0f1e2d3c.headers.tmp"));

  // The id and status URL are announced once, at submission and not at each poll. They are the
  // same two values that resume takes to pick the job up later.
  ASSERT_EQ(r.remote_refs.size(), 1u);
  EXPECT_EQ(r.remote_refs[0].first, "fal-1");
  EXPECT_EQ(r.remote_refs[0].second, "https://queue.fal.run/fal-ai/flux/dev/requests/fal-1/status");

  // 0.08 at the start, 0.2 after the submission, one figure per running status, 0.9 before the download.
  ASSERT_EQ(r.progress.size(), 2u + 16u + 1u);
  EXPECT_THAT(r.progress[0], FloatEq(0.08f));
  EXPECT_THAT(r.progress[1], FloatEq(0.2f));
  // Attempt n is reported at index n + 2, after the two fixed figures. The values checked fit
  // steps of 0.04: 0.25 + 1 x 0.04 = 0.29, and 0.25 + 15 x 0.04 = 0.85. The poll that finds the
  // job done adds no figure of its own, hence 16 figures for 17 polls.
  EXPECT_THAT(r.progress[2], FloatEq(0.25f));   // attempt 0
  EXPECT_THAT(r.progress[3], FloatEq(0.29f));   // attempt 1
  EXPECT_THAT(r.progress[17], FloatEq(0.85f));  // attempt 15
  EXPECT_THAT(r.progress.back(), FloatEq(0.9f));

  auto queue = requests_to("queue.fal.run");
  ASSERT_EQ(queue.size(), 1u + 17u + 1u);  // submit, 17 status polls, the result
  EXPECT_EQ(queue[0].method, "POST");
  // The body is compared as text, so this also fixes its compact form and its key order, with
  // "image_size" ahead of "prompt".
  EXPECT_EQ(queue[0].body, R"({"image_size":"square_hd","prompt":"a red fox"})");
  for (const auto& q : queue) EXPECT_EQ(q.header("Authorization"), "Key fal-test-key");
  // The finished status held no media here, so one more request fetches the result. Its path is
  // the status path without "/status".
  EXPECT_EQ(queue.back().path, "/fal-ai/flux/dev/requests/fal-1");
  // The media host never sees the key.
  auto media = requests_to("v3.fal.media");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].path, "/files/fal-1.png");
  EXPECT_FALSE(media[0].header("Authorization").has_value());
}

TEST_F(JobTest, SunraVideoJobUploadsLocalMediaFirst) {
  // Bytes above 0x7F show that the PUT carries the file raw and not converted to text.
  const std::string still = "\xFF\xD8\xFF\xE0 jpeg bytes";
  write_file("media/imports/still.jpg", still);
  // The same path stands once as a plain member and once inside an array, so the search and the
  // replacement both have to go below the top level. The number has to come through unchanged.
  Value inputs = parse(R"({"image_url": "media/imports/still.jpg", "tail": ["media/imports/still.jpg"],
                           "duration": 5})");
  auto r = run(builtin_pack("sunra"), "kling/kling-v2-1-master/image-to-video", "the fox runs", inputs);
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  EXPECT_EQ(r.result->rel_path, "media/generated/job_0f1e2d3c.mp4");
  EXPECT_EQ(r.result->kind, MediaKind::Video);
  EXPECT_EQ(file_text(r.result->abs_path), services.media_bytes);

  // One upload for the path named twice.
  auto api = requests_to("api.sunra.ai");
  // Only the first two requests are looked at by index: the upload has to be initiated before the
  // job is submitted, because the submission needs the file's remote URL. The polls that follow
  // are left uncounted, hence "at least".
  ASSERT_GE(api.size(), 2u);
  EXPECT_EQ(api[0].path, "/v1/storage/upload/initiate");
  EXPECT_EQ(api[0].body, R"({"content_type":"image/jpeg","file_name":"still.jpg"})");
  EXPECT_EQ(api[0].header("Authorization"), "Key sunra-test-key");
  auto puts = requests_to("storage.sunra.ai");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].body, still);
  EXPECT_EQ(puts[0].header("Content-Type"), "image/jpeg");
  // The storage host gets the file's bytes and type but not the API key, which goes to the API
  // host alone.
  EXPECT_FALSE(puts[0].header("Authorization").has_value());

  // The submission names the uploaded file in both places; no status URL came back, so the
  // pack's template is polled.
  EXPECT_EQ(api[1].path, "/v1/queue/kling/kling-v2-1-master/image-to-video");
  EXPECT_EQ(parse(api[1].body),
            parse(R"({"duration": 5, "image_url": "https://cdn.sunra.ai/uploads/u1/still.jpg",
                      "prompt": "the fox runs", "tail": ["https://cdn.sunra.ai/uploads/u1/still.jpg"]})"));
  // Sunra's status path holds just the request id, while fal's holds the model path as well. The
  // announced URL is the filled-in template, so a later resume needs no knowledge of how it was
  // made.
  ASSERT_EQ(r.remote_refs.size(), 1u);
  EXPECT_EQ(r.remote_refs[0].second, "https://api.sunra.ai/v1/queue/requests/sunra-2/status");
  auto cdn = requests_to("cdn.sunra.ai");
  ASSERT_EQ(cdn.size(), 1u);
  EXPECT_FALSE(cdn[0].header("Authorization").has_value());
}

TEST_F(JobTest, ElevenLabsSpeechWritesTheReplyAsMp3) {
  // This flow is a single request: the model id becomes the path, the prompt becomes the "text"
  // member, and the reply body is itself the audio file. No job is queued at the service.
  auto r = run(builtin_pack("elevenlabs"), "text-to-speech/voice123", "Hello there",
               Value{{"model_id", "eleven_multilingual_v2"}});
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  EXPECT_EQ(r.result->rel_path, "media/generated/job_0f1e2d3c.mp3");
  EXPECT_EQ(r.result->kind, MediaKind::Audio);
  EXPECT_EQ(file_text(r.result->abs_path), services.media_bytes);
  // With no polling and no separate download there are just two figures, one at the start and one
  // once the audio is there. For the same reason no request id is announced.
  EXPECT_THAT(r.progress, ElementsAre(FloatEq(0.08f), FloatEq(0.95f)));
  EXPECT_TRUE(r.remote_refs.empty());

  auto reqs = requests_to("api.elevenlabs.io");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/text-to-speech/voice123");
  EXPECT_EQ(reqs[0].body, R"({"model_id":"eleven_multilingual_v2","text":"Hello there"})");
  EXPECT_EQ(reqs[0].header("Accept"), "audio/mpeg");
  EXPECT_EQ(reqs[0].header("xi-api-key"), "eleven-test-key");
}

TEST_F(JobTest, ElevenLabsKeepsItsOwnTextAndReportsRefusals) {
  // A "text" member in the inputs wins over the prompt, which is then dropped and not sent under
  // another name.
  auto own = run(builtin_pack("elevenlabs"), "text-to-speech/v", "ignored", Value{{"text", "Mine"}});
  ASSERT_TRUE(own.result.has_value()) << own.result.error();
  EXPECT_EQ(env.server.requests().back().body, R"({"text":"Mine"})");

  // A blank prompt adds nothing, and the service refuses the empty request.
  auto blank = run(builtin_pack("elevenlabs"), "text-to-speech/v", "   ", Value::object());
  ASSERT_FALSE(blank.result.has_value());
  EXPECT_THAT(blank.result.error(),
              StartsWith("HTTP POST failed for 'https://api.elevenlabs.io/v1/text-to-speech/v': "));
  EXPECT_THAT(blank.result.error(), HasSubstr("400"));
}

TEST_F(JobTest, GoogleInlineMediaIsDecodedIntoTheProject) {
  // The prompt is wrapped in Google's contents and parts, and the model id, which already begins
  // with "models/", goes in front of ":generateContent". The media comes back as base64 within the
  // reply, so one request does the whole job.
  auto r = run(builtin_pack("google"), "models/gemini-2.5-flash-image", "a lighthouse", Value::object());
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  EXPECT_EQ(r.result->rel_path, "media/generated/job_0f1e2d3c.png");
  EXPECT_EQ(r.result->kind, MediaKind::Image);
  EXPECT_EQ(file_text(r.result->abs_path), services.media_bytes);
  // There is no download step, so the 0.9 reported ahead of a download in the queue flow does not
  // appear.
  EXPECT_THAT(r.progress, ElementsAre(FloatEq(0.08f), FloatEq(0.7f)));
  auto reqs = requests_to("generativelanguage.googleapis.com");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1beta/models/gemini-2.5-flash-image:generateContent");
  EXPECT_EQ(reqs[0].body, R"({"contents":[{"parts":[{"text":"a lighthouse"}]}]})");
  EXPECT_EQ(reqs[0].header("x-goog-api-key"), "google-test-key");
}

TEST_F(JobTest, GoogleReplies) {
  const std::string path = "/v1beta/models/veo:generateContent";  // model "models/veo"
  // One field serves both outcomes: the loop compares it with the path on success and with the
  // error on failure, in full both times.
  struct Case {
    const char* name;
    nlohmann::json reply;
    std::string expected;  // rel_path, or the start of the error
  };
  // In nested braces like these, nlohmann::json turns a list of pairs that each start with a
  // string into an object, and other lists into arrays. The inline media sits at different depths
  // in the cases, so it has to be found wherever it is. In the last case "-" is byte 45, which
  // standard base64 does not use, so decoding stops there.
  const std::vector<Case> cases{
      {"inline video wins over a URL",
       {{"candidates", {{{"content", {{"parts", {{{"inlineData", {{"mimeType", "video/mp4"}, {"data", "aGk="}}}}}}}}}}},
        {"url", "https://generativelanguage.googleapis.com/files/x.png"}},
       "media/generated/job_0f1e2d3c.mp4"},
      {"a media URL is downloaded",
       {{"response", {{"video", {{"url", "https://generativelanguage.googleapis.com/files/clip.webm"}}}}}},
       "media/generated/job_0f1e2d3c.webm"},
      {"neither", {{"candidates", nlohmann::json::array()}},
       R"(Google AI response did not contain inline media or a media URL: {"candidates":[]})"},
      {"bad base64", {{"inlineData", {{"mimeType", "image/png"}, {"data", "a-b"}}}}, "Invalid base64 byte: 45"},
  };
  // The URL's ending and the content type agree on webm, so the case does not tell which of the
  // two decides the extension.
  env.server.route("GET", "generativelanguage.googleapis.com", "/files/clip.webm",
                   [](const HttpRequest&) { return HttpReply::text(200, "webm", "video/webm"); });
  for (const auto& c : cases) {
    // Each pass routes the same path again, and the newest route has to answer, or the later cases
    // would be given the first case's reply.
    env.server.route("POST", "generativelanguage.googleapis.com", path,
                     [reply = c.reply](const HttpRequest&) { return HttpReply::json(200, reply); });
    auto r = run(builtin_pack("google"), "models/veo", "p", Value::object());
    if (r.result) EXPECT_EQ(r.result->rel_path, c.expected) << c.name;
    else EXPECT_EQ(r.result.error(), c.expected) << c.name;
  }
  // "aGk=" is base64 for "hi". The later cases wrote a .webm or failed, so the first case's file
  // is still there to check after the loop.
  EXPECT_EQ(file_text(root / "media/generated/job_0f1e2d3c.mp4"), "hi");
}

TEST_F(JobTest, ComfyUiPostsTheGraphAndFetchesTheViewedOutput) {
  Value graph = parse(R"({"3": {"class_type": "KSampler", "inputs": {"seed": 5}}})");
  // The inputs are the node graph itself, and no prompt text is given. The server is local, so no
  // key is needed, but the run has to be approved.
  auto r = run(builtin_pack("comfyui-local"), "any", std::nullopt, graph, std::nullopt, /*approved=*/true);
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  EXPECT_EQ(r.result->rel_path, "media/generated/job_0f1e2d3c.png");
  EXPECT_EQ(file_text(r.result->abs_path), services.media_bytes);
  // Two history reads find nothing yet and report 0.25 and 0.3, steps of 0.05 where the queue flow
  // takes 0.04. The third read finds the output and leads to 0.9 and the download.
  EXPECT_THAT(r.progress, ElementsAre(FloatEq(0.08f), FloatEq(0.2f), FloatEq(0.25f), FloatEq(0.3f), FloatEq(0.9f)));
  // The prompt id is announced with the history URL that follows it, as soon as it came.
  ASSERT_EQ(r.remote_refs.size(), 1u);
  EXPECT_EQ(r.remote_refs[0].first, "cui-1");
  EXPECT_EQ(r.remote_refs[0].second, "http://127.0.0.1:8188/history/cui-1");

  auto reqs = requests_to("127.0.0.1");
  // One POST of the graph, three history reads and one fetch of the output.
  ASSERT_EQ(reqs.size(), 1u + 3u + 1u);
  EXPECT_FALSE(reqs[0].tls);
  // A bare graph is wrapped under "prompt", beside a client id and the prompt text. That text is
  // sent as an empty string when there is no prompt, not left out.
  EXPECT_EQ(parse(reqs[0].body),
            parse(R"({"client_id": "orvane", "extra_data": {"text_prompt": ""},
                      "prompt": {"3": {"class_type": "KSampler", "inputs": {"seed": 5}}}})"));
  EXPECT_EQ(reqs[1].path, "/history/cui-1");
  // An empty subfolder stays in the query as "subfolder=" and is not dropped.
  EXPECT_EQ(reqs.back().target, "/view?filename=ComfyUI_00001_.png&subfolder=&type=output");
}

TEST_F(JobTest, ComfyUiHistoryPicksTheFirstNodeByKeyAndItsVideoFirst) {
  env.server.route("POST", "127.0.0.1", "/prompt",
                   [](const HttpRequest&) { return HttpReply::json(200, {{"prompt_id", "p1"}}); });
  // Keys are ordered as strings, so "10" comes before "9" and its node is taken, although 9 is the
  // smaller number and stands first in the text. Within node 10 the videos list is preferred to
  // the images list, which gives "clip 1.mp4".
  env.server.route("GET", "127.0.0.1", "/history/p1", [](const HttpRequest&) {
    return HttpReply::json(200, nlohmann::json::parse(R"({"p1": {"outputs": {
        "9": {"images": [{"filename": "a.png"}]},
        "10": {"images": [{"filename": "b.png"}], "videos": [{"filename": "clip 1.mp4", "subfolder": "v"}]}}}})"));
  });
  auto r = run(builtin_pack("comfyui-local"), "any", "p", Value{{"prompt", {{"1", 2}}}}, std::nullopt, true);
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  EXPECT_EQ(r.result->rel_path, "media/generated/job_0f1e2d3c.mp4");
  EXPECT_EQ(r.result->kind, MediaKind::Video);
  // The prompt "p" passed to run is not added either, nor are the client id and extra data that a
  // bare graph gets.
  auto reqs = requests_to("127.0.0.1");
  // Inputs that hold "prompt" go out unchanged.
  EXPECT_EQ(reqs[0].body, R"({"prompt":{"1":2}})");
  EXPECT_EQ(reqs.back().path, "/view");
  // query_param gives the decoded value, so the space in the name is back. The history entry named
  // no "type", and "output" is used in its place.
  EXPECT_EQ(reqs.back().query_param("filename"), "clip 1.mp4");
  EXPECT_EQ(reqs.back().query_param("subfolder"), "v");
  EXPECT_EQ(reqs.back().query_param("type"), "output");
}

TEST_F(JobTest, ComfyUiEncodesTheServersNamesInItsUrls) {
  // A prompt id and output names with characters that would end a path segment or add a
  // query parameter if placed unencoded.
  env.server.route("POST", "127.0.0.1", "/prompt",
                   [](const HttpRequest&) { return HttpReply::json(200, {{"prompt_id", "p/1 ?x=#"}}); });
  std::atomic<int> history_reads{0};
  env.server.route_prefix("GET", "127.0.0.1", "/history/", [&](const HttpRequest& req) {
    // The path is compared in its encoded form. The whole id must be one segment: "/" becomes %2F,
    // the space %20, "?" %3F, "=" %3D and "#" %23. Any other spelling gets a 404, so the run
    // cannot pass by accident.
    if (req.path != "/history/p%2F1%20%3Fx%3D%23") return HttpReply::json(404, {{"error", req.target}});
    ++history_reads;
    // The history is keyed by the raw id, so the executor has to encode the id for the URL and yet
    // look it up in the reply as it came.
    return HttpReply::json(200, nlohmann::json::parse(R"({"p/1 ?x=#": {"outputs": {"9": {"images": [
        {"filename": "a&type=temp#b.png", "subfolder": "x y/../z", "type": "out put&x=1"}]}}}})"));
  });
  auto r = run(builtin_pack("comfyui-local"), "any", "p", Value::object(), std::nullopt, true);
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  EXPECT_EQ(history_reads, 1);
  auto reqs = requests_to("127.0.0.1");
  const auto& view = reqs.back();
  EXPECT_EQ(view.path, "/view");
  // Decoded again, each value has to match what the server sent. If "&type=temp" had gone out
  // unencoded, the file name would have been cut to "a" and a second "type" parameter added.
  EXPECT_EQ(view.query_param("filename"), "a&type=temp#b.png");
  EXPECT_EQ(view.query_param("subfolder"), "x y/../z");
  EXPECT_EQ(view.query_param("type"), "out put&x=1");
  // A query value may keep its "/", so "x y/../z" becomes "x%20y/../z", while "&", "=", "#" and
  // the space are encoded. In the history path the "/" is encoded as well, because there it would
  // start a new segment.
  EXPECT_EQ(view.target, "/view?filename=a%26type%3Dtemp%23b.png&subfolder=x%20y/../z&type=out%20put%26x%3D1");

  // A dot segment could only climb out of the history path: no usable prompt id.
  env.server.route("POST", "127.0.0.1", "/prompt",
                   [](const HttpRequest&) { return HttpReply::json(200, {{"prompt_id", ".."}}); });
  // Percent-encoding leaves dots as they are, so it cannot make ".." harmless the way it does "/"
  // or "?". The id is refused with the same message as a reply that has no usable id.
  auto dots = run(builtin_pack("comfyui-local"), "any", "p", Value::object(), std::nullopt, true);
  ASSERT_FALSE(dots.result.has_value());
  EXPECT_EQ(dots.result.error(), R"(Local ComfyUI did not return prompt_id: {"prompt_id":".."})");
}

TEST_F(JobTest, ComfyUiOutputKindFollowsTheFileName) {
  // The list a file is found under does not settle its kind; the name's extension does, whatever
  // its case. The extension written is a normalised one: "take.WAV" becomes .wav, "still.jpeg"
  // becomes .jpg, and a .gif counts as an image and is saved under .png.
  struct Case {
    const char* list;
    const char* file_name;
    std::string rel_path;
    MediaKind kind;
  };
  const std::vector<Case> cases{{"gifs", "anim.gif", "media/generated/job_0f1e2d3c.png", MediaKind::Image},
                                {"audio", "take.WAV", "media/generated/job_0f1e2d3c.wav", MediaKind::Audio},
                                {"videos", "clip.mp4", "media/generated/job_0f1e2d3c.mp4", MediaKind::Video},
                                {"images", "still.jpeg", "media/generated/job_0f1e2d3c.jpg", MediaKind::Image}};
  env.server.route("POST", "127.0.0.1", "/prompt",
                   [](const HttpRequest&) { return HttpReply::json(200, {{"prompt_id", "p1"}}); });
  for (const auto& c : cases) {
    // For the first case the braces build {"p1": {"outputs": {"5": {"gifs": [{"filename":
    // "anim.gif"}]}}}}, a single node with a single list, so no order of preference comes into
    // play.
    nlohmann::json history = {{"p1", {{"outputs", {{"5", {{c.list, {{{"filename", c.file_name}}}}}}}}}}};
    env.server.route("GET", "127.0.0.1", "/history/p1",
                     [history](const HttpRequest&) { return HttpReply::json(200, history); });
    auto r = run(builtin_pack("comfyui-local"), "any", "p", Value::object(), std::nullopt, true);
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    EXPECT_EQ(r.result->rel_path, c.rel_path) << c.file_name;
    EXPECT_EQ(r.result->kind, c.kind) << c.file_name;
  }
}

TEST_F(JobTest, ComfyUiNeedsApprovalAndAPromptId) {
  // Approval is checked before anything is sent, so a refused run leaves the server without a
  // single request.
  auto unapproved = run(builtin_pack("comfyui-local"), "any", "p", Value::object(), std::nullopt, false);
  ASSERT_FALSE(unapproved.result.has_value());
  EXPECT_EQ(unapproved.result.error(), "Local provider 'comfyui-local' requires explicit user approval before use");
  EXPECT_TRUE(env.server.requests().empty());

  // The id has to be a string: 7 is not converted, and "request_id" is not used in its place,
  // though it is a string. The error quotes the reply so the user can see what the server sent.
  env.server.route("POST", "127.0.0.1", "/prompt", [](const HttpRequest&) {
    return HttpReply::json(200, {{"prompt_id", 7}, {"request_id", "r"}});
  });
  auto numeric = run(builtin_pack("comfyui-local"), "any", "p", Value::object(), std::nullopt, true);
  ASSERT_FALSE(numeric.result.has_value());
  EXPECT_EQ(numeric.result.error(), R"(Local ComfyUI did not return prompt_id: {"prompt_id":7,"request_id":"r"})");
}

// ---- Taking a job up by its request id ----

// A prompt posted to the ComfyUI stand-in by "an earlier run": its id.
std::string post_prompt(const StandInEnv& env) {
  // Uses the executor's request helper and not a full run, so nothing polls for the prompt or
  // fetches its output, and it is still pending when a test takes the job up.
  auto reply = curl_json_request(builtin_pack("comfyui-local"), "POST", "http://127.0.0.1:8188/prompt", std::nullopt,
                                 Value{{"prompt", {{"3", {{"class_type", "KSampler"}}}}}}, env.curl());
  EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
  // A fatal ASSERT needs a function that returns void, so a failed post is recorded by the EXPECT
  // above and an empty id is returned.
  return reply ? (*reply)["prompt_id"].get<std::string>() : std::string();
}

// Matches the path exactly and without its query, so "/view" counts the fetch whatever its
// parameters are.
size_t count_requests(const std::vector<HttpRequest>& reqs, std::string_view method, std::string_view path) {
  return static_cast<size_t>(
      std::count_if(reqs.begin(), reqs.end(), [&](const HttpRequest& r) { return r.method == method && r.path == path; }));
}

TEST_F(JobTest, ComfyUiJobIsTakenUpByItsPromptIdWithoutASecondPrompt) {
  // The prompt is still queued on the server when the job is taken up: the history does not
  // list it yet, the queue does.
  services.polls_before_done = 3;
  services.install(env.server);
  const std::string id = post_prompt(env);
  // Forgets the prompt posted above, so the counts below cover the resumed run alone and a second
  // POST would show.
  env.server.clear_requests();

  auto r = resume(builtin_pack("comfyui-local"), id, "http://127.0.0.1:8188/history/" + id);
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  EXPECT_EQ(r.result->rel_path, "media/generated/job_0f1e2d3c.png");
  EXPECT_EQ(file_text(r.result->abs_path), services.media_bytes);
  const auto reqs = requests_to("127.0.0.1");
  // Three history reads miss, and each miss is followed by a look at the queue, which still lists
  // the prompt, so polling goes on. The fourth read finds the output: 4 history reads, 3 queue
  // reads, one fetch and no new prompt.
  EXPECT_EQ(count_requests(reqs, "POST", "/prompt"), 0u);
  EXPECT_EQ(count_requests(reqs, "GET", "/history/" + id), 4u);
  EXPECT_EQ(count_requests(reqs, "GET", "/queue"), 3u);
  EXPECT_EQ(count_requests(reqs, "GET", "/view"), 1u);
  EXPECT_THAT(r.progress.back(), FloatEq(0.9f));
}

TEST_F(JobTest, ComfyUiTakeUpFailsSayingTheServerNoLongerKnowsThePrompt) {
  services.polls_before_done = 3;
  services.install(env.server);
  const std::string id = post_prompt(env);
  // The server restarts: its history and queue start empty.
  services.install(env.server);
  env.server.clear_requests();

  // The id and URL are from before the restart. An unknown id must end in an error and not in
  // endless polling, nor in sending the graph again, which could do the work twice.
  auto r = resume(builtin_pack("comfyui-local"), id, "http://127.0.0.1:8188/history/" + id);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error(),
            "Local ComfyUI no longer knows prompt 'cui-1': it is neither in the server's history nor in its queue (the "
            "server may have restarted since), so the job cannot be taken up; it was not sent again");
  // Two looks at each, in case the prompt moved from the queue to the history between them.
  const auto reqs = requests_to("127.0.0.1");
  EXPECT_EQ(count_requests(reqs, "GET", "/history/" + id), 2u);
  EXPECT_EQ(count_requests(reqs, "GET", "/queue"), 2u);
  // Two history reads and two queue reads make up the whole total, so nothing was posted or
  // downloaded.
  EXPECT_EQ(reqs.size(), 4u);
}

TEST_F(JobTest, FlowsWithoutARequestIdHaveNothingToTakeUpBy) {
  // Both services answer in the same request that asks, so there is no job on their side to return
  // to. The error comes before any request, and the status URL is not contacted.
  for (const char* pack : {"elevenlabs", "google"}) {
    auto r = resume(builtin_pack(pack), "r1", "https://example.invalid/r1");
    ASSERT_FALSE(r.result.has_value());
    EXPECT_THAT(r.result.error(), HasSubstr("gives no request id to take a job up by")) << pack;
  }
  EXPECT_TRUE(env.server.requests().empty());
}

// ---- Failures of the common start and the queue flow ----

TEST_F(JobTest, CloudPackWithoutUsableKeyFailsAfterMakingTheFolder) {
  for (auto key : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    auto r = run(builtin_pack("fal"), "fal-ai/flux/dev", "p", Value::object(), key);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(),
              "No API key configured for 'FAL'. Open Providers and save your key in the system keyring first.");
  }
  EXPECT_TRUE(fs::is_directory(root / "media/generated"));
  EXPECT_TRUE(env.server.requests().empty());
}

TEST_F(JobTest, SubmitUrlMustPassTheAllowList) {
  ProviderPack pack = builtin_pack("fal");
  // The template changes but the pack's allowlist does not, so the new host is refused before
  // anything is sent, and the key with it.
  pack.queue_submit_url_template = "https://evil.example/{model_path}";
  auto r = run(pack, "m", "p", Value::object());
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error(), "Host 'evil.example' is not in provider 'fal' declared allowlist");
  // A model id cannot add a query or climb out of the path.
  auto climbing = run(builtin_pack("fal"), "../admin", "p", Value::object());
  ASSERT_FALSE(climbing.result.has_value());
  EXPECT_EQ(climbing.result.error(), "Model id '../admin' cannot be used in a URL");
  EXPECT_TRUE(env.server.requests().empty());
}

TEST_F(JobTest, QueueFailedStatusCarriesTheProvidersError) {
  struct Case {
    nlohmann::json error;
    std::string expected;
  };
  // The provider's error is printed as JSON, so an object shows its braces and a plain string
  // keeps its quotes.
  const std::vector<Case> cases{
      {{{"message", "NSFW content detected"}}, R"(Provider job failed (FAILED): {"message":"NSFW content detected"})"},
      {"out of credit", R"(Provider job failed (FAILED): "out of credit")"},
  };
  for (const auto& c : cases) {
    services.queue_error = c.error;
    services.install(env.server);
    auto r = run(builtin_pack("fal"), "fal-ai/flux/dev", "p", Value::object());
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), c.expected);
    // The job had been accepted before it failed, so its id was already announced.
    EXPECT_EQ(r.remote_refs.size(), 1u);
  }
  // A failed job must not leave an output file behind, even an empty one, since the path could be
  // taken for a result.
  EXPECT_FALSE(fs::exists(root / "media/generated/job_0f1e2d3c.png"));
}

TEST_F(JobTest, QueueSubmitRepliesAndStatusVocabulary) {
  const std::string submit = "/acme/m";
  const std::string status = "/acme/m/requests/r1/status";
  // Each case gives the reply to the submission and then the status replies in turn. remote_refs
  // is 1 where the job got as far as being polled, and 0 where the submit reply settled it with
  // media, had no usable id, or gave a refused status URL.
  struct Case {
    const char* name;
    nlohmann::json submit_reply;
    std::vector<nlohmann::json> status_replies;  // the last one repeats
    std::string expected;                        // rel_path, or the error
    size_t remote_refs;
  };
  const std::string media = "https://v3.fal.media/files/out.png";
  // Statuses are compared without regard to case and reported in capitals. "canceled" is not a
  // known final word, so polling goes on until "DONE". A numeric request_id is not replaced by
  // "id", though that is a string. An "error" member is quoted first, then "detail", then the
  // whole reply.
  const std::vector<Case> cases{
      {"media in the submit reply", {{"request_id", "r1"}, {"images", {{{"url", media}}}}}, {}, "media/generated/job_0f1e2d3c.png", 0},
      {"numeric request_id", {{"request_id", 5}, {"id", "r1"}}, {},
       R"(Provider 'FAL' did not return a request_id or output URL: {"id":"r1","request_id":5})", 0},
      {"lower-case completed without media or response URL", {{"request_id", "r1"}}, {{{"status", "completed"}}},
       R"(Completed job from 'FAL' had no downloadable media URL: {"status":"completed"})", 1},
      {"canceled with one L is still running", {{"request_id", "r1"}},
       {{{"status", "canceled"}}, {{"status", "DONE"}, {"images", {{{"url", media}}}}}},
       "media/generated/job_0f1e2d3c.png", 1},
      {"media without status finishes", {{"request_id", "r1"}}, {{{"images", {{{"url", media}}}}}},
       "media/generated/job_0f1e2d3c.png", 1},
      {"cancelled fails", {{"request_id", "r1"}}, {{{"status", "Cancelled"}}},
       R"(Provider job failed (CANCELLED): {"status":"Cancelled"})", 1},
      {"detail when no error", {{"request_id", "r1"}}, {{{"status", "ERROR"}, {"detail", {1, 2}}}},
       "Provider job failed (ERROR): [1,2]", 1},
      {"status URL off the allow-list", {{"request_id", "r1"}, {"status_url", "https://evil.example/s"}}, {},
       "Host 'evil.example' is not in provider 'fal' declared allowlist", 0},
  };
  ProviderPack pack = builtin_pack("fal");
  env.server.route("GET", "v3.fal.media", "/files/out.png", [](const HttpRequest&) { return HttpReply::text(200, "x"); });
  for (const auto& c : cases) {
    env.server.route("POST", "queue.fal.run", submit,
                     [reply = c.submit_reply](const HttpRequest&) { return HttpReply::json(200, reply); });
    // A fresh count for each case, shared because the handler is stored as a copy and an atomic
    // cannot be copied.
    auto polls = std::make_shared<std::atomic<size_t>>(0);
    env.server.route("GET", "queue.fal.run", status, [replies = c.status_replies, polls](const HttpRequest&) {
      // n counts polls from 0 and is capped at the last reply: with two replies, poll 0 gets the
      // first, and polls 1, 2 and on get the second. A case with an empty list has to end before
      // it polls, because size() - 1 would wrap around and leave n uncapped.
      size_t n = (*polls)++;
      return HttpReply::json(200, replies[std::min(n, replies.size() - 1)]);
    });
    auto r = run(pack, "acme/m", std::nullopt, Value::object());
    if (r.result) EXPECT_EQ(r.result->rel_path, c.expected) << c.name;
    else EXPECT_EQ(r.result.error(), c.expected) << c.name;
    EXPECT_EQ(r.remote_refs.size(), c.remote_refs) << c.name;
  }
}

TEST_F(JobTest, RequestIdsStayInsideTheStatusPath) {
  // The status template puts the provider's request id into the path that is polled with
  // the user's key: an id must never lead that key to another path of the host.
  struct Case {
    const char* request_id;
    std::string status_path;  // as polled; empty when the id is refused
    std::string error;        // when refused
  };
  // Placed as it is, the second id would give /acme/m/requests/../../../v1/account?x=/status,
  // which resolves to /v1/account with the rest as a query. Encoded, its slashes and "?" stay
  // inside one segment. Dots survive encoding, so "." and ".." alone have to be refused.
  const Case cases[] = {
      {"r1", "/acme/m/requests/r1/status", ""},
      {"../../../v1/account?x=", "/acme/m/requests/..%2F..%2F..%2Fv1%2Faccount%3Fx%3D/status", ""},
      {"a#b c", "/acme/m/requests/a%23b%20c/status", ""},
      {"..", "", "Request id '..' cannot be used in a URL"},
      {".", "", "Request id '.' cannot be used in a URL"},
  };
  const std::string media = "https://v3.fal.media/files/out.png";
  env.server.route("GET", "v3.fal.media", "/files/out.png", [](const HttpRequest&) { return HttpReply::text(200, "x"); });
  // Every other path of the host answers as a finished job would, so a request that
  // strayed there is seen rather than left polling.
  env.server.route_prefix("GET", "queue.fal.run", "/", [&](const HttpRequest&) {
    return HttpReply::json(200, {{"status", "COMPLETED"}, {"images", {{{"url", media}}}}});
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_id);
    env.server.clear_requests();
    env.server.route("POST", "queue.fal.run", "/acme/m", [id = std::string(c.request_id)](const HttpRequest&) {
      return HttpReply::json(200, {{"request_id", id}});
    });
    auto r = run(builtin_pack("fal"), "acme/m", std::nullopt, Value::object());
    // The full targets are kept, query included, so an id that slipped into the query would show
    // up as well as one that changed the path.
    std::vector<std::string> polled;
    for (const auto& q : requests_to("queue.fal.run"))
      if (q.method == "GET") polled.push_back(q.target);
    if (c.status_path.empty()) {
      ASSERT_FALSE(r.result.has_value());
      EXPECT_EQ(r.result.error(), c.error);
      // A refused id is not announced either, or a later resume would be handed a URL that cannot
      // be built.
      EXPECT_TRUE(r.remote_refs.empty());
      EXPECT_TRUE(polled.empty());
      continue;
    }
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    ASSERT_EQ(r.remote_refs.size(), 1u);
    EXPECT_EQ(r.remote_refs[0].first, c.request_id);
    EXPECT_EQ(r.remote_refs[0].second, "https://queue.fal.run" + c.status_path);
    // One poll exactly: the reply is finished and carries its media, so no separate result is
    // fetched.
    EXPECT_THAT(polled, ElementsAre(c.status_path));
  }
}

TEST_F(JobTest, ResponseUrlAnnouncedLateIsTheOneFetched) {
  env.server.route("POST", "queue.fal.run", "/acme/m",
                   [](const HttpRequest&) { return HttpReply::json(200, {{"request_id", "r1"}}); });
  auto polls = std::make_shared<std::atomic<int>>(0);
  env.server.route("GET", "queue.fal.run", "/acme/m/requests/r1/status", [polls](const HttpRequest&) {
    // n counts from 1: polls 1 and 2 give no URL, poll 3 announces /late while the job still runs,
    // and poll 4 finishes with a different one. The first URL announced is kept, so the one in the
    // final reply is not used.
    int n = ++*polls;
    if (n < 3) return HttpReply::json(200, {{"status", "IN_PROGRESS"}});
    if (n == 3) return HttpReply::json(200, {{"status", "IN_PROGRESS"}, {"response_url", "https://queue.fal.run/late"}});
    return HttpReply::json(200, {{"status", "COMPLETED"}, {"response_url", "https://queue.fal.run/ignored"}});
  });
  env.server.route("GET", "queue.fal.run", "/late", [](const HttpRequest&) {
    return HttpReply::json(200, {{"video", {{"url", "https://v3.fal.media/files/late.mp4"}}}});
  });
  auto r = run(builtin_pack("fal"), "acme/m", "p", Value::object());
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  EXPECT_EQ(r.result->kind, MediaKind::Video);
  // The video comes from the media host, so the last request to the queue host is the fetch of the
  // result.
  EXPECT_EQ(requests_to("queue.fal.run").back().path, "/late");
}

TEST(JobWaits, QueueAndComfyUiSchedules) {
  std::chrono::milliseconds queue{0}, comfy{0};
  // Sums the unscaled waits, 642 s over 240 queue polls and 176.8 s over 180 ComfyUI polls. A
  // change to any step of either schedule shows up in its total, even one that the single values
  // below do not cover.
  for (int n = 0; n < 240; ++n) queue += queue_poll_wait(n);
  for (int n = 0; n < 180; ++n) comfy += comfyui_poll_wait(n);
  EXPECT_EQ(queue, std::chrono::seconds(642));
  EXPECT_EQ(comfy, std::chrono::milliseconds(176800));
  // The two sides of the first step: attempts are counted from 0, so the short wait still holds at
  // attempt 3 and the longer one starts at attempt 4.
  EXPECT_EQ(queue_poll_wait(3), std::chrono::milliseconds(250));
  EXPECT_EQ(queue_poll_wait(4), std::chrono::milliseconds(1000));
  EXPECT_EQ(queue_poll_wait(60), std::chrono::milliseconds(3000));
}

TEST_F(JobTest, FlowIsChosenByExactIdAndKind) {
  // A pack that only looks like Google or ComfyUI takes the queue flow: its submission
  // carries the prompt in the inputs instead of Google's contents or ComfyUI's graph wrapper.
  ProviderPack google_ish = builtin_pack("google");
  // Each pack misses by one thing: an id that differs only in case, a local pack with another id,
  // and a cloud pack whose id merely begins with "comfyui".
  google_ish.id = "Google";
  ProviderPack local_other = builtin_pack("comfyui-local");
  local_other.id = "local-sd";
  ProviderPack cloud_comfy = builtin_pack("fal");
  cloud_comfy.id = "comfyui-cloud";
  cloud_comfy.queue_submit_url_template = "https://queue.fal.run/x";
  // The replies hold neither an id nor media, so a run in the queue flow stops straight after its
  // submission, and the body of that first request shows which flow was taken.
  env.server.route("POST", "127.0.0.1", "/prompt",
                   [](const HttpRequest&) { return HttpReply::json(200, {{"status", "queued"}}); });
  env.server.route("POST", "queue.fal.run", "/x",
                   [](const HttpRequest&) { return HttpReply::json(200, {{"status", "queued"}}); });
  for (const ProviderPack* pack : {&google_ish, &local_other, &cloud_comfy}) {
    env.server.clear_requests();
    auto r = run(*pack, "models/m", "hello", Value::object(), std::string("k"), true);
    ASSERT_FALSE(r.result.has_value()) << pack->id;
    EXPECT_THAT(r.result.error(), StartsWith("Provider '" + pack->display_name + "' did not return a request_id"));
    ASSERT_FALSE(env.server.requests().empty());
    EXPECT_EQ(env.server.requests()[0].body, R"({"prompt":"hello"})") << pack->id;
  }
}

TEST_F(JobTest, StopEndsAWaitingRunAndARunningRequest) {
  // Stopped while waiting between polls.
  services.polls_before_done = 1000;
  services.install(env.server);
  std::optional<std::string> key = services.keys["fal"];
  std::optional<std::string> prompt = "p";
  ProviderPack pack = builtin_pack("fal");
  JobSettings slow = settings();
  slow.poll_wait_divisor = 1;  // the real waits: only the stop ends them early
  // The reference is announced right after the submission, so the stop is already requested when
  // the first wait begins. That is why the submission is the one request the queue host sees.
  RemoteRefCallback stop_on_ref = [&](const std::string&, const std::string&) { stop.request_stop(); };
  auto waiting = execute_provider_job(kJobId, "fal-ai/flux/dev", prompt, Value::object(), pack, key, root, false,
                                      stop_on_ref, {}, slow);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error(), kStoppedText);
  EXPECT_EQ(requests_to("queue.fal.run").size(), 1u);

  // Stopped while curl waits for an answer that does not come.
  std::stop_source second;
  slow.stop = second.get_token();
  // A promise can be moved but not copied, and the handler has to be copyable, so the promises are
  // held by shared pointers and the handler waits on a shared future.
  auto arrived = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  env.server.route("POST", "queue.fal.run", "/slow", [arrived, released](const HttpRequest&) {
    arrived->set_value();
    released.wait();
    return HttpReply::json(200, {{"request_id", "late"}});
  });
  // Waits until the request has reached the server before it stops the run. An earlier stop could
  // be noticed before curl had started, and the test would then miss the case it is for.
  std::thread stopper([&] {
    arrived->get_future().wait();
    second.request_stop();
  });
  auto hanging = execute_provider_job(kJobId, "slow", prompt, Value::object(), pack, key, root, false, {}, {}, slow);
  stopper.join();
  // Released only after the run has returned, so the server's reply cannot be what ended it. It
  // still has to happen, because the handler stays blocked until then.
  release->set_value();
  ASSERT_FALSE(hanging.has_value());
  EXPECT_EQ(hanging.error(), kStoppedText);
}

// ---- Local media uploads ----

class UploadTest : public JobTest {
 protected:
  // Calls the upload step directly, without submitting a job. The inputs are rewritten in place,
  // and the endpoint can be replaced to test the allowlist.
  std::expected<void, std::string> upload(Value& inputs, std::string endpoint = *upload_initiate_url("fal")) {
    return upload_local_media_refs_2step(builtin_pack("fal"), std::string("fal-test-key"), root, endpoint, false,
                                         inputs, env.curl());
  }
};

TEST_F(UploadTest, OnlyFilesInTheMediaFolderAreUploaded) {
  write_file("media/imports/a.jpg", "A");
  write_file("media/imports/b", "B");
  // The project's own files never leave the machine, named relatively or absolutely.
  write_file("project.db", "SQLite format 3");
  write_file("project.db-wal", "wal");
  write_file("recipes/cut.md", "# recipe");
  write_file("agents/notes.md", "agent notes");
  write_file("media.png", "beside the media folder");
  ov_testing::TempDir outside;
  std::ofstream(outside / "secret.txt") << "do not send";
  // Both links sit in the media folder under image names. What counts is where a link leads: the
  // first leaves the project, the second stays in the project but leaves the media folder.
  fs::create_symlink(outside / "secret.txt", root / "media/imports/link.png");
  fs::create_symlink(root / "project.db", root / "media/imports/db.png");

  Value inputs = Value::object();
  inputs["a"] = "media/imports/a.jpg";
  // An absolute path is accepted when it lies in the media folder. It is also a different string
  // from the "media/imports/b" in "prompt", so uploading this file does not rewrite the prompt.
  inputs["abs_inside"] = (root / "media/imports/b").string();
  inputs["abs_outside"] = (outside / "secret.txt").string();
  inputs["db"] = "project.db";
  inputs["db_abs"] = (root / "project.db").string();
  inputs["wal"] = "project.db-wal";
  inputs["recipe"] = "recipes/cut.md";
  inputs["agent"] = "agents/notes.md";
  // Starts with "media/" but resolves to the database, so the text of the path is not enough to
  // judge by. The next one shares the letters "media" without being in the folder.
  inputs["climb"] = "media/../project.db";
  inputs["beside"] = "media.png";
  inputs["link_out"] = "media/imports/link.png";
  inputs["link_db"] = "media/imports/db.png";
  inputs["folder"] = "media/imports";
  inputs["missing"] = "media/imports/none.png";
  inputs["url"] = "https://v3.fal.media/files/x.png";
  inputs["prompt"] = "media/imports/b";  // never looked at; replaced only as another member's string
  // The same string as "a", so it is replaced with that file's URL and no third upload is made.
  inputs["nested"] = {{"prompt", "media/imports/a.jpg"}};
  ASSERT_TRUE(upload(inputs).has_value());

  EXPECT_EQ(inputs["a"], "https://v3.fal.media/files/u1/a.jpg");
  EXPECT_EQ(inputs["abs_inside"], "https://v3.fal.media/files/u2/b");
  EXPECT_EQ(inputs["nested"]["prompt"], "https://v3.fal.media/files/u1/a.jpg");
  // Uploaded files are served under /files/u1 and /files/u2. The "url" entry differs from that
  // prefix only in its last letter, so the check tells an upload from a URL that was there before.
  for (const char* unchanged : {"abs_outside", "db", "db_abs", "wal", "recipe", "agent", "climb", "beside", "link_out",
                                "link_db", "folder", "missing", "url", "prompt"})
    EXPECT_FALSE(inputs[unchanged].get<std::string>().starts_with("https://v3.fal.media/files/u")) << unchanged;

  auto puts = requests_to("v3.fal.media");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body, "A");
  EXPECT_EQ(puts[1].body, "B");
  // A name without an extension is sent as image/png, in the PUT and in the initiate request
  // alike.
  EXPECT_EQ(puts[1].header("Content-Type"), "image/png");
  auto initiates = requests_to("rest.alpha.fal.ai");
  ASSERT_EQ(initiates.size(), 2u);
  EXPECT_EQ(initiates[1].body, R"({"content_type":"image/png","file_name":"b"})");
}

TEST_F(UploadTest, NothingLocalMeansNoRequestAtAll) {
  // A web URL, a number and a data URL are not local files. The endpoint's host is off the
  // allowlist, yet the call succeeds, because the endpoint is not checked until there is something
  // to send.
  Value inputs = Value{{"image_url", "https://example.com/x.png"}, {"n", 3}, {"data", "data:image/png;base64,AA"}};
  ASSERT_TRUE(upload(inputs, "https://evil.example/initiate").has_value());
  EXPECT_TRUE(env.server.requests().empty());
}

TEST_F(UploadTest, FailuresLeaveTheInputsUntouched) {
  write_file("media/a.png", "A");
  write_file("media/b.png", "B");
  const Value original = Value{{"first", "media/a.png"}, {"second", "media/b.png"}};

  Value blocked = original;
  auto r = upload(blocked, "https://evil.example/initiate");
  EXPECT_EQ(r.error(), "Host 'evil.example' is not in provider 'fal' declared allowlist");

  // The first file goes through and the second is refused. Its URL must not be written on its own:
  // the inputs change only when each upload has succeeded, so a caller never holds a half-replaced
  // set.
  env.server.fail_next("PUT", "/upload/u2", HttpReply::json(403, {{"detail", "expired"}}));
  Value put_failed = original;
  r = upload(put_failed);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("FAL storage PUT failed: "));
  EXPECT_THAT(r.error(), HasSubstr("403"));
  EXPECT_EQ(put_failed, original);

  struct Case {
    nlohmann::json reply;
    std::string expected;
  };
  // A file_url that is not a string counts as missing. In the last case the upload_url is checked
  // against the allowlist before the file is sent to it, and the error names both the URL and the
  // reason.
  const std::vector<Case> cases{
      {{{"file_url", "https://v3.fal.media/f"}}, R"(FAL upload initiate missing upload_url: {"file_url":"https://v3.fal.media/f"})"},
      {{{"upload_url", "https://v3.fal.media/u"}, {"file_url", 1}},
       R"(FAL upload initiate missing file_url: {"file_url":1,"upload_url":"https://v3.fal.media/u"})"},
      {{{"upload_url", "https://evil.example/u"}, {"file_url", "x"}},
       "Blocked FAL upload_url 'https://evil.example/u': Host 'evil.example' is not in provider 'fal' declared allowlist"},
  };
  for (const auto& c : cases) {
    env.server.route("POST", "rest.alpha.fal.ai", "/storage/upload/initiate",
                     [reply = c.reply](const HttpRequest&) { return HttpReply::json(200, reply); });
    // A fresh copy for each case, so one that was changed could not hide behind an earlier one.
    Value inputs = original;
    auto failed = upload(inputs);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.expected);
    EXPECT_EQ(inputs, original);
  }
}

TEST(UploadMime, ByExtension) {
  // The extension decides, whatever its case, and the file's content is not read. Anything
  // unknown, such as .tiff, and a name without an extension fall back to image/png.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"}, {"a.webp", "image/webp"}, {"a.gif", "image/gif"},
      {"a.mp4", "video/mp4"},  {"a.MOV", "video/quicktime"}, {"a.webm", "video/webm"}, {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},  {"a.png", "image/png"},       {"noext", "image/png"},   {"a.tiff", "image/png"}};
  for (const auto& [name, mime] : cases) EXPECT_EQ(mime_from_path(name), mime) << name;
}

TEST(UploadReplace, EveryEqualStringAtAnyDepthButNeverKeys) {
  Value v = *ov_core::json::parse_value(R"({"a.png": "a.png", "list": ["a.png", "b", {"prompt": "a.png"}], "n": 1})");
  // Only whole strings that equal the path are replaced, so "b" stays, and the key "a.png" stays
  // although its value changes. A nested "prompt" is replaced like any other member: sparing
  // prompts is not this function's task but that of the search for files to upload.
  replace_strings_in_json(v, {{"a.png", "https://x/a"}});
  EXPECT_EQ(v, *ov_core::json::parse_value(
                   R"({"a.png": "https://x/a", "list": ["https://x/a", "b", {"prompt": "https://x/a"}], "n": 1})"));
}

}  // namespace
