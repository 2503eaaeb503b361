#pragma once
// A project folder, the generation stand-ins and one way to run a job against them.
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ov/core/sys/files.hpp"
#include "ov/providers/executor/job.hpp"
#include "ov/testing/generation_stand_ins.hpp"
#include "ov/testing/provider_env.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov_providers::test {

using namespace ov_providers::executor;
using ov_core::json::Value;
using ov_provider_spec::ProviderPack;
using ov_testing::GenerationServices;
using ov_testing::HttpRequest;
namespace fs = std::filesystem;

constexpr std::string_view kJobId = "job_0f1e2d3c";

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services = GenerationServices::sample();
    services.install(env.server);
    root = project.path() / "proj";
    fs::create_directories(root);
  }

  struct Run {
    std::expected<ProviderJobOutput, std::string> result;
    std::vector<float> progress;
    std::vector<std::pair<std::string, std::string>> remote_refs;
  };

  // One run of `pack` with the stand-ins' key for it (unless `key` says otherwise).
  Run run(const ProviderPack& pack, std::string model, std::optional<std::string> prompt, Value inputs,
          std::optional<std::optional<std::string>> key = std::nullopt, bool approved = false) {
    Run r;
    std::optional<std::string> api_key;
    if (key) api_key = *key;
    else if (auto it = services.keys.find(pack.id); it != services.keys.end()) api_key = it->second;
    RemoteRefCallback on_ref = [&](const std::string& id, const std::string& url) { r.remote_refs.emplace_back(id, url); };
    ProgressCallback on_progress = [&](float p) { r.progress.push_back(p); };
    r.result = execute_provider_job(kJobId, model, prompt, inputs, pack, api_key, root, approved, on_ref, on_progress,
                                    settings());
    return r;
  }

  // Takes the job up by the request an earlier run of it was given, as the next program to
  // serve the project does (local servers approved, as the job was when it was sent).
  Run resume(const ProviderPack& pack, const std::string& request_id, const std::string& status_url,
             std::string model = "any") {
    Run r;
    std::optional<std::string> api_key;
    if (auto it = services.keys.find(pack.id); it != services.keys.end()) api_key = it->second;
    ProgressCallback on_progress = [&](float p) { r.progress.push_back(p); };
    r.result = resume_provider_job(kJobId, model, pack, api_key, root, true, request_id, status_url, on_progress,
                                   settings());
    return r;
  }

  JobSettings settings() const {
    JobSettings s;
    s.curl = env.curl();
    s.poll_wait_divisor = 1000;
    s.stop = stop.get_token();
    return s;
  }

  std::vector<HttpRequest> requests_to(std::string_view host) const {
    std::vector<HttpRequest> out;
    for (auto& r : env.server.requests())
      if (r.host() == host) out.push_back(r);
    return out;
  }

  std::string file_text(const fs::path& p) const { return ov_core::sys::read_file(p).value_or("<missing>"); }

  void write_file(const std::string& rel, std::string_view bytes) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << bytes;
  }

  StandInEnv env;
  GenerationServices services;
  ov_testing::TempDir project;
  fs::path root;
  std::stop_source stop;
};

}  // namespace ov_providers::test
