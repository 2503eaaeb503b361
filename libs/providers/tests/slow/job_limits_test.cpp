// The polling limits of the queue and ComfyUI flows: hundreds of curl runs each, so they
// live apart from the quick tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../job_fixture.hpp"

using namespace ov_providers::executor;
using ov_core::json::Value;
using ov_provider_spec::ProviderPack;
using ov_providers::test::builtin_pack;
using ov_providers::test::JobTest;
using ov_testing::HttpReply;
using ov_testing::HttpRequest;
using ::testing::FloatEq;

namespace {

TEST_F(JobTest, PollingGivesUpAtItsLimit) {
  // Over plain HTTP to a local server (a TLS handshake per poll would make this slow): a
  // local pack whose id does not contain "comfyui" takes the queue flow.
  ProviderPack queue_pack = builtin_pack("comfyui-local");
  queue_pack.id = "local-queue";
  queue_pack.queue_submit_url_template = "http://127.0.0.1:8188/submit";
  env.server.route("POST", "127.0.0.1", "/submit",
                   [](const HttpRequest&) { return HttpReply::json(200, {{"request_id", "q1"}}); });
  env.server.route("GET", "127.0.0.1", "/history/q1",
                   [](const HttpRequest&) { return HttpReply::json(200, {{"status", "IN_PROGRESS"}}); });
  auto queued = run(queue_pack, "m", "p", Value::object(), std::nullopt, true);
  ASSERT_FALSE(queued.result.has_value());
  EXPECT_EQ(queued.result.error(), "Timed out waiting for provider job to finish");
  EXPECT_EQ(requests_to("127.0.0.1").size(), 1u + 240u);
  EXPECT_THAT(queued.progress.back(), FloatEq(0.85f));

  env.server.clear_requests();
  services.polls_before_done = 1000;
  services.install(env.server);
  auto comfy = run(builtin_pack("comfyui-local"), "m", "p", Value::object(), std::nullopt, true);
  ASSERT_FALSE(comfy.result.has_value());
  EXPECT_EQ(comfy.result.error(), "Timed out waiting for local ComfyUI output");
  EXPECT_EQ(requests_to("127.0.0.1").size(), 1u + 180u);
  EXPECT_THAT(comfy.progress[2 + 12], FloatEq(0.85f));  // attempt 12
}

}  // namespace
