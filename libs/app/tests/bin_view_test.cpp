// The bin: its card grid, the import through the file-dialog seam, ratings told apart by record
// id, unseen marks, and thumbnails (size capped, failures remembered, paths kept in the project).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "ov/app/app.hpp"
#include "ov/app/bin_view.hpp"
#include "ov/engine/image.hpp"
#include "ov/testing/held_clone.hpp"
#include "ov/testing/picture_files.hpp"
#include "ov/testing/sync_log.hpp"
#include "ov/ui/keys.hpp"
#include "panel_fixture.hpp"

namespace fs = std::filesystem;
namespace cmd = ov_core::commands::cmd;
namespace bin_view = ov_app::bin_view;
using ov_app::BinAction;
using ov_app::Command;
using ov_app::testing::PanelWorkspace;
using ov_core::model::CurationRating;
using ov_core::model::MediaItem;
using ov_core::model::MediaKind;

namespace {

void write_png(const fs::path& path, uint32_t w, uint32_t h) {
  fs::create_directories(path.parent_path());
  auto img = ov_engine::image::RgbaImage::filled(w, h, 200, 40, 40, 255);
  ASSERT_TRUE(ov_engine::image::save_rgba8(path, w, h, img.pixels));
}

MediaItem item(std::string rel_path, MediaKind kind) {
  MediaItem m;
  m.id = ov_core::ids::MediaId::new_id();
  m.rel_path = std::move(rel_path);
  m.kind = kind;
  return m;
}

// The view alone, with the fakes of the seams and a thumbnail loader that counts its decodes.
struct View {
  ov_testing::TempDir dir;
  ov_app::ui_test::Driver ui;
  ov_app::TestSeams fakes = ov_app::TestSeams::make();
  ov_app::WorkerThreads workers;
  std::optional<std::string> status;
  ov_app::BinState state;
  std::vector<MediaItem> media;
  std::atomic<int> decodes{0};
  ov_app::canvas_view::ThumbnailLoader thumbnails{[this](const fs::path& file, const std::string& name, MediaKind kind,
                                                         const ov_app::canvas_view::ThumbFit& fit) {
    ++decodes;
    return ov_app::canvas_view::decode_thumbnail(file, name, kind, fit);
  }};

  explicit View(ov_app::ui_test::Options options = {}) : ui(options) {}
  std::vector<BinAction> draw() {
    bin_view::BinEnv env{*fakes.textures, thumbnails, fakes.seams.file_dialogs, workers, status};
    return bin_view::draw_bin_view(ImVec2(900, 400), env, state, dir.path(), media);
  }
  // A frame that asks for the thumbnails in view, the worker's answers, and frames that show them.
  void settle(int frames_after = 1) {
    auto d = [this] { return draw(); };
    ui.frame(d);
    thumbnails.wait_idle();
    ui.frames(frames_after, d);
  }
  std::optional<ov_app::ui::TextureInfo> thumbnail(const std::string& rel_path) const {
    return thumbnails.find(std::string(bin_view::kThumbPrefix) + rel_path);
  }
};

// The same in the app: the frame that asks, the loader's answers, and the frame that shows them.
void settle_thumbnails(PanelWorkspace& w, const std::function<void()>& draw) {
  w.ui.frames(1, draw);
  w.app->thumbnails->wait_idle();
  w.ui.frames(1, draw);
}

// The frame that takes the dialog's answer starts the copy on a worker; once it has ended, the
// next frame lands it in the bin.
void land_import(PanelWorkspace& w, const std::function<void()>& draw) {
  w.ui.frames(1, draw);
  if (w.app->bin.import_task) w.app->bin.import_task->wait();
  w.ui.frames(1, draw);
}

std::set<std::string> imports_listing(const fs::path& root) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "media" / "imports", ec)) names.insert(e.path().filename().native());
  return names;
}

std::vector<Command> commands_of(const std::vector<BinAction>& actions) {
  std::vector<Command> out;
  for (const auto& a : actions)
    if (const auto* c = a.command()) out.push_back(*c);
  return out;
}

}  // namespace

