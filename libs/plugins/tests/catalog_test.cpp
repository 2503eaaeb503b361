/*
 * Pins down how pack catalogs are parsed, how versions are ordered, where catalogs and development
 * packs are searched for, and how packs are copied and installed. Test files are written under
 * temporary directories, and the search tests also redirect HOME, ORVANE_DEV_PACKS and the working
 * folder, since the search results depend on them. Table-driven cases attach a label or their
 * input to each check, so a failure names its case. The install tests build small packs with
 * write_pack and compare the installed folder before and after.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/plugins/catalog.hpp"
#include "ov/testing/temp_dir.hpp"
#include "pack_test_support.hpp"

using namespace ov_plugins;
using namespace ov_plugins::workflow_pack;
using namespace pack_test;
namespace fs = std::filesystem;

namespace {

// Left without its closing brace so that a test can append more fields; the test must then close
// the entry, the array and the catalog itself.
const std::string kEntry =
    R"({"id":"pack.a","name":"A","description":"D","category":"roto_paint","latest_version":"1.2.0","min_pack_api":1)";

// Each call writes to its own TempDir, so one case cannot pick up the catalog of another.
std::optional<PackCatalog> catalog_of(const std::string& text) {
    ov_testing::TempDir tmp;
    write(tmp / "catalog.json", text);
    return load_catalog_from_file(tmp / "catalog.json");
}

}  // namespace

TEST(PackCatalog, ReadsEveryFieldAndDefaultsTheOptionalOnes) {
    // Each field gets a value that differs from its default, so a field the reader ignored would
    // show up. The schema version 3 and the free text in updated_at are accepted as given.
    auto full = catalog_of(
        R"({"schema_version":3,"updated_at":"yesterday","packs":[{"id":"pack.a","name":"A","description":"D",)"
        R"("kind":"plugin","category":"studio_3d","latest_version":"2.0.0","min_pack_api":0,"changelog":"new",)"
        R"("source_path":"../src/a","download_url":"https://example.invalid/a.zip"}]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->schema_version, 3u);
    EXPECT_EQ(full->updated_at, "yesterday");
    ASSERT_EQ(full->packs.size(), 1u);
    EXPECT_EQ(full->packs[0], (PackCatalogEntry{"pack.a", "A", "D", PackKind::Plugin, PackCategory::Studio3d, "2.0.0",
                                                0, "new", "../src/a", "https://example.invalid/a.zip"}));

    // Without kind, changelog and with a null source: a workflow pack with an
    // empty changelog that cannot be installed.
    auto sparse = catalog_of(R"({"schema_version":1,"updated_at":"u","future":true,"packs":[)" + kEntry +
                             R"(,"source_path":null}]})");
    // The unknown key "future" is ignored rather than refused.
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->packs[0].kind, PackKind::WorkflowPack);
    EXPECT_EQ(sparse->packs[0].changelog, "");
    EXPECT_FALSE(sparse->packs[0].source_path);
    EXPECT_FALSE(sparse->packs[0].download_url);
}

// Reading is all or nothing: one bad entry or field makes the whole catalog come back
// empty-handed, not just shorter.
TEST(PackCatalog, UnreadableCatalogsGiveNothing) {
    const std::string head = R"({"schema_version":1,"updated_at":"u","packs":[)";
    struct Case {
        const char* what;
        std::string text;
    };
    // Numbers must be written as integers from 0 to 4294967295: 1.0 is refused although it is
    // whole, and 4294967296 is one past the 32-bit maximum. A null changelog is refused although a
    // missing one reads as empty, while a null source_path is accepted in the test above.
    const Case cases[] = {
        {"missing updated_at", R"({"schema_version":1,"packs":[]})"},
        {"missing packs", R"({"schema_version":1,"updated_at":"u"})"},
        {"pack api as a float", head + R"({"id":"pack.a","name":"A","description":"D","category":"looks",)"
                                       R"("latest_version":"1","min_pack_api":1.0}]})"},
        {"negative pack api", head + R"({"id":"pack.a","name":"A","description":"D","category":"looks",)"
                                     R"("latest_version":"1","min_pack_api":-1}]})"},
        {"pack api above 32 bits", head + R"({"id":"pack.a","name":"A","description":"D","category":"looks",)"
                                          R"("latest_version":"1","min_pack_api":4294967296}]})"},
        {"null changelog", head + kEntry + R"(,"changelog":null}]})"},
        {"unknown category", head + R"({"id":"pack.a","name":"A","description":"D","category":"dance",)"
                                    R"("latest_version":"1","min_pack_api":1}]})"},
        {"repeated key", R"({"schema_version":1,"schema_version":1,"updated_at":"u","packs":[]})"},
        {"entry without latest_version", head + R"({"id":"pack.a","name":"A","description":"D",)"
                                                R"("category":"looks","min_pack_api":1}]})"},
        {"not JSON", "catalog"},
        {"not UTF-8", "{\"schema_version\":1,\"updated_at\":\"\xff\",\"packs\":[]}"},
    };
    for (const Case& c : cases) EXPECT_FALSE(catalog_of(c.text)) << c.what;

    // 4294967295 still fits in 32 bits, so the refusal comes from the repeated key: kEntry already
    // sets min_pack_api to 1.
    EXPECT_TRUE(catalog_of(head + kEntry + R"(,"min_pack_api":4294967295}]})") == std::nullopt)
        << "a key given twice inside an entry";
    EXPECT_FALSE(load_catalog_from_file("/nonexistent/catalog.json"));
}

// Compared as a whole, so changing the default's schema version, date or packs breaks this test.
TEST(PackCatalog, DefaultCatalogIsEmpty) {
    EXPECT_EQ(default_catalog(), (PackCatalog{1, "2026-12-01", {}}));
}

TEST(PackCatalog, BundledCatalogReads) {
    // Reads the catalog from the resources folder, so a malformed entry added there fails here.
    auto bundled = load_catalog_from_file(ov_core::sys::resources_dir("packs/catalog.json"));
    ASSERT_TRUE(bundled);
    EXPECT_EQ(bundled->schema_version, 1u);
}

TEST(PackUpdateState, ValueFormsAreTaggedByStatus) {
    namespace s = update_state;
    // The comparison is on exact text, so key order matters: keys come out alphabetically, not in
    // field order. UpdateAvailable is built as installed, latest, changelog but prints changelog
    // first.
    const std::pair<PackUpdateState, const char*> cases[] = {
        {s::UpToDate{}, R"({"status":"up_to_date"})"},
        {s::UpdateAvailable{"1.2.0", "1.10.0", "faster"},
         R"({"changelog":"faster","installed":"1.2.0","latest":"1.10.0","status":"update_available"})"},
        {s::NotInstalled{"0.0.0"}, R"({"latest":"0.0.0","status":"not_installed"})"},
        {s::IncompatibleApi{2, 1}, R"({"host_api":1,"required_api":2,"status":"incompatible_api"})"},
    };
    for (const auto& [state, expected] : cases)
        EXPECT_EQ(ov_core::json::print(ov_core::json::to_value(state)), expected);
}

// Parts are compared as numbers, so 10 beats 9 in "1.10.0" against "1.9.9". Missing or unreadable
// parts count as 0 and parts after the third are ignored.
TEST(CompareSemver, ComparesMajorMinorPatch) {
    using std::strong_ordering;
    struct Case {
        const char* a;
        const char* b;
        strong_ordering expected;
    };
    // In "1.2-beta.7" the dots split first, giving 1, "2-beta" and 7; the text from the dash on is
    // dropped, so it equals 1.2.7. In "1.2+exp.9" the 9 belongs to the build metadata, so the
    // patch stays 0. One leading plus is accepted on a part, but "++2" reads as 0. Upper-case V
    // makes the major part unreadable, so "V2.0.0" equals 0.0.0. The largest 64-bit value,
    // 18446744073709551615, is still compared exactly.
    const Case cases[] = {
        {"1.10.0", "1.9.9", strong_ordering::greater},
        {"1.2.3", "1.2.10", strong_ordering::less},
        {"1.2", "1.2.0", strong_ordering::equal},
        {"v2.0", "2.0.0", strong_ordering::equal},
        {"vvv2", "2.0.0", strong_ordering::equal},
        {"V2.0.0", "0.0.0", strong_ordering::equal},  // an upper-case V is not a prefix
        {"1.2.x", "1.2.0", strong_ordering::equal},
        {" 1.0.0\t", "1.0.0", strong_ordering::equal},
        {"\u00a01.0.0\u3000", "1.0.0", strong_ordering::equal},  // Unicode white space
        {"1.2.3-rc1", "1.2.3", strong_ordering::equal},
        {"1.2-beta.7", "1.2.7", strong_ordering::equal},
        {"1.2.3.9", "1.2.3", strong_ordering::equal},
        {"+1.+2.+3", "1.2.3", strong_ordering::equal},
        {"1.++2.3", "1.0.3", strong_ordering::equal},
        // Build metadata names a build, not a version.
        {"1.2.3+build", "1.2.3", strong_ordering::equal},
        {"1.2.3+build.5", "1.2.3", strong_ordering::equal},
        {"1.2+exp.9", "1.2.0", strong_ordering::equal},
        {"18446744073709551615", "18446744073709551614", strong_ordering::greater},
        {"18446744073709551616", "0", strong_ordering::equal},  // too large reads as 0
        {"", "0.0.0", strong_ordering::equal},
        {"1.0.0", "1.0.0.1", strong_ordering::equal},
        {"0.0.1", "0.0.0", strong_ordering::greater},
    };
    for (const Case& c : cases) EXPECT_EQ(compare_semver(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// ---- Search paths ----

class SearchPaths : public ::testing::Test {
protected:
    // Declaration order matters: each path below is built from the ones above it, and the guards
    // need those paths. Destruction runs in reverse, so the guards end before the temporary folder
    // does.
    ov_testing::TempDir tmp;
    // Links are resolved because the system reports the working folder in resolved form; otherwise
    // the path comparisons could fail where the temporary directory sits behind a link.
    fs::path root = fs::canonical(tmp.path());
    fs::path home = root / "home";
    // The working folder and its three searched ancestors all lie inside root.
    fs::path work = root / "w" / "x" / "y" / "z";
    EnvGuard home_env{"HOME", home.string()};
    // Starts without a value, so a setting in the developer's own environment cannot add folders
    // to the results.
    EnvGuard dev_env{"ORVANE_DEV_PACKS", std::nullopt};
    CwdGuard cwd{work};
};

// Asking for the path must not create the folder.
TEST_F(SearchPaths, InstalledPacksFolderIsInTheHomeFolder) {
    EXPECT_EQ(default_installed_packs_dir(), home / ".orvane" / "packs");
    EXPECT_FALSE(fs::exists(home / ".orvane"));
}

// Goes from the weakest location to the strongest, each new file outranking the earlier ones. The
// files hold just "{}", which is no valid catalog, so the search goes by existence and not by
// content.
TEST_F(SearchPaths, CatalogIsFoundNearTheWorkingFolderThenHomeThenResources) {
    EXPECT_EQ(default_catalog_path(), ov_core::sys::resources_dir("packs/catalog.json"));

    write(home / ".orvane" / "catalog.json", "{}");
    EXPECT_EQ(default_catalog_path(), home / ".orvane" / "catalog.json");

    // Four levels up is beyond the search.
    write(root / "packs" / "catalog.json", "{}");
    EXPECT_EQ(default_catalog_path(), home / ".orvane" / "catalog.json");

    // w is the third folder above the working folder z (y, x, w), the last one searched, and it
    // already beats the home folder.
    write(root / "w" / "packs" / "catalog.json", "{}");
    EXPECT_EQ(default_catalog_path(), root / "w" / "packs" / "catalog.json");

    // The nearest folder wins over its ancestors.
    write(work / "packs" / "catalog.json", "{}");
    EXPECT_EQ(default_catalog_path(), work / "packs" / "catalog.json");
}

// Expected order: entries of the variable as written, then the home dev_packs folder, then, from
// the working folder upwards, each packs folder followed by the OV_PACK_ folders beside it.
TEST_F(SearchPaths, DevelopmentFoldersComeInSearchOrder) {
    const fs::path a = root / "a";
    const fs::path b = root / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    fs::create_directories(home / ".orvane" / "dev_packs");
    fs::create_directories(work / "packs");
    fs::create_directories(root / "w" / "packs");
    write_pack(work / "OV_PACK_demo", "pack.demo", "1.0.0");
    fs::create_directories(work / "OV_PACK_empty");           // no pack.json
    write_pack(work / "ov_pack_lower", "pack.lower", "1.0.0");  // the prefix is case-sensitive
    write(work / "OV_PACK_file", "not a folder");

    // Splits at colons into a, a blank, b with spaces around it, an empty entry, a missing folder,
    // a again, and work/packs. Entries are trimmed, and blank or missing ones are dropped. Repeats
    // within the variable are kept, but the later sources do not add a folder that is already
    // listed.
    EnvGuard dev(
        "ORVANE_DEV_PACKS",
        fmt::format("{}: : {} ::{}:{}:{}", a.string(), b.string(), (root / "missing").string(), a.string(),
                    (work / "packs").string()));
    const std::vector<fs::path> expected{a,
                                         b,
                                         a,  // named twice, listed twice
                                         work / "packs",
                                         home / ".orvane" / "dev_packs",
                                         // work/packs is already listed
                                         work / "OV_PACK_demo",
                                         root / "w" / "packs"};
    EXPECT_EQ(default_dev_pack_dirs(), expected);
}

TEST_F(SearchPaths, NothingFoundGivesNoDevelopmentFolders) {
    // The fixture sets up no pack folders, so this is the plain case where each source comes up
    // empty.
    EXPECT_TRUE(default_dev_pack_dirs().empty());
}

// ---- Copying and installing ----

TEST(CopyDirRecursive, CopiesTreesWithoutVcsBuildOutputLinksOrSpecialFiles) {
    ov_testing::TempDir tmp;
    const fs::path src = tmp / "src";
    write(src / "pack.json", "{}");
    write(src / "tools" / "run.sh", "#!/bin/sh\n");
    // 0750 is not a mode new files get by default, so finding it on the copy shows that
    // permissions were carried over.
    fs::permissions(src / "tools" / "run.sh", fs::perms(0750));
    write(src / "deep" / "er" / "file.txt", "deep");
    write(src / ".git" / "HEAD", "ref");
    // .git and target are skipped by name at different depths, not just at the top of the tree.
    write(src / "deep" / ".git" / "config", "x");
    write(src / "deep" / "target" / "debug.bin", "x");
    write(src / "target", "a file named target is skipped too");
    write(tmp / "secret.txt", "outside");
    // Three kinds of link: to a file outside the source, to a file inside it, and to a folder.
    // None is copied, whether or not its target lies inside. The last leads back to the folder
    // that contains src, so following it would run in a circle.
    fs::create_symlink(tmp / "secret.txt", src / "secret.txt");
    fs::create_symlink("pack.json", src / "alias.json");
    fs::create_directory_symlink(tmp.path(), src / "escape");
    // Opening a FIFO for reading normally waits for a writer, so a copy that tried to read it
    // would hang here.
    ASSERT_EQ(::mkfifo((src / "pipe.md").c_str(), 0600), 0);

    // The parent folder "out" does not exist yet, so the copy must create the missing levels
    // itself.
    ASSERT_TRUE(copy_dir_recursive(src, tmp / "out" / "copy"));
    const fs::path out = tmp / "out" / "copy";
    EXPECT_EQ(read(out / "pack.json"), "{}");
    EXPECT_EQ(read(out / "deep" / "er" / "file.txt"), "deep");
    EXPECT_EQ(fs::status(out / "tools" / "run.sh").permissions() & fs::perms::all, fs::perms(0750));
    // symlink_status looks at the entry itself without following it, so a copied link whose target
    // is missing would be noticed too.
    for (const char* gone : {".git", "deep/.git", "deep/target", "target", "secret.txt", "alias.json", "escape",
                             "pipe.md"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(out / gone))) << gone;

    // Copying again replaces files; a link planted in the destination is replaced, not written through.
    write(src / "pack.json", "{\"v\":2}");
    write(tmp / "victim.txt", "keep");
    // One link sits on a temporary name beside the file and another, below, on the file itself.
    // Writing through either would overwrite victim.txt, which must still read "keep" afterwards.
    fs::create_symlink(tmp / "victim.txt", out / "deep" / "er" / "file.txt.tmp");
    // The regular file has to go first, because create_symlink fails when the name is taken.
    fs::remove(out / "deep" / "er" / "file.txt");
    fs::create_symlink(tmp / "victim.txt", out / "deep" / "er" / "file.txt");
    ASSERT_TRUE(copy_dir_recursive(src, out));
    EXPECT_EQ(read(out / "pack.json"), "{\"v\":2}");
    EXPECT_FALSE(fs::is_symlink(out / "deep" / "er" / "file.txt"));
    EXPECT_EQ(read(tmp / "victim.txt"), "keep");

    // A missing source is an error, and its text must name the path.
    auto missing = copy_dir_recursive(tmp / "nope", tmp / "out2");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("nope"), std::string::npos);
}

TEST(InstallPackDir, InstallsReplacesAndReloadsFromTheInstalledFolder) {
    ov_testing::TempDir tmp;
    const fs::path src = tmp / "src";
    const fs::path installed = tmp / "installed";
    write_pack(src, "pack.a", "1.0.0", {"a.fx"});
    write(src / "only_in_v1.txt", "old");
    write(src / "target" / "build.o", "x");

    // The installed folder does not exist yet, so the first install has to create it.
    auto first = install_pack_dir(src, installed);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(first) << first.error().display();
    // The folder is named after the pack id in the manifest, not after the source folder "src".
    EXPECT_EQ(first->folder, installed / "pack.a");
    EXPECT_FALSE(first->is_dev_override);
    EXPECT_TRUE(first->installed);
    ASSERT_EQ(first->plugins.size(), 1u);
    EXPECT_EQ(first->plugins[0].id, "a.fx");
    EXPECT_TRUE(fs::exists(installed / "pack.a" / "only_in_v1.txt"));
    EXPECT_FALSE(fs::exists(installed / "pack.a" / "target"));
    // The staging folder must be gone once the install succeeds.
    EXPECT_FALSE(fs::exists(installed / ".installing"));

    // Removing this file before the upgrade shows whether the old folder is replaced or merged:
    // after a merge the old copy would still be there.
    fs::remove(src / "only_in_v1.txt");
    write_pack(src, "pack.a", "2.0.0", {"a.fx"});
    // Passes the expected id this time; it matches the manifest, so the install goes ahead.
    auto second = install_pack_dir(src, installed, "pack.a");
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->manifest.version, "2.0.0");
    EXPECT_FALSE(fs::exists(installed / "pack.a" / "only_in_v1.txt"));
    // Directory iteration also lists names that begin with a dot, so a count of 1 rules out
    // leftover staging or backup folders.
    EXPECT_EQ(std::distance(fs::directory_iterator(installed), fs::directory_iterator()), 1);
}

TEST(InstallPackDir, FailuresLeaveTheInstalledPackAsItWas) {
    ov_testing::TempDir tmp;
    const fs::path installed = tmp / "installed";
    write_pack(tmp / "v1", "pack.a", "1.0.0", {"a.fx"});
    ASSERT_TRUE(install_pack_dir(tmp / "v1", installed));
    // The reference text each failed install is compared with; a changed version number would show
    // up as a difference.
    const std::string v1_manifest = read(installed / "pack.a" / "pack.json");

    // A version whose shader is a link inside the pack: the source loads, but
    // the copy leaves the link out and no longer loads.
    write_pack(tmp / "v2", "pack.a", "2.0.0", {"a.fx"});
    fs::rename(tmp / "v2" / "shaders" / "a.fx.wgsl", tmp / "v2" / "real.wgsl");
    // The target is relative to the link's own folder, shaders, so it leads to real.wgsl at the
    // top of v2. It stays inside the pack, which is why the load below succeeds.
    fs::create_symlink("../real.wgsl", tmp / "v2" / "shaders" / "a.fx.wgsl");
    ASSERT_TRUE(load_pack_from_dir(tmp / "v2", false));

    write_pack(tmp / "other", "pack.b", "1.0.0");
    // A lone brace is not complete JSON, so loading stops at the parse step with a Json error.
    write(tmp / "broken" / "pack.json", "{");
    // Joined to the installed folder, "." would name that folder itself, so replacing it would
    // take the other packs along.
    write_pack(tmp / "dot", ".", "1.0.0");
    write_pack(tmp / "hidden", ".hidden", "1.0.0");

    struct Case {
        const char* what;
        fs::path source;
        std::optional<std::string_view> expected_id;
        PluginError::Kind kind;
    };
    // The first case gets past the source check and fails on the staged copy; the others are
    // refused because of the source or its id.
    const Case cases[] = {
        {"copy that does not load", tmp / "v2", std::nullopt, PluginError::Kind::InvalidPackManifest},
        {"source is not a pack", tmp / "broken", std::nullopt, PluginError::Kind::Json},
        {"source without pack.json", tmp / "nothing", std::nullopt, PluginError::Kind::InvalidPackManifest},
        {"id other than expected", tmp / "other", "pack.a", PluginError::Kind::InvalidPackManifest},
        {"id that names the installed-packs folder itself", tmp / "dot", std::nullopt,
         PluginError::Kind::InvalidPackManifest},
        {"hidden id", tmp / "hidden", std::nullopt, PluginError::Kind::InvalidPackManifest},
    };
    // The old pack is checked after each case, so damage is reported under the case that caused
    // it.
    for (const Case& c : cases) {
        auto result = install_pack_dir(c.source, installed, c.expected_id);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().kind(), c.kind) << c.what << ": " << result.error().display();
        EXPECT_EQ(read(installed / "pack.a" / "pack.json"), v1_manifest) << c.what;
        EXPECT_TRUE(fs::is_regular_file(installed / "pack.a" / "shaders" / "a.fx.wgsl")) << c.what;
        // The source with id pack.b was refused because pack.a was expected; it must not end up
        // installed under its own id either.
        EXPECT_FALSE(fs::exists(installed / "pack.b")) << c.what;
        EXPECT_FALSE(fs::exists(installed / ".installing")) << c.what;
    }

    // The staging area cannot be made: an Io error, and still the old pack.
    write(installed / ".installing", "in the way");
    auto blocked = install_pack_dir(tmp / "v1", installed);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), PluginError::Kind::Io);
    EXPECT_EQ(read(installed / "pack.a" / "pack.json"), v1_manifest);
}

TEST(InstallPackDir, InstallableIds) {
    // A space inside the id is allowed, but white space at either end is not, and U+00A0 counts as
    // white space. Refusing a leading dot also means that no installable id can equal the staging
    // name ".installing".
    const std::pair<const char*, bool> cases[] = {
        {"pack.a", true}, {"pack a", true}, {"", false},       {".", false},    {"..", false}, {".pack", false},
        {"a/b", false},   {"a\\b", false},  {" pack", false},  {"pack ", false}, {"p\u00a0", false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(is_installable_pack_id(id), ok) << '"' << id << '"';
    // The length 3 keeps the NUL in the view; without it the view would end at the NUL and only
    // "a" would be tested.
    EXPECT_FALSE(is_installable_pack_id(std::string_view("a\0b", 3)));
}
