/*
 * Checks how a generation request is read from JSON and which refusal, if any, the preflight check
 * gives for it. The first test passes parsed JSON to from_value and looks at the fields or the
 * error. The second builds requests with a local helper and passes them to
 * validate_generation_preflight with a provider pack, a list of required fields and the answers on
 * previs and approval. The preflight table compares whole messages, so a change of wording in the
 * library has to be made here as well.
 */
#include <gtest/gtest.h>

#include "ov/providers/runner.hpp"
#include "ov/testing/provider_env.hpp"

using namespace ov_providers::runner;
using ov_core::json::Value;
using ov_provider_spec::ProviderPack;
using ov_providers::test::builtin_pack;

namespace {

const std::string kPrevisGate =
    "Previs gate (R55): cannot quote or run a 3D-driven video render until the Director has viewed the 3D previs.";

// Fills only what the table rows vary, plus a fixed cost. driven_by_3d keeps its default of false,
// so a row that needs the previs gate has to set the flag itself.
GenerationRequest request(std::string provider, std::string model, std::optional<std::string> prompt, Value inputs) {
  GenerationRequest r;
  r.provider_id = std::move(provider);
  r.model_id = std::move(model);
  r.prompt = std::move(prompt);
  r.inputs = std::move(inputs);
  r.quoted_cost_usd = 0.05;
  return r;
}

// The provider argument is the name shown in the message, not the id: rows for the pack "fal" pass
// "FAL" here.
std::string missing(std::string_view model, std::string_view provider, std::string_view field) {
  return fmt::format("Model '{}' on '{}' requires input field '{}' (refusing without silently swapping models — R55).",
                     model, provider, field);
}

}  // namespace

