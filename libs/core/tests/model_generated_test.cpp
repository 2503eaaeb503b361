// The names recorded writers give their files in media/generated, as those who must tell them
// from the person's own read them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "ov/core/model/generated.hpp"

namespace {

using ov_core::model::is_previs_video_name;
using ov_core::model::job_of_generated_file;

TEST(GeneratedNames, TheJobAFileBelongsTo) {
  struct Case {
    std::string name;
    std::optional<std::string_view> job;
  };
  const Case cases[] = {
      {"job_0f1e.png", "job_0f1e"},
      {".job_0f1e.png.tmp-12-0", "job_0f1e"},          // the result's temporary
      {".job_0f1e.headers.tmp-12-1", "job_0f1e"},      // the download headers' temporary
      {"a.b.mp4", "a.b"},                              // a job id with a dot keeps it
      {".a.b.mp4.tmp-1-2", "a.b"},
      {"noextension", std::nullopt},
      {"trailing.", std::nullopt},
      {".hidden", std::nullopt},                       // no temporary, and nothing before the dot
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(job_of_generated_file(c.name), c.job) << c.name;
}

TEST(GeneratedNames, PrevisVideos) {
  const std::string hex(32, 'c');
  struct Case {
    std::string name;
    bool previs;
  };
  const Case cases[] = {
      {"previs_clay_" + hex + ".mp4", true},
      {"previs_a_b_" + hex + ".mp4", true},           // a mode with "_" in it
      {"previs__" + hex + ".mp4", false},             // no mode
      {"previs_clay_" + hex.substr(1) + ".mp4", false},
      {"previs_clay_" + std::string(32, 'C') + ".mp4", false},  // upper case is none of ours
      {"previs_clay_" + hex + ".mov", false},
      {"view3d_clay_" + hex + ".mp4", false},
      {"." + ("previs_clay_" + hex + ".mp4") + ".tmp-1-0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_previs_video_name(c.name), c.previs) << c.name;
}

}  // namespace
