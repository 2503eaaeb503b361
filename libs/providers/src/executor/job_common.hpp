#pragma once
// What the flows of the job executor share.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ov/providers/executor/job.hpp"

namespace ov_providers::executor::detail {

// Waits `wait` (divided as the settings say); false when the run was stopped.
bool pause(std::chrono::milliseconds wait, const JobSettings& settings);

// Hands a progress value to the run's callback, when it has one.
void report(const JobRun& run, float progress);

// The run's curl options, carrying its stop token.
CurlOptions curl_options(const JobSettings& settings);

// fetch_result of `url`, with the extension and kind its path tells.
std::expected<ProviderJobOutput, std::string> download(const JobRun& run, std::string_view url);

// The run's result at `url`, saved as the job's file with `ext` and `kind`
// (download_media_output_as); a resumed run first adopts what an earlier run of the job left of
// it, when that checks out (adopt_job_leftover).
std::expected<ProviderJobOutput, std::string> fetch_result(const JobRun& run, std::string_view url,
                                                           std::string_view ext, ov_core::model::MediaKind kind);

// The string under `key` of an object, or none.
std::optional<std::string> string_member(const Value& v, std::string_view key);

}  // namespace ov_providers::executor::detail
