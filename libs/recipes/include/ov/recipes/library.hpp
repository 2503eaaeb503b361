#pragma once
// Recipes: short Markdown how-tos that agents read before they work on a
// project. The library merges up to three layers of recipe folders by id
// (official < packs in pack-id order < the project's own), lists and reads the
// result afresh from disk on every call, and saves user recipes.
//
// JSON: `ov_core::json::to_text(summaries)` writes the listing with each
// summary's keys in field order; `ov_core::json::to_value(recipe)` gives the
// value form (sorted keys). Recipes are never read from JSON.

#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "ov/core/json.hpp"

namespace ov_recipes {

// The layer a recipe was read from.
namespace recipe_source {
struct Official {
    friend bool operator==(const Official&, const Official&) = default;
};
struct Pack {
    std::string pack_id;
    friend bool operator==(const Pack&, const Pack&) = default;
};
struct User {
    friend bool operator==(const User&, const User&) = default;
};
}  // namespace recipe_source

// JSON: "official", {"pack": {"pack_id": "<id>"}} or "user".
using RecipeSource = std::variant<recipe_source::Official, recipe_source::Pack, recipe_source::User>;

}  // namespace ov_recipes

template <>
struct ov_core::json::Codec<ov_recipes::RecipeSource> {
    static Node write(const ov_recipes::RecipeSource& source);
};

namespace ov_recipes {

struct Recipe {
    std::string id;           // the file name without ".md"
    std::string title;        // the front matter's "title:", else the id
    std::string when_to_use;  // the front matter's "when:", else empty
    std::string body;         // the Markdown after the front matter, trimmed
    RecipeSource source;
    bool enabled = true;  // false when the id is disabled in recipe_state.json

    friend bool operator==(const Recipe&, const Recipe&) = default;

    static constexpr std::string_view json_name = "Recipe";
    static auto json_fields() {
        using ov_core::json::field;
        return std::tuple{field("id", &Recipe::id),
                          field("title", &Recipe::title),
                          field("when_to_use", &Recipe::when_to_use),
                          field("body", &Recipe::body),
                          field("source", &Recipe::source),
                          field("enabled", &Recipe::enabled)};
    }
};

// A recipe without its body: one entry of a listing.
struct RecipeSummary {
    std::string id;
    std::string title;
    std::string when_to_use;
    RecipeSource source;
    bool enabled = true;

    friend bool operator==(const RecipeSummary&, const RecipeSummary&) = default;

    static constexpr std::string_view json_name = "RecipeSummary";
    static auto json_fields() {
        using ov_core::json::field;
        return std::tuple{field("id", &RecipeSummary::id), field("title", &RecipeSummary::title),
                          field("when_to_use", &RecipeSummary::when_to_use), field("source", &RecipeSummary::source),
                          field("enabled", &RecipeSummary::enabled)};
    }
};

class RecipeError {
public:
    enum class Kind { Io, NotFound, Invalid };

    static RecipeError io(std::string cause) { return RecipeError(Kind::Io, std::move(cause), {}); }
    static RecipeError not_found(std::string id) { return RecipeError(Kind::NotFound, std::move(id), {}); }
    static RecipeError invalid(std::string id, std::string reason) {
        return RecipeError(Kind::Invalid, std::move(id), std::move(reason));
    }

    Kind kind() const { return kind_; }
    // The cause (Io) or the id as given (NotFound, Invalid).
    const std::string& text() const { return text_; }
    const std::string& reason() const { return reason_; }  // Invalid only

    // "IO error: {}", "Recipe not found: {}" or "Invalid recipe '{}': {}".
    std::string display() const;

    friend bool operator==(const RecipeError&, const RecipeError&) = default;

private:
    RecipeError(Kind kind, std::string text, std::string reason)
        : kind_(kind), text_(std::move(text)), reason_(std::move(reason)) {}
    Kind kind_;
    std::string text_;
    std::string reason_;
};

template <class T>
using RecipeResult = std::expected<T, RecipeError>;

inline constexpr std::string_view kStateFileName = "recipe_state.json";
inline constexpr std::string_view kInvalidIdReason = "Recipe id must be a clean single-segment slug";
inline constexpr std::string_view kMultiLineReason = "Recipe title and when_to_use must each be a single line";
// Recipes are short how-tos that agents read whole; a longer body is refused.
inline constexpr size_t kMaxRecipeBodyBytes = size_t{1} << 20;

// The content of `recipe_state.json` in the user recipes folder.
struct RecipeLibraryState {
    bool official_enabled = true;
    std::set<std::string> disabled_ids;

    friend bool operator==(const RecipeLibraryState&, const RecipeLibraryState&) = default;
};

// The state in the file; the defaults when it is missing, unreadable or not a
// valid state object. Never fails.
RecipeLibraryState load_state(const std::filesystem::path& path);

// Refuses an id that is blank or holds "/", "\\", ".." or NUL: the id names a
// file inside the user folder and must not lead out of it. Outer blanks are
// kept (they become part of the file name).
RecipeResult<void> validate_recipe_id(std::string_view id);

// A recipe from a file's text: CR LF becomes LF, then the optional front
// matter ("---" lines around "title:" and "when:" lines) is read.
Recipe recipe_from_text(std::string_view id, std::string_view text, RecipeSource source, bool enabled);

// The recipes of one folder (its "*.md" files), in listing order. Only a
// folder that cannot be listed fails; a file that cannot be read as UTF-8
// text, is not a plain file, or is a link that leads out of the folder is
// skipped so one bad file does not hide every other recipe.
RecipeResult<std::vector<Recipe>> load_dir(const std::filesystem::path& folder, const RecipeSource& source,
                                           const std::set<std::string>& disabled);

// The official recipes among the program's resources
// (`../share/orvane/recipes/official` beside the executable, or the source
// tree's for a build run in place).
std::filesystem::path default_official_recipes_dir();

struct RecipeLibrary {
    std::filesystem::path official_dir;
    std::filesystem::path user_dir;  // the project's `recipes` folder
    std::map<std::string, std::filesystem::path> pack_recipe_dirs;  // by pack id
    std::set<std::string> disabled_ids;
    bool official_enabled = true;

    // Reads `recipe_state.json` in the user folder once; cannot fail.
    RecipeLibrary(std::filesystem::path official_dir, std::filesystem::path user_dir);

    // Every recipe by id, later layers replacing earlier ones; missing folders
    // are skipped, the official folder also when it is switched off.
    RecipeResult<std::map<std::string, Recipe>> load_merged() const;
    // The merged recipes without bodies, in byte order of the ids.
    RecipeResult<std::vector<RecipeSummary>> list_summaries() const;
    // The merged recipe with exactly this id, disabled ones included.
    RecipeResult<Recipe> get(std::string_view id) const;
    // Writes `<user_dir>/<id>.md` (creating the folder) and returns the recipe
    // as given. Title and when_to_use must be single lines, so that the file
    // reads back as what was saved; the body may hold kMaxRecipeBodyBytes.
    RecipeResult<Recipe> save_user_recipe(std::string_view id, std::string_view title, std::string_view when_to_use,
                                          std::string_view body) const;
};

}  // namespace ov_recipes