// The keys come in another order than the struct's fields, and the unknown key "extra" is ignored.
// A null prompt reads as no prompt, and the whole number 1 is accepted for the cost.
TEST(GenerationRequest, Reading) {
  auto full = ov_core::json::from_value<GenerationRequest>(Value::parse(R"({
    "quoted_cost_usd": 1, "inputs": {"seed": 3}, "model_id": "fal-ai/flux/dev", "provider_id": "fal",
    "prompt": null, "driven_by_3d": true, "promote_from_preview_ref": "p-1", "extra": [1, 2]})"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->provider_id, "fal");
  EXPECT_EQ(full->model_id, "fal-ai/flux/dev");
  EXPECT_EQ(full->prompt, std::nullopt);
  EXPECT_EQ(full->inputs, Value({{"seed", 3}}));
  EXPECT_EQ(full->quoted_cost_usd, 1.0);
  EXPECT_TRUE(full->driven_by_3d);
  EXPECT_EQ(full->promote_from_preview_ref, "p-1");

  // Null is a valid value for inputs and stays null, while leaving the key out is an error, as the
  // table below shows. The prompt and the 3D flag may be left out.
  auto minimal = ov_core::json::from_value<GenerationRequest>(
      Value::parse(R"({"provider_id": "p", "model_id": "m", "inputs": null, "quoted_cost_usd": 0.25})"));
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_FALSE(minimal->driven_by_3d);
  EXPECT_TRUE(minimal->inputs.is_null());

  struct Case {
    std::string text, error_start;
  };
  // The first four rows each add one more required key, which pins the order in which missing
  // fields are reported: provider_id, model_id, inputs, quoted_cost_usd. The others hold every
  // required key but give one value the wrong type: text for a number, 1 for a boolean, a number
  // for the prompt.
  const std::vector<Case> bad{
      {R"({})", "missing field `provider_id`"},
      {R"({"provider_id": "p"})", "missing field `model_id`"},
      {R"({"provider_id": "p", "model_id": "m", "quoted_cost_usd": 1})", "missing field `inputs`"},
      {R"({"provider_id": "p", "model_id": "m", "inputs": {}})", "missing field `quoted_cost_usd`"},
      {R"({"provider_id": "p", "model_id": "m", "inputs": {}, "quoted_cost_usd": "1"})", "invalid type"},
      {R"({"provider_id": "p", "model_id": "m", "inputs": {}, "quoted_cost_usd": 1, "driven_by_3d": 1})",
       "invalid type"},
      {R"({"provider_id": "p", "model_id": "m", "inputs": {}, "quoted_cost_usd": 1, "prompt": 5})", "invalid type"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto r = ov_core::json::from_value<GenerationRequest>(Value::parse(c.text));
    ASSERT_FALSE(r);
    // Only the start is compared, because the "invalid type" rows leave the rest of the message
    // open.
    EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << r.error().message;
  }
}

TEST(Preflight, CasesInOrder) {
  const ProviderPack fal = builtin_pack("fal");
  const ProviderPack comfy = builtin_pack("comfyui-local");
  // The copy keeps the id "fal" and its declared hosts; only the submit template changes. That is
  // why the expected refusal names provider 'fal' together with the host elsewhere.example.
  ProviderPack offsite = fal;  // a pack whose submit URL names a host it does not declare
  offsite.queue_submit_url_template = "https://elsewhere.example/{model_path}";
  const std::vector<std::string> prompt_only{"prompt"};
  const std::vector<std::string> prompt_and_image{"prompt", "image_url"};

  auto driven = request("fal", "fal-ai/veo3", "a shot", Value::object());
  driven.driven_by_3d = true;
  // Copied after the flag is set, so this request is 3D-driven too.
  auto driven_offsite = driven;

  struct Case {
    const char* name;
    const ProviderPack* pack;
    GenerationRequest req;
    const std::vector<std::string>* fields;
    bool previs_seen;
    bool approved;
    std::optional<std::string> expected;
  };
  // Several rows break two rules at once to fix the order of the checks. The previs gate comes
  // before the URL, since the first row also has an undeclared host, and the URL comes before the
  // fields, since the unapproved local pack also lacks a prompt. A prompt of "  " passes when
  // inputs hold the text " a cat " but not when they hold the number 5. Other fields need only be
  // present as a key, so a null image_url passes, while an array containing "image_url" does not.
  const std::vector<Case> cases{
      {"previs gate first, even before a refused URL", &offsite, driven_offsite, &prompt_only, false, false,
       kPrevisGate},
      {"previs viewed: goes on", &fal, driven, &prompt_only, true, false, std::nullopt},
      {"previs gate only for 3D-driven requests", &fal, request("fal", "m", "p", Value::object()), &prompt_only, false,
       false, std::nullopt},
      {"submit host not declared", &offsite, request("fal", "m", "p", Value::object()), &prompt_only, true, false,
       "Host 'elsewhere.example' is not in provider 'fal' declared allowlist"},
      {"local pack unapproved", &comfy, request("comfyui-local", "wf", "p", Value::object()), &prompt_only, true, false,
       "Local provider 'comfyui-local' requires explicit user approval before use"},
      {"local pack approved", &comfy, request("comfyui-local", "wf", "p", Value::object()), &prompt_only, true, true,
       std::nullopt},
      {"URL before fields", &comfy, request("comfyui-local", "wf", std::nullopt, Value::object()), &prompt_only, true,
       false, "Local provider 'comfyui-local' requires explicit user approval before use"},
      {"blank prompt, text prompt in inputs", &fal, request("fal", "m", "  ", {{"prompt", " a cat "}}), &prompt_only,
       false, false, std::nullopt},
      {"blank prompt, number prompt in inputs", &fal, request("fal", "m", "\t", {{"prompt", 5}}), &prompt_only, false,
       false, missing("m", "FAL", "prompt")},
      {"no prompt at all", &fal, request("fal", "m", std::nullopt, Value::array({"prompt"})), &prompt_only, false,
       false, missing("m", "FAL", "prompt")},
      {"other field present as null", &fal, request("fal", "m", "p", {{"image_url", nullptr}}), &prompt_and_image,
       false, false, std::nullopt},
      {"other field with inputs an array", &fal, request("fal", "m", "p", Value::array({"image_url"})),
       &prompt_and_image, false, false, missing("m", "FAL", "image_url")},
      {"fields in list order", &fal, request("fal", "m", std::nullopt, Value::object()), &prompt_and_image, false,
       false, missing("m", "FAL", "prompt")},
      {"model id with '/' lands in the path", &fal, request("fal", "fal-ai/flux/dev", "p", Value::object()),
       &prompt_only, false, false, std::nullopt},
      {"model id that climbs out of the path", &fal, request("fal", "fal-ai/../../admin", "p", Value::object()),
       &prompt_only, false, false, "Model id 'fal-ai/../../admin' cannot be used in a URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An expected nullopt means the request may go on; otherwise the whole message must match.
    EXPECT_EQ(validate_generation_preflight(*c.pack, c.req, *c.fields, c.previs_seen, c.approved), c.expected);
  }
}
