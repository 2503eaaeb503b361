// The queue flow of the marketplaces: submit, announce the request, poll its status, fetch
// the result. A run that takes the job up later polls the same status URL.
#include <algorithm>

#include <fmt/format.h>

#include "job_common.hpp"
#include "ov/core/text.hpp"
#include "ov/providers/executor/reply.hpp"
#include "ov/providers/executor/upload.hpp"

namespace ov_providers::executor {

namespace {

using detail::report;
using detail::string_member;

// The bound counts polls, not time: how long a job may take also depends on what queue_poll_wait
// gives for each attempt and on how long each status request runs.
constexpr int kMaxPolls = 240;

enum class QueueStatus { Running, Finished, Failed };

// Upper-cases ASCII letters so that classify can compare against one spelling: "succeeded" becomes
// "SUCCEEDED". When string_member finds no status the text is empty, which classify takes as still
// running.
std::string status_text(const Value& reply) {
  std::string text = string_member(reply, "status").value_or("");
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Matches exactly, so it relies on the upper case from status_text. A word outside both lists
// counts as Running: an unknown status keeps the poll loop going until kMaxPolls instead of ending
// a job that may still succeed.
QueueStatus classify(std::string_view status) {
  if (status == "COMPLETED" || status == "SUCCEEDED" || status == "DONE") return QueueStatus::Finished;
  if (status == "FAILED" || status == "ERROR" || status == "CANCELLED") return QueueStatus::Failed;
  return QueueStatus::Running;
}

// The provider's id of a submitted request: the first of these keys that is present
// decides, and it must hold a string.
std::optional<std::string> request_id_of(const Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  for (const char* key : {"request_id", "id", "prompt_id"}) {
    auto it = reply.find(key);
    if (it == reply.end()) continue;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  return std::nullopt;
}

// Prefers "error" over "detail" and prints the member as JSON, so a structured error keeps its
// fields. Only the fallback, the reply as a whole, is cut short.
std::string failure_detail(const Value& reply) {
  if (reply.is_object()) {
    for (const char* key : {"error", "detail"})
      if (auto it = reply.find(key); it != reply.end()) return ov_core::json::print(*it);
  }
  return truncate_json(reply, 200);
}

// Reports 0.9 because polling stops at 0.85, so progress does not step back when the download
// begins.
std::expected<ProviderJobOutput, std::string> download_result(const JobRun& run, const Value& final_reply) {
  if (auto url = extract_media_url(final_reply)) {
    report(run, 0.9f);
    return detail::download(run, *url);
  }
  return std::unexpected(fmt::format("Completed job from '{}' had no downloadable media URL: {}",
                                     run.pack.display_name, truncate_json(final_reply, 240)));
}

}  // namespace

// For a pack that is not listed here run_queue_job skips the upload step and submits the inputs
// with any local paths still in them.
std::optional<std::string> upload_initiate_url(std::string_view pack_id) {
  if (pack_id == "fal") return "https://rest.alpha.fal.ai/storage/upload/initiate?storage_type=fal-cdn-v3";
  if (pack_id == "sunra") return "https://api.sunra.ai/v1/storage/upload/initiate";
  return std::nullopt;
}

// Takes working_inputs by value because the upload step and the prompt both change them before
// they become the request body.
std::expected<ProviderJobOutput, std::string> run_queue_job(const JobRun& run, std::string_view submit_url,
                                                            Value working_inputs) {
  const CurlOptions curl = detail::curl_options(run.settings);
  // Uploading has to come before the submission, since the submitted body must already carry the
  // storage URLs in place of the local paths.
  if (auto endpoint = upload_initiate_url(run.pack.id)) {
    auto uploaded = upload_local_media_refs_2step(run.pack, run.api_key, run.project_root, *endpoint,
                                                  run.local_approved, working_inputs, curl);
    if (!uploaded) return std::unexpected(uploaded.error());
  }
  // A prompt already among the inputs wins over the run's own, and a blank one is not added.
  // Trimming serves only this test: the text is sent with its outer spaces.
  if (run.prompt && !ov_core::text::trim(*run.prompt).empty() && !working_inputs.contains("prompt"))
    working_inputs["prompt"] = *run.prompt;

  auto reply = curl_json_request(run.pack, "POST", submit_url, run.api_key, working_inputs, curl);
  if (!reply) return std::unexpected(reply.error());

  // A provider may answer the submission with the finished media. Then nothing is polled and
  // on_remote_ref is not called, as there is no job to take up later.
  if (auto url = extract_media_url(*reply)) {
    report(run, 0.2f);
    report(run, 0.85f);
    return detail::download(run, *url);
  }
  auto request_id = request_id_of(*reply);
  if (!request_id) {
    report(run, 0.2f);
    return std::unexpected(fmt::format("Provider '{}' did not return a request_id or output URL: {}",
                                       run.pack.display_name, truncate_json(*reply, 240)));
  }
  // The reply's own status_url is preferred, and the pack's template fills in when there is none.
  // Either one has passed the pack's URL check when it comes back.
  auto status_url = build_resume_status_url(run.pack, run.model_id, *request_id, string_member(*reply, "status_url"),
                                            run.local_approved);
  if (!status_url) {
    report(run, 0.2f);
    return std::unexpected(status_url.error());
  }
  // May be empty: the poll loop then takes the address from the first status reply that names one.
  auto response_url = string_member(*reply, "response_url");
  // Announced before anything else is written of the job, so that a run cut short from here on
  // can be taken up by it without a second submission.
  if (run.on_remote_ref) run.on_remote_ref(*request_id, *status_url);
  report(run, 0.2f);
  return poll_and_download_queue_job(run, *request_id, *status_url, std::move(response_url));
}

std::expected<ProviderJobOutput, std::string> poll_and_download_queue_job(const JobRun& run,
                                                                          const std::string& request_id,
                                                                          const std::string& status_url,
                                                                          std::optional<std::string> response_url) {
  (void)request_id;  // announced already; the status URL names the request
  // The loop works from status_url alone, so a run that takes up an earlier job can enter here
  // without a response_url and without submitting again.
  const CurlOptions curl = detail::curl_options(run.settings);
  for (int attempt = 0; attempt < kMaxPolls; ++attempt) {
    // The pause comes before each request, the first one included. A false result ends the run
    // with kStoppedText before another request goes out.
    if (!detail::pause(queue_poll_wait(attempt), run.settings)) return std::unexpected(std::string(kStoppedText));
    // Checked in each round before the request that carries the key, because the URL arrives as a
    // parameter and need not have come through run_queue_job.
    if (auto allowed = run.pack.check_url_allowed(status_url, run.local_approved); !allowed)
      return std::unexpected(allowed.error().display());
    auto reply = curl_json_request(run.pack, "GET", status_url, run.api_key, std::nullopt, curl);
    // An error from curl_json_request ends the polling at once; this loop does not try again.
    if (!reply) return std::unexpected(reply.error());
    // The first address found is kept, so a later reply does not replace it or one handed in by
    // the caller.
    if (!response_url) response_url = string_member(*reply, "response_url");

    const std::string status = status_text(*reply);
    const QueueStatus state = classify(status);
    // Tested before the media search, so a failed job is reported as failed even if its reply also
    // holds a URL.
    if (state == QueueStatus::Failed)
      return std::unexpected(fmt::format("Provider job failed ({}): {}", status, failure_detail(*reply)));
    // Media in the reply counts as finished whatever the status word says, which covers words that
    // classify does not know.
    const bool has_media = extract_media_url(*reply).has_value();
    if (state == QueueStatus::Finished || has_media) {
      // Media in the status reply saves the second request. Without a response_url the status
      // reply is the only source left, and download_result turns it into an error that quotes the
      // reply.
      if (has_media || !response_url) return download_result(run, *reply);
      // This address can come out of a reply, so it has to pass the same check before the key is
      // sent to it.
      if (auto allowed = run.pack.check_url_allowed(*response_url, run.local_approved); !allowed)
        return std::unexpected(allowed.error().display());
      auto result = curl_json_request(run.pack, "GET", *response_url, run.api_key, std::nullopt, curl);
      if (!result) return std::unexpected(result.error());
      return download_result(run, *result);
    }
    // Rises by 0.04 per poll and then holds: attempt 0 gives 0.25, attempt 5 gives 0.45, and from
    // attempt 15 on it stays at 0.85.
    report(run, std::min(0.25f + 0.04f * static_cast<float>(attempt), 0.85f));
  }
  return std::unexpected(std::string("Timed out waiting for provider job to finish"));
}

}  // namespace ov_providers::executor
