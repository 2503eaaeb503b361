/*
 * Exercises the plug-in registry, which merges the built-in pack, installed packs, development
 * packs and private effects and compares them with a catalog. Most tests write packs and a
 * catalog.json into a temporary folder, build a registry from explicit sources and then look at
 * its lists, update states or installation results. Precedence matters throughout: pack ids decide
 * which pack is kept, and pack order decides which one supplies a shared plug-in id. The closing
 * tests turn plug-in clips on a timeline into the passes of one frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/model/clip.hpp"
#include "ov/core/model/timeline.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/plugins/official.hpp"
#include "ov/plugins/registry.hpp"
#include "ov/testing/temp_dir.hpp"
#include "pack_test_support.hpp"

using namespace ov_plugins;
using namespace ov_plugins::workflow_pack;
using namespace pack_test;
namespace fs = std::filesystem;
namespace state = ov_plugins::workflow_pack::update_state;

namespace {

// These ids are in alphabetical order, which is the order the registry lists them in.
const std::vector<std::string> kBuiltInPlugins{"official.film_look", "official.lens", "official.retro_video"};

// Keeps the order of list_packs, so comparisons with the result check the order as well as the
// content.
std::vector<std::string> pack_ids(const PluginRegistry& r) {
    std::vector<std::string> out;
    for (const LoadedWorkflowPack* p : r.list_packs()) out.push_back(p->manifest.id);
    return out;
}

// An id held by both a pack and a private effect appears twice here, as
// PrivateEffectsNeverShadowPackPlugins expects.
std::vector<std::string> plugin_ids(const PluginRegistry& r) {
    std::vector<std::string> out;
    for (const PluginManifest* m : r.list_all()) out.push_back(m->id);
    return out;
}

// A catalog entry as JSON text.
std::string entry(const std::string& id, const std::string& latest, int min_api = 1,
                  const std::string& extra = R"("source_path":null)", const std::string& kind = "workflow_pack") {
    // extra is a complete member with its key, so a case can set source_path to null or to a
    // folder. The changelog is derived from the version: "1.1.0" gives "notes for 1.1.0".
    return fmt::format(
        R"({{"id":"{}","name":"{} name","description":"d","kind":"{}","category":"looks","latest_version":"{}",)"
        R"("min_pack_api":{},"changelog":"notes for {}",{}}})",
        id, id, kind, latest, min_api, latest, extra);
}

void write_catalog(const fs::path& path, const std::vector<std::string>& entries) {
    std::string packs;
    // The comma goes in front of each entry but the first, which keeps the array valid for one
    // entry or none.
    for (const std::string& e : entries) packs += (packs.empty() ? "" : ",") + e;
    write(path, R"({"schema_version":1,"updated_at":"today","packs":[)" + packs + "]}");
}

std::string private_effect_json(const std::string& id) {
    // pack_id stays unset, which is why the row of such an effect shows null for it later on.
    PluginManifest m;
    m.id = id;
    m.name = "Mine";
    m.author = "me";
    m.version = "0.1.0";
    m.origin = PluginOrigin::PrivateUser;
    m.wgsl_source = kShader;
    return ov_core::json::to_text(m);
}

}  // namespace

TEST(PluginRegistry, WithoutSourcesHoldsTheBuiltInPackOnly) {
    // The arguments are the private effects folder, the installed packs folder, the development
    // folders and the catalog file. Leaving them out keeps this test independent of the user's own
    // files.
    auto r = PluginRegistry::with_pack_sources(std::nullopt, std::nullopt, {}, std::nullopt);
    EXPECT_EQ(pack_ids(r), std::vector<std::string>{"pack.cinema_looks"});
    EXPECT_EQ(plugin_ids(r), kBuiltInPlugins);
    // Without a catalog file the registry falls back to its default catalog.
    EXPECT_EQ(r.catalog(), default_catalog());
    EXPECT_TRUE(r.private_effects().empty());
    // is_installed takes pack ids and plug-in ids alike.
    EXPECT_TRUE(r.is_installed("pack.cinema_looks"));
    EXPECT_TRUE(r.is_installed("official.lens"));
    EXPECT_FALSE(r.is_installed("pack.unknown"));
    EXPECT_EQ(r.pack_update_state("pack.cinema_looks"), PackUpdateState(state::UpToDate{}));
    // An id known neither as a pack nor in the catalog still gets a state, with 0.0.0 as its
    // placeholder version.
    EXPECT_EQ(r.pack_update_state("pack.unknown"), PackUpdateState(state::NotInstalled{"0.0.0"}));
    EXPECT_TRUE(r.available_updates().empty());
    EXPECT_TRUE(collect_installable_catalog_entries(r, PackKind::Plugin).empty());
    EXPECT_EQ(r.get("official.lens")->name, "Lens");
    EXPECT_EQ(r.get("official.nope"), nullptr);
}

TEST(PluginRegistry, CatalogOffersAnUpdateOfTheBuiltInPackButNeverItsInstallation) {
    ov_testing::TempDir tmp;
    // The entry has the kind "plugin" like the built-in pack, so the empty list below comes from
    // the pack being present and not from a mismatch of kinds.
    write_catalog(tmp / "catalog.json", {entry("pack.cinema_looks", "1.1.0", 1, R"("source_path":null)", "plugin")});
    auto r = PluginRegistry::with_pack_sources(std::nullopt, std::nullopt, {}, tmp / "catalog.json");

    EXPECT_TRUE(collect_installable_catalog_entries(r, PackKind::Plugin).empty());
    auto updates = r.available_updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].entry->id, "pack.cinema_looks");
    EXPECT_EQ(updates[0].installed_version, "1.0.0");
    EXPECT_EQ(r.pack_update_state("pack.cinema_looks"),
              PackUpdateState(state::UpdateAvailable{"1.0.0", "1.1.0", "notes for 1.1.0"}));
}

TEST(PluginRegistry, ReloadOrderAndOverrideById) {
    ov_testing::TempDir tmp;
    const fs::path installed = tmp / "installed";
    write_pack(installed / "a", "pack.a", "1.0.0", {"a.fx", "shared.fx"});
    write_pack(installed / "looks", "pack.cinema_looks", "5.0.0", {"official.lens"});
    // Cut-off JSON must cost just this one folder: the packs beside it are still expected to load.
    write(installed / "broken" / "pack.json", "{\"id\":");
    write(installed / "not_a_pack" / "readme.txt", "no pack.json");
    // A development folder that is itself a pack replaces the installed one of the same id.
    write_pack(tmp / "dev_a", "pack.a", "9.0.0", {"a.fx"});
    // A development folder of pack folders is searched one level deep.
    write_pack(tmp / "dev_many" / "b", "pack.b", "1.0.0", {"shared.fx"});
    // This pack lies two levels below dev_many, so it must not appear in the result.
    write_pack(tmp / "dev_many" / "nested" / "deeper", "pack.nested", "1.0.0");

    // Later sources replace earlier packs with the same id: installed packs replace built-in ones,
    // and development packs replace installed ones.
    auto r = PluginRegistry::with_pack_sources(std::nullopt, installed, {tmp / "dev_a", tmp / "dev_many"},
                                               std::nullopt);

    EXPECT_EQ(pack_ids(r), (std::vector<std::string>{"pack.a", "pack.b", "pack.cinema_looks"}));
    const auto& packs = r.packs();
    EXPECT_EQ(packs.at("pack.a").manifest.version, "9.0.0");
    EXPECT_TRUE(packs.at("pack.a").is_dev_override);
    EXPECT_TRUE(packs.at("pack.b").is_dev_override);
    EXPECT_EQ(packs.at("pack.cinema_looks").manifest.version, "5.0.0");
    EXPECT_FALSE(packs.at("pack.cinema_looks").is_dev_override);
    // The folder on disk is called "looks"; the pack is filed under the id from its manifest and
    // not under the folder name.
    EXPECT_EQ(packs.at("pack.cinema_looks").folder, installed / "looks");

    // The installed pack.cinema_looks replaced the built-in one, so only its plug-in is registered;
    // "shared.fx" comes from pack.b, as pack.a's development version no longer has it.
    EXPECT_EQ(plugin_ids(r), (std::vector<std::string>{"a.fx", "official.lens", "shared.fx"}));
    // pack_id is filled in from the pack that supplied the plug-in, although the tool description
    // in pack.json does not carry it.
    EXPECT_EQ(r.get("shared.fx")->pack_id, "pack.b");
    EXPECT_EQ(r.installed_plugin_ids(), (std::set<std::string>{"a.fx", "official.lens", "shared.fx"}));

    const auto row = pack_row(r, packs.at("pack.a"));
    EXPECT_EQ(row.at("is_dev_override"), true);
}

TEST(PluginRegistry, LaterPackIdProvidesASharedPluginId) {
    ov_testing::TempDir tmp;
    // The folder names sort the other way round from the pack ids, so pack.z winning shows that
    // pack id order decides and not the order of the folders.
    write_pack(tmp / "installed" / "1", "pack.z", "1.0.0", {"x"});
    write_pack(tmp / "installed" / "2", "pack.m", "1.0.0", {"x"});
    auto r = PluginRegistry::with_pack_sources(std::nullopt, tmp / "installed", {}, std::nullopt);
    EXPECT_EQ(r.get("x")->pack_id, "pack.z");
}

TEST(PluginRegistry, PrivateEffectsNeverShadowPackPlugins) {
    ov_testing::TempDir tmp;
    const fs::path priv = tmp / "plugins" / "private";
    // This file claims the id of a built-in plug-in; a lookup by that id must still give the
    // pack's version.
    write(priv / "official.film_look.json", private_effect_json("official.film_look"));
    write(priv / "private.mine.json", private_effect_json("private.mine"));

    auto r = PluginRegistry::with_pack_sources(priv, std::nullopt, {}, std::nullopt);
    EXPECT_EQ(r.get("official.film_look")->origin, PluginOrigin::Official);
    // Pack plug-ins are listed first and private effects after them, so the clashing id shows up
    // at index 0 and again at index 3.
    EXPECT_EQ(plugin_ids(r), (std::vector<std::string>{"official.film_look", "official.lens", "official.retro_video",
                                                       "official.film_look", "private.mine"}));
    EXPECT_EQ(r.list_all()[3]->origin, PluginOrigin::PrivateUser);
    EXPECT_TRUE(r.is_installed("official.film_look"));
    EXPECT_TRUE(r.is_installed("private.mine"));
    EXPECT_EQ(r.get("private.mine")->name, "Mine");

    // Removed files stay registered: reloading only adds and replaces.
    fs::remove(priv / "private.mine.json");
    r.reload_all();
    // Pack plug-ins behave differently: InstallsAndUpdatesCatalogPacks expects one that was
    // dropped from its pack to be gone after reload_all.
    EXPECT_NE(r.get("private.mine"), nullptr);

    // The name "glow" is turned into the id "private.glow", which also names the file. The effect
    // is available at once, without a reload.
    auto created = r.create_private_pixel_effect("glow", "Glow", "soft", kShader, {});
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_TRUE(fs::exists(priv / "private.glow.json"));
    EXPECT_EQ(r.get("private.glow")->name, "Glow");
}

TEST(PluginRegistry, PackUpdateStates) {
    ov_testing::TempDir tmp;
    write_pack(tmp / "installed" / "a", "pack.newer", "1.2.0");
    write_pack(tmp / "installed" / "b", "pack.same", "1.2.0");
    write_pack(tmp / "installed" / "c", "pack.ahead", "2.0.0");
    write_pack(tmp / "installed" / "d", "pack.api2", "1.0.0");
    write_pack(tmp / "installed" / "e", "pack.unlisted", "1.0.0");
    write_pack(tmp / "installed" / "f", "pack.build", "1.2.3+build.7");
    // The versions are chosen to tell numeric from textual comparison: 1.10.0 is newer than 1.2.0
    // although it sorts before it as text. A catalog version of 1.2 equals 1.2.0, and the build
    // suffix in 1.2.3+build.7 does not count. pack.api2 has equal versions and still reports the
    // API mismatch, so that check does not depend on an update being due.
    write_catalog(tmp / "catalog.json", {entry("pack.newer", "1.10.0"), entry("pack.same", "1.2"),
                                         entry("pack.ahead", "1.9.0"), entry("pack.api2", "1.0.0", 2),
                                         entry("pack.remote", "3.0.0"), entry("pack.remote2", "3.0.0", 2),
                                         entry("pack.build", "1.2.3"), entry("pack.newer", "9.9.9")});
    auto r = PluginRegistry::with_pack_sources(std::nullopt, tmp / "installed", {}, tmp / "catalog.json");

    const std::pair<const char*, PackUpdateState> cases[] = {
        {"pack.newer", state::UpdateAvailable{"1.2.0", "1.10.0", "notes for 1.10.0"}},  // first entry wins
        {"pack.same", state::UpToDate{}},
        {"pack.ahead", state::UpToDate{}},
        {"pack.api2", state::IncompatibleApi{2, 1}},
        {"pack.unlisted", state::UpToDate{}},
        {"pack.build", state::UpToDate{}},
        {"pack.remote", state::NotInstalled{"3.0.0"}},
        {"pack.remote2", state::IncompatibleApi{2, 1}},
        {"pack.nowhere", state::NotInstalled{"0.0.0"}},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(r.pack_update_state(id), expected) << id;

    auto updates = r.available_updates();
    ASSERT_EQ(updates.size(), 2u);  // once per catalog entry, in catalog order
    // Each update points at the entry inside the registry's own catalog, so it must not be used
    // after the registry is gone.
    EXPECT_EQ(updates[0].entry, &r.catalog().packs[0]);
    // Index 7 is the second pack.newer entry, 9.9.9. The update list goes through the entries one
    // by one, while pack_update_state stops at the first match, so the two differ for duplicate
    // ids.
    EXPECT_EQ(updates[1].entry, &r.catalog().packs[7]);
    EXPECT_EQ(updates[1].installed_version, "1.2.0");
}

TEST(PluginRegistry, UpdatesAndInstallableEntriesByKind) {
    ov_testing::TempDir tmp;
    write_pack(tmp / "installed" / "w", "pack.wf", "1.0.0");
    write_pack(tmp / "installed" / "p", "pack.pl", "1.0.0", {}, "plugin");
    // For each kind there is one installed pack with a newer version and at least one new pack, so
    // a mix-up of kinds or of the two lists changes a result.
    write_catalog(tmp / "catalog.json",
                  {entry("pack.wf", "2.0.0"), entry("pack.pl", "2.0.0", 1, R"("source_path":null)", "plugin"),
                   entry("pack.new_wf", "1.0.0"), entry("pack.new_pl", "1.0.0", 1, R"("source_path":null)", "plugin"),
                   entry("pack.new_pl2", "1.0.0", 2, R"("source_path":null)", "plugin")});
    auto r = PluginRegistry::with_pack_sources(std::nullopt, tmp / "installed", {}, tmp / "catalog.json");

    auto plugin_updates = r.available_updates_for_kind(PackKind::Plugin);
    ASSERT_EQ(plugin_updates.size(), 1u);
    EXPECT_EQ(plugin_updates[0].entry->id, "pack.pl");
    EXPECT_EQ(r.available_updates_for_kind(PackKind::WorkflowPack).at(0).entry->id, "pack.wf");

    // Takes the entries themselves rather than pointers, as the collected list holds
    // PackCatalogEntry values.
    auto ids = [](const std::vector<PackCatalogEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.id);
        return out;
    };
    // pack.new_pl2 needs Pack API 2 and is listed all the same; an entry like that is refused when
    // its installation is tried.
    EXPECT_EQ(ids(collect_installable_catalog_entries(r, PackKind::Plugin)),
              (std::vector<std::string>{"pack.new_pl", "pack.new_pl2"}));
    EXPECT_EQ(ids(collect_installable_catalog_entries(r, PackKind::WorkflowPack)),
              std::vector<std::string>{"pack.new_wf"});
}

TEST(PluginRegistry, InstallFailuresLeaveTheRegistryAsItWas) {
    ov_testing::TempDir tmp;
    write_pack(tmp / "other_src", "pack.other", "1.0.0", {"other.fx"});
    // No pack is written at "src", yet pack.api2 is expected to fail with the API error, so the
    // version requirement is reported ahead of a missing source. pack.mismatch points at a folder
    // whose manifest has another id.
    write_catalog(tmp / "catalog.json",
                  {entry("pack.api2", "1.0.0", 2, R"("source_path":"src")"), entry("pack.remote", "1.0.0"),
                   entry("pack.ok", "1.0.0", 1, R"("source_path":"ok_src")"),
                   entry("pack.mismatch", "1.0.0", 1, R"("source_path":"other_src")")});
    write_pack(tmp / "ok_src", "pack.ok", "1.0.0");

    struct Case {
        const char* id;
        bool with_installed_dir;
        std::string display;
    };
    const Case cases[] = {
        {"pack.none", true, "Plugin not found: pack.none"},
        {"pack.api2", true, "Pack 'pack.api2' requires Orvane Pack API v2, but this app supports up to v1"},
        {"pack.remote", true,
         "Invalid pack manifest: Pack 'pack.remote' has no local source_path configured (remote download pending "
         "CDN setup)"},
        {"pack.ok", false, "Invalid pack manifest: No installed_packs_dir configured"},
        {"pack.mismatch", true,
         fmt::format("Invalid pack manifest: Pack source {} holds the pack 'pack.other', not 'pack.mismatch'",
                     (tmp / "other_src").string())},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh registry, so that one failure cannot hide what another one
        // changed.
        std::optional<fs::path> installed;
        if (c.with_installed_dir) installed = tmp / "installed";
        auto r = PluginRegistry::with_pack_sources(std::nullopt, installed, {}, tmp / "catalog.json");
        auto result = r.install_or_update_pack(c.id);
        ASSERT_FALSE(result) << c.id;
        // The whole text is compared, including the source path for pack.mismatch, which is given
        // relative to the catalog's folder and reported as a full path.
        EXPECT_EQ(result.error().display(), c.display);
        EXPECT_EQ(pack_ids(r), std::vector<std::string>{"pack.cinema_looks"}) << c.id;
        EXPECT_EQ(plugin_ids(r), kBuiltInPlugins) << c.id;
    }
    // The id is checked before anything lands in the installed folder, not even under the id the
    // source really has.
    EXPECT_FALSE(fs::exists(tmp / "installed" / "pack.other"));
}

TEST(PluginRegistry, InstallsAndUpdatesCatalogPacks) {
    ov_testing::TempDir tmp;
    // The temporary folder may be reached through a symbolic link; resolving it first lets the
    // paths below be compared as they are.
    const fs::path root = fs::canonical(tmp.path());
    write_pack(root / "x" / "src" / "pack", "pack.a", "1.0.0", {"a.one", "a.two"});
    // Version control data in the source folder must not be copied along, which is checked after
    // the installation.
    write(root / "x" / "src" / "pack" / ".git" / "HEAD", "ref");
    write_catalog(root / "x" / "packs" / "catalog.json",
                  {entry("pack.a", "1.0.0", 1, R"("source_path":"../src/pack")")});
    const fs::path installed = root / "home" / ".orvane" / "packs";  // created on demand

    auto r = PluginRegistry::with_pack_sources(std::nullopt, installed, {}, root / "x" / "packs" / "catalog.json");
    EXPECT_EQ(collect_installable_catalog_entries(r, PackKind::WorkflowPack).size(), 1u);
    EXPECT_EQ(r.pack_update_state("pack.a"), PackUpdateState(state::NotInstalled{"1.0.0"}));

    auto first = r.install_or_update_pack("pack.a");
    ASSERT_TRUE(first) << first.error().display();
    // The target folder takes the pack's id as its name, although the source folder is called
    // "pack".
    EXPECT_EQ(first->folder, installed / "pack.a");
    EXPECT_FALSE(fs::exists(installed / "pack.a" / ".git"));
    // The new plug-ins are registered by the installation itself, with no reload in between.
    EXPECT_EQ(r.get("a.two")->pack_id, "pack.a");
    EXPECT_TRUE(r.is_installed("a.one"));
    EXPECT_TRUE(r.is_installed("pack.a"));
    EXPECT_EQ(r.pack_update_state("pack.a"), PackUpdateState(state::UpToDate{}));
    EXPECT_TRUE(collect_installable_catalog_entries(r, PackKind::WorkflowPack).empty());

    // Version 2 drops a.two: the files go, the registration stays until a full reload.
    write_pack(root / "x" / "src" / "pack", "pack.a", "2.0.0", {"a.one"});
    // write_pack leaves the old shader in the source, so it is deleted by hand to make version 2
    // really lack it.
    fs::remove(root / "x" / "src" / "pack" / "shaders" / "a.two.wgsl");
    write_catalog(root / "x" / "packs" / "catalog.json",
                  {entry("pack.a", "2.0.0", 1, R"("source_path":"../src/pack")")});
    // The registry holds the catalog in memory, so the new entry has to be read in before an
    // update can be offered.
    r.reload_all();
    EXPECT_EQ(r.available_updates().size(), 1u);
    auto second = r.install_or_update_pack("pack.a");
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(r.packs().at("pack.a").manifest.version, "2.0.0");
    // The installed folder is replaced as a whole and not merged, otherwise the dropped shader
    // would still be there.
    EXPECT_FALSE(fs::exists(installed / "pack.a" / "shaders" / "a.two.wgsl"));
    EXPECT_NE(r.get("a.two"), nullptr);
    EXPECT_TRUE(r.available_updates().empty());
    r.reload_all();
    // The reload collects pack plug-ins anew from the packs present, which is when a.two
    // disappears.
    EXPECT_EQ(r.get("a.two"), nullptr);

    // A newer registry finds the installed pack on its own.
    auto fresh = PluginRegistry::with_pack_sources(std::nullopt, installed, {}, std::nullopt);
    EXPECT_EQ(fresh.packs().at("pack.a").manifest.version, "2.0.0");
}

TEST(PluginRegistry, RelativeSourceFallsBackToTheWorkingFolder) {
    ov_testing::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    write_catalog(root / "x" / "packs" / "catalog.json",
                  {entry("pack.a", "1.0.0", 1, R"("source_path":"../src/pack")")});
    // Nothing at x/src/pack; the path is taken from the working folder w/sub.
    write_pack(root / "w" / "src" / "pack", "pack.a", "1.0.0");
    // From w/sub the path ../src/pack leads to w/src/pack. The sub folder has to exist for this,
    // and the guard creates it. The guard is declared after tmp, so the old working folder is
    // restored before tmp is destroyed.
    CwdGuard cwd(root / "w" / "sub");

    auto r = PluginRegistry::with_pack_sources(std::nullopt, root / "installed", {},
                                               root / "x" / "packs" / "catalog.json");
    auto installed = r.install_or_update_pack("pack.a");
    ASSERT_TRUE(installed) << installed.error().display();
    // The fallback changes where the source is read from, while the target stays in the installed
    // folder.
    EXPECT_EQ(installed->folder, root / "installed" / "pack.a");
}

TEST(PluginRegistry, FailedUpdateKeepsTheWorkingPack) {
    ov_testing::TempDir tmp;
    write_pack(tmp / "src", "pack.a", "1.0.0", {"a.fx"});
    write_catalog(tmp / "catalog.json", {entry("pack.a", "1.0.0", 1, R"("source_path":"src")")});
    auto r = PluginRegistry::with_pack_sources(std::nullopt, tmp / "installed", {}, tmp / "catalog.json");
    // Version 1 has to be in place first, as the test is about what a failed update leaves behind.
    ASSERT_TRUE(r.install_or_update_pack("pack.a"));

    // Version 2's shader is a link that the copy leaves out, so the copy does not load.
    write_pack(tmp / "src", "pack.a", "2.0.0", {"a.fx"});
    fs::rename(tmp / "src" / "shaders" / "a.fx.wgsl", tmp / "src" / "a.fx.wgsl");
    // The link target is relative to the shaders folder, so it resolves to the moved file and the
    // source itself can still be read. It is the copy that lacks the shader.
    fs::create_symlink("../a.fx.wgsl", tmp / "src" / "shaders" / "a.fx.wgsl");
    EXPECT_FALSE(r.install_or_update_pack("pack.a"));

    // Both places are checked: the registry in memory here, and the folder on disk by loading it
    // again below.
    EXPECT_EQ(r.packs().at("pack.a").manifest.version, "1.0.0");
    auto reread = load_pack_from_dir(tmp / "installed" / "pack.a", false);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->manifest.version, "1.0.0");
}

TEST(PluginRegistry, NewReadsTheDefaultSources) {
    ov_testing::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    // HOME, the development variable and the working folder have to be set before a registry is
    // constructed, because the constructor looks up its default sources.
    EnvGuard home("HOME", (root / "home").string());
    EnvGuard dev("ORVANE_DEV_PACKS", (root / "dev").string());
    // Four levels below root, so a lookup that climbs up to four folders from here still ends
    // inside the temporary tree.
    CwdGuard cwd(root / "w" / "x" / "y" / "z");
    write_pack(root / "home" / ".orvane" / "packs" / "a", "pack.a", "1.0.0");
    write_pack(root / "dev", "pack.dev", "1.0.0");
    write_catalog(root / "home" / ".orvane" / "catalog.json", {entry("pack.a", "2.0.0")});

    PluginRegistry r(root / "private");
    EXPECT_EQ(r.private_effects_dir(), root / "private");
    EXPECT_EQ(r.installed_packs_dir(), root / "home" / ".orvane" / "packs");
    EXPECT_EQ(r.dev_pack_dirs(), std::vector<fs::path>{root / "dev"});
    EXPECT_EQ(r.catalog_path(), root / "home" / ".orvane" / "catalog.json");
    EXPECT_EQ(pack_ids(r), (std::vector<std::string>{"pack.a", "pack.cinema_looks", "pack.dev"}));
    EXPECT_TRUE(r.packs().at("pack.dev").is_dev_override);
    // Finding the one update takes both the installed 1.0.0 and the 2.0.0 in the catalog under
    // HOME, so it shows that the two were read together.
    EXPECT_EQ(r.available_updates().size(), 1u);

    // The default constructor leaves out the private effects folder but uses the same pack
    // sources.
    PluginRegistry plain;
    EXPECT_FALSE(plain.private_effects_dir());
    EXPECT_EQ(pack_ids(plain), pack_ids(r));
}

TEST(PluginRegistry, ListingRows) {
    ov_testing::TempDir tmp;
    // This call creates the folders and shader files; the manifest it writes is replaced by the
    // next call, which adds recipes and a local model. The shader a.more.wgsl then belongs to no
    // tool.
    write_pack(tmp / "installed" / "a", "pack.a", "1.0.0", {"a.fx", "a.more"}, "workflow_pack", "studio_3d");
    write(tmp / "installed" / "a" / "pack.json",
          R"({"id":"pack.a","name":"A","description":"D","author":"T","version":"1.0.0","pack_api":1,)"
          R"("category":"studio_3d","tools":[{"id":"a.fx","name":"FX","description":"d","kind":"gpu_shader",)"
          R"("shader_file":"shaders/a.fx.wgsl"},{"id":"a.helper","name":"H","description":"d",)"
          R"("kind":"local_model_helper"}],"recipes":[{"id":"r","title":"R","file":"r.md"}],)"
          R"("local_models":[{"id":"m","display_name":"M","runtime":"onnx","approx_size_mb":5}]})");
    write(tmp / "installed" / "a" / "r.md", "# R");
    write(tmp / "private" / "private.mine.json", private_effect_json("private.mine"));
    auto r = PluginRegistry::with_pack_sources(tmp / "private", tmp / "installed", {}, std::nullopt);

    using ov_core::json::print;
    // The manifest lists two tools, but tool_ids has just a.fx, as the local_model_helper has no
    // shader to run. Recipes are reduced to a count, and the model gets a "downloaded" flag that
    // is not in pack.json.
    EXPECT_EQ(print(pack_row(r, r.packs().at("pack.a"))),
              R"({"category":"studio_3d","description":"D","id":"pack.a","installed":true,"is_dev_override":false,)"
              R"("local_models":[{"approx_size_mb":5,"display_name":"M","downloaded":false,"id":"m","runtime":"onnx"}],)"
              R"("name":"A","pack_api":1,"recipe_count":1,"tool_ids":["a.fx"],)"
              R"("update_state":{"status":"up_to_date"},"version":"1.0.0"})");

    // Author and version are taken over from the pack, since a tool entry has neither. The origin
    // is "official" because the plug-in comes from a pack and not from the private folder.
    EXPECT_EQ(print(plugin_row(r, *r.get("a.fx"))),
              R"({"author":"T","description":"d","id":"a.fx","installed":true,"name":"FX","origin":"official",)"
              R"("pack_id":"pack.a","params":[],"presets":[],"version":"1.0.0"})");
    const auto lens = plugin_row(r, *r.get("official.lens"));
    // The row is meant for listings, so the long shader text is left out.
    EXPECT_FALSE(lens.contains("wgsl_source"));
    EXPECT_EQ(lens.at("params").size(), r.get("official.lens")->params.size());
    // Parameters have the same shape as in the manifest's own value form, so a reader of rows can
    // use the same field names.
    EXPECT_EQ(lens.at("params")[0], ov_core::json::to_value(r.get("official.lens")->params[0]));

    const auto mine = plugin_row(r, *r.get("private.mine"));
    EXPECT_EQ(mine.at("origin"), "private_user");
    EXPECT_TRUE(mine.at("pack_id").is_null());
    EXPECT_EQ(mine.at("installed"), true);
}

// ---- Plug-in passes of one frame ----

namespace {

using ov_core::model::Clip;
using ov_core::model::ClipSource;
using ov_core::model::Track;
using ov_core::model::TrackKind;
namespace cs = ov_core::model::clip_source;

Track track(const std::string& id, TrackKind kind, bool muted = false) {
    Track t;
    t.id = ov_core::ids::TrackId(id);
    t.kind = kind;
    t.muted = muted;
    return t;
}

// By default a clip covers frames 10 to 14, since the end, start plus duration, is not part of it.
// Each clip gets a new id, so clips in one test are never the same clip.
Clip clip(const std::string& track_id, ClipSource source, int64_t start = 10, int64_t duration = 5) {
    Clip c;
    c.id = ov_core::ids::ClipId::new_id();
    c.track_id = ov_core::ids::TrackId(track_id);
    c.source = std::move(source);
    c.start_frame = start;
    c.duration_frames = duration;
    return c;
}

}  // namespace

TEST(CollectPluginPasses, OnePassPerLivePluginClipCoveringTheFrame) {
    auto r = PluginRegistry::with_pack_sources(std::nullopt, std::nullopt, {}, std::nullopt);
    const std::vector<Track> tracks{track("fx", TrackKind::Plugins), track("muted", TrackKind::Plugins, true),
                                    track("titles", TrackKind::Titles)};
    // A title whose text is "plugin:" followed by a registered id asks for that plug-in; the match
    // is exact, including case and blanks.
    const cs::Title lens{"plugin:official.lens"};

    struct Case {
        const char* what;
        Clip c;
        int64_t frame;
        bool gives_pass;
    };
    // Five frames from 10 end at 14, so 15 gives no pass, and a duration of 0 covers not even its
    // start frame. The last two cases sit at the edges of int64_t: 1 + INT64_MAX does not fit, so
    // an end computed by plain addition would overflow and lose the pass.
    const Case cases[] = {
        {"first frame", clip("fx", lens), 10, true},
        {"last frame", clip("fx", lens), 14, true},
        {"one frame past the end", clip("fx", lens), 15, false},
        {"before the start", clip("fx", lens), 9, false},
        {"muted track", clip("muted", lens), 12, false},
        {"track of another kind", clip("titles", lens), 12, false},
        {"unknown track", clip("gone", lens), 12, false},
        {"prefix in capitals", clip("fx", cs::Title{"Plugin:official.lens"}), 12, false},
        {"blank after the colon", clip("fx", cs::Title{"plugin: official.lens"}), 12, false},
        {"unregistered id", clip("fx", cs::Title{"plugin:official.none"}), 12, false},
        {"prefix alone", clip("fx", cs::Title{"plugin:"}), 12, false},
        {"not a title", clip("fx", cs::Media{ov_core::ids::MediaId("plugin:official.lens")}), 12, false},
        {"zero duration", clip("fx", lens, 10, 0), 10, false},
        {"end beyond the last frame", clip("fx", lens, 1, INT64_MAX), INT64_MAX - 1, true},
        {"far negative start", clip("fx", lens, INT64_MIN, 5), INT64_MIN + 4, true},
    };
    for (const Case& c : cases) {
        const std::vector<Clip> clips{c.c};
        auto passes = collect_plugin_passes(clips, tracks, c.frame, r);
        // The size is asserted rather than expected, because passes[0] is read right after it.
        ASSERT_EQ(passes.size(), c.gives_pass ? 1u : 0u) << c.what;
        if (c.gives_pass) {
            // The addresses are compared, which shows that a pass refers to the registry's
            // manifest and holds no copy. The registry therefore has to outlive the passes.
            EXPECT_EQ(&passes[0].manifest.get(), r.get("official.lens")) << c.what;
            // A title clip carries no parameter values of its own, so the pass starts from the
            // plug-in's defaults.
            EXPECT_EQ(passes[0].values, r.get("official.lens")->default_params()) << c.what;
        }
    }
}

TEST(CollectPluginPasses, PassesFollowClipOrder) {
    auto r = PluginRegistry::with_pack_sources(std::nullopt, std::nullopt, {}, std::nullopt);
    const std::vector<Track> tracks{track("fx", TrackKind::Plugins)};
    // The same plug-in appears twice on purpose: each clip gives its own pass, and equal ids are
    // not merged. The ordinary title between them is skipped without disturbing the order.
    const std::vector<Clip> clips{clip("fx", cs::Title{"plugin:official.retro_video"}),
                                  clip("fx", cs::Title{"no effect"}),
                                  clip("fx", cs::Title{"plugin:official.film_look"}),
                                  clip("fx", cs::Title{"plugin:official.retro_video"})};
    auto passes = collect_plugin_passes(clips, tracks, 12, r);
    std::vector<std::string> ids;
    for (const PluginPass& p : passes) ids.push_back(p.manifest.get().id);
    EXPECT_EQ(ids, (std::vector<std::string>{"official.retro_video", "official.film_look", "official.retro_video"}));
    // Frame 100 lies behind the end of the four clips, so the result is an empty list and not an
    // error.
    EXPECT_TRUE(collect_plugin_passes(clips, tracks, 100, r).empty());
}
