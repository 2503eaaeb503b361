// A program killed while it writes a file (SIGKILL, as a crash or the out-of-memory killer ends
// it) leaves nothing under the file's final name, where a person or an agent would take it for a
// finished one: only a temporary, which the sweep of its folder at the next start removes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ov/core/sys/owned_temp.hpp"
#include "ov/engine/audio.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace vio = ov_engine::video_io;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// Runs `write` in a child process, which calls the `reached` it is given at the chosen point and
// is killed there. Children the writer started (an encoder) are reaped too once they end, so
// that whatever they would still write is on the disk before the test looks.
void kill_at_chosen_point(const std::function<void(const std::function<void()>& reached)>& write) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    write([&] {
      char c = 'x';
      if (::write(fds[1], &c, 1) != 1) ::_exit(81);
      for (;;) ::pause();
    });
    ::_exit(82);  // it ended without reaching the chosen point
  }
  ::close(fds[1]);
  char c = 0;
  const bool reached = ::read(fds[0], &c, 1) == 1;
  ::close(fds[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Its orphans came to this process: each is waited for.
  while (::waitpid(-1, &status, 0) > 0) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(reached) << "the writer ended (status " << status << ") before the chosen point";
}

std::vector<std::uint8_t> gray_frame(std::uint32_t w, std::uint32_t h) { return std::vector<std::uint8_t>(w * h * 4, 128); }

TEST(KilledWriter, LeavesNothingUnderTheFinalNameAndItsTemporaryIsSwept) {
  struct Case {
    const char* label;
    const char* name;
    std::function<void(const fs::path& output, const std::function<void()>& reached)> write;
  };
  const std::vector<Case> cases = {
      {"a preview or export mix (WAV)", "preview_audio.wav",
       [](const fs::path& output, const std::function<void()>& reached) {
         std::uint64_t blocks = 0;
         (void)ov_engine::audio::write_mono_wav_16bit(output, 48000 * 10, 48000, [&](std::span<float> block) {
           std::fill(block.begin(), block.end(), 0.25f);
           if (++blocks == 3) reached();
         });
       }},
      {"an encoded video (cut or previs export)", "cut_0123.mp4",
       [](const fs::path& output, const std::function<void()>& reached) {
         auto writer = vio::FrameWriter::start({64, 48, 24, vio::VideoCodec::H264}, std::nullopt, output);
         if (!writer) return;
         const auto frame = gray_frame(64, 48);
         for (int i = 0; i < 12; ++i) {
           if (!writer->write(frame)) return;
         }
         reached();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ov_testing::TempDir dir;
    const fs::path folder = dir / "media" / "cache";
    const fs::path output = folder / c.name;
    kill_at_chosen_point([&](const std::function<void()>& reached) { c.write(output, reached); });
    EXPECT_FALSE(fs::exists(output)) << "a partial file stands under the final name";
    const std::set<std::string> left = names_in(folder);
    ASSERT_EQ(left.size(), 1u) << "the killed writer left no temporary, or more than one";
    EXPECT_TRUE(ov_core::sys::is_owned_temp_name(*left.begin())) << *left.begin();
    EXPECT_EQ(ov_core::sys::sweep_temporaries(folder), 1u);
    EXPECT_TRUE(names_in(folder).empty());
  }
}

}  // namespace
