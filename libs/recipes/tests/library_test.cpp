/*
 * Tests the recipe library from the parser up to the merged view, with real files in temporary
 * folders. The early tests call recipe_from_text, load_dir and load_state directly. The Library
 * fixture then lays out official, pack and user folders with overlapping ids and checks which
 * layer wins, how the state file acts and what saving writes or refuses. The last tests cover id
 * rules, JSON forms, error texts and the recipes that come with the program.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/recipes/library.hpp"
#include "ov/testing/temp_dir.hpp"

using namespace ov_recipes;
namespace fs = std::filesystem;
namespace rs = ov_recipes::recipe_source;

namespace {

// Creates the parent folders first, so a test can name a nested path directly. Binary mode writes
// the bytes as they are, including those that are not valid UTF-8.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be read gives a marker text, so the comparison fails with a readable message.
std::string read(const fs::path& path) { return ov_core::sys::read_file(path).value_or("<missing>"); }

// Sorted, because a directory iterator promises no order.
std::vector<std::string> ids(const std::vector<Recipe>& recipes) {
    std::vector<std::string> out;
    for (const Recipe& r : recipes) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
}

// The hint is the same in every file, so the tests tell the layers apart by title.
std::string md(const std::string& title, const std::string& body = "body") {
    return "---\ntitle: " + title + "\nwhen: sometimes\n---\n" + body + "\n";
}

}  // namespace

// Each text is parsed under the id "id", so an expected title of "id" means that the front matter
// set none.
TEST(RecipeFile, FrontMatterRulesInOrder) {
    struct Case {
        const char* what;
        std::string text;
        std::string title;
        std::string when;
        std::string body;
    };
    // In the "later lines" row the title goes from A to B, and the bare "when:" clears X. In the
    // "never closed" row no fence follows the first one, so the whole text, opening fence
    // included, becomes the body.
    const Case cases[] = {
        {"no front matter", "  # Hello\n\nworld\n\n", "id", "", "# Hello\n\nworld"},
        {"full front matter", "---\ntitle: T\nwhen: W\n---\n\nBody\n", "T", "W", "Body"},
        {"empty front matter", "---\n---\nlast line", "id", "", "last line"},
        {"fences only", "---\n---", "id", "", ""},
        {"closing fence at the very end", "---\ntitle: T\n---", "T", "", ""},
        {"never closed", "---\ntitle: T\nbody", "id", "", "---\ntitle: T\nbody"},
        {"opening fence without line feed", "---", "id", "", "---"},
        {"four hyphens do not open", "----\ntitle: T\n---\nB", "id", "", "----\ntitle: T\n---\nB"},
        {"closed at the first fence", "---\ntitle: A\n---\nB\n---\nC", "A", "", "B\n---\nC"},
        {"blank title keeps the id, blank when is empty", "---\ntitle:   \nwhen: \t\n---\nB", "id", "", "B"},
        {"title with a leading blank is ignored", "---\n title: T\n---\nB", "id", "", "B"},
        {"capital Title is ignored", "---\nTitle: T\nWhen: W\n---\nB", "id", "", "B"},
        {"later lines replace earlier ones", "---\ntitle: A\nwhen: X\ntitle: B\nwhen:\n---\nB", "B", "", "B"},
        {"values are trimmed of Unicode white space", "---\ntitle:\u00a0T\u3000\nwhen:  W  \n---\n\u2003B\u2003",
         "T", "W", "B"},
        {"other lines are ignored", "---\nauthor: me\ntitle: T\n---\nB", "T", "", "B"},
        {"a lone carriage return stays in the body", "---\ntitle: T\n---\nB\rC", "T", "", "B\rC"},
    };
    for (const Case& c : cases) {
        Recipe r = recipe_from_text("id", c.text, rs::Official{}, true);
        EXPECT_EQ(r.title, c.title) << c.what;
        EXPECT_EQ(r.when_to_use, c.when) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
        EXPECT_EQ(r.id, "id");
    }
}

TEST(RecipeFile, WindowsLineEndsParseLikeLineFeeds) {
    for (const std::string unix_text :
         {"---\ntitle: T\nwhen: W\n---\n\nBody\nmore\n", "---\n---\nx\n", "---\ntitle: T\n---", "plain\ntext\n"}) {
        std::string windows;
        // Turns each line feed into CR LF and keeps the other characters.
        for (char ch : unix_text) windows += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        // Compares whole recipes, so a carriage return left in the title, the hint or the body
        // would show.
        EXPECT_EQ(recipe_from_text("id", windows, rs::User{}, true), recipe_from_text("id", unix_text, rs::User{}, true))
            << unix_text;
    }
}

TEST(RecipeDir, ListsMarkdownFilesOnly) {
    ov_testing::TempDir tmp;
    write(tmp / "a.md", "A");
    write(tmp / "b.txt", "B");
    write(tmp / "C.MD", "C");
    write(tmp / ".md", "no stem");
    write(tmp / "a.b.md", "dotted id");
    write(tmp / "x..y.md", "an id that saving would refuse");
    write(tmp / "noext", "N");

    // Disables "a", which must still be listed, only marked as not enabled.
    auto recipes = load_dir(tmp.path(), rs::Pack{"pack.p"}, {"a"});
    ASSERT_TRUE(recipes);
    // "C.MD" fails the exact match on the extension, and ".md" counts as a name without one.
    // "x..y" is listed although validate_recipe_id would refuse it, since reading does not apply
    // that rule.
    EXPECT_EQ(ids(*recipes), (std::vector<std::string>{"a", "a.b", "x..y"}));
    for (const Recipe& r : *recipes) {
        EXPECT_EQ(r.source, RecipeSource(rs::Pack{"pack.p"}));
        EXPECT_EQ(r.enabled, r.id != "a");
    }
}

// Puts one good recipe beside entries that must each be skipped for a different reason: bad text,
// a folder, a pipe, a link out of the folder and a dangling link.
TEST(RecipeDir, OneBadFileDoesNotHideTheOthers) {
    ov_testing::TempDir tmp;
    const fs::path dir = tmp / "recipes";
    write(dir / "good.md", md("Good"));
    // The byte E9 opens a longer UTF-8 sequence that never follows, so the text is invalid.
    write(dir / "latin1.md", "caf\xe9");
    fs::create_directories(dir / "folder.md");
    // Nothing ever writes to this pipe, so opening it for reading would block. The test finishes
    // only because load_dir checks for a plain file before it reads.
    ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
    write(tmp / "outside" / "secret.txt", "secret");
    fs::create_symlink(tmp / "outside" / "secret.txt", dir / "leak.md");
    // The target is relative to the folder that holds the link, so it leads to the good recipe
    // beside it.
    fs::create_symlink("good.md", dir / "alias.md");
    fs::create_symlink("missing.md", dir / "dangling.md");

    auto recipes = load_dir(tmp / "recipes", rs::User{}, {});
    ASSERT_TRUE(recipes) << recipes.error().display();
    // A link to another recipe of the folder reads; one leading out of it does not.
    EXPECT_EQ(ids(*recipes), (std::vector<std::string>{"alias", "good"}));

    // load_dir itself fails on a missing folder. Skipping such layers is the work of load_merged,
    // which looks before it calls.
    auto missing = load_dir(tmp / "nope", rs::User{}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), RecipeError::Kind::Io);
    EXPECT_TRUE(missing.error().display().starts_with("IO error: "));
}

TEST(RecipeState, ReadsOrFallsBackToDefaults) {
    struct Case {
        const char* what;
        std::optional<std::string> text;  // none: no file
        RecipeLibraryState expected;
    };
    const RecipeLibraryState defaults;
    // One bad value discards the whole file: the "null list" row also sets official_enabled to
    // false, yet the defaults, with true, are expected. An unknown key such as "extra" does no
    // harm.
    const Case cases[] = {
        {"no file", std::nullopt, defaults},
        {"empty object", "{}", defaults},
        {"official off", R"({"official_enabled":false})", {false, {}}},
        {"disabled ids collapse", R"({"disabled_ids":["b","a","b"],"extra":1})", {true, {"a", "b"}}},
        {"invalid JSON", "{", defaults},
        {"repeated key", R"({"official_enabled":false,"official_enabled":false})", defaults},
        {"array form", "[false, []]", defaults},
        {"wrong type", R"({"official_enabled":"no"})", defaults},
        {"null list", R"({"official_enabled":false,"disabled_ids":null})", defaults},
        {"not UTF-8", "{\"disabled_ids\":[\"\xff\"]}", defaults},
    };
    for (const Case& c : cases) {
        ov_testing::TempDir tmp;
        if (c.text) write(tmp / "recipe_state.json", *c.text);
        EXPECT_EQ(load_state(tmp / "recipe_state.json"), c.expected) << c.what;
    }
    // A folder under the state file's name is not a plain file, so it gives the defaults too.
    ov_testing::TempDir tmp;
    fs::create_directories(tmp / "recipe_state.json");
    EXPECT_EQ(load_state(tmp / "recipe_state.json"), defaults);
}

// Sets up one id for each way the layers can meet: "a" and "only_official" are only official, "b"
// is also in a pack, "c" is also the user's, and "d" is in two packs. The two paths are built from
// tmp, so tmp has to be declared before them.
class Library : public ::testing::Test {
protected:
    ov_testing::TempDir tmp;
    fs::path official = tmp / "official";
    fs::path user = tmp / "project" / "recipes";

    void SetUp() override {
        write(official / "a.md", md("Official A"));
        write(official / "b.md", md("Official B"));
        write(official / "c.md", md("Official C"));
        write(official / "only_official.md", md("Only official"));
        write(tmp / "pack1" / "b.md", md("Pack1 B"));
        write(tmp / "pack1" / "d.md", md("Pack1 D"));
        write(tmp / "pack2" / "d.md", md("Pack2 D"));
        write(user / "c.md", md("User C"));
    }

    // Makes a new library on each call, so the state file is read again each time. A test that
    // needs the state to stay loaded keeps the object.
    RecipeLibrary library() {
        RecipeLibrary lib(official, user);
        // The packs are given out of order on purpose, as the map sorts them by id. "pack.gone"
        // points to a folder that does not exist and must be skipped.
        lib.pack_recipe_dirs = {{"pack.two", tmp / "pack2"}, {"pack.one", tmp / "pack1"}, {"pack.gone", tmp / "x"}};
        return lib;
    }
};

TEST_F(Library, MergesLayersByIdInByteOrder) {
    auto summaries = library().list_summaries();
    ASSERT_TRUE(summaries) << summaries.error().display();
    // "b" comes from pack.one, which replaces the official one, and "c" from the user. "d" is
    // first taken from pack.one and then replaced by pack.two, the later id.
    const std::vector<RecipeSummary> expected{
        {"a", "Official A", "sometimes", rs::Official{}, true},
        {"b", "Pack1 B", "sometimes", rs::Pack{"pack.one"}, true},
        {"c", "User C", "sometimes", rs::User{}, true},
        {"d", "Pack2 D", "sometimes", rs::Pack{"pack.two"}, true},
        {"only_official", "Only official", "sometimes", rs::Official{}, true},
    };
    EXPECT_EQ(*summaries, expected);

    auto c = library().get("c");
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (Recipe{"c", "User C", "sometimes", "body", rs::User{}, true}));
    // Ids are matched byte for byte, so "C" does not find "c".
    auto missing = library().get("C");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Recipe not found: C");

    // Nothing is cached: a file dropped in is seen by the next call.
    write(user / "e.md", "new");
    EXPECT_EQ(library().get("e")->body, "new");
}

TEST_F(Library, StateSwitchesOffOfficialRecipesAndDisablesIds) {
    // Written before the library is made, because only the constructor reads it. The id "nothing"
    // matches no recipe and has no effect.
    write(user / "recipe_state.json", R"({"official_enabled":false,"disabled_ids":["c","d","nothing"]})");
    RecipeLibrary lib = library();
    EXPECT_FALSE(lib.official_enabled);

    auto summaries = lib.list_summaries();
    ASSERT_TRUE(summaries);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& s : *summaries) got.emplace_back(s.id, s.enabled);
    // With the official layer off, "a" and "only_official" are gone, while "b", "c" and "d" remain
    // from the packs and the user. The disabled ones stay in the list with false.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"b", true}, {"c", false}, {"d", false}}));

    EXPECT_EQ(lib.get("only_official").error().kind(), RecipeError::Kind::NotFound);
    auto disabled = lib.get("c");
    ASSERT_TRUE(disabled);
    EXPECT_FALSE(disabled->enabled);

    // The state is read once, when the library is made.
    fs::remove(user / "recipe_state.json");
    EXPECT_FALSE(lib.get("c")->enabled);
}

TEST_F(Library, MissingFoldersAreSkippedButAnUnlistableOneFails) {
    // Neither folder exists. That is an empty library, not an error.
    RecipeLibrary none(tmp / "no_official", tmp / "no_project" / "recipes");
    auto empty = none.list_summaries();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Something is at the path, so the layer is not skipped, and listing a plain file as a folder
    // then fails.
    write(tmp / "file_project" / "recipes", "a file where the folder should be");
    RecipeLibrary broken(official, tmp / "file_project" / "recipes");
    auto failed = broken.list_summaries();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), RecipeError::Kind::Io);
    // "a" is in the official folder, which can be read, but the lookup still fails, since the
    // merge gives up on the first layer that cannot be listed.
    EXPECT_EQ(broken.get("a").error().kind(), RecipeError::Kind::Io);
}

TEST_F(Library, SaveWritesTheFileAndReadsBack) {
    RecipeLibrary lib(official, tmp / "fresh" / "recipes");  // the folder does not exist yet
    auto saved = lib.save_user_recipe("grade", "Grade", "night", "Steps");
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(*saved, (Recipe{"grade", "Grade", "night", "Steps", rs::User{}, true}));
    EXPECT_EQ(read(tmp / "fresh" / "recipes" / "grade.md"), "---\ntitle: Grade\nwhen: night\n---\n\nSteps\n");
    // Reads the file again from disk. The blank line and the final line feed that saving adds
    // around the body are trimmed away, so both recipes are equal.
    EXPECT_EQ(*lib.get("grade"), *saved);

    // The user file replaces the official recipe of the same id.
    ASSERT_TRUE(lib.save_user_recipe("a", "Mine", "", "# Heading\n\n---\n\nafter a rule"));
    auto a = lib.get("a");
    EXPECT_EQ(*a, (Recipe{"a", "Mine", "", "# Heading\n\n---\n\nafter a rule", rs::User{}, true}));

    // An empty title is written as such and reads back as the id.
    ASSERT_TRUE(lib.save_user_recipe("untitled", "", "w", "b"));
    EXPECT_EQ(read(tmp / "fresh" / "recipes" / "untitled.md"), "---\ntitle: \nwhen: w\n---\n\nb\n");
    EXPECT_EQ(lib.get("untitled")->title, "untitled");

    // Outer blanks stay in the id and the file name.
    ASSERT_TRUE(lib.save_user_recipe(" spaced ", "S", "w", "b"));
    EXPECT_TRUE(fs::exists(tmp / "fresh" / "recipes" / " spaced .md"));
    EXPECT_EQ(lib.get(" spaced ")->title, "S");
}

TEST_F(Library, SavedRecipeOfADisabledIdIsDisabled) {
    // The state has to be on disk before library() runs; the save takes the enabled flag from the
    // ids loaded then.
    write(user / "recipe_state.json", R"({"disabled_ids":["off"]})");
    auto saved = library().save_user_recipe("off", "T", "W", "B");
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->enabled);
}

TEST_F(Library, SaveRefusesWhatWouldNotReadBackOrWouldLeaveTheFolder) {
    RecipeLibrary lib(official, tmp / "fresh" / "recipes");
    struct Case {
        std::string id;
        std::string title;
        std::string when;
        std::string display;
    };
    const std::string slug = "Recipe id must be a clean single-segment slug";
    const std::string lines = "Recipe title and when_to_use must each be a single line";
    // The second title would, if written, close the front matter early and push the rest into the
    // body. A lone carriage return is refused as well, even at the end of a title.
    const Case cases[] = {
        {"../escape", "T", "W", "Invalid recipe '../escape': " + slug},
        {"x", "T\n---\ntitle: other", "W", "Invalid recipe 'x': " + lines},
        {"x", "T", "line\nbreak", "Invalid recipe 'x': " + lines},
        {"x", "T\r", "W", "Invalid recipe 'x': " + lines},
    };
    for (const Case& c : cases) {
        auto r = lib.save_user_recipe(c.id, c.title, c.when, "B");
        ASSERT_FALSE(r) << c.display;
        EXPECT_EQ(r.error().display(), c.display);
    }
    // Not even the parent folder was made, which shows that the checks run before anything is
    // created.
    EXPECT_FALSE(fs::exists(tmp / "fresh"));
}

TEST_F(Library, SaveRefusesABodyPastItsBound) {
    RecipeLibrary lib(official, tmp / "fresh" / "recipes");
    // One byte past the limit: 1048576 + 1 = 1048577, the number in the message.
    auto r = lib.save_user_recipe("big", "T", "W", std::string(kMaxRecipeBodyBytes + 1, 'b'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Invalid recipe 'big': Recipe body is 1048577 bytes, longer than the 1048576 bytes (1 MiB) a recipe "
              "may hold");
    EXPECT_FALSE(fs::exists(tmp / "fresh"));
    // A body of exactly the bound is a recipe like any other.
    const std::string longest(kMaxRecipeBodyBytes, 'b');
    ASSERT_TRUE(lib.save_user_recipe("long", "T", "W", longest));
    EXPECT_EQ(lib.get("long").value().body, longest);
}

// A link under the recipe's name points to a file outside the folder. Saving must put a new file
// in the link's place and leave the target as it was.
TEST_F(Library, SaveReplacesALinkInsteadOfWritingThroughIt) {
    write(tmp / "victim.txt", "keep");
    fs::create_symlink(tmp / "victim.txt", user / "planted.md");
    ASSERT_TRUE(library().save_user_recipe("planted", "T", "W", "B"));
    EXPECT_EQ(read(tmp / "victim.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(user / "planted.md"));
    // The entry is now a plain file in the folder, so the library lists it; the link to the
    // outside would have been skipped.
    EXPECT_EQ(library().get("planted")->title, "T");
}

TEST(RecipeId, Validation) {
    // The length 3 is needed for the last id, because a string made from the bare literal would
    // end at the NUL and be the valid id "a". The no-break space counts as blank, as trimming
    // covers Unicode white space. "." passes, as it gives the file name "..md" and not a folder
    // entry.
    const std::pair<std::string, bool> cases[] = {
        {"grade-night", true}, {"a.b", true},     {" padded ", true}, {".", true},        {"", false},
        {"   ", false},        {"\u00a0", false}, {"a/b", false},     {"a\\b", false},    {"..", false},
        {"a..b", false},       {"/abs", false},   {"..hidden", false}, {std::string("a\0b", 3), false},
    };
    for (const auto& [id, ok] : cases) {
        auto r = validate_recipe_id(id);
        EXPECT_EQ(r.has_value(), ok) << '"' << id << '"';
        if (!r) {
            EXPECT_EQ(r.error().kind(), RecipeError::Kind::Invalid);
            // The error carries the id exactly as given, blanks included.
            EXPECT_EQ(r.error().text(), id);
            EXPECT_EQ(r.error().reason(), "Recipe id must be a clean single-segment slug");
        }
    }
}

TEST(RecipeJson, TextAndValueForms) {
    const std::vector<RecipeSummary> summaries{{"b", "B", "w", rs::Official{}, true},
                                               {"p", "P", "", rs::Pack{"pack.x"}, false},
                                               {"u", "U", "", rs::User{}, true}};
    EXPECT_EQ(ov_core::json::to_text(summaries),
              R"([{"id":"b","title":"B","when_to_use":"w","source":"official","enabled":true},)"
              R"({"id":"p","title":"P","when_to_use":"","source":{"pack":{"pack_id":"pack.x"}},"enabled":false},)"
              R"({"id":"u","title":"U","when_to_use":"","source":"user","enabled":true}])");
    // The same summary in value form: here "enabled" comes before "id", because the keys are
    // sorted and no longer in field order.
    EXPECT_EQ(ov_core::json::print(ov_core::json::to_value(summaries[0])),
              R"({"enabled":true,"id":"b","source":"official","title":"B","when_to_use":"w"})");

    const Recipe recipe{"r", "R", "W", "Body", rs::Pack{"pack.x"}, true};
    EXPECT_EQ(ov_core::json::print(ov_core::json::to_value(recipe)),
              R"({"body":"Body","enabled":true,"id":"r","source":{"pack":{"pack_id":"pack.x"}},"title":"R",)"
              R"("when_to_use":"W"})");
}

TEST(RecipeError, DisplayTexts) {
    EXPECT_EQ(RecipeError::io("disk full").display(), "IO error: disk full");
    EXPECT_EQ(RecipeError::not_found("x").display(), "Recipe not found: x");
    EXPECT_EQ(RecipeError::invalid("a/b", "why").display(), "Invalid recipe 'a/b': why");
}

// Runs on the recipes that come with the program, beside an empty project and no packs, so each
// result must be official.
TEST(OfficialRecipes, ShippedRecipesReadWithTitlesAndHints) {
    ov_testing::TempDir tmp;
    RecipeLibrary lib(default_official_recipes_dir(), tmp / "recipes");
    auto summaries = lib.list_summaries();
    ASSERT_TRUE(summaries) << summaries.error().display();
    // A missing official folder is skipped without an error, so without this check a wrong path
    // would pass with nothing tested.
    ASSERT_FALSE(summaries->empty());
    for (const RecipeSummary& s : *summaries) {
        EXPECT_EQ(s.source, RecipeSource(rs::Official{}));
        // The title falls back to the id, so a title that differs shows that the front matter was
        // read.
        EXPECT_NE(s.title, s.id) << s.id;
        EXPECT_FALSE(s.when_to_use.empty()) << s.id;
        EXPECT_FALSE(lib.get(s.id)->body.empty()) << s.id;
    }
}