TEST(BinView, KindsComeFromTheExtensionInAnyCase) {
  const std::pair<const char*, MediaKind> cases[] = {
      {"/a/SHOT.JPEG", MediaKind::Image}, {"/a/b.png", MediaKind::Image},     {"/a/b.tiff", MediaKind::Image},
      {"/a/clip.webm", MediaKind::Video}, {"/a/clip.MXF", MediaKind::Video},  {"/a/s.flac", MediaKind::Audio},
      {"/a/s.m4a", MediaKind::Audio},     {"/a/set.usdz", MediaKind::Model3D}, {"/a/notes.txt", MediaKind::Other},
      {"/a/README", MediaKind::Other},    {"/a/.mp4", MediaKind::Other},      {"/a/b.\xff\xfe", MediaKind::Other},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(bin_view::kind_from_extension(path), kind) << path;
  EXPECT_EQ(bin_view::file_name("media/imports/shot.png"), "shot.png");
  EXPECT_EQ(bin_view::file_name("shot.png"), "shot.png");
  EXPECT_EQ(bin_view::file_name("media/"), "media/");
}

TEST(BinView, AnEmptyBinShowsTheTopRowAndTheEmptyText) {
  View v;
  auto draw = [&] { return v.draw(); };
  v.ui.frame(draw);
  EXPECT_TRUE(v.ui.find(bin_view::kImportButton));
  EXPECT_TRUE(v.ui.find("bin empty"));
  EXPECT_FALSE(v.ui.find("unseen count"));
  EXPECT_FALSE(v.ui.find("bin card"));
}

TEST(BinView, ImportRunsTheDialogWhileFramesDrawAndCarriesTheBatchLabel) {
  View v;
  auto draw = [&] { return v.draw(); };
  v.ui.frame(draw);
  v.fakes.dialogs->answers.push_back(fs::path("/footage/Take 1.MOV"));
  auto actions = v.ui.click(bin_view::kImportButton, draw);
  ASSERT_TRUE(v.state.import_dialog);
  v.state.import_dialog->wait();
  auto more = v.ui.frames(2, draw);
  actions.insert(actions.end(), more.begin(), more.end());
  auto commands = commands_of(actions);
  ASSERT_EQ(commands.size(), 1u);
  const auto* imp = std::get_if<cmd::ImportMedia>(&commands[0]);
  ASSERT_TRUE(imp);
  EXPECT_EQ(imp->source_path, "/footage/Take 1.MOV");
  EXPECT_EQ(imp->kind, MediaKind::Video);
  EXPECT_EQ(imp->batch_label, "Imported");
  EXPECT_FALSE(v.state.import_dialog);

  // Cancelled: no action.
  v.ui.click(bin_view::kImportButton, draw);
  ASSERT_TRUE(v.state.import_dialog);
  v.state.import_dialog->wait();
  EXPECT_TRUE(commands_of(v.ui.frames(2, draw)).empty());
  EXPECT_EQ(v.fakes.dialogs->asked.size(), 2u);
}

TEST(BinView, CardsBordersAndCreators) {
  View v;
  MediaItem a = item("media/a.mov", MediaKind::Video);
  a.rating = CurationRating::Pick;
  a.created_by = ov_core::model::Actor::agent("scout");
  a.unseen = true;
  MediaItem b = item("media/b.wav", MediaKind::Audio);
  v.media = {a, b};
  v.state.selected = a.id;  // picked and selected: the pick's green wins
  auto draw = [&] { return v.draw(); };
  v.ui.frame(draw);
  ASSERT_EQ(v.ui.recorded().count("bin card"), 2u);
  EXPECT_TRUE(v.ui.find("unseen count"));
  // A video never has a picture: the placeholder fills the whole 166 x 92 area.
  EXPECT_FLOAT_EQ(v.ui.item("card picture", 0).width(), 166.0f);
  EXPECT_FLOAT_EQ(v.ui.item("card picture", 0).height(), 92.0f);
  // The border colours are in the draw data; find them by colour.
  auto has_colour = [&](ImU32 c) {
    for (int l = 0; l < v.ui.draw_data()->CmdListsCount; ++l) {
      const ImDrawList* dl = v.ui.draw_data()->CmdLists[l];
      for (const auto& vert : dl->VtxBuffer)
        if (vert.col == c) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_colour(ov_app::theme::rgba(0x489c7cffu)));   // pick border (and "● Agent")
  EXPECT_TRUE(has_colour(ov_app::theme::rgba(0x222222ffu)));   // the resting card
}

TEST(BinView, ThumbnailsFitAndAPathLeavingTheProjectIsNeverRead) {
  View v;
  write_png(v.dir / "media" / "wide.png", 640, 200);
  write_png(v.dir.path().parent_path() / "bin_outside.png", 64, 64);
  MediaItem wide = item("media/wide.png", MediaKind::Image);
  MediaItem escaping = item("../bin_outside.png", MediaKind::Image);
  v.media = {wide, escaping};
  v.settle();
  const auto tex = v.thumbnail("media/wide.png");
  ASSERT_TRUE(tex);
  EXPECT_EQ(tex->width, 300u);  // 640 x 200 into 300 x 180
  EXPECT_EQ(tex->height, 94u);
  EXPECT_FALSE(v.thumbnail("../bin_outside.png"));
  EXPECT_EQ(v.decodes.load(), 1);
  EXPECT_EQ(v.fakes.textures->upload_count(), 1u);
  fs::remove(v.dir.path().parent_path() / "bin_outside.png");
  // The picture keeps its aspect ratio inside 166 x 92.
  const auto r = v.ui.item("card picture", 0);
  EXPECT_NEAR(r.width() / r.height(), 300.0f / 94.0f, 0.05f);
}

TEST(BinView, AFailedThumbnailIsRememberedUntilTheFileChanges) {
  View v;
  const fs::path file = v.dir / "media" / "shot.png";
  fs::create_directories(file.parent_path());
  { std::ofstream(file) << "not a picture"; }
  v.media = {item("media/shot.png", MediaKind::Image)};
  auto draw = [&] { return v.draw(); };
  v.settle();
  EXPECT_EQ(v.decodes.load(), 1);
  EXPECT_TRUE(v.thumbnails.failed("bin_thumb_media/shot.png"));
  EXPECT_TRUE(v.ui.find("card picture"));
  v.ui.frames(3, draw);
  EXPECT_EQ(v.decodes.load(), 1) << "not read again on every frame";

  // Other bytes of the same size at the same time: taken for the same file, not read again.
  const auto when = fs::last_write_time(file);
  { std::ofstream(file) << "not a pictur3"; }
  fs::last_write_time(file, when);
  v.settle(3);
  EXPECT_EQ(v.decodes.load(), 1);
  EXPECT_EQ(v.fakes.textures->upload_count(), 0u);
  // A picture, even at the old time, has another size: read again, and it shows.
  write_png(file, 32, 32);
  fs::last_write_time(file, when);
  v.settle();
  EXPECT_EQ(v.decodes.load(), 2);
  EXPECT_EQ(v.fakes.textures->upload_count(), 1u);
  EXPECT_TRUE(v.thumbnail("media/shot.png"));
  EXPECT_FALSE(v.thumbnails.failed("bin_thumb_media/shot.png"));
}

// A bin of 1,000 pictures with about a dozen cards in view: only those cards are drawn and
// only their pictures decoded, while the grid stays as high as all the cards, down to the last.
TEST(BinView, OnlyTheCardsInViewAreDrawnAndDecoded) {
  View v(ov_app::ui_test::Options{ImVec2(620.0f, 600.0f)});
  for (int i = 0; i < 1000; ++i) {
    const std::string rel = fmt::format("media/pic_{:04}.png", i);
    write_png(v.dir / rel, 8, 8);
    v.media.push_back(item(rel, MediaKind::Image));
  }
  auto draw = [&] { return v.draw(); };
  v.ui.frame(draw);
  const size_t in_view = v.ui.recorded().count("bin card");
  EXPECT_GE(in_view, 9u);
  EXPECT_LE(in_view, 15u);
  EXPECT_EQ(v.fakes.textures->upload_count(), 0u) << "no picture is decoded on the UI thread";
  v.thumbnails.wait_idle();
  v.ui.frames(2, draw);
  EXPECT_EQ(v.ui.recorded().count("bin card"), in_view);
  EXPECT_EQ(v.decodes.load(), static_cast<int>(in_view));
  EXPECT_EQ(v.fakes.textures->upload_count(), in_view);
  EXPECT_EQ(v.ui.recorded().count("card picture"), in_view);
  EXPECT_TRUE(v.thumbnail("media/pic_0000.png"));

  // Scrolled to the end: the last card is there, the cards drawn are still those in view, and
  // only theirs are decoded.
  v.ui.move_mouse(v.ui.item("bin card", 0).center());
  v.ui.scroll(-100000.0f, draw);
  v.ui.frame(draw);
  EXPECT_TRUE(v.ui.find_text("pic_0999.png"));
  EXPECT_FALSE(v.ui.find_text("pic_0000.png"));
  EXPECT_LE(v.ui.recorded().count("bin card"), in_view);
  v.thumbnails.wait_idle();
  v.ui.frames(2, draw);
  EXPECT_TRUE(v.thumbnail("media/pic_0999.png"));
  EXPECT_LE(v.decodes.load(), static_cast<int>(2 * in_view));

  // Back at the top: those pictures are still held.
  const int before = v.decodes.load();
  v.ui.scroll(100000.0f, draw);
  v.settle();
  EXPECT_TRUE(v.ui.find_text("pic_0000.png"));
  EXPECT_EQ(v.decodes.load(), before);
}

TEST(BinView, APictureAboveThePixelCapIsNotDecoded) {
  ov_testing::TempDir dir;
  write_png(dir / "big.png", 64, 64);
  // The decode the loader runs for a bin card, with the bin's fit and a cap of `max_pixels`.
  auto decode = [](const fs::path& file, uint64_t max_pixels = bin_view::kMaxThumbSourcePixels) {
    ov_app::canvas_view::ThumbFit fit = bin_view::kThumbFit;
    fit.max_source_pixels = max_pixels;
    return ov_app::canvas_view::decode_thumbnail(file, "t", MediaKind::Image, fit);
  };
  EXPECT_FALSE(decode(dir / "big.png", 64 * 64 - 1).ok());
  auto ok = decode(dir / "big.png", 64 * 64);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.width, 64u);  // never scaled up
  EXPECT_FALSE(decode(dir / "missing.png").ok());
}

// ---- The bin in the app, on a real hub ----

TEST(BinTab, ImportWithTheFakeDialogAddsOneItemInTheImportedBatch) {
  PanelWorkspace w;
  const fs::path file = w.make_file("Beauty Shot.PNG");
  write_png(file, 40, 30);
  w.app->lower_view = ov_app::kLowerBin;
  auto d = w.drawer();
  w.ui.frames(2, d);
  const size_t history_before = w.p().history.size();
  ASSERT_TRUE(w.choose_bin_import(file, d));
  land_import(w, d);
  ASSERT_EQ(w.p().bin_media.size(), 1u) << w.status();
  const MediaItem& m = w.p().bin_media[0];
  EXPECT_EQ(m.kind, MediaKind::Image);
  EXPECT_TRUE(m.batch_id.has_value());
  EXPECT_TRUE(m.created_by.is_human());
  EXPECT_FALSE(m.unseen);
  EXPECT_EQ(w.p().history.size(), history_before + 1);
  EXPECT_EQ(w.p().history.front().command_name, "import_media");
  // The card shows the copied file's thumbnail.
  settle_thumbnails(w, d);
  EXPECT_TRUE(w.app->thumbnails->find(bin_view::thumbnail_name(m)));
}

TEST(BinTab, AnImportedPictureTooLargeToDecodeIsRefusedByTheCardAndTheViewer) {
  // About 50 KB that declares 20000 x 20000 pixels: 1.6 GB if it were decoded.
  PanelWorkspace w;
  const fs::path huge = w.dir / "outside" / "huge.png";
  fs::create_directories(huge.parent_path());
  ov_testing::write_black_png(huge, 20000, 20000);
  w.app->lower_view = ov_app::kLowerBin;
  auto d = w.drawer();
  w.ui.frames(2, d);
  ASSERT_TRUE(w.choose_bin_import(huge, d));
  land_import(w, d);
  ASSERT_EQ(w.p().bin_media.size(), 1u) << w.status();
  const MediaItem m = w.p().bin_media[0];
  EXPECT_EQ(m.kind, MediaKind::Image);
  // The card shows the kind's placeholder and does not try again.
  settle_thumbnails(w, d);
  EXPECT_FALSE(w.app->thumbnails->find(bin_view::thumbnail_name(m)));
  EXPECT_TRUE(w.app->thumbnails->failed(bin_view::thumbnail_name(m)));

  // Selected, it is the viewer's picture: refused on the still loader's thread, nothing shown.
  w.ui.click("card picture", d);
  ASSERT_EQ(w.app->bin.selected, m.id);
  w.settle_viewer(d);
  EXPECT_EQ(w.app->viewer.media_path, m.rel_path);
  EXPECT_FALSE(w.app->viewer.texture);
  EXPECT_FALSE(w.ui.find("viewer_image"));

  // An ordinary picture imported beside it shows on its card and in the viewer.
  const fs::path small = w.make_file("small.png");
  write_png(small, 40, 30);
  ASSERT_TRUE(w.choose_bin_import(small, d));
  land_import(w, d);
  ASSERT_EQ(w.p().bin_media.size(), 2u) << w.status();
  const MediaItem fine = w.p().bin_media[0];  // newest first
  settle_thumbnails(w, d);
  EXPECT_TRUE(w.app->thumbnails->find(bin_view::thumbnail_name(fine)));
  w.ui.click("card picture", d, 0);
  ASSERT_EQ(w.app->bin.selected, fine.id);
  w.settle_viewer(d);
  EXPECT_TRUE(w.ui.find("viewer_image"));
  EXPECT_EQ(w.app->viewer.source_width, 40u);
}

TEST(BinTab, FramesKeepDrawingWhileAnImportCopiesAndItsCancelLeavesNothing) {
  ov_testing::TempDir scratch;
  // Held for at most 20 s: a window that waited for the copy would see it done.
  ov_testing::HeldClone clone(scratch / "clone", std::chrono::seconds(20));
  PanelWorkspace w(PanelWorkspace::Gpu::Off, [&](ov_app::AppOptions& o) { o.import_clone_program = clone.program(); });
  const fs::path file = w.make_file("take.mov");
  w.app->lower_view = ov_app::kLowerBin;
  auto d = w.drawer();
  w.ui.frames(2, d);
  ASSERT_TRUE(w.choose_bin_import(file, d));
  w.ui.frames(1, d);
  auto pid = clone.wait_started();
  ASSERT_TRUE(pid.has_value());

  // The copy is held: frames go on, the bin shows the import and waits for its card.
  w.ui.frames(3, d);
  EXPECT_FALSE(clone.done());
  ASSERT_TRUE(w.app->bin.import_task);
  EXPECT_TRUE(w.ui.find_text("Importing take.mov… 0%"));
  EXPECT_TRUE(w.p().bin_media.empty());

  w.ui.click(bin_view::kCancelImportButton, d);
  if (w.app->bin.import_task) w.app->bin.import_task->wait();
  w.ui.frames(1, d);
  EXPECT_FALSE(w.app->bin.import_task);
  EXPECT_EQ(w.status(), "Import cancelled");
  EXPECT_TRUE(ov_testing::HeldClone::gone(*pid));
  EXPECT_FALSE(clone.done());
  EXPECT_TRUE(imports_listing(w.root).empty());
  EXPECT_TRUE(w.p().bin_media.empty());
  EXPECT_TRUE(w.p().history.empty());
}

TEST(BinTab, AnImportLandsAsACardWhenItsCopyEnds) {
  ov_testing::TempDir scratch;
  ov_testing::HeldClone clone(scratch / "clone");
  PanelWorkspace w(PanelWorkspace::Gpu::Off, [&](ov_app::AppOptions& o) { o.import_clone_program = clone.program(); });
  const fs::path file = w.make_file("take.mov", std::string(4096, 'v'));
  w.app->lower_view = ov_app::kLowerBin;
  auto d = w.drawer();
  w.ui.frames(2, d);
  ASSERT_TRUE(w.choose_bin_import(file, d));
  w.ui.frames(1, d);
  ASSERT_TRUE(clone.wait_started().has_value());
  w.ui.frames(1, d);
  EXPECT_TRUE(w.p().bin_media.empty());
  EXPECT_TRUE(w.ui.find_text("Importing take.mov… 0%"));

  clone.release();
  ASSERT_TRUE(w.app->bin.import_task);
  w.app->bin.import_task->wait();
  w.ui.frames(2, d);
  EXPECT_FALSE(w.app->bin.import_task);
  EXPECT_FALSE(w.ui.find("import progress"));
  ASSERT_EQ(w.p().bin_media.size(), 1u) << w.status();
  EXPECT_EQ(w.p().bin_media[0].rel_path, "media/imports/take.mov");
  EXPECT_EQ(w.status(), "Imported 'media/imports/take.mov'");
  EXPECT_EQ(imports_listing(w.root), (std::set<std::string>{"take.mov"}));
  EXPECT_EQ(fs::file_size(w.root / "media/imports/take.mov"), 4096u);
}

// The person's import shares the agents' path: the copy and its name are on the disk before
// the engine lock is taken (the window's own commands wait for that lock on the UI thread) and
// before its bin item is stored.
TEST(BinTab, AnImportsCopyIsOnTheDiskBeforeTheLockAndItsCard) {
  PanelWorkspace w(PanelWorkspace::Gpu::Off, [&](ov_app::AppOptions& o) { o.import_clone_program = "/bin/false"; });
  const fs::path file = w.make_file("take.mov", std::string(6 << 20, 't'));
  w.app->lower_view = ov_app::kLowerBin;
  auto d = w.drawer();
  w.ui.frames(2, d);
  auto& hub = w.app->project->hub;
  ov_testing::SyncLog log(hub.engine(), [&] {
    auto engine = hub.engine().lock();
    return engine->store().list_media_newest_first()->size();
  });
  ASSERT_TRUE(w.choose_bin_import(file, d));
  land_import(w, d);
  ASSERT_EQ(w.p().bin_media.size(), 1u) << w.status();

  const fs::path imports = w.root / "media" / "imports";
  const auto synced = log.under(imports);
  for (const auto& e : log.entries()) EXPECT_FALSE(e.under_lock) << e.path;
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_TRUE(synced[0].path.filename().native().starts_with(".import-")) << synced[0].path;
  EXPECT_EQ(synced[1].path, imports);
  for (const auto& e : synced) EXPECT_EQ(e.seen, 0u) << e.path;
  EXPECT_EQ(imports_listing(w.root), (std::set<std::string>{"take.mov"}));
}

// Ctrl+Shift+Z of an undone import whose copy was removed copies the file again on the bin's
// import worker: frames go on with its progress in the bin and its Cancel; history keys wait
// meanwhile; a Cancel leaves the batch undone, redoable and with nothing copied; the redo that
// runs to its end says so and brings the copy back.
TEST(BinTab, ARedoThatCopiesAgainRunsOnTheImportWorkerWithItsProgressAndCancel) {
  ov_testing::TempDir scratch;
  // Held for at most 20 s: a window that waited for the copy would see it done.
  ov_testing::HeldClone clone(scratch / "clone", std::chrono::seconds(20));
  PanelWorkspace w(PanelWorkspace::Gpu::Off, [&](ov_app::AppOptions& o) { o.import_clone_program = clone.program(); });
  const fs::path file = w.make_file("take.mov", std::string(4096, 'v'));
  // Imported and undone by another program (its own engine and ordinary copy); then the copy goes.
  {
    auto other = ov_core::ProjectEngine::open(w.root);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->execute(cmd::ImportMedia{file.native(), MediaKind::Video, std::string(bin_view::kBatchLabel)},
                               ov_core::CommandContext::human()));
    ASSERT_TRUE(other->undo_last());
  }
  fs::remove(w.root / "media/imports/take.mov");
  auto reverted_imports = [&] {
    size_t n = 0;
    const auto history = w.p().hub.list_history();
    EXPECT_TRUE(history.has_value());
    if (history)
      for (const auto& e : *history)
        if (e.at("command_name") == "import_media" && e.at("reverted") == true) ++n;
    return n;
  };
  ASSERT_EQ(reverted_imports(), 1u);
  w.app->lower_view = ov_app::kLowerTimeline;
  auto d = w.drawer();
  w.ui.frames(2, d);

  w.ui.press_key(ov_app::ui::keys::Z, d, {.ctrl = true, .shift = true});
  auto pid = clone.wait_started();
  ASSERT_TRUE(pid.has_value());
  // The copy is held: frames go on, and the bin comes into view with the redo's progress.
  w.ui.frames(3, d);
  EXPECT_FALSE(clone.done());
  ASSERT_TRUE(w.app->bin.import_task);
  EXPECT_EQ(w.app->lower_view, ov_app::kLowerBin);
  EXPECT_TRUE(w.ui.find_text("Importing take.mov… 0%"));
  EXPECT_TRUE(w.p().bin_media.empty());
  // An undo now would change which batch the redo redoes: it waits.
  w.ui.press_key(ov_app::ui::keys::Z, d, {.ctrl = true});
  EXPECT_EQ(w.status(), "Undo: " + std::string(ov_app::kRedoInProgressText));
  EXPECT_EQ(reverted_imports(), 1u);

  w.ui.click(bin_view::kCancelImportButton, d);
  if (w.app->bin.import_task) w.app->bin.import_task->wait();
  w.ui.frames(1, d);
  EXPECT_FALSE(w.app->bin.import_task);
  EXPECT_EQ(w.status(), "Redo cancelled");
  EXPECT_TRUE(ov_testing::HeldClone::gone(*pid));
  EXPECT_FALSE(clone.done());
  EXPECT_TRUE(imports_listing(w.root).empty());
  EXPECT_TRUE(w.p().bin_media.empty());
  EXPECT_EQ(reverted_imports(), 1u);

  // Redone again, the copy let through: the status line says so and the copy is back.
  clone.release();
  w.ui.press_key(ov_app::ui::keys::Z, d, {.ctrl = true, .shift = true});
  if (w.app->bin.import_task) w.app->bin.import_task->wait();
  w.ui.frames(2, d);
  EXPECT_FALSE(w.app->bin.import_task);
  EXPECT_EQ(w.status(), "Redid batch (1 step(s))");
  ASSERT_EQ(w.p().bin_media.size(), 1u);
  EXPECT_EQ(w.p().bin_media[0].rel_path, "media/imports/take.mov");
  EXPECT_EQ(imports_listing(w.root), (std::set<std::string>{"take.mov"}));
  EXPECT_EQ(fs::file_size(w.root / "media/imports/take.mov"), 4096u);
  EXPECT_EQ(reverted_imports(), 0u);
}

