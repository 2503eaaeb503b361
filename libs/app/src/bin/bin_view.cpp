// The bin view (see ov/app/bin_view.hpp).
#include "ov/app/bin_view.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include <imgui.h>

#include "ov/core/sys/paths.hpp"
#include "ov/core/text.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/rows_in_view.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app::bin_view {

namespace cmd = ov_core::commands::cmd;
namespace theme = ov_app::theme;
using ov_core::model::CurationRating;
using ov_core::model::MediaItem;
using ov_core::model::MediaKind;

// Goes by the extension alone; the file is not opened. The extension is lowercased first, so
// "shot.MOV" is compared as "mov" and gives Video. A path with no extension, or one that is in
// none of the lists, gives Other.
ov_core::model::MediaKind kind_from_extension(const std::filesystem::path& path) {
  const auto ext = ov_core::sys::lowercase_extension(path);
  if (!ext) return MediaKind::Other;
  auto any = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), *ext) != list.end();
  };
  if (any({"png", "jpg", "jpeg", "exr", "tif", "tiff", "webp"})) return MediaKind::Image;
  if (any({"mov", "mp4", "mkv", "mxf", "webm"})) return MediaKind::Video;
  if (any({"wav", "mp3", "aac", "m4a", "flac"})) return MediaKind::Audio;
  if (any({"glb", "gltf", "obj", "fbx", "usdz"})) return MediaKind::Model3D;
  return MediaKind::Other;
}

std::string_view kind_name(MediaKind kind) {
  switch (kind) {
    case MediaKind::Image: return "Image";
    case MediaKind::Video: return "Video";
    case MediaKind::Audio: return "Audio";
    case MediaKind::Model3D: return "Model3D";
    case MediaKind::Other: return "Other";
  }
  // Reached only by a value outside the named enumerators. The switch has no default, so a
  // compiler can warn when a new kind is left out.
  return "Other";
}

std::string_view rating_name(CurationRating rating) {
  switch (rating) {
    case CurationRating::None: return "None";
    case CurationRating::Like: return "Like";
    case CurationRating::Dislike: return "Dislike";
    case CurationRating::Pick: return "Pick";
  }
  return "None";
}

// Takes what follows the last '/': "shots/a.png" gives "a.png". A path whose last part names
// nothing, such as "shots/" or "shots/..", comes back whole, so the card still has something to
// show.
std::string file_name(std::string_view rel_path) {
  const auto slash = rel_path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string(rel_path);
  return std::string(last);
}

size_t unseen_count(const std::vector<MediaItem>& media) {
  return static_cast<size_t>(std::count_if(media.begin(), media.end(), [](const MediaItem& m) { return m.unseen; }));
}

// The kind is worked out from the path as chosen, not from its UTF-8 text. draw_bin_view queues
// the command as an action; nothing is copied here.
ov_core::commands::Command import_command(const std::filesystem::path& chosen) {
  cmd::ImportMedia c;
  c.source_path = ov_core::text::utf8_lossy(chosen.native());
  c.kind = kind_from_extension(chosen);
  c.batch_label = std::string(kBatchLabel);
  return c;
}

