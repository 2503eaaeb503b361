/*
 * Pins down the rules for private pixel effects: which WGSL passes validation, which ids are
 * accepted, what ends up in the manifest on disk, and what a reload picks up. Tests that create
 * effects pass a shader through create_private_pixel_effect, which fills a PrivateEffects map and,
 * when given a folder, one JSON file per id. Reload tests go the other way, from files written by
 * hand or by an earlier create back into a map. Each test works on its own map, and those that
 * touch the disk use temporary folders, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ov/core/json.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/plugins/sandbox.hpp"
#include "ov/testing/param_name.hpp"
#include "ov/testing/temp_dir.hpp"

using namespace ov_plugins;
using namespace ov_plugins::sandbox;
namespace fs = std::filesystem;

namespace {

// Ends in a newline, so text appended to it starts on a line of its own. It holds everything the
// validator looks for: `@compute`, `fn main`, the three bindings and `rgba16float`.
const std::string kValidWgsl =
    "@group(0) @binding(0) var src_tex: texture_2d<f32>;\n"
    "@group(0) @binding(1) var dst_tex: texture_storage_2d<rgba16float, write>;\n"
    "@group(0) @binding(2) var<uniform> u: PluginUniforms;\n"
    "@compute @workgroup_size(8, 8, 1)\n"
    "fn main(@builtin(global_invocation_id) gid: vec3<u32>) {}\n";

// The expected texts are compared as part of whole errors, so a reworded validator message has to
// be changed here too.
const char* kEmpty = "WGSL source is empty";
const char* kTooBig = "Private pixel shader exceeds 64 KB limit";
const char* kEntry = "Shader must define a `@compute` entry point `fn main`";
const char* kBindings =
    "Shader must bind `@binding(0)` (src_tex), `@binding(1)` (dst_tex rgba16float), and `@binding(2)` "
    "(PluginUniforms)";
const char* kFormat = "Output storage texture must use `rgba16float` linear high-range format (R23)";
const char* kSlug = "Private effect id must be a clean slug";

// kValidWgsl padded with a comment to exactly `size` bytes.
std::string valid_of_size(size_t size) {
    // `size` must be at least the length of kValidWgsl plus 2. Below that the unsigned subtraction
    // wraps round and append throws. The filler is `x` because trailing blanks would be trimmed
    // before the size is measured.
    std::string s = kValidWgsl + "//";
    s.append(size - s.size(), 'x');
    return s;
}

// Binary mode keeps newlines as given on every platform. The temporary stream closes at the end of
// the statement, so the file is complete on return. The parent folder must already exist, since
// ofstream does not create it.
void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) { return ov_core::sys::read_file(path).value(); }

struct ValidateCase {
    const char* name;
    std::string source;
    const char* message;  // nullptr: passes
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the same namespace as
// ValidateCase. Without it, failures would show the raw bytes of the struct.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class ValidateWgsl : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateWgsl, ChecksInOrder) {
    const ValidateCase& c = GetParam();
    auto r = validate_private_pixel_wgsl(c.source);
    if (!c.message) {
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a successful result.
        EXPECT_TRUE(r) << c.name << ": " << r.error().display();
        return;
    }
    // ASSERT leaves the test here if validation passed by mistake, so the next line does not ask a
    // successful result for its error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), PluginError::private_shader_validation(c.message)) << c.name << ": " << r.error().text();
}

// The expected order is empty, size, entry point, bindings, format. Blanks at both ends, Unicode
// ones included, do not count towards the size: 2 + 65536 + 3 = 65541 bytes pass, while 65537
// bytes without blanks fail. The content checks are case-sensitive text searches, not parsing, so
// words inside comments satisfy them. That is why the first comment-only case gets as far as the
// format error, and the second, which also mentions `rgba16float`, passes.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, ValidateWgsl,
    ::testing::Values(
        ValidateCase{"valid", kValidWgsl, nullptr},
        ValidateCase{"empty", "", kEmpty},
        ValidateCase{"ascii blanks", " \t\r\n ", kEmpty},
        ValidateCase{"unicode blanks", "\u00A0\u3000\u2028\u2003", kEmpty},
        ValidateCase{"64 KiB between blank lines", "\n\n" + valid_of_size(65536) + "\n \n", nullptr},
        ValidateCase{"64 KiB between unicode blanks", "\u3000" + valid_of_size(65536) + "\u00A0", nullptr},
        ValidateCase{"one byte over", valid_of_size(65537), kTooBig},
        // Size goes before content: an oversized source of junk reports its size.
        ValidateCase{"big junk", std::string(70000, 'x'), kTooBig},
        ValidateCase{"no @compute", "fn main() {} @binding(0) @binding(1) @binding(2) rgba16float", kEntry},
        ValidateCase{"no fn main", "@compute fn other() {} @binding(0) @binding(1) @binding(2) rgba16float", kEntry},
        ValidateCase{"case matters", "@Compute fn main() {} @binding(0) @binding(1) @binding(2) rgba16float", kEntry},
        ValidateCase{"two blanks in fn  main", "@compute fn  main() @binding(0) @binding(1) @binding(2) rgba16float",
                     kEntry},
        // The checks stop at the first failure: the format is missing too.
        ValidateCase{"no binding 2", "@compute fn main() {} @binding(0) @binding(1)", kBindings},
        ValidateCase{"no binding 0", "@compute fn main() {} @binding(1) @binding(2) rgba16float", kBindings},
        ValidateCase{"words only in comments",
                     "// fn main @compute\n/* @binding(0) @binding(1) @binding(2) */\nfn nothing() {}", kFormat},
        ValidateCase{"format only in a comment",
                     "// fn main @compute\n/* @binding(0) @binding(1) @binding(2) */\n// rgba16float", nullptr}),
    [](const auto& info) { return ov_testing::param_name(info.param.name); });

