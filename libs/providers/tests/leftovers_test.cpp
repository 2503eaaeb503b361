// A job taken up after its program was killed: what the killed run left of its result is
// adopted when the provider's length for it says it is whole, and removed otherwise; what a
// living writer holds, or another job left, is never touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "ov/core/sys/owned_temp.hpp"
#include "ov/providers/executor/leftovers.hpp"
#include "job_fixture.hpp"

using namespace ov_providers::executor;
using ov_core::json::Value;
using ov_providers::test::builtin_pack;
using ov_providers::test::JobTest;
using ov_providers::test::kJobId;
using ov_testing::HttpReply;
using ov_testing::HttpRequest;
namespace fs = std::filesystem;

namespace {

class Leftovers : public JobTest {
 protected:
  fs::path generated() const { return root / "media/generated"; }

  std::set<std::string> listing() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(generated(), ec)) names.insert(e.path().filename().native());
    return names;
  }

  size_t requests_for(std::string_view method, std::string_view path) const {
    size_t n = 0;
    for (const auto& r : env.server.requests()) n += r.method == method && r.path == path;
    return n;
  }
};

TEST_F(Leftovers, ATakenUpJobAdoptsAWholeResultAndFetchesOneCutShort) {
  // A result whose bytes differ along its length, so that a whole one is told from a part.
  services.media_bytes.clear();
  for (int i = 0; i < 50000; ++i) services.media_bytes += static_cast<char>('a' + i % 23);
  services.polls_before_done = 0;
  const std::string whole = services.media_bytes;
  const std::string part = whole.substr(0, whole.size() / 2);
  const std::string temp = ".job_0f1e2d3c.png.tmp-4242-0";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> left;  // file name, bytes
    bool head_refused;                                       // the provider gives no length
    size_t fetched;                                          // GET requests of the result
    std::set<std::string> stays;                             // beside the result afterwards
  };
  const std::vector<Case> cases{
      {"whole under its temporary name, with the headers' temporary",
       {{temp, whole}, {".job_0f1e2d3c.headers.tmp-4242-1", "HTTP/1.1 200 OK\r\n\r\n"}}, false, 0, {}},
      {"whole under its name, with a part beside it", {{"job_0f1e2d3c.png", whole}, {temp, part}}, false, 0, {}},
      {"cut short", {{temp, part}}, false, 1, {}},
      {"whole, but the provider gives no length", {{temp, whole}}, true, 1, {}},
      {"another job's and a person's files", {{".job_other.png.tmp-1-0", whole}, {"job_other.png", whole},
                                              {"still_f12.png", whole}}, false, 1,
       {".job_other.png.tmp-1-0", "job_other.png", "still_f12.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(generated());
    fs::create_directories(generated());
    for (const auto& [name, bytes] : c.left) write_file("media/generated/" + name, bytes);
    services.install(env.server);
    const std::string id = [&] {
      auto reply = curl_json_request(builtin_pack("comfyui-local"), "POST", "http://127.0.0.1:8188/prompt",
                                     std::nullopt, Value{{"prompt", Value::object()}}, env.curl());
      return reply ? (*reply)["prompt_id"].get<std::string>() : std::string();
    }();
    if (c.head_refused) env.server.fail_next("HEAD", "/view", HttpReply::text(405, ""));
    env.server.clear_requests();

    auto r = resume(builtin_pack("comfyui-local"), id, "http://127.0.0.1:8188/history/" + id);
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    EXPECT_EQ(r.result->rel_path, "media/generated/job_0f1e2d3c.png");
    EXPECT_EQ(file_text(r.result->abs_path), whole);
    EXPECT_TRUE(r.result->lock) << "the result stays locked until its record commits";
    EXPECT_EQ(requests_for("GET", "/view"), c.fetched);
    EXPECT_EQ(requests_for("POST", "/prompt"), 0u);
    std::set<std::string> expected = c.stays;
    expected.insert("job_0f1e2d3c.png");
    EXPECT_EQ(listing(), expected);
  }
}

TEST_F(Leftovers, WhatALivingWriterHoldsIsNeitherAdoptedNorRemoved) {
  services.polls_before_done = 0;
  services.install(env.server);
  fs::create_directories(generated());
  // A download of this job that another run still writes (its lock held), already as long as
  // the result.
  auto live = ov_core::sys::OwnedTemp::create_file(generated() / "job_0f1e2d3c.png");
  ASSERT_TRUE(live.has_value());
  ASSERT_EQ(::write(live->fd(), services.media_bytes.data(), services.media_bytes.size()),
            static_cast<ssize_t>(services.media_bytes.size()));
  const fs::path held = live->path();

  auto adopted = adopt_job_leftover(
      JobRun{kJobId, "any", std::nullopt, builtin_pack("comfyui-local"), std::nullopt, root, true, {}, {}, settings(),
             true},
      "http://127.0.0.1:8188/view?filename=a.png", "png", ov_core::model::MediaKind::Image);
  EXPECT_FALSE(adopted.has_value());
  EXPECT_TRUE(fs::exists(held));
  discard_job_leftovers(root, kJobId);
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(env.server.requests().empty()) << "nothing to adopt: the provider is not asked";

  // Once its writer is gone, it is a leftover like any other.
  live->release();
  discard_job_leftovers(root, kJobId);
  EXPECT_FALSE(fs::exists(held));
}

TEST_F(Leftovers, TheProvidersLengthFollowsRedirectsWithinTheAllowList) {
  const auto fal = builtin_pack("fal");
  env.server.route("GET", "queue.fal.run", "/r/result.png",
                   [](const HttpRequest&) { return HttpReply::redirect(302, "https://v3.fal.media/files/x.png"); });
  env.server.route("GET", "v3.fal.media", "/files/x.png",
                   [](const HttpRequest&) { return HttpReply::text(200, std::string(1234, 'x'), "image/png"); });
  env.server.route("GET", "queue.fal.run", "/r/away.png",
                   [](const HttpRequest&) { return HttpReply::redirect(302, "https://evil.example/x.png"); });
  env.server.route("GET", "v3.fal.media", "/files/gone.png",
                   [](const HttpRequest&) { return HttpReply::text(404, "gone"); });
  EXPECT_EQ(remote_content_length(fal, "https://queue.fal.run/r/result.png", std::string("k"), false, env.curl()),
            1234u);
  EXPECT_EQ(remote_content_length(fal, "https://queue.fal.run/r/away.png", std::string("k"), false, env.curl()),
            std::nullopt);
  EXPECT_EQ(remote_content_length(fal, "https://v3.fal.media/files/gone.png", std::nullopt, false, env.curl()),
            std::nullopt);
  const auto reqs = env.server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(r.method, "HEAD");
  // The key goes where a download sends it, never to the media host.
  EXPECT_EQ(reqs[0].header("Authorization"), "Key k");
  EXPECT_FALSE(reqs[1].header("Authorization").has_value());
}

}  // namespace

TEST_F(Leftovers, ARunStoppedWhileJudgingLeavesWhatItFoundForTheNextOne) {
  services.polls_before_done = 0;
  services.install(env.server);
  fs::create_directories(generated());
  // A whole result the killed run left, and a program closing as the run that took the job up
  // asks the provider for its length: the answer never counts, and the file is not thrown away.
  const std::string temp = ".job_0f1e2d3c.png.tmp-4242-0";
  write_file("media/generated/" + temp, services.media_bytes);
  stop.request_stop();

  auto adopted = adopt_job_leftover(
      JobRun{kJobId, "any", std::nullopt, builtin_pack("comfyui-local"), std::nullopt, root, true, {}, {}, settings(),
             true},
      "http://127.0.0.1:8188/view?filename=a.png", "png", ov_core::model::MediaKind::Image);
  EXPECT_FALSE(adopted.has_value());
  EXPECT_EQ(listing(), std::set<std::string>{temp});
}