namespace {

constexpr ImU32 kHintColor = theme::rgba(0x6b6b6bffu);
constexpr ImU32 kCardFill = theme::rgba(0x191919ffu);
constexpr ImU32 kBorderPick = theme::rgba(0x489c7cffu);
constexpr ImU32 kBorderSelected = theme::rgba(0x4c7eb8ffu);
constexpr ImU32 kBorderResting = theme::rgba(0x222222ffu);
constexpr ImU32 kPlaceholderFill = theme::rgba(0x0d0d0dffu);
constexpr ImU32 kPlaceholderText = theme::rgba(0x9e9e9effu);
constexpr float kMargin = 8.0f;
constexpr float kContentWidth = 166.0f;
constexpr float kPictureHeight = 92.0f;
// 166 + 2 * 8 = 182, the width that the grid in draw_bin_view counts its columns with.
constexpr float kCardWidth = kContentWidth + 2.0f * kMargin;
constexpr float kCardGap = 8.0f;

ImVec2 text_size(float size, std::string_view text) {
  ImFont* f = theme::font(theme::FontRole::Body);
  // A wrap width of 0 means the text is measured unwrapped. The explicit end pointer is needed
  // because a string_view need not end in a null.
  return f->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// Text at an explicit size, laid out as an item.
void text_sized(std::string_view text, float size, ImU32 color) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 s = text_size(size, text);
  ImGui::GetWindowDrawList()->AddText(theme::font(theme::FontRole::Body), size, at, color, text.data(),
                                      text.data() + text.size());
  // AddText paints without moving the cursor. The Dummy takes up the same room, so that a
  // following SameLine lands after the text.
  ImGui::Dummy(s);
}

// The picture or the kind placeholder in the 166 x 92 slot at the cursor; true when clicked.
// A picture is fitted into the slot and centred in it, so that every card has one height.
bool draw_picture(const std::optional<ov_app::ui::TextureInfo>& tex, MediaKind kind) {
  const ImVec2 slot = ImGui::GetCursorScreenPos();
  if (tex && tex->width > 0 && tex->height > 0) {
    // The smaller ratio wins, so neither side overflows. A 1920 x 1080 picture has ratios of about
    // 0.0865 and 0.0852; the second gives about 163.6 x 92. A picture smaller than the slot is
    // scaled up the same way.
    const float scale = std::min(kContentWidth / static_cast<float>(tex->width), kPictureHeight / static_cast<float>(tex->height));
    // At least one pixel each way: a 10000 x 10 picture would come out about 0.17 high, and a side
    // that shrinks to nothing leaves no button to click.
    const ImVec2 size(std::max(1.0f, tex->width * scale), std::max(1.0f, tex->height * scale));
    // The button covers the fitted picture, so the empty bands beside or above it don't take
    // clicks.
    ImGui::SetCursorScreenPos(ImVec2(slot.x + (kContentWidth - size.x) * 0.5f, slot.y + (kPictureHeight - size.y) * 0.5f));
    const bool clicked = ImGui::InvisibleButton("##picture", size);
    ov_app::ui::record_item("card picture");
    ImGui::GetWindowDrawList()->AddImage(tex->id, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    return clicked;
  }
  // Also taken for a texture with a zero side, which would otherwise be divided by above. Here the
  // whole slot is clickable.
  const bool clicked = ImGui::InvisibleButton("##picture", ImVec2(kContentWidth, kPictureHeight));
  ov_app::ui::record_item("card picture");
  const ImVec2 a = ImGui::GetItemRectMin();
  const ImVec2 b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, kPlaceholderFill, 4.0f);
  const std::string_view name = kind_name(kind);
  const ImVec2 ts = text_size(11.0f, name);
  dl->AddText(theme::font(theme::FontRole::Body), 11.0f, ImVec2(a.x + (b.x - a.x - ts.x) * 0.5f, a.y + (b.y - a.y - ts.y) * 0.5f),
              kPlaceholderText, name.data(), name.data() + name.size());
  return clicked;
}

// A hand with the thumb up (or down), for the marks whose emoji the font atlas can't hold
// (ImGui keeps 16-bit characters).
void paint_thumb(ImDrawList* dl, ImVec2 a, ImVec2 b, bool up, ImU32 col) {
  const float w = b.x - a.x;
  const float h = b.y - a.y;
  // Fractions run from the top for a thumb up and from the bottom for a thumb down, which mirrors
  // the same three rectangles.
  auto y = [&](float f) { return up ? a.y + f * h : b.y - f * h; };
  auto rect = [&](float x0, float f0, float x1, float f1) {
    // Mirroring swaps top and bottom, so they are sorted again. With a height of 10, the thumb
    // spans 0.8 to 5.5 when up, and 9.2 to 4.5 before sorting when down.
    dl->AddRectFilled(ImVec2(a.x + x0 * w, std::min(y(f0), y(f1))), ImVec2(a.x + x1 * w, std::max(y(f0), y(f1))), col,
                      1.5f);
  };
  rect(0.30f, 0.08f, 0.56f, 0.55f);  // thumb
  rect(0.22f, 0.45f, 0.90f, 0.92f);  // fist
  rect(0.02f, 0.48f, 0.16f, 0.92f);  // cuff
}

// One rating mark, a selectable label; true when clicked.
bool rating_mark(const char* mark, CurationRating rating, bool selected, ImVec2 at) {
  ImGui::SetCursorScreenPos(at);
  const bool painted = rating != CurationRating::Pick;
  const float line = ImGui::GetTextLineHeight();
  const ImVec2 size = painted ? ImVec2(line, line) : ImGui::CalcTextSize(mark);
  // The "##" keeps ImGui from drawing the label while still making an ID. The two painted marks
  // need different ones because they share their card's ID scope.
  const std::string id = painted ? std::string("##") + (rating == CurationRating::Like ? "like" : "dislike") : mark;
  const bool clicked = ImGui::Selectable(id.c_str(), selected, ImGuiSelectableFlags_None, size);
  ov_app::ui::record_item(mark);
  if (painted) {
    const ImVec2 a = ImGui::GetItemRectMin();
    const ImVec2 b = ImGui::GetItemRectMax();
    const float pad = line * 0.18f;
    paint_thumb(ImGui::GetWindowDrawList(), ImVec2(a.x + pad, a.y + pad), ImVec2(b.x - pad, b.y - pad),
                rating == CurationRating::Like, selected ? theme::COLOR_TEXT : theme::COLOR_TEXT_DIM);
  }
  return clicked;
}

// Where a card's rows sit, from its top: the picture slot, a gap of 4, the name row (size 11),
// the creator and ratings row. Fixed, so that the grid knows where every card is without
// drawing it.
struct CardLayout {
  // All three are offsets in pixels from the card's top edge, not screen positions.
  float name_y = 0.0f;
  float creator_y = 0.0f;
  float height = 0.0f;
};

// Depends on the current style and font, so it is worked out anew each time the grid is drawn.
// With a vertical spacing of 4 and a line height of 13, the name sits at 8 + 92 + 4 + 4 + 4 = 112,
// the creator row at 112 + 11 + 4 = 127, and the height is 127 + 13 + 8 = 148.
CardLayout card_layout() {
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  CardLayout l;
  l.name_y = kMargin + kPictureHeight + spacing + 4.0f + spacing;
  l.creator_y = l.name_y + text_size(11.0f, "A").y + spacing;
  // The creator's text has size 10 but the painted marks are a text line high, so the taller of
  // the two sets the row.
  l.height = l.creator_y + std::max(text_size(10.0f, "A").y, ImGui::GetTextLineHeight()) + kMargin;
  return l;
}

// Draws the contents first and the background last, on two draw channels, because a click on the
// picture may change the border in this same frame. The selection is written to the state at once;
// a rating goes out as an action, and its mark changes when the media list does.
void draw_card(const MediaItem& item, const CardLayout& layout, BinState& state, const BinEnv& env,
               const std::filesystem::path& root, std::vector<BinAction>& out) {
  const std::string id = item.id.str();
  // Every card uses the same inner IDs, such as "##picture". The media ID keeps them apart, and
  // keeps them steady when the grid's columns change.
  ImGui::PushID(id.c_str());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  // The group makes the whole card one item, so that the grid's SameLine puts the next card beside
  // it rather than beside its last mark.
  ImGui::BeginGroup();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float left = top.x + kMargin;
  ImGui::SetCursorScreenPos(ImVec2(left, top.y + kMargin));
  // Cuts a long file name at the card's margin. ImGui's clip rectangle limits hovering too, and it
  // is narrowed to what the grid already shows.
  ImGui::PushClipRect(ImVec2(left, top.y), ImVec2(left + kContentWidth, top.y + layout.height), true);

  const auto tex = thumbnail_for(env.thumbnails, root, item);
  if (draw_picture(tex, item.kind)) {
    state.selected = item.id;
    out.push_back(BinAction::selection_changed());
  }

  // Name row.
  ImGui::SetCursorScreenPos(ImVec2(left, top.y + layout.name_y));
  if (item.unseen) {
    text_sized("●", 11.0f, theme::COLOR_ACCENT);
    ImGui::SameLine(0.0f, 4.0f);
  }
  text_sized(file_name(item.rel_path), 11.0f, theme::COLOR_TEXT);

  // Creator and ratings.
  const float row_y = top.y + layout.creator_y;
  ImGui::SetCursorScreenPos(ImVec2(left, row_y));
  if (item.created_by.is_human()) text_sized("You", 10.0f, kHintColor);
  else text_sized("● Agent", 10.0f, theme::COLOR_READY);
  struct Mark {
    const char* text;
    CurationRating rating;
  };
  // Placed right to left: the star at the right edge, the thumbs-up leftmost.
  const Mark marks[] = {{"★", CurationRating::Pick}, {"👎", CurationRating::Dislike}, {"👍", CurationRating::Like}};
  // Each mark's width is taken off before it is drawn, then a gap of 4. With a star 12 wide and a
  // line height of 13, the marks start 154, 137 and 120 from the content's left edge.
  float x = left + kContentWidth;
  for (const Mark& m : marks) {
    x -= m.rating == CurationRating::Pick ? ImGui::CalcTextSize(m.text).x : ImGui::GetTextLineHeight();
    if (rating_mark(m.text, m.rating, item.rating == m.rating, ImVec2(x, row_y))) {
      out.push_back(BinAction::core(cmd::RateMedia{item.id, m.rating}));
    }
    // IsItemHovered asks about the last item submitted, so this has to follow rating_mark before
    // anything else is laid out.
    if (m.rating == CurationRating::Pick && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "Pick (queues feedback for agent)");
    x -= 4.0f;
  }
  ImGui::PopClipRect();
  ImGui::SetCursorScreenPos(top);
  // Gives the group the card's full size, margins included, whatever its contents took up. The
  // grid's row positions rely on this height.
  ImGui::Dummy(ImVec2(kCardWidth, layout.height));
  ImGui::EndGroup();

  // Channel 0 ends up beneath channel 1 once merged, so the fill doesn't cover the contents.
  dl->ChannelsSetCurrent(0);
  const ImVec2 max(top.x + kCardWidth, top.y + layout.height);
  const bool selected = state.selected && *state.selected == item.id;
  // A pick's border wins over the selection's, so a picked card looks the same whether selected or
  // not.
  const ImU32 border = item.rating == CurationRating::Pick ? kBorderPick : selected ? kBorderSelected : kBorderResting;
  dl->AddRectFilled(top, max, kCardFill, 6.0f);
  dl->AddRect(top, max, border, 6.0f, 0, 1.2f);
  // The split has to be merged before the next card splits the same draw list again.
  dl->ChannelsMerge();
  ov_app::ui::record_rect("bin card", top, max);
  ImGui::PopID();
}

}  // namespace