// display() puts a prefix in front of the bare message that the other tests compare.
TEST(Sandbox, ValidationDisplayText) {
    auto r = validate_private_pixel_wgsl("  ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Private pixel shader validation failed: WGSL source is empty");
}

// ---- Creating ----

struct IdCase {
    std::string given;
    std::string effect_id;  // empty: refused as not a clean slug
};

// The quotes make blank and empty ids visible in the test output.
void PrintTo(const IdCase& c, std::ostream* os) { *os << '"' << c.given << '"'; }

class CreateId : public ::testing::TestWithParam<IdCase> {};

TEST_P(CreateId, PrefixesAndRefuses) {
    const IdCase& c = GetParam();
    ov_testing::TempDir dir;
    // Neither level exists yet, so an accepted id also shows that missing parent folders are
    // created, and a refused one that the disk is left alone.
    const fs::path folder = dir / "plugins" / "private";
    PrivateEffects effects;
    // A refused id fails before the shader is looked at, so give a broken one.
    const std::string source = c.effect_id.empty() ? std::string() : kValidWgsl;
    auto m = create_private_pixel_effect(folder, effects, c.given, "N", "D", source, {});
    if (c.effect_id.empty()) {
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), PluginError::private_shader_validation(kSlug));
        EXPECT_TRUE(effects.empty());
        EXPECT_FALSE(fs::exists(folder));
        return;
    }
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->id, c.effect_id);
    EXPECT_EQ(effects.size(), 1u);
    EXPECT_TRUE(effects.contains(c.effect_id));
    EXPECT_TRUE(fs::is_regular_file(folder / (c.effect_id + ".json")));
    // Exactly one entry means that no temporary file is left behind and that the id did not turn
    // into a subfolder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// The prefix is added unless the id already starts with lowercase `private.`, so `Private.glow`
