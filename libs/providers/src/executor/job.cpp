// The provider job executor: the common start of every run, the choice of flow, and the
// two one-request flows (ElevenLabs speech and Google generateContent).
#include "ov/providers/executor/job.hpp"

#include <system_error>

#include <fmt/format.h>

#include "job_common.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/core/text.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/providers/executor/leftovers.hpp"
#include "ov/providers/executor/reply.hpp"
#include "ov/providers/executor/url_values.hpp"

namespace ov_providers::executor {

namespace fs = std::filesystem;
using ov_provider_spec::ProviderKind;

namespace detail {

bool pause(std::chrono::milliseconds wait, const JobSettings& settings) {
  if (settings.stop.stop_requested()) return false;
  auto scaled = std::chrono::duration_cast<std::chrono::microseconds>(wait) / std::max(settings.poll_wait_divisor, 1u);
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mutex);
  std::stop_token stop = settings.stop;
  never_notified.wait_for(lock, stop, scaled, [] { return false; });
  return !settings.stop.stop_requested();
}

void report(const JobRun& run, float progress) {
  if (run.on_progress) run.on_progress(progress);
}

CurlOptions curl_options(const JobSettings& settings) {
  CurlOptions options = settings.curl;
  options.stop = settings.stop;
  return options;
}

std::expected<ProviderJobOutput, std::string> download(const JobRun& run, std::string_view url) {
  auto [ext, kind] = ext_and_kind_from_url(url);
  return fetch_result(run, url, ext, kind);
}

std::expected<ProviderJobOutput, std::string> fetch_result(const JobRun& run, std::string_view url,
                                                           std::string_view ext, ov_core::model::MediaKind kind) {
  if (run.resume)
    if (auto adopted = adopt_job_leftover(run, url, ext, kind)) return std::move(*adopted);
  return download_media_output_as(run.pack, url, ext, kind, run.project_root, run.job_id, run.api_key,
                                  run.local_approved, curl_options(run.settings));
}

std::optional<std::string> string_member(const Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace detail

namespace {

using detail::report;

bool nonblank(const std::optional<std::string>& text) {
  return text && !ov_core::text::trim(*text).empty();
}

// The speech flow: the reply body is the audio file itself.
std::expected<ProviderJobOutput, std::string> run_speech_job(const JobRun& run, std::string_view submit_url,
                                                             Value inputs) {
  if (nonblank(run.prompt) && !inputs.contains("text")) inputs["text"] = *run.prompt;
  std::string rel_path = fmt::format("media/generated/{}.mp3", run.job_id);
  fs::path abs_path = run.project_root / rel_path;
  auto posted = curl_post_to_file(run.pack, submit_url, inputs, abs_path, run.api_key, std::string("audio/mpeg"),
                                  detail::curl_options(run.settings));
  // A reply cut short (a failed request, or a stop mid-way) never took the job's name.
  if (!posted) return std::unexpected(posted.error());
  report(run, 0.95f);
  return ProviderJobOutput{std::move(rel_path), std::move(abs_path), ov_core::model::MediaKind::Audio,
                           std::move(*posted)};
}

// The Google flow: inline media in the reply wins over a media URL.
std::expected<ProviderJobOutput, std::string> run_google_job(const JobRun& run, std::string_view submit_url,
                                                             const Value& inputs) {
  Value body = build_google_body(run.prompt, inputs);
  auto reply = curl_json_request(run.pack, "POST", submit_url, run.api_key, body, detail::curl_options(run.settings));
  if (!reply) return std::unexpected(reply.error());
  report(run, 0.7f);
  if (auto inline_media = extract_inline_base64(*reply)) {
    auto bytes = decode_base64(inline_media->second);
    if (!bytes) return std::unexpected(bytes.error());
    auto [ext, kind] = ext_and_kind_from_mime(inline_media->first);
    std::string rel_path = fmt::format("media/generated/{}.{}", run.job_id, ext);
    fs::path abs_path = run.project_root / rel_path;
    // Named, and still locked until the caller has recorded it.
    auto written = ov_core::sys::write_owned_file(
        abs_path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!written)
      return std::unexpected(
          fmt::format("Failed writing output: cannot write {}: {}", abs_path.native(), written.error().message()));
    return ProviderJobOutput{std::move(rel_path), std::move(abs_path), kind, written->hand_over()};
  }
  if (auto url = extract_media_url(*reply)) return detail::download(run, *url);
  return std::unexpected(
      fmt::format("Google AI response did not contain inline media or a media URL: {}", truncate_json(*reply, 240)));
}

// The four flows, as the pack chooses them.
enum class Flow { Speech, ComfyUi, Google, Queue };

Flow flow_of(const ProviderPack& pack) {
  if (pack.id == "elevenlabs") return Flow::Speech;
  if (pack.kind == ProviderKind::LocalServer && pack.id.find("comfyui") != std::string::npos) return Flow::ComfyUi;
  if (pack.id == "google") return Flow::Google;
  return Flow::Queue;
}

// The output folder, made inside the project: a link that would lead it elsewhere is refused.
std::expected<void, std::string> make_output_folder(const fs::path& project_root) {
  auto folder = ov_core::sys::resolve_under(project_root, "media/generated");
  if (!folder) return std::unexpected(fmt::format("Failed creating media/generated: {}", folder.error()));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected(fmt::format("Failed creating media/generated: {}", ec.message()));
  return {};
}

// What every run (new or resumed) needs before it talks to the provider: a job id that can
// name files, the output folder, and a key unless the provider is a local server.
std::expected<void, std::string> check_run_can_start(std::string_view job_id, const ProviderPack& pack,
                                                     const std::optional<std::string>& api_key,
                                                     const fs::path& project_root) {
  // The job id names every file the run writes.
  if (!job_id_is_file_name(job_id)) return std::unexpected(fmt::format("Invalid job id '{}'", job_id));
  if (auto made = make_output_folder(project_root); !made) return std::unexpected(made.error());
  if (pack.kind != ProviderKind::LocalServer && !nonblank(api_key))
    return std::unexpected(fmt::format(
        "No API key configured for '{}'. Open Providers and save your key in the system keyring first.",
        pack.display_name));
  return {};
}

}  // namespace

std::chrono::milliseconds queue_poll_wait(int attempt) {
  using std::chrono::milliseconds;
  if (attempt < 4) return milliseconds(250);
  if (attempt < 15) return milliseconds(1000);
  if (attempt < 60) return milliseconds(2000);
  return milliseconds(3000);
}

std::chrono::milliseconds comfyui_poll_wait(int attempt) {
  return std::chrono::milliseconds(attempt < 4 ? 200 : 1000);
}

std::expected<ProviderJobOutput, std::string> execute_provider_job(
    std::string_view job_id, std::string_view model_id, const std::optional<std::string>& prompt,
    const Value& inputs, const ProviderPack& pack, const std::optional<std::string>& api_key,
    const fs::path& project_root, bool local_approved, const RemoteRefCallback& on_remote_ref,
    const ProgressCallback& on_progress, const JobSettings& settings) {
  if (auto ready = check_run_can_start(job_id, pack, api_key, project_root); !ready)
    return std::unexpected(ready.error());

  // The model id is percent-encoded into the path, so it cannot add a query or climb out of it.
  auto submit_url = fill_model_path(pack.queue_submit_url_template, model_id);
  if (!submit_url) return std::unexpected(submit_url.error());
  if (auto allowed = pack.check_url_allowed(*submit_url, local_approved); !allowed)
    return std::unexpected(allowed.error().display());

  Value working = apply_promote_from_preview_ref(pack.id, inputs);
  JobRun run{job_id,   model_id,       prompt,        pack,       api_key, project_root,
             local_approved, on_remote_ref, on_progress, settings};
  report(run, 0.08f);

  auto result = [&] {
    switch (flow_of(pack)) {
      case Flow::Speech: return run_speech_job(run, *submit_url, std::move(working));
      case Flow::ComfyUi: return execute_comfyui_job(run, *submit_url, working);
      case Flow::Google: return run_google_job(run, *submit_url, working);
      case Flow::Queue: break;
    }
    return run_queue_job(run, *submit_url, std::move(working));
  }();
  // A stop kills curl mid-request; what that failure says is not the provider's doing.
  if (!result && settings.stop.stop_requested()) return std::unexpected(std::string(kStoppedText));
  return result;
}

std::expected<ProviderJobOutput, std::string> resume_provider_job(
    std::string_view job_id, std::string_view model_id, const ProviderPack& pack,
    const std::optional<std::string>& api_key, const fs::path& project_root, bool local_approved,
    const std::string& request_id, const std::string& status_url, const ProgressCallback& on_progress,
    const JobSettings& settings) {
  if (auto ready = check_run_can_start(job_id, pack, api_key, project_root); !ready)
    return std::unexpected(ready.error());
  static const std::optional<std::string> kNoPrompt;
  static const RemoteRefCallback kNoRemoteRef;
  JobRun run{job_id,         model_id,     kNoPrompt,   pack,     api_key, project_root,
             local_approved, kNoRemoteRef, on_progress, settings, true};
  auto result = [&]() -> std::expected<ProviderJobOutput, std::string> {
    switch (flow_of(pack)) {
      case Flow::Speech:
      case Flow::Google:
        return std::unexpected(
            fmt::format("Provider '{}' gives no request id to take a job up by", pack.display_name));
      case Flow::ComfyUi: {
        // The view URLs of the result are beside the submit URL, as the first run found them.
        auto submit_url = fill_model_path(pack.queue_submit_url_template, model_id);
        if (!submit_url) return std::unexpected(submit_url.error());
        return resume_comfyui_job(run, *submit_url, request_id, status_url);
      }
      case Flow::Queue: break;
    }
    return poll_and_download_queue_job(run, request_id, status_url, std::nullopt);
  }();
  if (!result && settings.stop.stop_requested()) return std::unexpected(std::string(kStoppedText));
  return result;
}

}  // namespace ov_providers::executor