std::vector<BinAction> draw_bin_view(ImVec2 region, const BinEnv& env, BinState& state,
                                     const std::filesystem::path& project_root, const std::vector<MediaItem>& media) {
  // Collects what the person asked for, in drawing order, for the caller to carry out. The dialog
  // and the selection are kept directly in the state.
  std::vector<BinAction> out;
  // Thumbnails decoded since the last frame become textures before the cards ask for them.
  env.thumbnails.collect(env.textures);
  // The dialog's answer, once the person gave it.
  if (state.import_dialog && state.import_dialog->finished()) {
    auto answer = state.import_dialog->take();
    state.import_dialog.reset();
    // An answer without a path imports nothing; the dialog is gone by then, so the button can be
    // used again.
    if (answer && *answer) out.push_back(BinAction::core(import_command(**answer)));
  }

  // Top row.
  // One import at a time: the button waits for the dialog and for the copy.
  const bool asking = state.import_dialog != nullptr || state.import_task != nullptr;
  ImGui::BeginDisabled(asking);
  const std::string button(kImportButton);
  if (ImGui::Button(button.c_str()) && env.dialogs) {
    // The dialog runs on a worker, so frames go on being drawn while it is open. Its pointer is
    // captured by value because the work outlasts this call and its env reference.
    auto started = DialogTask::start(env.workers, [dialogs = env.dialogs](std::stop_token stop) {
      return dialogs->pick_file("", {}, stop);
    });
    if (started) state.import_dialog = std::move(*started);
    else env.status = started.error();
  }
  ImGui::EndDisabled();
  ov_app::ui::record_item(kImportButton);
  if (state.import_task) {
    ImGui::SameLine();
    theme::label(state.import_task->progress_text(), theme::COLOR_ACCENT);
    ov_app::ui::record_item("import progress");
    ImGui::SameLine();
    const std::string cancel(kCancelImportButton);
    // Asks the task to stop but keeps it: OrvaneApp::take_import_result drops it once finished,
    // and reports a copy that ended before the cancel as done.
    if (ImGui::Button(cancel.c_str())) state.import_task->cancel();
    ov_app::ui::record_item(kCancelImportButton);
  }
  if (const size_t unseen = unseen_count(media); unseen > 0) {
    ImGui::SameLine();
    theme::label(std::to_string(unseen) + " unseen", theme::COLOR_ACCENT);
    ov_app::ui::record_item("unseen count");
  }
  theme::align_right(ImGui::CalcTextSize(kHint.data(), kHint.data() + kHint.size()).x);
  theme::label(kHint, kHintColor);

  ImGui::Dummy(ImVec2(0.0f, 2.0f));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0.0f, 2.0f));

  if (media.empty()) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 ts = ImGui::CalcTextSize(kEmptyText.data(), kEmptyText.data() + kEmptyText.size());
    const ImVec2 at = ImGui::GetCursorPos();
    // In a panel smaller than the text the offset stays at 0, rather than pushing the start of the
    // text out of view.
    ImGui::SetCursorPos(ImVec2(at.x + std::max(0.0f, (avail.x - ts.x) * 0.5f), at.y + std::max(0.0f, (avail.y - ts.y) * 0.5f)));
    theme::label(kEmptyText, kHintColor);
    ov_app::ui::record_item("bin empty");
    return out;
  }
  (void)region;

  ImGui::BeginChild("##bin_grid", ImVec2(0.0f, 0.0f), false);
  // A wrapped grid of cards of one size: each row's place follows from its number, so only the
  // rows in view are drawn, and the grid keeps the height of all of them so that the scroll bar
  // stays true.
  const CardLayout layout = card_layout();
  const float row_gap = ImGui::GetStyle().ItemSpacing.y;
  // Has to match how far ImGui moves down after a row of cards, which is the card's height plus
  // the item spacing: 148 + 4 = 152 in the example of card_layout.
  const float pitch = layout.height + row_gap;
  const float width = ImGui::GetContentRegionAvail().x;
  // One card, plus one for each further 182 + 8 = 190 that fits. A width of 600 gives 1 +
  // floor(418 / 190) = 3. In a panel narrower than a card the max gives one column, and keeps a
  // negative number out of the unsigned cast.
  const size_t per_row = 1 + static_cast<size_t>(std::max(0.0f, std::floor((width - kCardWidth) / (kCardWidth + kCardGap))));
  // Rounds up, so that a part-filled last row counts: 7 items at 3 per row give (7 + 2) / 3 = 3
  // rows.
  const size_t rows = (media.size() + per_row - 1) / per_row;
  // One entry more than there are rows: the last is the bottom edge of the grid. With 3 rows and a
  // pitch of 152 the entries are 0, 152, 304 and, less the gap of 4, 452.
  std::vector<float> tops(rows + 1);
  for (size_t row = 0; row <= rows; ++row) tops[row] = static_cast<float>(row) * pitch;
  tops[rows] -= row_gap;  // no gap below the last row
  ui::draw_rows_in_view(tops, [&](size_t row) {
    // The min stops a short last row at the end of the media: with 7 items at 3 per row, row 2
    // draws item 6 alone.
    for (size_t i = row * per_row; i < std::min(media.size(), (row + 1) * per_row); ++i) {
      if (i > row * per_row) ImGui::SameLine(0.0f, kCardGap);
      draw_card(media[i], layout, state, env, project_root, out);
    }
  });
  ImGui::EndChild();
  return out;
}

}  // namespace ov_app::bin_view