// gets a second one. Blank-only ids are refused, but a leading blank is kept. The `..` rule
// applies to the id as given, not to the result: `.` is accepted and becomes `private..`, while
// `a..b` is refused. The NUL case passes its length, 8, because a plain literal would end at
// `nul`.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, CreateId,
    ::testing::Values(IdCase{"glow", "private.glow"}, IdCase{"private.glow", "private.glow"},
                      IdCase{"private.", "private."},  // file "private..json"
                      IdCase{"Private.glow", "private.Private.glow"}, IdCase{" lead", "private. lead"},
                      IdCase{"back\\slash", "private.back\\slash"}, IdCase{".", "private.."},
                      IdCase{"", ""}, IdCase{"   ", ""}, IdCase{"\u3000\u00A0", ""}, IdCase{"a/b", ""},
                      IdCase{"/abs", ""}, IdCase{"a..b", ""}, IdCase{"..", ""}, IdCase{"private...x", ""},
                      IdCase{std::string("nul\0byte", 8), ""}),
    // Several inputs reduce to the same letters; the position keeps the names apart.
    [](const auto& info) { return std::to_string(info.index) + "_" + ov_testing::param_name(info.param.given); });

// Compares the file byte for byte, which fixes the key order, the two-space indent, `null` for a
// missing pack_id, and short float text: 0.3f is written as `0.3`, not with the extra digits of
// its double value.
TEST(Sandbox, CreatedFileIsPrettyJsonWithoutFinalNewline) {
    ov_testing::TempDir dir;
    PrivateEffects effects;
    auto m = create_private_pixel_effect(dir.path(), effects, "glow", "Glow", "Soft \"glow\"", kValidWgsl,
                                         {ParamSpec{"amount", "Amount", 0, 0.0f, 1.0f, 0.3f}});
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(read(dir / "private.glow.json"),
              "{\n"
              "  \"id\": \"private.glow\",\n"
              "  \"name\": \"Glow\",\n"
              "  \"description\": \"Soft \\\"glow\\\"\",\n"
              "  \"author\": \"Private (Yours)\",\n"
              "  \"version\": \"0.1.0\",\n"
              "  \"origin\": \"private_user\",\n"
              "  \"pack_id\": null,\n"
              "  \"params\": [\n"
              "    {\n"
              "      \"key\": \"amount\",\n"
              "      \"label\": \"Amount\",\n"
              "      \"slot\": 0,\n"
              "      \"min\": 0.0,\n"
              "      \"max\": 1.0,\n"
              "      \"default\": 0.3\n"
              "    }\n"
              "  ],\n"
              "  \"presets\": [],\n"
              "  \"wgsl_source\": " +
                  ov_core::json::quote(kValidWgsl) +
                  "\n"
                  "}");
    // The returned manifest must carry the same fixed values as the file, since callers may use it
    // without reading the disk.
    EXPECT_EQ(m->author, "Private (Yours)");
    EXPECT_EQ(m->version, "0.1.0");
    EXPECT_EQ(m->origin, PluginOrigin::PrivateUser);
    EXPECT_FALSE(m->pack_id.has_value());
    EXPECT_TRUE(m->presets.empty());
}

TEST(Sandbox, SourceIsKeptUntrimmedAndParamsUnchecked) {
    PrivateEffects effects;
    // Trimming serves only the checks; the stored source keeps its outer blank lines.
    const std::string padded = "\n\n" + kValidWgsl + "  \n";
    // Wrong in several ways at once: a duplicate key, slot 99, a minimum of 5 above the maximum of
    // 1, and a default below the minimum. All of it is stored as given.
    std::vector<ParamSpec> odd{ParamSpec{"k", "K", 99, 5.0f, 1.0f, 0.0f}, ParamSpec{"k", "K", 99, 5.0f, 1.0f, 0.0f}};
    auto m = create_private_pixel_effect(std::nullopt, effects, "x", "X", "", padded, odd);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->wgsl_source, padded);
    EXPECT_EQ(m->params, odd);
}

