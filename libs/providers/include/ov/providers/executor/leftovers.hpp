#pragma once
// What a run of a job that was cut short (its program killed) may have left in the project's
// "media/generated" folder: its result under its name with no record naming it, a temporary
// of the result (whole, or as far as the download got), a temporary of the download's headers.
// While the job can be resumed the sweep at a project's opening leaves these alone
// (ov/project/sweep.hpp); the run that resumes the job adopts a whole result rather than fetch
// it again, and removes the rest. The names tell whose a leftover is
// (ov/core/model/generated.hpp).
//
// A leftover is only ever touched under its lock (ov/core/sys/owned_temp.hpp), taken when no
// writer holds it, so that nothing a living program writes is adopted or removed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ov/core/model/media.hpp"
#include "ov/providers/executor/curl.hpp"
#include "ov/providers/executor/job.hpp"
#include "ov/providers/executor/job_output.hpp"

namespace ov_providers::executor {

// Takes the leftovers of the run's job. When one of them is a result with `ext` whose length is
// the one the provider gives for `url` (remote_content_length), it is synced, named
// "media/generated/<job id>.<ext>" if it is not already, and returned, locked, as the run's
// output; every other leftover is removed. None when nothing was adopted: every leftover is
// gone then, and the result is to be fetched again (unless the run was stopped meanwhile, which
// leaves them for the next run).
std::optional<ProviderJobOutput> adopt_job_leftover(const JobRun& run, std::string_view url, std::string_view ext,
                                                    ov_core::model::MediaKind kind);

// Removes every leftover of `job_id` in the project's "media/generated" that no writer holds.
void discard_job_leftovers(const std::filesystem::path& project_root, std::string_view job_id);

// The length the provider gives for the file at `url`: the Content-Length of a HEAD request, which
// follows redirects as a download does (each hop allowed, the key only where a download sends
// it). None when the provider answers with no length, a failure, or a status other than 2xx.
std::optional<uint64_t> remote_content_length(const ProviderPack& pack, std::string_view url,
                                              const std::optional<std::string>& api_key, bool approved,
                                              const CurlOptions& options = {});

}  // namespace ov_providers::executor