TEST(BinTab, TheSecondCardsStarRatesTheSecondItem) {
  PanelWorkspace w;
  for (const char* name : {"one.wav", "two.wav"}) {
    cmd::ImportMedia imp;
    imp.source_path = w.make_file(name).string();
    imp.kind = MediaKind::Audio;
    w.app->run_human_command(Command{imp});
  }
  ASSERT_EQ(w.p().bin_media.size(), 2u) << w.status();
  const auto second = w.p().bin_media[1].id;  // newest first: "one.wav"
  w.app->lower_view = ov_app::kLowerBin;
  auto d = w.drawer();
  w.ui.frames(2, d);
  ASSERT_EQ(w.ui.recorded().count("★"), 2u);
  w.ui.click("★", d, 1);
  w.ui.click("👎", d, 0);
  for (const auto& m : w.p().bin_media) {
    if (m.id == second) EXPECT_EQ(m.rating, CurationRating::Pick);
    else EXPECT_EQ(m.rating, CurationRating::Dislike);
  }
  // Ratings queue feedback for the agent.
  EXPECT_EQ(w.p().pending_feedback_count, 2u);
}

TEST(BinTab, SelectingAnUnseenItemMarksItSeenAndLeavesTheJobList) {
  PanelWorkspace w;
  for (const char* name : {"a.wav", "b.wav"}) {
    cmd::ImportMedia imp;
    imp.source_path = w.make_file(name).string();
    imp.kind = MediaKind::Audio;
    ASSERT_TRUE(w.p().hub.execute_agent_command("scout", Command{imp}));
  }
  w.app->lower_view = ov_app::kLowerBin;
  w.app->show_job_queue = true;
  auto d = w.drawer();
  w.ui.frames(2, d);
  ASSERT_EQ(ov_app::bin_view::unseen_count(w.p().bin_media), 2u);
  EXPECT_EQ(ov_app::bin_tab_label(&w.p()), "Bin (2)");
  const auto second = w.p().bin_media[1].id;
  w.ui.click("card picture", d, 1);
  EXPECT_EQ(w.app->bin.selected, second);
  EXPECT_FALSE(w.app->show_job_queue);
  // The copy catches up at the next database poll.
  w.fakes.clock->advance(std::chrono::seconds(2));
  w.ui.frames(2, d);
  EXPECT_EQ(ov_app::bin_view::unseen_count(w.p().bin_media), 1u);
  for (const auto& m : w.p().bin_media) EXPECT_EQ(m.unseen, m.id != second);
  EXPECT_EQ(ov_app::bin_tab_label(&w.p()), "Bin (1)");
}