// `fx` and `private.fx` lead to the same id, so the second call replaces both the map entry and
// the file instead of failing as a duplicate.
TEST(Sandbox, CreatingTwiceKeepsTheSecond) {
    ov_testing::TempDir dir;
    PrivateEffects effects;
    ASSERT_TRUE(create_private_pixel_effect(dir.path(), effects, "fx", "First", "", kValidWgsl, {}));
    ASSERT_TRUE(create_private_pixel_effect(dir.path(), effects, "private.fx", "Second", "", kValidWgsl, {}));
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects.at("private.fx").name, "Second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_NE(read(dir / "private.fx.json").find("\"name\": \"Second\""), std::string::npos);
}

TEST(Sandbox, WithoutAFolderNothingIsWritten) {
    PrivateEffects effects;
    ASSERT_TRUE(create_private_pixel_effect(std::nullopt, effects, "mem", "M", "", kValidWgsl, {}));
    EXPECT_TRUE(effects.contains("private.mem"));
    // With no folder, reload has nothing to read; it succeeds and leaves the in-memory effect in
    // place.
    EXPECT_TRUE(reload_private_effects(std::nullopt, effects));
    EXPECT_EQ(effects.size(), 1u);
}

TEST(Sandbox, FailuresRegisterNothing) {
    ov_testing::TempDir dir;
    PrivateEffects effects;

    // This source has `@compute` and `fn main`, so it passes the entry check and fails at the
    // bindings. The shader is checked before the folder is made, hence no `p` afterwards.
    auto bad_shader = create_private_pixel_effect(dir / "p", effects, "fx", "", "", "@compute fn main", {});
    ASSERT_FALSE(bad_shader);
    EXPECT_EQ(bad_shader.error(), PluginError::private_shader_validation(kBindings));
    EXPECT_FALSE(fs::exists(dir / "p"));

    // The folder cannot be made below a plain file.
    write(dir / "file", "x");
    auto no_folder = create_private_pixel_effect(dir / "file" / "private", effects, "fx", "", "", kValidWgsl, {});
    ASSERT_FALSE(no_folder);
    // The shader and id are valid here, so the error comes from the disk and has the Io kind. An
    // effect that could not be saved must not stay in the map either.
    EXPECT_EQ(no_folder.error().kind(), PluginError::Kind::Io);
    EXPECT_TRUE(effects.empty());
}

// ---- Reloading ----

namespace {

// Builds a manifest without going through create, so tests can write ids, origins and shaders that
// create would refuse. The name is set to the id, which lets a test tell a reloaded entry from a
// created one. Any origin other than `official` becomes PrivateUser.
std::string manifest_file(const std::string& id, const char* origin, const std::string& source) {
    PluginManifest m;
    m.id = id;
    m.name = id;
    m.origin = origin == std::string("official") ? PluginOrigin::Official : PluginOrigin::PrivateUser;
    m.wgsl_source = source;
    return ov_core::json::to_text(m, true);
}

}  // namespace

