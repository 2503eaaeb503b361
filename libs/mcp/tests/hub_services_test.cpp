// The hub's services for providers, recipes and plug-ins: their rows and the one lock each
// takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>

#include "hanging_keys.hpp"
#include "hub_fixture.hpp"
#include "ov/providers/builtin.hpp"
#include "ov/testing/http_stand_in.hpp"

namespace ov_hub_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Keys come back in the order the object is walked, so a test using ElementsAre pins the exact set
// of fields and their order. A field added to a row fails such a test until it is listed there.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

// The result points into rows, so the listing must live as long as the pointer is used. Calling it
// on a temporary works only when the row is read within the same expression. Null means that no
// row has the id, and a row without an id makes at() throw.
const json::Value* row_with_id(const json::Value& rows, std::string_view id) {
  for (const auto& r : rows)
    if (r.at("id") == id) return &r;
  return nullptr;
}

TEST_F(HubTest, ProviderRowsListEveryPackWithoutKeys) {
  ASSERT_TRUE(keys.store("fal", "fal-secret-123").has_value());
  auto rows = hub->list_providers();
  ASSERT_TRUE(rows.is_array());
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.at("id").get<std::string>());
  // The rows are sorted by id, which later tests use when they look at the first row.
  EXPECT_THAT(ids, ElementsAre("comfyui-local", "elevenlabs", "fal", "google", "sunra"));
  EXPECT_THAT(keys_of(rows[0]), ElementsAre("allowed_hosts", "author", "configured", "display_name", "id",
                                            "is_local_zero_cost", "kind"));

  const auto* fal = row_with_id(rows, "fal");
  ASSERT_NE(fal, nullptr);
  // A cloud provider counts as configured when a key for it is stored, so fal is and google is
  // not. The local server needs no key but the user's approval, which nobody has given here.
  EXPECT_EQ(fal->at("configured"), true);
  EXPECT_EQ(fal->at("kind"), "cloud_aggregator");
  const auto* comfy = row_with_id(rows, "comfyui-local");
  EXPECT_EQ(comfy->at("kind"), "local_server");
  EXPECT_EQ(comfy->at("configured"), false);
  EXPECT_EQ(row_with_id(rows, "google")->at("configured"), false);
  // The whole printed listing is searched, so the key may not turn up in any field, including one
  // added later.
  EXPECT_THAT(json::print(rows), Not(HasSubstr("fal-secret-123")));
}

TEST_F(HubTest, ProjectProviderPacksJoinTheList) {
  ov_provider_spec::ProviderPack acme;
  // Starts from a complete built-in pack and changes just the id and the name, so the file is sure
  // to have what a provider pack needs.
  for (const auto& p : ov_providers::builtin::builtin_provider_packs())
    if (p.id == "fal") acme = p;
  acme.id = "acme";
  acme.display_name = "Acme";
  std::filesystem::create_directories(root / "providers");
  // The temporary stream closes at the end of the statement, so the text is on disk before the hub
  // is opened again.
  std::ofstream(root / "providers" / "acme.json") << json::to_text(acme);

  // The project is opened again after the file was written, so that opening it finds the new pack.
  auto again = reopen();
  ASSERT_TRUE(again.has_value());
  const auto rows = again->list_providers();
  const auto* row = row_with_id(rows, "acme");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->at("display_name"), "Acme");
  // The project's pack is sorted in among the built-in ones and not added at the end: "acme" comes
  // before "comfyui-local".
  EXPECT_EQ(rows[0].at("id"), "acme");
}

