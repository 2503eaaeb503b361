// `orvane deliver` on this computer: each preset's file is the one export_cut makes, a bad
// choice or folder is refused with a clear error and no file, progress comes as JSON lines, and
// SIGTERM stops the delivery leaving nothing behind.
#include <gtest/gtest.h>

#include <csignal>

#include "deliver_project.hpp"
#include "orvane_child.hpp"

namespace orvane_test {
namespace {

namespace delivery = ov_delivery;

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  return out;
}

class GpuDeliverCommand : public ::testing::Test {
 protected:
  DeliverProject project{2, 320, 180};
  fs::path out_dir() {
    const fs::path d = project.dir.path() / "out";
    fs::create_directories(d);
    return d;
  }
};

TEST_F(GpuDeliverCommand, EachPresetWritesTheFileExportCutWrites) {
  const fs::path out = out_dir();
  for (const delivery::PresetSpec& p : delivery::presets()) {
    SCOPED_TRACE(std::string(p.name));
    // DNxHR takes nothing under 256 x 120.
    const fs::path here = project.export_here(p.preset, 320, out / fmt::format("hub.{}", p.extension));
    const fs::path cli = out / fmt::format("cli.{}", p.extension);
    auto r = orvane({"deliver", project.root.string(), "--preset", std::string(p.name), "--width", "320", "--out",
                     cli.string()});
    ASSERT_EQ(r.status.exit_code, 0) << r.stderr_bytes;
    const Value answer = ov_core::json::parse_value(r.stdout_bytes).value();
    EXPECT_EQ(answer["abs_path"], cli.string());
    EXPECT_EQ(answer["frames_exported"], 48u);
    EXPECT_EQ(answer["width"], 320u);
    EXPECT_EQ(answer["height"], 180u);
    EXPECT_EQ(answer["preset"], std::string(p.name));
    EXPECT_EQ(video_stream(cli), video_stream(here));
    EXPECT_EQ(sound_md5(cli), sound_md5(here));
    if (p.extension == "mov") {
      EXPECT_EQ(frame_md5s(cli), frame_md5s(here));
    } else {
      // x265 (and x264 on another machine's cores) need not make the same bits twice: the
      // pictures are compared, within what the encoder itself loses.
      const auto a = grey_frames(cli, 320, 180);
      const auto b = grey_frames(here, 320, 180);
      ASSERT_EQ(a.size(), b.size());
      for (size_t f = 0; f < a.size(); ++f) EXPECT_LT(mean_difference(a[f], b[f]), 3.0) << "frame " << f;
    }
  }
}

TEST_F(GpuDeliverCommand, JsonLinesTellTheProgressThenTheOutcome) {
  const fs::path file = out_dir() / "cut.mp4";
  auto r = orvane({"deliver", project.root.string(), "--width", "160", "--json", "--out", file.string()});
  ASSERT_EQ(r.status.exit_code, 0) << r.stderr_bytes;
  std::vector<Value> lines;
  std::istringstream in(r.stdout_bytes);
  for (std::string line; std::getline(in, line);) lines.push_back(ov_core::json::parse_value(line).value());
  ASSERT_GE(lines.size(), 2u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i]["event"], "progress");
  EXPECT_EQ(lines[lines.size() - 2]["frames_done"], 48u);
  EXPECT_EQ(lines.back()["event"], "delivered");
  EXPECT_EQ(lines.back()["abs_path"], file.string());
  EXPECT_TRUE(fs::is_regular_file(file));
}

// Each refusal: exit status 1, "Error: " and what is wrong on standard error, nothing written.
TEST_F(GpuDeliverCommand, RefusesABadChoiceOrFolderClearly) {
  const fs::path out = out_dir();
  const std::string project_dir = project.root.string();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"deliver", project_dir, "--preset", "MPEG-2", "--out", (out / "a.mp4").string()},
       "Unknown preset 'MPEG-2': use \"H.264 MP4\""},
      {{"deliver", project_dir, "--range", "half", "--out", (out / "a.mp4").string()},
       "Unknown range 'half': use \"whole_cut\", \"in_out\""},
      {{"deliver", project_dir, "--loudness", "loud", "--out", (out / "a.mp4").string()}, "Unknown loudness 'loud'"},
      {{"deliver", project_dir, "--range", "in_out", "--out", (out / "a.mp4").string()},
       "The timeline has no In or Out mark"},
      {{"deliver", project_dir, "--out", (out / "missing" / "a.mp4").string()},
       fmt::format("The folder {} does not exist", (out / "missing").string())},
      {{"deliver", (project.dir.path() / "nowhere").string(), "--out", (out / "a.mp4").string()},
       "No Orvane project found at"},
      {{"deliver", project_dir, "--farm", "condor", "--out", (out / "a.mp4").string()}, "Unknown render farm 'condor'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    auto r = orvane(c.args);
    EXPECT_EQ(r.status.exit_code, 1);
    EXPECT_EQ(r.stderr_bytes.rfind("Error: ", 0), 0u) << r.stderr_bytes;
    EXPECT_NE(r.stderr_bytes.find(c.says), std::string::npos) << r.stderr_bytes;
    EXPECT_TRUE(r.stdout_bytes.empty());
    EXPECT_TRUE(entries(out).empty());
  }
}

// A longer cut, stopped once frames are going to the encoder: neither the file nor any
// temporary of it is left, and the exit status says which signal stopped it.
TEST(GpuDeliverStopped, SigtermLeavesNoFile) {
  DeliverProject project(20, 640, 360);
  const fs::path out = project.dir.path() / "out";
  fs::create_directories(out);
  const fs::path file = out / "master.mov";
  sys::ProcessSpec spec;
  spec.program = ORVANE_EXE;
  spec.args = {"deliver", project.root.string(), "--preset", "ProRes 422 HQ MOV", "--json", "--out", file.string()};
  auto child = sys::Child::spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error();
  // Reads lines until a frame has been encoded.
  std::string line;
  bool started = false;
  std::byte b{};
  while (!started) {
    auto n = child->read_stdout(std::span<std::byte>(&b, 1));
    ASSERT_TRUE(n && *n == 1) << "the delivery ended before a frame: " << child->stderr_bytes();
    if (static_cast<char>(b) != '\n') {
      line.push_back(static_cast<char>(b));
      continue;
    }
    const Value v = ov_core::json::parse_value(line).value();
    started = v["event"] == "progress" && v["frames_done"].get<uint64_t>() > 0 &&
              v["frames_done"].get<uint64_t>() < v["frames"].get<uint64_t>();
    line.clear();
  }
  child->kill(SIGTERM);
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 128 + SIGTERM) << child->stderr_bytes();
  EXPECT_NE(child->stderr_bytes().find("Error: Cancelled"), std::string::npos) << child->stderr_bytes();
  EXPECT_TRUE(entries(out).empty());
}

}  // namespace
}  // namespace orvane_test
