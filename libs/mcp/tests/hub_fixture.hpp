#pragma once
// A fresh project opened as a hub, with helpers to run commands, read the store and make
// tiny media files.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/process.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov_hub_test {

using namespace ov_core;
using namespace ov_core::model;
using ov_mcp::hub::ConnectedAgent;
using ov_mcp::hub::MultiAgentHub;
namespace cmd = ov_core::commands::cmd;

class HubTest : public ::testing::Test {
 protected:
  // Runs `f` with the store under the engine lock.
  template <class F>
  auto with_store(F&& f) {
    auto engine = hub->engine().lock();
    return f(engine->store());
  }

  void SetUp() override {
    root = dir.path() / "proj";
    auto made = ProjectEngine::init(root, "Test Film", std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    // The engine made here closes; the hub opens the folder on its own.
    auto opened = reopen();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    hub.emplace(std::move(*opened));
    timeline = with_store([](auto& s) { return s.list_timelines()->front(); });
    tracks = with_store([&](auto& s) { return *s.list_tracks_for_timeline(timeline.id); });
  }

  // The project opened again as a new hub (keys in memory, no real keychain).
  CoreResult<MultiAgentHub> reopen(ov_providers::executor::CurlOptions curl = {}) {
    return MultiAgentHub::open(root, dir.path() / "official_recipes", ov_mcp::hub::HubOptions{&keys, std::move(curl)});
  }

  // Closes the hub and opens the project again with `program` as the import's clone program
  // ("/bin/false" fails, so every import is a byte copy).
  void reopen_with_clone_program(std::string program) {
    ov_mcp::hub::HubOptions options{&keys};
    options.import_clone_program = std::move(program);
    reopen_with(std::move(options));
  }
  void reopen_with(ov_mcp::hub::HubOptions options) {
    hub.reset();
    auto opened = MultiAgentHub::open(root, dir.path() / "official_recipes", options);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    hub.emplace(std::move(*opened));
  }

  const Track& track_of_kind(TrackKind kind) const {
    for (const auto& t : tracks)
      if (t.kind == kind) return t;
    throw std::runtime_error("no track of that kind");
  }

  cmd::AddMarker marker(int64_t frame, std::string label = "m") const {
    return cmd::AddMarker{timeline.id, frame, std::move(label), "#4a9eff"};
  }

  size_t marker_count() {
    return with_store([&](auto& s) { return s.list_markers(timeline.id)->size(); });
  }

  // A bin item pointing at `rel_path`, stored directly (no command, no history).
  ids::MediaId add_media(std::string rel_path, MediaKind kind) {
    MediaItem item{ids::MediaId::new_id(), std::move(rel_path), kind, std::nullopt, false,
                   CurationRating::None, Actor::human(), now_utc()};
    auto r = with_store([&](auto& s) { return s.insert_media(item); });
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return item.id;
  }

  // Makes a media file inside the project with ffmpeg; `lavfi` is the generator input.
  void make_media(const std::string& rel_path, const std::vector<std::string>& args) {
    std::filesystem::create_directories((root / rel_path).parent_path());
    sys::ProcessSpec spec;
    spec.program = "ffmpeg";
    spec.args = {"-hide_banner", "-loglevel", "error", "-y"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.args.push_back((root / rel_path).string());
    auto r = sys::run(spec);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->success()) << r->stderr_bytes;
  }

  ov_providers::keychain::MemoryKeyStore keys;
  ov_testing::TempDir dir;
  std::filesystem::path root;
  std::optional<MultiAgentHub> hub;
  Timeline timeline;
  std::vector<Track> tracks;
};

}  // namespace ov_hub_test
