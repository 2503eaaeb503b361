#pragma once
// Running one queued generation job against its provider pack, up to one media
// file in the project's "media/generated" folder. The run never touches the
// project's database: its caller (the hub's job runner) books the result or
// the failure text, and hears of progress and of the provider's request id
// through two callbacks.
//
// Four flows, chosen by the pack: ElevenLabs speech (one POST whose reply is
// the audio), a local ComfyUI server (prompt, history, view), Google's
// generateContent (inline media or a media URL), and the queue flow of every
// other pack (submit, poll the status, fetch the result).
//
// A run blocks its thread. Waits between polls end early, and a running curl
// is killed, when the settings' stop token is requested; the run then fails
// with kStoppedText.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ov/core/json.hpp"
#include "ov/provider_spec/pack.hpp"
#include "ov/providers/executor/curl.hpp"
#include "ov/providers/executor/job_output.hpp"

namespace ov_providers::executor {

// Called once by the queue and ComfyUI flows, as soon as the provider has answered the
// submission with its request id, before the first poll: the request id and the URL that
// tells its state (the queue's status URL, ComfyUI's history URL).
using RemoteRefCallback = std::function<void(const std::string& request_id, const std::string& status_url)>;
// Called at the flows' milestones with a value in [0, 1].
using ProgressCallback = std::function<void(float progress)>;

// What production leaves at its defaults.
struct JobSettings {
  CurlOptions curl;
  // Every wait between polls is divided by this; tests shorten the waits with it.
  unsigned poll_wait_divisor = 1;
  // Ends the run early (see above).
  std::stop_token stop;
};

inline constexpr std::string_view kStoppedText = "Job stopped before it finished";

// The borrowed inputs of one run, as the flows read them.
struct JobRun {
  std::string_view job_id;
  std::string_view model_id;
  const std::optional<std::string>& prompt;
  const ProviderPack& pack;
  const std::optional<std::string>& api_key;
  const std::filesystem::path& project_root;
  bool local_approved;
  const RemoteRefCallback& on_remote_ref;
  const ProgressCallback& on_progress;
  const JobSettings& settings;
  // A run that takes up a job an earlier run submitted: it adopts what that run left of the
  // result when it checks out (leftovers.hpp), and tells a request the provider no longer knows.
  bool resume = false;
};

// The whole run: the output folder, the key requirement of cloud packs, the
// submit URL (model id filled in, allow-listed), the working inputs (a copy of
// `inputs`, always an object, with a preview reference applied), then the flow.
std::expected<ProviderJobOutput, std::string> execute_provider_job(
    std::string_view job_id, std::string_view model_id, const std::optional<std::string>& prompt,
    const Value& inputs, const ProviderPack& pack, const std::optional<std::string>& api_key,
    const std::filesystem::path& project_root, bool local_approved, const RemoteRefCallback& on_remote_ref,
    const ProgressCallback& on_progress, const JobSettings& settings = {});

// Takes up a job that an earlier run submitted and that stopped before its end: nothing is
// submitted again (a second submission would be paid twice). The request is followed by the
// id and status URL the provider gave (`on_remote_ref`): the queue flow polls its status URL,
// the ComfyUI flow reads the server's history. The result is then fetched as the flows do,
// unless what the earlier run left of it is whole (leftovers.hpp). A flow whose provider gives
// no request id has nothing to take up by.
std::expected<ProviderJobOutput, std::string> resume_provider_job(
    std::string_view job_id, std::string_view model_id, const ProviderPack& pack,
    const std::optional<std::string>& api_key, const std::filesystem::path& project_root, bool local_approved,
    const std::string& request_id, const std::string& status_url, const ProgressCallback& on_progress,
    const JobSettings& settings = {});

// The queue flow: local media uploaded (fal, sunra), the request submitted,
// then polled until it is done.
std::expected<ProviderJobOutput, std::string> run_queue_job(const JobRun& run, std::string_view submit_url,
                                                            Value working_inputs);

// Polls a submitted request (at most 240 times) and downloads the first media
// URL its final reply carries.
std::expected<ProviderJobOutput, std::string> poll_and_download_queue_job(const JobRun& run,
                                                                          const std::string& request_id,
                                                                          const std::string& status_url,
                                                                          std::optional<std::string> response_url);

// A local ComfyUI server: post the graph, announce the prompt id, read its history (at most
// 180 times) until it lists an output, fetch that file from the view endpoint.
std::expected<ProviderJobOutput, std::string> execute_comfyui_job(const JobRun& run, std::string_view submit_url,
                                                                  const Value& working_inputs);

// Takes up a ComfyUI prompt an earlier run posted: reads the history at `history_url` as
// execute_comfyui_job does. While the history does not list the prompt, the server's queue
// ("/queue" beside the submit URL) must; a prompt that two reads in a row find in neither, the
// server no longer knows (it restarted, or its history was cleared), and the run fails saying so.
std::expected<ProviderJobOutput, std::string> resume_comfyui_job(const JobRun& run, std::string_view submit_url,
                                                                 const std::string& prompt_id,
                                                                 const std::string& history_url);

// The wait before queue poll `attempt` (from 0): 250 ms, then 1 s, 2 s, 3 s.
std::chrono::milliseconds queue_poll_wait(int attempt);
// The wait before ComfyUI history read `attempt`: 200 ms, then 1 s.
std::chrono::milliseconds comfyui_poll_wait(int attempt);

// The storage upload-initiate endpoint of a marketplace pack, or none.
std::optional<std::string> upload_initiate_url(std::string_view pack_id);

}  // namespace ov_providers::executor
