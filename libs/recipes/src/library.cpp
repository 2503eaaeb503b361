/*
 * Reads recipe files and the library state from disk, merges the layers and writes user recipes.
 * Making a RecipeLibrary loads the state once; every listing or lookup then goes through
 * load_merged, which runs load_dir on each layer, and that turns each file into a Recipe with
 * recipe_from_text. Content problems are absorbed on the way, by skipping the file or falling back
 * to defaults, while a folder that cannot be listed ends the whole call with an Io error. Saving
 * writes the same front-matter form that the parser reads, so the two have to change together.
 */
#include "ov/recipes/library.hpp"

#include <system_error>

#include <fmt/format.h>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/core/text.hpp"

namespace fs = std::filesystem;

// The two plain sources are tested first, so std::get can rely on a Pack being held. A further
// alternative in the variant would need its own branch here, or std::get would throw.
ov_core::json::Node ov_core::json::Codec<ov_recipes::RecipeSource>::write(const ov_recipes::RecipeSource& source) {
    namespace rs = ov_recipes::recipe_source;
    if (std::holds_alternative<rs::Official>(source)) return Node::from_string("official");
    if (std::holds_alternative<rs::User>(source)) return Node::from_string("user");
    Node inner = Node::object();
    inner.add("pack_id", Node::from_string(std::get<rs::Pack>(source).pack_id));
    Node out = Node::object();
    out.add("pack", std::move(inner));
    return out;
}

namespace ov_recipes {

namespace {

// Used only where the fence is all that is left of the text. The other fence checks spell out the
// hyphens with their line feeds, so a change here has to be made there too.
constexpr std::string_view kFence = "---";

// The file form of the state; the disabled ids arrive as a list.
struct StateFile {
    bool official_enabled = true;
    std::vector<std::string> disabled_ids;