TEST_F(HubTest, LocalApprovalIsForThisRunAndWithdrawable) {
  // Withdrawing an approval that was never given, even for an id no pack has, must be accepted
  // quietly.
  hub->set_local_provider_approved("never-seen", false);
  hub->set_local_provider_approved("comfyui-local", false);
  EXPECT_EQ(row_with_id(hub->list_providers(), "comfyui-local")->at("configured"), false);
  hub->set_local_provider_approved("comfyui-local", true);
  EXPECT_EQ(row_with_id(hub->list_providers(), "comfyui-local")->at("configured"), true);
  // Approvals live in memory only: a new hub starts without them.
  EXPECT_EQ(row_with_id(reopen()->list_providers(), "comfyui-local")->at("configured"), false);
  // The first hub still has its approval, since opening a second one did not disturb it, and it
  // can now be withdrawn.
  hub->set_local_provider_approved("comfyui-local", false);
  EXPECT_EQ(row_with_id(hub->list_providers(), "comfyui-local")->at("configured"), false);
}

TEST_F(HubTest, ApprovingWithAPoisonedProvidersLockDoesNothing) {
  // The exception leaves the block while the guard is held. Unwinding releases the lock and marks
  // it as poisoned, as a holder that failed halfway would.
  try {
    auto guard = hub->providers().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The setter returns nothing, so it cannot report the poisoned lock. It must neither throw nor
  // clear the mark, which the next line checks.
  hub->set_local_provider_approved("comfyui-local", true);
  EXPECT_TRUE(hub->providers().is_poisoned());
}

TEST_F(HubTest, DiscoveringAnUnknownProviderNamesIt) {
  auto r = hub->discover_models("nope", std::string("cat"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Provider 'nope' not found");
}

TEST_F(HubTest, DiscoveryOfAnApprovedLocalServerGivesModelRows) {
  // Stands in for the local server on a port of its own, so the test needs no real one running.
  ov_testing::HttpStandIn server;
  server.route("GET", "", "/object_info", [](const ov_testing::HttpRequest&) {
    return ov_testing::HttpReply::json(200, {{"models", {{{"id", "sdxl"}, {"category", "image"}}}}});
  });
  ov_providers::executor::CurlOptions curl;
  curl.connect_to = {"127.0.0.1:8188:127.0.0.1:" + std::to_string(server.port())};
  auto local = reopen(curl);
  ASSERT_TRUE(local.has_value());

  // Tried before approval on purpose. The request count at the end shows that this attempt never
  // reached the server.
  auto refused = local->discover_models("comfyui-local", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("approval"));

  local->set_local_provider_approved("comfyui-local", true);
  auto models = local->discover_models("comfyui-local", std::nullopt);
  ASSERT_TRUE(models.has_value()) << models.error().message;
  ASSERT_TRUE(models->is_array());
  ASSERT_EQ(models->size(), 1u);
  // The server sent just an id and a category. The rest is filled in by the discovery: the display
  // name repeats the id, the price hint is a fixed text, and a prompt is the one required field.
  EXPECT_EQ(json::print((*models)[0]),
            R"({"category":"image","display_name":"sdxl","model_id":"sdxl","price_hint":"Live quote",)"
            R"("provider_id":"comfyui-local","required_fields":["prompt"]})");
  // One request for two calls: the refused one was stopped before the network.
  EXPECT_EQ(server.requests().size(), 1u);
}


// ---- Key reads wait without the providers lock ----

// A hub whose keyring is locked and whose unlock prompt nobody answers; requests go to a local
// stand-in, never to the providers' real hosts.
class HubLockedKeyringTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // The hub made by the base fixture is closed before the same project is opened again with the
    // locked keyring.
    hub.reset();
    // Five minutes is far longer than the waits in the tests, so a key read that ends early was
    // ended by the test and not by its own time limit.
    auto opened = open_with_limit(std::chrono::minutes(5));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    hub.emplace(std::move(*opened));
  }
  void TearDown() override {
    // Whatever a test left waiting ends before the hub and the store go.
    locked.release();
    hub.reset();
  }

  CoreResult<MultiAgentHub> open_with_limit(std::chrono::milliseconds limit) {
    ov_providers::executor::CurlOptions curl;
    curl.connect_to = {"::127.0.0.1:" + std::to_string(server.port())};
    return MultiAgentHub::open(root, dir.path() / "official_recipes",
                               ov_mcp::hub::HubOptions{.keys = &locked, .curl = curl, .keyring_read_limit = limit});
  }

  // The hub belongs to the base class and would outlive these two members, which are destroyed
  // first. It reads its keys from locked, so TearDown has to reset it before they go.
  ov_testing::HttpStandIn server;
  HangingKeys locked;
};

TEST_F(HubLockedKeyringTest, ApprovingALocalServerDoesNotWaitForAKeyRead) {
  struct Case {
    const char* name;
    std::function<void(MultiAgentHub&)> read;
  };
  // Both calls read a key on their way, one for its rows and the other for its request, so either
  // could hold the providers lock for too long.
  const std::vector<Case> cases = {
      {"list_providers", [](MultiAgentHub& h) { (void)h.list_providers(); }},
      {"discover_models", [](MultiAgentHub& h) { (void)h.discover_models("fal", std::string("cat")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before released the keyring. Without locking it again, the second read would finish
    // at once and the case would prove nothing.
    locked.relock();
    auto reading = std::async(std::launch::async, [&] { c.read(*hub); });
    // The approval may start only once the read is really stuck. An earlier approval could take
    // the lock first and pass by luck.
    ASSERT_TRUE(wait_until([&] { return locked.waiting() == 1; })) << "the key read never began";
    // Runs on a thread of its own, so that an approval that blocks shows up as a missed deadline
    // and does not hang the test.
    auto approving = std::async(std::launch::async, [&] { hub->set_local_provider_approved("comfyui-local", true); });
    const bool approved = approving.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A lock held across the read lets go once the owner answers.
    locked.release();
    // Both calls are finished before the verdict, so the next case starts with no thread left in
    // the hub.
    approving.wait();
    reading.wait();
    EXPECT_TRUE(approved) << "the approval waited for the key read";
  }
}

// Stopping has to reach a thread that is blocked inside the keyring, not just one that looks at
// the token between steps.
TEST_F(HubLockedKeyringTest, AStoppedDiscoveryEndsItsKeyReadAndSaysSo) {
  std::stop_source stop;
  auto discovering = std::async(std::launch::async, [&] {
    return hub->discover_models("fal", std::nullopt, stop.get_token());
  });
  ASSERT_TRUE(wait_until([&] { return locked.waiting() == 1; }));
  stop.request_stop();
  const bool ended = discovering.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The future of std::async waits for its task when destroyed. If the stop did not work, the
  // keyring is released first, so that the failing ASSERT below does not have to sit out the
  // five-minute limit.
  if (!ended) locked.release();
  ASSERT_TRUE(ended) << "the discovery kept waiting for the keyring";
  auto r = discovering.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, ::testing::StartsWith("Keyring error: "));
  // Without a key there is nothing to send, so the stop must not let the request go out.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HubLockedKeyringTest, ProviderRowsGiveUpOnAKeyringThatNeverAnswers) {
  // The key is put into the items behind the lock, so fal has a key although nobody can read it
  // yet.
  ASSERT_TRUE(locked.items.store("fal", "fal-secret").has_value());
  hub.reset();
  // A short limit this time, because here the read has to end by itself with no release and no
  // stop.
  auto opened = open_with_limit(std::chrono::milliseconds(200));
  ASSERT_TRUE(opened.has_value());
  hub.emplace(std::move(*opened));
  hub->set_local_provider_approved("comfyui-local", true);

  auto listing = std::async(std::launch::async, [&] { return hub->list_providers(); });
  const bool ended = listing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) locked.release();
  ASSERT_TRUE(ended) << "list_providers kept waiting";
  const auto rows = listing.get();
  // A key that cannot be read in time counts as not configured, even for fal, which has one. The
  // listing still returns its rows and does not fail as a whole.
  for (const char* id : {"elevenlabs", "fal", "google", "sunra"})
    EXPECT_EQ(row_with_id(rows, id)->at("configured"), false) << id;
  // The local server's state comes from the approval alone, so a silent keyring does not affect
  // it.
  EXPECT_EQ(row_with_id(rows, "comfyui-local")->at("configured"), true);
  // One read that ran out of time is enough to know the keyring is not answering.
  EXPECT_EQ(locked.reads(), 1);

  // Answered, the rows say which keys are stored.
  locked.release();
  // The timeout is not remembered: the next listing asks the keyring again and finds the stored
  // key.
  const auto answered = hub->list_providers();
  EXPECT_EQ(row_with_id(answered, "fal")->at("configured"), true);
  EXPECT_EQ(row_with_id(answered, "google")->at("configured"), false);
}

// ---- Recipes ----

void write_file(const std::filesystem::path& path, const std::string& text) {
  // Creates the missing folders on the way, so tests can name a deep path directly.
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps the line ends as written on each platform. The stream closes at the end of
  // the statement, so the file is complete on return.
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(HubTest, RecipesListReadAndSaveThroughTheHub) {
  // The file name without its ending becomes the id, and the two header lines become title and
  // when_to_use, as the listing below shows.
  write_file(dir.path() / "official_recipes" / "rough-cut.md",
             "---\ntitle: Rough cut\nwhen: Starting an edit\n---\nLay the selects down first.\n");
  auto again = reopen();
  ASSERT_TRUE(again.has_value());

  auto listed = again->list_recipes();
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  // The listing carries no body; that comes from read_recipe. The text keeps the order of the
  // recipe's fields, whereas the saved recipe below is printed from a value, with its keys sorted.
  EXPECT_EQ(json::to_text((*listed)[0]),
            R"({"id":"rough-cut","title":"Rough cut","when_to_use":"Starting an edit","source":"official",)"
            R"("enabled":true})");

  auto saved = again->save_recipe("my-grade", "My grade", "Before colour", "Warm the mids.");
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  EXPECT_EQ(json::print(json::to_value(*saved)),
            R"({"body":"Warm the mids.","enabled":true,"id":"my-grade","source":"user","title":"My grade",)"
            R"("when_to_use":"Before colour"})");
  // Saved recipes go to the project's own folder and are marked as "user", apart from the official
  // ones.
  EXPECT_TRUE(std::filesystem::exists(root / "recipes" / "my-grade.md"));

  // Every listing reads the folders again, so the new recipe shows at once, in id order.
  listed = again->list_recipes();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // "my-grade" comes before "rough-cut", although it was added later and comes from another
  // folder.
  EXPECT_EQ((*listed)[0].id, "my-grade");
  auto read = again->read_recipe("my-grade");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->body, "Warm the mids.");
}

TEST_F(HubTest, RecipeErrorsPassThrough) {
  auto missing = hub->read_recipe("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Recipe not found: nope");
  // The id becomes part of a file name. Joined unchecked to the recipes folder it would give
  // outside.md in the project root, which is where the last line looks.
  auto escaping = hub->save_recipe("../outside", "T", "W", "B");
  ASSERT_FALSE(escaping.has_value());
  EXPECT_THAT(escaping.error().display(), ::testing::StartsWith("Invalid recipe '../outside': "));
  EXPECT_FALSE(std::filesystem::exists(root / "outside.md"));
}

TEST_F(HubTest, OnlyASavedRecipeIsToldToLibraryListeners) {
  using ov_core::sys::RecvStatus;
  // Subscribed before any save, so nothing can be missed.
  auto listener = hub->subscribe_library_changes();
  // A copy of the hub tells the same listeners.
  auto copy = *hub;
  // A refused save changed nothing on disk, so listeners must not be told to read the library
  // again.
  ASSERT_FALSE(copy.save_recipe("../outside", "T", "W", "B").has_value());
  EXPECT_EQ(listener.try_recv().status, RecvStatus::Empty);
  ASSERT_TRUE(copy.save_recipe("told", "T", "W", "B").has_value());
  // try_recv does not wait, so the message must already be there when save_recipe returns. The
  // second call below shows that one save sends one message.
  auto got = listener.try_recv();
  ASSERT_EQ(got.status, RecvStatus::Value);
  EXPECT_EQ(*got.value, ov_mcp::hub::LibraryChange::Recipes);
  EXPECT_EQ(listener.try_recv().status, RecvStatus::Empty);
}

// ---- Plug-ins ----

const std::string kShader =
    "@group(0) @binding(0) var src_tex: texture_2d<f32>;\n"
    "@group(0) @binding(1) var dst_tex: texture_storage_2d<rgba16float, write>;\n"
    "@group(0) @binding(2) var<uniform> u: PluginUniforms;\n"
    "@compute @workgroup_size(8, 8, 1)\nfn main() {}\n";

TEST_F(HubTest, FreshProjectListsTheBuiltInPackAndItsPlugins) {
  auto listing = hub->list_plugins();
  EXPECT_THAT(keys_of(listing), ElementsAre("packs", "plugins", "updates_available"));
  const auto* builtin = row_with_id(listing["packs"], "pack.cinema_looks");
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(builtin->at("category"), "Cinema Looks");
  EXPECT_THAT(keys_of(*builtin), ElementsAre("category", "description", "id", "installed", "is_dev_override",
                                             "local_models", "name", "pack_api", "recipe_count", "tool_ids",
                                             "update_state", "version"));
  // The loop would pass on an empty list without checking anything, and the check after it reads
  // the first row.
  ASSERT_FALSE(listing["plugins"].empty());
  for (const auto& row : listing["plugins"]) {
    EXPECT_EQ(row.at("origin"), "official") << row.at("id");
    // The shader source is left out of the listing.
    EXPECT_FALSE(row.contains("wgsl_source"));
  }
  EXPECT_THAT(keys_of(listing["plugins"][0]), ElementsAre("author", "description", "id", "installed", "name",
                                                          "origin", "pack_id", "params", "presets", "version"));
}

TEST_F(HubTest, PackRowsShowLabelsEveryToolAndUpdates) {
  // A folder of its own for installed packs, so the test controls both sides of the comparison:
  // version 1.0.0 in pack.json here and 1.2.0 in the catalog.
  const auto installed = dir.path() / "installed";
  write_file(installed / "a" / "shaders" / "a.fx.wgsl", kShader);
  write_file(installed / "a" / "pack.json",
             R"({"id":"pack.a","name":"A","description":"D","author":"T","version":"1.0.0","pack_api":1,)"
             R"("category":"studio_3d","tools":[{"id":"a.fx","name":"FX","description":"d","kind":"gpu_shader",)"
             R"("shader_file":"shaders/a.fx.wgsl"},{"id":"a.helper","name":"H","description":"d",)"
             R"("kind":"local_model_helper"}]})");
  write_file(dir.path() / "catalog.json",
             R"({"schema_version":1,"updated_at":"today","packs":[{"id":"pack.a","name":"Pack A",)"
             R"("description":"d","kind":"workflow_pack","category":"studio_3d","latest_version":"1.2.0",)"
             R"("min_pack_api":1,"changelog":"Faster","source_path":null}]})");
  *hub->plugins().lock() = ov_plugins::PluginRegistry::with_pack_sources(root / "plugins" / "private", installed,
                                                                         {}, dir.path() / "catalog.json");

  // Listed after the registry was replaced under its lock, so the rows come from the pack and
  // catalog written above.
  auto listing = hub->list_plugins();
  const auto* pack = row_with_id(listing["packs"], "pack.a");
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->at("category"), "3D Studio");
  // The pack names both its tools, the helper as well as the shader, so a user sees all that the
  // pack brings.
  EXPECT_EQ(pack->at("tool_ids"), (json::Value{"a.fx", "a.helper"}));
  EXPECT_EQ(pack->at("update_state").at("status"), "update_available");
  // Holds just what an update notice needs. The name is "Pack A" from the catalog and not "A" from
  // the installed pack.
  EXPECT_EQ(listing["updates_available"],
            json::parse_value(R"([{"changelog":"Faster","id":"pack.a","installed_version":"1.0.0",)"
                              R"("latest_version":"1.2.0","name":"Pack A"}])")
                .value());
  const auto* fx = row_with_id(listing["plugins"], "a.fx");
  ASSERT_NE(fx, nullptr);
  EXPECT_EQ(fx->at("pack_id"), "pack.a");
}

TEST(PackCategoryLabel, EveryCategoryHasItsLabel) {
  using ov_plugins::workflow_pack::PackCategory;
  // The labels are shown to users and cannot be derived from the enum names: EditPro reads
  // "Editing Suite". The loop checks the pairs listed here, so a new category needs a row of its
  // own to be covered.
  const std::vector<std::pair<PackCategory, std::string>> cases{
      {PackCategory::Looks, "Cinema Looks"},
      {PackCategory::EditPro, "Editing Suite"},
      {PackCategory::ColorFinishing, "Color & Finishing"},
      {PackCategory::CompositingVfx, "Compositing & VFX"},
      {PackCategory::RotoPaint, "Roto & Paint"},
      {PackCategory::TrackingMatchmove, "Tracking & Matchmove"},
      {PackCategory::Studio3d, "3D Studio"},
      {PackCategory::AudioPost, "Audio Post"},
      {PackCategory::ReviewDailies, "Review & Dailies"},
      {PackCategory::PipelineShots, "Pipeline & Shots"}};
  for (const auto& [category, label] : cases) EXPECT_EQ(ov_mcp::hub::pack_category_label(category), label);
}

TEST_F(HubTest, PrivateEffectJoinsTheListing) {
  // The parameter's numbers are its lowest value, its highest value and its default.
  auto made = hub->create_private_effect("glow", "Glow", "A soft glow", kShader,
                                         {ov_plugins::ParamSpec{"amount", "Amount", 0, 0.0f, 1.0f, 0.5f}});
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(made->origin, ov_plugins::PluginOrigin::PrivateUser);
  // The file is named after the id in the result. The test takes that id from made throughout and
  // does not assume it equals the "glow" passed in.
  EXPECT_TRUE(std::filesystem::exists(root / "plugins" / "private" / (made->id + ".json")));

  auto listing = hub->list_plugins();
  const auto* row = row_with_id(listing["plugins"], made->id);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->at("origin"), "private_user");
  // The effect belongs to no pack. The field is still there, as null, so readers can rely on
  // finding it.
  EXPECT_TRUE(row->at("pack_id").is_null());
  EXPECT_EQ(row->at("params").size(), 1u);

  // A project opened again finds its private effects.
  auto again = reopen();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(row_with_id(again->list_plugins()["plugins"], made->id), nullptr);
}

TEST_F(HubTest, BrokenPrivateShaderIsRefusedWithThePluginError) {
  // This source has none of the bindings and no compute entry point, all of which kShader
  // declares.
  auto made = hub->create_private_effect("bad", "Bad", "d", "fn main() {}", {});
  ASSERT_FALSE(made.has_value());
  EXPECT_FALSE(made.error().display().empty());
  // The shader is checked before anything is written, so not even the folder for private effects
  // appears.
  EXPECT_FALSE(std::filesystem::exists(root / "plugins" / "private"));
}

TEST_F(HubTest, LibraryLocksCarryTheirNames) {
  // Each library has its own lock, and the name tells which one is meant.
  EXPECT_EQ(hub->recipes().name(), "recipes lock");
  EXPECT_EQ(hub->plugins().name(), "plugins lock");
  EXPECT_EQ(hub->providers().name(), "providers lock");
}

}  // namespace
}  // namespace ov_hub_test
