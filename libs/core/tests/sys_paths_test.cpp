/*
 * Checks the path helpers: resolving a relative path so that it stays beneath a root, finding the
 * config and home folders, locating the running program and its resources, and comparing or
 * splitting paths by name. The resolving tests build real folders and links, because the answer
 * depends on where links lead. The tests on the program's location need it to run from its place
 * in the build tree.
 */
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/scoped_env.hpp"
#include "ov/testing/source_dir.hpp"

#include <cstdlib>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace sys = ov_core::sys;

namespace {

using ov_testing::ScopedEnv;

}  // namespace

TEST(SysPaths, ResolveUnderTable) {
    ov_testing::TempDir tmp;
    fs::path root = tmp / "root";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(tmp / "outside");
    fs::create_symlink("a", root / "inside_link");
    fs::create_symlink(tmp / "outside", root / "out_abs");
    // A relative target counts from the folder that holds the link, so this one leads to
    // tmp/outside, beside the root.
    fs::create_symlink("../outside", root / "out_rel");
    fs::create_symlink("..", root / "up");
    fs::create_symlink(tmp / "outside" / "new", root / "dangling_out");
    fs::create_symlink("a/not_yet", root / "dangling_in");
    fs::create_symlink("inside_link/b", root / "chain");
    // Results are canonical, and the temporary folder may itself be reached through a link, so
    // expectations are built on the real root.
    fs::path real = fs::canonical(root);

    struct Case {
        const char* relative;
        const char* expected;  // under the root, or nullptr for a refusal
        const char* error = "";
    };
    // Climbing above the root with `..` is refused even when the path would come back, as in
    // ../root/a; so is leaving through a link, as in up/root/a. A dangling link is refused even if
    // its target would lie inside. Links that stay inside are followed: chain/x becomes
    // inside_link/b/x and then a/b/x.
    const Case cases[] = {
        {"a/b/file.txt", "a/b/file.txt"},
        {"a/./b/../b/file.txt", "a/b/file.txt"},
        {"a//b", "a/b"},
        {"new/dir/leaf.txt", "new/dir/leaf.txt"},  // nothing of it exists yet
        {"a/..", ""},
        {"inside_link/b/x", "a/b/x"},
        {"chain/x", "a/b/x"},
        {"", nullptr, "empty path"},
        {"/etc/passwd", nullptr, "absolute path not allowed"},
        {"..", nullptr, "leaves its root"},
        {"../root/a", nullptr, "leaves its root"},
        {"a/../../x", nullptr, "leaves its root"},
        {"out_abs", nullptr, "outside its root"},
        {"out_abs/file", nullptr, "outside its root"},
        {"out_rel/file", nullptr, "outside its root"},
        {"up/root/a", nullptr, "outside its root"},
        {"dangling_out", nullptr, "dangling symlink"},
        {"dangling_in", nullptr, "dangling symlink"},
    };
    for (const Case& c : cases) {
        auto got = sys::resolve_under(root, c.relative);
        if (c.expected) {
            ASSERT_TRUE(got) << c.relative << ": " << got.error();
            // An empty expectation stands for the root itself. Joining an empty path would add a
            // trailing slash, and the two would no longer compare equal.
            EXPECT_EQ(*got, *c.expected ? real / c.expected : real) << c.relative;
        } else {
            ASSERT_FALSE(got) << c.relative << " gave " << *got;
            EXPECT_THAT(got.error(), testing::HasSubstr(c.error)) << c.relative;
        }
    }
}

TEST(SysPaths, RootGivenThroughALinkOrWithATrailingSlash) {
    ov_testing::TempDir tmp;
    fs::create_directories(tmp / "real" / "a");
    fs::create_symlink(tmp / "real", tmp / "alias");
    fs::path real = fs::canonical(tmp / "real");
    // All three spellings name the same folder and must give the same result. The path ../real/a
    // is refused although it would lead back inside.
    for (const fs::path& root : {tmp / "alias", tmp / "real" / "", tmp / "real" / "a" / ".."}) {
        auto got = sys::resolve_under(root, "a/f");
        ASSERT_TRUE(got) << root << ": " << got.error();
        EXPECT_EQ(*got, real / "a" / "f") << root;
        EXPECT_FALSE(sys::resolve_under(root, "../real/a")) << root;
    }
}