    static constexpr std::string_view json_name = "RecipeLibraryState";
    // A missing key takes its default, but a key with a value of the wrong type fails the whole
    // read, and load_state then drops the valid keys as well.
    static auto json_fields() {
        using ov_core::json::field_default;
        return std::tuple{field_default("official_enabled", &StateFile::official_enabled, [] { return true; }),
                          field_default("disabled_ids", &StateFile::disabled_ids,
                                        [] { return std::vector<std::string>{}; })};
    }
};

// Whether an entry of any kind is at the path (a dangling link counts).
bool something_at(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself. A layer folder that is a dangling link therefore
    // counts as present, and load_dir reports it instead of the layer silently vanishing.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Follows links, so a link to a plain file passes. Any error, a missing file included, gives
// false.
bool is_plain_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a carriage return directly before a line feed is dropped. A lone one stays, and
        // "\r\r\n" becomes "\r\n".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

// Expects the recipe to hold its fallback title already. Later lines override earlier ones, but
// the two keys treat blanks differently: a blank "title:" leaves the title as it was, while a
// blank "when:" clears an earlier hint. Keys must start the line in lower case.
void read_front_matter(std::string_view front, Recipe& recipe) {
    while (true) {
        size_t end = front.find('\n');
        std::string_view line = front.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("title:")) {
            std::string_view title = ov_core::text::trim(line.substr(6));
            if (!title.empty()) recipe.title = std::string(title);
        } else if (line.starts_with("when:")) {
            recipe.when_to_use = std::string(ov_core::text::trim(line.substr(5)));
        }
        // The last line has no line feed. Without this exit, npos + 1 would wrap to 0, nothing
        // would be removed and the loop would never end.
        if (end == std::string_view::npos) break;
        front.remove_prefix(end + 1);
    }
}

}  // namespace

std::string RecipeError::display() const {
    switch (kind_) {
        case Kind::Io:
            return fmt::format("IO error: {}", text_);
        case Kind::NotFound:
            return fmt::format("Recipe not found: {}", text_);
        case Kind::Invalid:
            return fmt::format("Invalid recipe '{}': {}", text_, reason_);
    }
    return text_;
}

RecipeLibraryState load_state(const fs::path& path) {
    RecipeLibraryState defaults;
    // Only a plain file is read: a pipe or device would block or never end.
    if (!is_plain_file(path)) return defaults;
    auto text = ov_core::sys::read_file(path);
    if (!text || !ov_core::text::is_valid_utf8(*text)) return defaults;
    auto node = ov_core::json::parse_node(*text);
    // An array such as [false, []] is turned away here, before the codec sees it.
    if (!node || !node->is_object()) return defaults;
    auto state = ov_core::json::Codec<StateFile>::read(*node, ov_core::json::ReadCtx{ov_core::json::ReadPath::Text});
    if (!state) return defaults;
    // Building the set drops repeated ids: ["b","a","b"] becomes {"a","b"}.
    return RecipeLibraryState{state->official_enabled,
                              std::set<std::string>(state->disabled_ids.begin(), state->disabled_ids.end())};
}

RecipeResult<void> validate_recipe_id(std::string_view id) {
    // Trimming serves only the blank test; the id itself is not changed. ".." is refused anywhere,
    // so "a..b" fails while "a.b" and "." pass. Only saving applies this rule: load_dir still
    // lists a file named "x..y.md".
    const bool invalid = ov_core::text::trim(id).empty() || id.find('/') != std::string_view::npos ||
                         id.find('\\') != std::string_view::npos || id.find("..") != std::string_view::npos ||
                         id.find('\0') != std::string_view::npos;  // NUL would cut the file name short
    if (invalid) return std::unexpected(RecipeError::invalid(std::string(id), std::string(kInvalidIdReason)));
    return {};
}

Recipe recipe_from_text(std::string_view id, std::string_view raw, RecipeSource source, bool enabled) {
    // The views below all point into this string, so it has to live until the function returns.
    const std::string text = normalise_line_ends(raw);
    // The title starts as the id, which is what remains when the front matter gives none.
    Recipe recipe{std::string(id), std::string(id), std::string(), std::string(), std::move(source), enabled};

    // Serves both a text that never opens front matter and one that never closes it. In the second
    // case the opening fence and the "title:" line stay in the body and set nothing.
    auto no_front_matter = [&] {
        recipe.body = std::string(ov_core::text::trim(text));
        return recipe;
    };
    const std::string_view all(text);
    if (!all.starts_with("---\n")) return no_front_matter();
    const std::string_view rest = all.substr(4);

    std::string_view front;
    std::string_view body;
    // An empty front matter needs its own test: the line feed before its closing fence went with
    // the opening one, so the search for "\n---\n" below would miss it and could stop at a later
    // rule in the body.
    if (rest.starts_with("---\n")) {
        body = rest.substr(4);
    } else if (rest == kFence) {
        // Front matter and body both empty.
    } else if (size_t close = rest.find("\n---\n"); close != std::string_view::npos) {
        // The first closing fence wins. For "title: A\n---\nB\n---\nC" close is 8, so the front is
        // "title: A" and the body starts at 13 as "B\n---\nC".
        front = rest.substr(0, close);
        body = rest.substr(close + 5);
    } else if (rest.size() >= 4 && rest.ends_with("\n---")) {
        // The closing fence ends the text without a line feed. The body stays empty.
        front = rest.substr(0, rest.size() - 4);
    } else {
        return no_front_matter();
    }
    read_front_matter(front, recipe);
    recipe.body = std::string(ov_core::text::trim(body));
    return recipe;
}

RecipeResult<std::vector<Recipe>> load_dir(const fs::path& folder, const RecipeSource& source,
                                           const std::set<std::string>& disabled) {
    std::vector<Recipe> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(RecipeError::io(fmt::format("cannot list {}: {}", folder.native(), ec.message())));
    // A failed increment turns the iterator into the end iterator, so the loop just stops. The
    // check after it tells that apart from a finished listing and discards what was gathered.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        // The comparison is exact, so "C.MD" is skipped. Only the last extension is cut off:
        // "a.b.md" has the id "a.b".
        if (path.extension().native() != ".md") continue;  // ".md" alone has no extension
        const std::string id = path.stem().native();
        if (!ov_core::text::is_valid_utf8(id)) continue;

        // A link may not lead the library to read files from elsewhere.
        auto inside = ov_core::sys::resolve_under(folder, path.filename());
        if (!inside || !is_plain_file(*inside)) continue;
        auto text = ov_core::sys::read_file(*inside);
        if (!text || !ov_core::text::is_valid_utf8(*text)) continue;

        // A disabled recipe is kept and only marked, so that listings can still show it.
        out.push_back(recipe_from_text(id, *text, source, !disabled.contains(id)));
    }
    if (ec) return std::unexpected(RecipeError::io(fmt::format("cannot list {}: {}", folder.native(), ec.message())));
    return out;
}

fs::path default_official_recipes_dir() { return ov_core::sys::resources_dir(fs::path("recipes") / "official"); }

RecipeLibrary::RecipeLibrary(fs::path official, fs::path user)
    : official_dir(std::move(official)), user_dir(std::move(user)) {
    // Uses the member, because the parameter of the constructor has been moved from by now. The
    // pack folders start empty and are for the caller to fill in.
    RecipeLibraryState state = load_state(user_dir / kStateFileName);
    disabled_ids = std::move(state.disabled_ids);
    official_enabled = state.official_enabled;
}

