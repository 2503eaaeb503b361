#pragma once
// The bin view: the open project's media items as a wrapped grid of cards (thumbnail, name,
// creator, ratings), an import button, and the count of unseen items. Like the canvas and the
// timeline it never changes the project itself: it returns BinActions that the app turns into
// human commands and selection effects.
//
//     bin_view::BinEnv env{*app.seams.textures, *app.thumbnails, app.seams.file_dialogs, app.workers, app.status};
//     for (auto& a : bin_view::draw_bin_view(region, env, app.bin, p.root, p.bin_media)) ...
//
// Cards, stars and the picture are told apart by the item's id (ImGui ids under PushID), so
// the second card's star rates the second item whatever the names say. Only the cards in view
// are drawn, in a grid as high as all of them; their pictures come from the program's thumbnail
// loader, which decodes them on its worker (a card shows its placeholder meanwhile).
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <imgui.h>

#include "ov/app/dialog_task.hpp"
#include "ov/app/import_task.hpp"
#include "ov/app/transport.hpp"
#include "ov/app/seams.hpp"
#include "ov/app/workers.hpp"
#include "ov/core/ids.hpp"
#include "ov/core/model/media.hpp"
#include "ov/project/commands.hpp"
#include "ov/ui/texture_store.hpp"
#include "ov/views/canvas/thumbnails.hpp"
#include "ov/views/timeline/bin_action.hpp"

namespace ov_app {

// The bin view's state, one per program, replaced by an empty one whenever a project opens
// (release its thumbnails first: bin_view::release_textures). The thumbnails themselves are
// the program's thumbnail loader's, named "bin_thumb_" and the item's rel_path.
struct BinState {
  // The item last clicked; also set when the canvas reports a medium to show. The viewer and
  // the timeline's "+ Add Clip" read it.
  std::optional<ov_core::ids::MediaId> selected;
  // The import dialog while it is open (frames keep drawing meanwhile).
  std::shared_ptr<DialogTask> import_dialog;
  // The person's import while its file copies (the app starts it and collects its outcome);
  // dropping it with the state cancels the copy.
  std::unique_ptr<ImportTask> import_task;
  // Each item's own In and Out (source frames at the timeline's rate, Out the frame after the
  // last), by media id: set with I and O while the item shows in the viewer, read by insert and
  // overwrite. View state, kept for the run.
  std::map<std::string, transport::Marks, std::less<>> source_marks;
};

namespace bin_view {

inline constexpr std::string_view kBatchLabel = "Imported";
inline constexpr std::string_view kHint = "Newest on top · imports reflink-copied into project folder (R59)";
inline constexpr std::string_view kEmptyText =
    "Bin is empty — import media above or let your agent generate drafts.";
inline constexpr std::string_view kImportButton = "+ Import Footage / Image…";
inline constexpr std::string_view kCancelImportButton = "Cancel Import";
// Pictures larger than this are not decoded for a thumbnail (their header says so first).
inline constexpr uint64_t kMaxThumbSourcePixels = uint64_t{8192} * 8192;
inline constexpr uint32_t kThumbMaxWidth = 300;
inline constexpr uint32_t kThumbMaxHeight = 180;
// Fitted into 300 x 180, only ever scaled down.
inline constexpr canvas_view::ThumbFit kThumbFit{kThumbMaxWidth, kThumbMaxHeight, false, kMaxThumbSourcePixels};
inline constexpr std::string_view kThumbPrefix = "bin_thumb_";

// What the view needs of the app beside its state.
struct BinEnv {
  ov_app::ui::TextureStore& textures;
  // Shared with the canvas: one worker, one memory bound.
  canvas_view::ThumbnailLoader& thumbnails;
  std::shared_ptr<FileDialogs> dialogs;
  WorkerThreads& workers;
  // Where a dialog that could not be shown is reported (the app's status line).
  std::optional<std::string>& status;
};

// The kind a file's extension names (ASCII lower case; no extension, or one that is not UTF-8,
// gives Other).
ov_core::model::MediaKind kind_from_extension(const std::filesystem::path& path);
// "Image", "Video", "Audio", "Model3D", "Other".
std::string_view kind_name(ov_core::model::MediaKind kind);
// "None", "Like", "Dislike", "Pick".
std::string_view rating_name(ov_core::model::CurationRating rating);
// The last component of rel_path, or the whole rel_path when it has none.
std::string file_name(std::string_view rel_path);
// The number of unseen items.
size_t unseen_count(const std::vector<ov_core::model::MediaItem>& media);
// The import of a chosen file: import_media with the kind from its extension, batch "Imported".
ov_core::commands::Command import_command(const std::filesystem::path& chosen);

// The name of an item's thumbnail in the loader and the texture store.
std::string thumbnail_name(const ov_core::model::MediaItem& item);

// The thumbnail of an image item: ready in the loader, else none while its file (resolved
// under `project_root`; a path leaving the folder gives none) is decoded, or when it could not
// be, until the file changes.
std::optional<ov_app::ui::TextureInfo> thumbnail_for(canvas_view::ThumbnailLoader& thumbnails,
                                                     const std::filesystem::path& project_root,
                                                     const ov_core::model::MediaItem& item);

// Gives back the bin's thumbnails (textures and memory of failures) before the state is replaced.
void release_textures(canvas_view::ThumbnailLoader& thumbnails, ov_app::ui::TextureStore& textures);

// Draws the view into `region` (its top left at the cursor) and returns its actions in order.
std::vector<BinAction> draw_bin_view(ImVec2 region, const BinEnv& env, BinState& state,
                                     const std::filesystem::path& project_root,
                                     const std::vector<ov_core::model::MediaItem>& media);

}  // namespace bin_view
}  // namespace ov_app
