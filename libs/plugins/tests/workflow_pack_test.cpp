/*
 * Checks how a workflow pack folder is loaded: `load_pack_from_dir` reads `pack.json`, then the
 * shader and recipe files it names, and gives back either a whole pack or one typed error. One
 * test reads a fixture folder in the source tree; the other loading tests write a small pack into
 * a fresh temporary folder, usually with `pack_json` and `write`, and load that. Two parameterised
 * suites hold the refusals, one for bad manifests and one for paths that lead out of the pack. No
 * test shares files with another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ov/core/json.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/plugins/workflow_pack.hpp"
#include "ov/testing/param_name.hpp"
#include "ov/testing/source_dir.hpp"
#include "ov/testing/temp_dir.hpp"

using namespace ov_plugins;
using namespace ov_plugins::workflow_pack;
namespace fs = std::filesystem;

namespace {

// Read in place, never written to: a change to the fixture's files has to be matched by the values
// in LoadsTheFixturePack.
const fs::path kDemoPack = ov_testing::source_dir() / "libs/plugins/tests/fixtures/demo_pack";

// The `@binding` words are attached to no variable, so this is not a shader a GPU would take. It
// only has to pass the loader's own check, as PathsInsideTheFolderAreFine shows by loading it.
const std::string kShader =
    "@binding(0) @binding(1) @binding(2) rgba16float\n@compute @workgroup_size(8, 8, 1)\nfn main() {}\n";

// Makes the parent folders first, so a test can write `shaders/a.wgsl` straight into an empty
// folder. Binary mode keeps the bytes as given, which the invalid UTF-8 case and the exact source
// comparisons need.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// `value()` throws when the file can't be read, so a missing fixture ends the test there rather
// than comparing with empty text.
std::string read(const fs::path& path) { return ov_core::sys::read_file(path).value(); }

// A minimal valid pack.json with `extra` spliced in after the required keys.
std::string pack_json(const std::string& extra = "", const std::string& id = "pack.t", const std::string& api = "1") {
    // `id` and `api` go in as raw JSON text, unescaped. That lets a case pass `1.0` or `-1` as the
    // number, but an id with a tab must be given as a backslash and a `t`. With `extra` as
    // `"kind":null` the text ends `"category":"looks","kind":null}`; a key already present, such
    // as `name`, ends up in the object twice.
    return R"({"id":")" + id + R"(","name":"T","description":"D","author":"A","version":"1.0.0","pack_api":)" + api +
           R"(,"category":"looks")" + (extra.empty() ? "" : "," + extra) + "}";
}

}  // namespace

TEST(WorkflowPack, LoadsTheFixturePack) {
    auto loaded = load_pack_from_dir(kDemoPack, true);
    ASSERT_TRUE(loaded) << loaded.error().display();
    const LoadedWorkflowPack& pack = *loaded;
    const WorkflowPackManifest& m = pack.manifest;

    EXPECT_EQ(m.id, "pack.demo");
    EXPECT_EQ(m.pack_api, 1u);
    EXPECT_EQ(m.kind, PackKind::WorkflowPack);
    EXPECT_EQ(m.category, PackCategory::CompositingVfx);
    EXPECT_EQ(m.changelog, "");
    // An ASSERT, since the lines below index `tools` and would read past the end of a shorter
    // list.
    ASSERT_EQ(m.tools.size(), 4u);
    EXPECT_EQ(m.tools[1].kind, PackToolKind::ViewerInteractive);
    EXPECT_FALSE(m.tools[1].local_model.has_value());
    EXPECT_TRUE(m.tools[1].params.empty());
    EXPECT_EQ(m.tools[2].local_model,
              (LocalModelSpec{"m1", "Model One", "onnx", 120, false}));
    // 4294967295 is 2^32 - 1, the largest size the field holds; the "size 2^32" case below refuses
    // the next number up.
    EXPECT_EQ(m.local_models, (std::vector<LocalModelSpec>{{"m2", "Model Two", "coreml", 4294967295u, true}}));

    // Tools with a shader become plug-ins, in tool order, duplicate ids included.
    ASSERT_EQ(pack.plugins.size(), 3u);
    // Four tools give three plug-ins, so an index into `plugins` is not an index into `m.tools`.
    EXPECT_EQ(pack.plugins[0].id, "demo.glow");
    EXPECT_EQ(pack.plugins[1].id, "demo.picker");
    EXPECT_EQ(pack.plugins[2].id, "demo.glow");
    EXPECT_EQ(pack.plugins[2].name, "Glow Again");

    const PluginManifest& glow = pack.plugins[0];
    EXPECT_EQ(glow.description, "Soft glow");
    EXPECT_EQ(glow.author, "Test Author");
    EXPECT_EQ(glow.version, "2.3.4");
    EXPECT_EQ(glow.origin, PluginOrigin::Official);
    EXPECT_EQ(glow.pack_id, "pack.demo");
    EXPECT_EQ(glow.params, (std::vector<ParamSpec>{{"amount", "Amount", 0, 0.0f, 1.0f, 0.5f}}));
    ASSERT_EQ(glow.presets.size(), 1u);
    // 0.25 has an exact binary form, so plain equality is enough here.
    EXPECT_EQ(glow.presets[0].values.at("amount"), 0.25f);
    // The source is kept exactly, blank lines at both ends included.
    EXPECT_EQ(glow.wgsl_source, read(kDemoPack / "shaders" / "glow.wgsl"));
    // Guards the fixture itself: if its leading blank line were lost, the comparison above would
    // still hold but would no longer show that nothing is trimmed.
    EXPECT_TRUE(glow.wgsl_source.starts_with("\n@group"));

    // The recipe whose file is missing is dropped; the body is not trimmed.
    ASSERT_EQ(pack.recipes.size(), 1u);
    // The expected body ends in a newline and two spaces, which any trimming would remove.
    EXPECT_EQ(pack.recipes[0], (PackRecipe{"intro", "Introduction", "# Introduction\n\nKeep the pack small.\n  "}));

    EXPECT_EQ(pack.folder, kDemoPack);
    EXPECT_TRUE(pack.is_dev_override);
    EXPECT_TRUE(pack.installed);
    // Same folder, other flag: the override mark follows the second argument, not anything in the
    // pack.
    EXPECT_FALSE(load_pack_from_dir(kDemoPack, false).value().is_dev_override);
}

TEST(WorkflowPack, MissingManifest) {
    ov_testing::TempDir dir;
    // First a folder that exists but is empty, then one that doesn't exist: both give the same
    // error, differing only in the path.
    for (const fs::path& folder : {dir.path(), dir / "nope"}) {
        auto r = load_pack_from_dir(folder, false);
        ASSERT_FALSE(r);
        // `native()` gives the bare path; streaming an `fs::path` would put quotation marks around
        // it.
        EXPECT_EQ(r.error(), PluginError::invalid_pack_manifest("Missing pack.json in " + folder.native()));
        EXPECT_EQ(r.error().display(), "Invalid pack manifest: Missing pack.json in " + folder.native());
    }
    // A broken link counts as nothing there.
    fs::create_symlink(dir / "gone", dir / "pack.json");
    auto r = load_pack_from_dir(dir.path(), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PluginError::Kind::InvalidPackManifest);
}

TEST(WorkflowPack, UnreadableManifestIsAnIoError) {
    ov_testing::TempDir dir;
    // A folder named `pack.json` is there but can't be read as a file, so the error is Io and not
    // the "Missing pack.json" one.
    fs::create_directory(dir / "pack.json");
    auto folder = load_pack_from_dir(dir.path(), false);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), PluginError::Kind::Io);

    ov_testing::TempDir latin;
    // The byte E9 stands in an ordinary literal because a raw string would keep the escape as four
    // characters. In UTF-8 it opens a three-byte sequence, and the quotation mark after it can't
    // continue one, so the text is invalid. This is reported as a read failure, before any JSON
    // error.
    write(latin / "pack.json", pack_json(R"("changelog":"caf)" "\xE9" R"(")"));
    auto bad_text = load_pack_from_dir(latin.path(), false);
    ASSERT_FALSE(bad_text);
    EXPECT_EQ(bad_text.error().kind(), PluginError::Kind::Io);
    EXPECT_NE(bad_text.error().text().find("UTF-8"), std::string::npos);
}

namespace {

// One `pack.json` and the error it must give. The texts are `std::string` because one expected
// text contains a NUL, which a C string would end at.
struct ManifestCase {
    const char* name;
    std::string pack_json;
    PluginError::Kind kind;
    std::string text;  // the error's text; for JSON errors a fragment, for read failures its start
};

// Found by gtest through the argument's namespace, so it must stay beside the struct; without it a
// failing case would be printed as raw bytes.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class PackManifestErrors : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(PackManifestErrors, RefusesThePack) {
    const ManifestCase& c = GetParam();
    ov_testing::TempDir dir;
    write(dir / "pack.json", c.pack_json);
    // Written for every case, though only "missing shader" names it: there the first tool is good
    // and the second is not, which shows that one bad tool refuses the whole pack.
    write(dir / "ok.wgsl", kShader);
    auto r = load_pack_from_dir(dir.path(), false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().display();
    // How strictly the text is compared depends on the case. JSON errors need only contain the
    // fragment. A text ending in ": " is a prefix, because what follows comes from the system.
    // Anything else must match in full, as `Invalid pack id 'a/b'` does, so a new case meant to
    // match exactly must not end in ": ".
    if (c.kind == PluginError::Kind::Json)
        EXPECT_NE(r.error().text().find(c.text), std::string::npos) << c.name << ": " << r.error().text();
    else if (c.text.ends_with(": "))
        EXPECT_TRUE(r.error().text().starts_with(c.text)) << c.name << ": " << r.error().text();
    else
        EXPECT_EQ(r.error().text(), c.text) << c.name;
}

using K = PluginError::Kind;

// In "blank id" the JSON escape is decoded before the check, so the expected text has a real tab.
// "NUL in id" passes the length 21, 16 characters up to the first quote and 5 from there, since
// the constructor would otherwise stop at the NUL. "repeated key" works because `pack_json`
// already writes `name`. "failing shader" names `pack.json` itself: a readable file inside the
// folder with no entry point, so the failure comes from validation and not from reading.
INSTANTIATE_TEST_SUITE_P(
    WorkflowPack, PackManifestErrors,
    ::testing::Values(
        ManifestCase{"no category",
                     R"({"id":"p","name":"T","description":"D","author":"A","version":"1","pack_api":1})", K::Json,
                     "missing field `category`"},
        ManifestCase{"no pack_api",
                     R"({"id":"p","name":"T","description":"D","author":"A","version":"1","category":"looks"})",
                     K::Json, "missing field `pack_api`"},
        ManifestCase{"pack_api 1.0", pack_json("", "p", "1.0"), K::Json, "invalid type"},
        ManifestCase{"pack_api negative", pack_json("", "p", "-1"), K::Json, "invalid"},
        ManifestCase{"pack_api too big", pack_json("", "p", "4294967296"), K::Json, "invalid"},
        ManifestCase{"null kind", pack_json(R"("kind":null)"), K::Json, "invalid type"},
        ManifestCase{"null changelog", pack_json(R"("changelog":null)"), K::Json, "invalid type"},
        ManifestCase{"null tools", pack_json(R"("tools":null)"), K::Json, "invalid type"},
        ManifestCase{"bad category",
                     R"({"id":"p","name":"T","description":"D","author":"A","version":"1","pack_api":1,"category":"Looks"})",
                     K::Json, "unknown variant `Looks`"},
        ManifestCase{"repeated key", pack_json(R"("name":"again")"), K::Json, "duplicate field `name`"},
        ManifestCase{"trailing text", pack_json() + " x", K::Json, "trailing"},
        ManifestCase{"size -1",
                     pack_json(R"("local_models":[{"id":"m","display_name":"M","runtime":"r","approx_size_mb":-1}])"),
                     K::Json, "invalid"},
        ManifestCase{"size 2^32",
                     pack_json(
                         R"("local_models":[{"id":"m","display_name":"M","runtime":"r","approx_size_mb":4294967296}])"),
                     K::Json, "invalid"},
        ManifestCase{"downloaded null",
                     pack_json(
                         R"("local_models":[{"id":"m","display_name":"M","runtime":"r","approx_size_mb":1,"downloaded":null}])"),
                     K::Json, "invalid type"},
        ManifestCase{"recipe without file", pack_json(R"("recipes":[{"id":"r","title":"R"}])"), K::Json,
                     "missing field `file`"},
        ManifestCase{"tool without kind", pack_json(R"("tools":[{"id":"t","name":"N","description":"D"}])"), K::Json,
                     "missing field `kind`"},
        ManifestCase{"slash in id", pack_json("", "a/b"), K::InvalidPackManifest, "Invalid pack id 'a/b'"},
        ManifestCase{"two dots", pack_json("", "a..b"), K::InvalidPackManifest, "Invalid pack id 'a..b'"},
        ManifestCase{"just two dots", pack_json("", ".."), K::InvalidPackManifest, "Invalid pack id '..'"},
        ManifestCase{"blank id", pack_json("", " \\t "), K::InvalidPackManifest, "Invalid pack id ' \t '"},
        ManifestCase{"unicode blank id", pack_json("", "\u3000"), K::InvalidPackManifest,
                     "Invalid pack id '\u3000'"},
        ManifestCase{"NUL in id", pack_json("", "a\\u0000b"), K::InvalidPackManifest,
                     std::string("Invalid pack id 'a\0b'", 21)},
        ManifestCase{"pack_api 2", pack_json("", "pack.future", "2"), K::IncompatiblePackApi, "pack.future"},
        ManifestCase{"missing shader",
                     pack_json(R"("tools":[{"id":"ok","name":"N","description":"D","kind":"gpu_shader","shader_file":"ok.wgsl"},)"
                               R"({"id":"t","name":"N","description":"D","kind":"gpu_shader","shader_file":"nope.wgsl"}])"),
                     K::InvalidPackManifest,
                     "Pack 'pack.t' tool 't' failed to read shader 'nope.wgsl': "},
        ManifestCase{"failing shader",
                     pack_json(R"("tools":[{"id":"t","name":"N","description":"D","kind":"gpu_shader","shader_file":"pack.json"}])"),
                     K::PrivateShaderValidation, "Shader must define a `@compute` entry point `fn main`"}),
    [](const auto& info) { return ov_testing::param_name(info.param.name); });

TEST(WorkflowPack, IncompatibleApiText) {
    ov_testing::TempDir dir;
    write(dir / "pack.json", pack_json("", "pack.future", "2"));
    auto r = load_pack_from_dir(dir.path(), false);
    ASSERT_FALSE(r);
    // For this kind the case table above compares `text()` with the bare id, so the two version
    // numbers, 2 required and 1 supported, are checked here.
    EXPECT_EQ(r.error(), PluginError::incompatible_pack_api("pack.future", 2, 1));
    EXPECT_EQ(r.error().display(), "Pack 'pack.future' requires Orvane Pack API v2, but this app supports up to v1");
}

TEST(WorkflowPack, MissingShaderMessageNamesTheSystemError) {
    ov_testing::TempDir dir;
    write(dir / "pack.json",
          pack_json(R"("tools":[{"id":"t","name":"N","description":"D","kind":"gpu_shader","shader_file":"nope.wgsl"}])"));
    auto r = load_pack_from_dir(dir.path(), false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(
        "Invalid pack manifest: Pack 'pack.t' tool 't' failed to read shader 'nope.wgsl': "));
    // The system's own wording for a missing file, which the "missing shader" case leaves open by
    // comparing only the start.
    EXPECT_TRUE(r.error().display().ends_with("No such file or directory"));
}

TEST(WorkflowPack, AcceptedIdsAndApiVersions) {
    // The near neighbours of refused ids: "." passes where ".." doesn't, and outer spaces pass
    // where a wholly blank id doesn't. The first literal holds two backslashes, which is JSON for
    // one. An API version below the supported one, here 0, loads as well.
    for (const auto& [id, api] : std::vector<std::pair<std::string, std::string>>{
             {"back\\\\slash", "1"}, {".", "1"}, {"  outer  ", "1"}, {"pack.zero", "0"}}) {
        ov_testing::TempDir dir;
        write(dir / "pack.json", pack_json("", id, api));
        auto r = load_pack_from_dir(dir.path(), false);
        ASSERT_TRUE(r) << id << ": " << r.error().display();
        EXPECT_EQ(r->manifest.kind, PackKind::WorkflowPack);
        EXPECT_TRUE(r->plugins.empty());
        EXPECT_TRUE(r->recipes.empty());
    }
    ov_testing::TempDir dir;
    write(dir / "pack.json", pack_json("", "  outer  "));
    // The id is kept as written, outer spaces included.
    EXPECT_EQ(load_pack_from_dir(dir.path(), false).value().manifest.id, "  outer  ");
}

namespace {

// Each case sets one of the two paths. Were both set, the test would use only the tool's.
struct EscapeCase {
    const char* name;
    std::string tool_file;    // empty: no tool
    std::string recipe_file;  // empty: no recipe
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class PackPathEscapes : public ::testing::TestWithParam<EscapeCase> {};

// Files named by a pack must stay inside its folder, whatever the path says.
TEST_P(PackPathEscapes, AreRefused) {
    const EscapeCase& c = GetParam();
    ov_testing::TempDir root;
    // The pack sits one level down, so that the files it must not reach lie beside it, within
    // reach of `../`.
    const fs::path pack = root / "pack";
    // A shader that would pass validation, so a path check that let it through would make the load
    // succeed and the test fail.
    write(root / "secret.wgsl", kShader);
    write(root / "secret.md", "secret");
    fs::create_directories(pack);
    // Links that lie inside the pack but lead out of it. `up/secret.wgsl` has no `..` in it, so
    // looking at the path's text alone would not catch it.
    fs::create_symlink(root / "secret.wgsl", pack / "link.wgsl");
    fs::create_symlink(root / "secret.md", pack / "link.md");
    fs::create_symlink(root.path(), pack / "up");

    std::string extra;
    if (!c.tool_file.empty())
        extra = R"("tools":[{"id":"t","name":"N","description":"D","kind":"gpu_shader","shader_file":)" +
                ov_core::json::quote(c.tool_file) + "}]";
    else
        extra = R"("recipes":[{"id":"r","title":"R","file":)" + ov_core::json::quote(c.recipe_file) + "}]";
    write(pack / "pack.json", pack_json(extra));

    auto r = load_pack_from_dir(pack, false);
    ASSERT_FALSE(r) << c.name;
    // Unlike a recipe whose file is missing, which is merely dropped, a recipe that leads outside
    // refuses the whole pack.
    EXPECT_EQ(r.error().kind(), PluginError::Kind::InvalidPackManifest) << c.name << ": " << r.error().display();
}

// `a/../../secret.wgsl` starts with a plain folder name, yet comes down to `../secret.wgsl`, so
// checking only how a path begins is not enough. Case names become test names, which gtest
// requires to be distinct and free of spaces, hence `param_name`.
INSTANTIATE_TEST_SUITE_P(WorkflowPack, PackPathEscapes,
                         ::testing::Values(EscapeCase{"absolute shader", "/etc/passwd", ""},
                                           EscapeCase{"dot-dot shader", "../secret.wgsl", ""},
                                           EscapeCase{"deep dot-dot shader", "a/../../secret.wgsl", ""},
                                           EscapeCase{"linked shader", "link.wgsl", ""},
                                           EscapeCase{"linked folder shader", "up/secret.wgsl", ""},
                                           EscapeCase{"absolute recipe", "", "/etc/hostname"},
                                           EscapeCase{"dot-dot recipe", "", "../secret.md"},
                                           EscapeCase{"linked recipe", "", "link.md"}),
    [](const auto& info) { return ov_testing::param_name(info.param.name); });

TEST(WorkflowPack, PathsInsideTheFolderAreFine) {
    ov_testing::TempDir dir;
    write(dir / "shaders" / "a.wgsl", kShader);
    write(dir / "r.md", "body");
    // A relative target is resolved from the link's own folder, so this one ends at
    // `shaders/a.wgsl`, still inside the pack. Links and `..` are therefore judged by where they
    // lead, not refused outright.
    fs::create_symlink("shaders/a.wgsl", dir / "alias.wgsl");
    write(dir / "pack.json",
          pack_json(R"("tools":[{"id":"t","name":"N","description":"D","kind":"gpu_shader","shader_file":"alias.wgsl"}],)"
                    R"("recipes":[{"id":"r","title":"R","file":"shaders/../r.md"}])"));
    auto r = load_pack_from_dir(dir.path(), false);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->plugins.at(0).wgsl_source, kShader);
    EXPECT_EQ(r->recipes.at(0).body, "body");
}

TEST(WorkflowPack, LocalModelValueForm) {
    LocalModelSpec m{"m", "Model", "onnx", 300, true};
    // Keys come out in alphabetical order, not in the order of the struct's members.
    EXPECT_EQ(ov_core::json::print(ov_core::json::to_value(m)),
              R"({"approx_size_mb":300,"display_name":"Model","downloaded":true,"id":"m","runtime":"onnx"})");
}