RecipeResult<std::map<std::string, Recipe>> RecipeLibrary::load_merged() const {
    std::map<std::string, Recipe> merged;
    auto layer = [&](const fs::path& folder, const RecipeSource& source) -> RecipeResult<void> {
        if (!something_at(folder)) return {};
        auto recipes = load_dir(folder, source, disabled_ids);
        if (!recipes) return std::unexpected(recipes.error());
        for (Recipe& recipe : *recipes) {
            // The key is a copy of its own, since the recipe moved in beside it must keep its id
            // field.
            std::string id = recipe.id;
            // insert_or_assign lets the later layer win; a plain insert would keep the earlier
            // one.
            merged.insert_or_assign(std::move(id), std::move(recipe));
        }
        return {};
    };

    if (official_enabled)
        if (auto done = layer(official_dir, recipe_source::Official{}); !done) return std::unexpected(done.error());
    // The map runs in byte order of the pack ids, so for a recipe in both "pack.one" and
    // "pack.two" the second one wins.
    for (const auto& [pack_id, folder] : pack_recipe_dirs)
        if (auto done = layer(folder, recipe_source::Pack{pack_id}); !done) return std::unexpected(done.error());
    if (auto done = layer(user_dir, recipe_source::User{}); !done) return std::unexpected(done.error());
    return merged;
}

RecipeResult<std::vector<RecipeSummary>> RecipeLibrary::list_summaries() const {
    auto merged = load_merged();
    if (!merged) return std::unexpected(merged.error());
    std::vector<RecipeSummary> out;
    out.reserve(merged->size());
    // The merged map is local and about to go, so its strings are moved out. Its order by id
    // becomes the order of the list.
    for (auto& [id, r] : *merged)
        out.push_back(RecipeSummary{std::move(r.id), std::move(r.title), std::move(r.when_to_use),
                                    std::move(r.source), r.enabled});
    return out;
}

// Reads every layer even for one id, because only the merge tells which layer wins. A layer that
// cannot be listed therefore fails the lookup even if another one holds the id.
RecipeResult<Recipe> RecipeLibrary::get(std::string_view id) const {
    auto merged = load_merged();
    if (!merged) return std::unexpected(merged.error());
    auto it = merged->find(std::string(id));
    if (it == merged->end()) return std::unexpected(RecipeError::not_found(std::string(id)));
    // The value sits inside the map, so without the move it would be copied, body and all.
    return std::move(it->second);
}

RecipeResult<Recipe> RecipeLibrary::save_user_recipe(std::string_view id, std::string_view title,
                                                     std::string_view when_to_use, std::string_view body) const {
    // All checks come before the first change on disk, so a refused save does not even create the
    // user folder.
    if (auto valid = validate_recipe_id(id); !valid) return std::unexpected(valid.error());
    // A line break would end the front-matter line early (or close the front
    // matter), so the file would read back as something other than what was saved.
    if (title.find_first_of("\r\n") != std::string_view::npos ||
        when_to_use.find_first_of("\r\n") != std::string_view::npos)
        return std::unexpected(RecipeError::invalid(std::string(id), std::string(kMultiLineReason)));
    // Counts bytes, not characters. A body of exactly the limit passes.
    if (body.size() > kMaxRecipeBodyBytes)
        return std::unexpected(RecipeError::invalid(
            std::string(id), fmt::format("Recipe body is {} bytes, longer than the {} bytes (1 MiB) a recipe may hold",
                                         body.size(), kMaxRecipeBodyBytes)));

    std::error_code ec;
    fs::create_directories(user_dir, ec);
    if (ec) return std::unexpected(RecipeError::io(fmt::format("cannot create {}: {}", user_dir.native(), ec.message())));

    const std::string text = fmt::format("---\ntitle: {}\nwhen: {}\n---\n\n{}\n", title, when_to_use, body);
    // Replacing the file (rather than writing through it) never follows a link
    // planted under the recipe's name, and a reader never sees half a recipe.
    if (auto written = ov_core::sys::write_file_atomic(user_dir / (std::string(id) + ".md"), text); !written)
        return std::unexpected(RecipeError::io(written.error()));

    // The result is built from the arguments, not read back: an empty title is returned empty,
    // while a later get gives the id instead. Whether it is enabled follows the ids loaded when
    // the library was made.
    const std::string key(id);
    return Recipe{key, std::string(title), std::string(when_to_use), std::string(body), recipe_source::User{},
                  !disabled_ids.contains(key)};
}

}  // namespace ov_recipes