TEST(SysPaths, ConfigAndHomeFolders) {
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/custom/config");
        EXPECT_EQ(sys::xdg_config_home().value(), fs::path("/custom/config"));
    }
    // Unset, empty and relative values all fall back to .config under HOME. The cast gives the
    // list a single element type, which a bare nullptr would prevent.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/config"}) {
        ScopedEnv config("XDG_CONFIG_HOME", value);
        EXPECT_EQ(sys::xdg_config_home().value(), fs::path("/home/tester/.config"));
    }
    EXPECT_EQ(sys::home_dir().value(), fs::path("/home/tester"));
    ScopedEnv no_home("HOME", nullptr);
    auto from_passwd = sys::home_dir();  // the user database's entry
    // The user may have no entry in the database, so a missing result is accepted and only a
    // present one is checked.
    if (from_passwd) {
        EXPECT_TRUE(from_passwd->is_absolute());
    }
}

TEST(SysPaths, ExecutableAndResources) {
    auto exe = sys::executable_path();
    ASSERT_TRUE(exe) << exe.error();
    EXPECT_EQ(exe->filename(), "ov_core_tests");
    // Not installed: resources come from the source tree.
    EXPECT_EQ(sys::resources_dir("libs/core"), ov_testing::source_dir() / "libs/core");
    EXPECT_TRUE(fs::exists(sys::resources_dir("libs/core") / "CMakeLists.txt"));
}

TEST(SysPaths, OnlyProgramsOfTheBuildTreeMayUseIt) {
    auto exe = sys::executable_path();
    ASSERT_TRUE(exe) << exe.error();
    EXPECT_TRUE(sys::runs_in_build_tree());
    EXPECT_TRUE(sys::runs_in_build_tree(*exe));
    // This program is libs/core/ov_core_tests inside the build tree.
    const fs::path build = exe->parent_path().parent_path().parent_path();
    struct Case {
        fs::path exe;
        bool inside;
    };
    // The "-copy" row begins with the same characters as the build folder but is a different one,
    // so whole names must be compared, not text.
    const Case cases[] = {
        {build / "apps/orvane/orvane", true},
        {build / ".." / "elsewhere/bin/orvane", false},  // `..` is applied by name
        {fs::path(build.native() + "-copy") / "bin/orvane", false},
        {"/opt/orvane/bin/orvane", false},
        {"/usr/bin/orvane", false},
        {"bin/orvane", false},  // not a real path
    };
    for (const Case& c : cases) EXPECT_EQ(sys::runs_in_build_tree(c.exe), c.inside) << c.exe;

    // Nothing is installed beside this program, so it may use the tree's own files; what is
    // there is found relative to its folder.
    EXPECT_EQ(sys::installed_path("share/orvane/recipes/official"), std::nullopt);
    // The search starts one level above the program's folder: from libs/core/ov_core_tests,
    // "core/..." is looked up in libs. A path that does not exist there gives nothing, as in the
    // line before.
    EXPECT_EQ(sys::installed_path("core/cmake_install.cmake"), exe->parent_path() / "cmake_install.cmake");
}

TEST(SysPaths, IsWithinComparesWholeNames) {
    EXPECT_TRUE(sys::is_within("/a/b", "/a/b"));
    EXPECT_TRUE(sys::is_within("/a/b", "/a/b/c/d"));
    // "/a/bc" starts with the text "/a/b", but its second name is bc and not b.
    EXPECT_FALSE(sys::is_within("/a/b", "/a/bc"));
    EXPECT_FALSE(sys::is_within("/a/b", "/a"));
    EXPECT_FALSE(sys::is_within("/a/b", "/x/b"));
    EXPECT_TRUE(sys::is_within("/", "/etc"));
}

TEST(SysPaths, LowercaseExtension) {
    struct Case {
        const char* path;
        std::optional<std::string> ext;
    };
    // A final dot gives an empty extension, which differs from having none. A name that only
    // starts with a dot has none, a dot in a folder name does not count, and an extension that is
    // not valid UTF-8 is treated as missing.
    const Case cases[] = {
        {"media/a.MP4", "mp4"}, {"a.b.JpEg", "jpeg"},   {"media/a.", ""},         {"media/.mp4", std::nullopt},
        {"noext", std::nullopt}, {"dir.png/clip", std::nullopt}, {"..", std::nullopt}, {"a.\xff", std::nullopt},
        {"/m/Still.WEBP", "webp"},
    };
    for (const auto& c : cases) EXPECT_EQ(sys::lowercase_extension(c.path), c.ext) << c.path;
}