TEST(Sandbox, ReloadSkipsWhatIsNotAUsablePrivateEffect) {
    ov_testing::TempDir dir;
    ov_testing::TempDir outside;
    const fs::path folder = dir / "private";
    fs::create_directories(folder);
    write(folder / "good.json", manifest_file("private.good", "private_user", kValidWgsl));
    // The file name does not matter: the id inside is the key.
    write(folder / "renamed.json", manifest_file("official.lens", "private_user", kValidWgsl));
    // The extension match is case-sensitive.
    write(folder / "caps.JSON", manifest_file("private.caps", "private_user", kValidWgsl));
    write(folder / "noext", manifest_file("private.noext", "private_user", kValidWgsl));
    // std::filesystem treats a leading dot as part of the stem, so `.json` has no extension at
    // all.
    write(folder / ".json", manifest_file("private.dotfile", "private_user", kValidWgsl));
    // The shader is valid; the origin alone keeps this one out.
    write(folder / "official.json", manifest_file("private.official", "official", kValidWgsl));
    write(folder / "broken.json", manifest_file("private.broken", "private_user", "@compute fn main"));
    write(folder / "garbage.json", "{not json");
    // A lone 0xE9 byte is not valid UTF-8, so the file does not load as JSON text.
    write(folder / "latin1.json", manifest_file("private.latin\xE9", "private_user", kValidWgsl));
    fs::create_directory(folder / "dir.json");
    // A link may not pull in a manifest from elsewhere.
    write(outside / "elsewhere.json", manifest_file("private.elsewhere", "private_user", kValidWgsl));
    fs::create_symlink(outside / "elsewhere.json", folder / "link.json");
    // A link that stays inside the folder is fine.
    fs::create_directory(folder / "sub");
    write(folder / "sub" / "inner", manifest_file("private.inner", "private_user", kValidWgsl));
    // A relative link target is resolved from the link's own folder. The target has no extension,
    // so only the link `inner.json` can bring it in.
    fs::create_symlink("sub/inner", folder / "inner.json");

    PrivateEffects effects;
    // Unusable files are skipped one by one and do not make the whole reload fail.
    ASSERT_TRUE(reload_private_effects(folder, effects));
    std::vector<std::string> ids;
    for (const auto& [id, m] : effects) ids.push_back(id);
    // Comparing the list in this order relies on PrivateEffects iterating in sorted key order.
    EXPECT_EQ(ids, (std::vector<std::string>{"official.lens", "private.good", "private.inner"}));
}

TEST(Sandbox, ReloadReadsBackWhatCreateWrote) {
    ov_testing::TempDir dir;
    PrivateEffects created;
    auto m = create_private_pixel_effect(dir.path(), created, "glow", "Glow", "d", kValidWgsl,
                                         {ParamSpec{"a", "A", 1, 0.0f, 0.5f, 0.1f}});
    ASSERT_TRUE(m);
    PrivateEffects reloaded;
    ASSERT_TRUE(reload_private_effects(dir.path(), reloaded));
    // Comparing whole maps covers every field that takes part in equality, so floats such as 0.1f
    // must survive the trip through text unchanged.
    EXPECT_EQ(reloaded, created);
}

TEST(Sandbox, ReloadOnlyAddsAndReplaces) {
    ov_testing::TempDir dir;
    PrivateEffects effects;
    ASSERT_TRUE(create_private_pixel_effect(dir.path(), effects, "gone", "G", "", kValidWgsl, {}));
    fs::remove(dir / "private.gone.json");
    write(dir / "x.json", manifest_file("private.gone", "private_user", kValidWgsl + "// new\n"));
    fs::remove(dir / "x.json");
    // The folder holds no manifest at this point. An entry whose file is gone stays in the map, so
    // reload cannot be used to drop deleted effects.
    ASSERT_TRUE(reload_private_effects(dir.path(), effects));
    EXPECT_EQ(effects.at("private.gone").name, "G");

    write(dir / "y.json", manifest_file("private.gone", "private_user", kValidWgsl));
    ASSERT_TRUE(reload_private_effects(dir.path(), effects));
    // The name changed from `G` to the id, which shows that the manifest on disk replaced the
    // entry in memory.
    EXPECT_EQ(effects.at("private.gone").name, "private.gone");
}

TEST(Sandbox, ReloadOfAMissingFolderSucceedsAndOfAFileFails) {
    ov_testing::TempDir dir;
    PrivateEffects effects;
    // A missing folder counts as having no effects yet, whereas a path that exists but is not a
    // folder is an Io error.
    EXPECT_TRUE(reload_private_effects(dir / "missing", effects));
    write(dir / "plain", "x");
    auto r = reload_private_effects(dir / "plain", effects);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PluginError::Kind::Io);
    EXPECT_TRUE(effects.empty());
}
