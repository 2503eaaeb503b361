// A local ComfyUI server: post the node graph, announce the prompt id, read the server's
// history for the prompt until it lists an output, fetch that file from the view endpoint.
// A run that takes the job up later follows the same prompt id.
#include <algorithm>

#include <fmt/format.h>

#include "job_common.hpp"
#include "ov/providers/executor/reply.hpp"
#include "ov/providers/executor/url_values.hpp"

namespace ov_providers::executor {

namespace {

using detail::report;

constexpr int kMaxHistoryReads = 180;
constexpr std::string_view kDefaultHistoryTemplate = "http://127.0.0.1:8188/history/{request_id}";
constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:8188";

Value request_body(const std::optional<std::string>& prompt, const Value& inputs) {
  if (inputs.contains("prompt")) return inputs;
  Value extra = Value::object();
  extra["text_prompt"] = prompt.value_or("");
  Value body = Value::object();
  body["prompt"] = inputs;
  body["client_id"] = "orvane";
  body["extra_data"] = std::move(extra);
  return body;
}

// "prompt_id" decides when present; "request_id" only in its absence.
std::optional<std::string> prompt_id_of(const Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  if (auto it = reply.find("prompt_id"); it != reply.end())
    return it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
  return detail::string_member(reply, "request_id");
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

struct ViewOutput {
  std::string url;
  std::string file_name;
};

// The view URL of the first output the history entry lists: nodes in key order, and per
// node its videos, then GIFs, images and audio; only a list's first element counts.
std::optional<ViewOutput> view_output_of(const Value& history, const std::string& prompt_id,
                                       std::string_view base_url) {
  const Value* entry = &history;
  if (history.is_object())
    if (auto it = history.find(prompt_id); it != history.end()) entry = &*it;
  if (!entry->is_object()) return std::nullopt;
  auto outputs = entry->find("outputs");
  if (outputs == entry->end() || !outputs->is_object()) return std::nullopt;
  for (const auto& [node_id, node] : outputs->items()) {
    if (!node.is_object()) continue;
    for (const char* list_key : {"videos", "gifs", "images", "audio"}) {
      auto list = node.find(list_key);
      if (list == node.end() || !list->is_array() || list->empty()) continue;
      const Value& first = list->front();
      auto file_name = detail::string_member(first, "filename");
      if (!file_name) continue;
      // The server names its files: each value is encoded, so none can add a parameter.
      return ViewOutput{
          fmt::format("{}/view?filename={}&subfolder={}&type={}", base_url, encode_query_value(*file_name),
                      encode_query_value(detail::string_member(first, "subfolder").value_or("")),
                      encode_query_value(detail::string_member(first, "type").value_or("output"))),
          *file_name};
    }
  }
  return std::nullopt;
}

// The base URL of the server: the submit URL up to its last "/".
std::string base_url_of(std::string_view submit_url) {
  const size_t slash = submit_url.rfind('/');
  return std::string(slash == std::string_view::npos ? kDefaultBaseUrl : submit_url.substr(0, slash));
}

// Whether the server's queue holds the prompt, running or pending: each item of either list is
// an array whose second element is a prompt id.
std::expected<bool, std::string> queue_holds(const JobRun& run, std::string_view base_url,
                                             const std::string& prompt_id) {
  const std::string queue_url = fmt::format("{}/queue", base_url);
  if (auto allowed = run.pack.check_url_allowed(queue_url, run.local_approved); !allowed)
    return std::unexpected(allowed.error().display());
  auto queue = curl_json_request(run.pack, "GET", queue_url, run.api_key, std::nullopt,
                                 detail::curl_options(run.settings));
  if (!queue) return std::unexpected(queue.error());
  if (!queue->is_object()) return false;
  for (const char* list_key : {"queue_running", "queue_pending"}) {
    auto list = queue->find(list_key);
    if (list == queue->end() || !list->is_array()) continue;
    for (const auto& item : *list)
      if (item.is_array() && item.size() > 1 && item[1].is_string() && item[1].get<std::string>() == prompt_id)
        return true;
  }
  return false;
}

// Reads the history until it lists an output, then fetches it. A resumed run also asks the
// queue whenever the history does not list the prompt (see resume_comfyui_job).
std::expected<ProviderJobOutput, std::string> poll_history(const JobRun& run, const std::string& prompt_id,
                                                           const std::string& history_url,
                                                           const std::string& base_url) {
  const CurlOptions curl = detail::curl_options(run.settings);
  bool unknown_before = false;
  for (int attempt = 0; attempt < kMaxHistoryReads; ++attempt) {
    if (!detail::pause(comfyui_poll_wait(attempt), run.settings)) return std::unexpected(std::string(kStoppedText));
    if (auto allowed = run.pack.check_url_allowed(history_url, run.local_approved); !allowed)
      return std::unexpected(allowed.error().display());
    auto history = curl_json_request(run.pack, "GET", history_url, run.api_key, std::nullopt, curl);
    if (!history) return std::unexpected(history.error());
    if (auto url = extract_media_url(*history)) {
      report(run, 0.9f);
      return detail::download(run, *url);
    }
    if (auto view = view_output_of(*history, prompt_id, base_url)) {
      report(run, 0.9f);
      // The view URL's path is always "/view": the file name tells what the output is.
      auto [ext, kind] = ext_and_kind_from_url(view->file_name);
      return detail::fetch_result(run, view->url, ext, kind);
    }
    if (run.resume && !(history->is_object() && history->contains(prompt_id))) {
      // The prompt leaves the queue before the history lists it, so one read of each can miss
      // it between the two: only two reads in a row that find it nowhere tell it is gone.
      auto queued = queue_holds(run, base_url, prompt_id);
      if (!queued) return std::unexpected(queued.error());
      if (!*queued && unknown_before)
        return std::unexpected(fmt::format(
            "Local ComfyUI no longer knows prompt '{}': it is neither in the server's history nor in its queue "
            "(the server may have restarted since), so the job cannot be taken up; it was not sent again",
            prompt_id));
      unknown_before = !*queued;
    } else {
      unknown_before = false;
    }
    report(run, std::min(0.25f + 0.05f * static_cast<float>(attempt), 0.85f));
  }
  return std::unexpected(std::string("Timed out waiting for local ComfyUI output"));
}

}  // namespace

std::expected<ProviderJobOutput, std::string> execute_comfyui_job(const JobRun& run, std::string_view submit_url,
                                                                  const Value& working_inputs) {
  const CurlOptions curl = detail::curl_options(run.settings);
  auto reply = curl_json_request(run.pack, "POST", submit_url, run.api_key,
                                 request_body(run.prompt, working_inputs), curl);
  if (!reply) return std::unexpected(reply.error());
  if (auto url = extract_media_url(*reply)) {
    report(run, 0.2f);
    return detail::download(run, *url);
  }

  auto prompt_id = prompt_id_of(*reply);
  // The id becomes one segment of the history path; one that cannot stay inside it is no
  // usable id.
  std::optional<std::string> encoded_id;
  if (prompt_id) encoded_id = encode_request_id(*prompt_id);
  if (!encoded_id) {
    report(run, 0.2f);
    return std::unexpected(fmt::format("Local ComfyUI did not return prompt_id: {}", truncate_json(*reply, 240)));
  }

  std::string history_url(run.pack.queue_status_url_template.value_or(std::string(kDefaultHistoryTemplate)));
  replace_all(history_url, "{request_id}", *encoded_id);
  // Announced before anything else is written of the job, so that a run cut short from here on
  // can be taken up by it without a second submission.
  if (run.on_remote_ref) run.on_remote_ref(*prompt_id, history_url);
  report(run, 0.2f);
  return poll_history(run, *prompt_id, history_url, base_url_of(submit_url));
}

std::expected<ProviderJobOutput, std::string> resume_comfyui_job(const JobRun& run, std::string_view submit_url,
                                                                 const std::string& prompt_id,
                                                                 const std::string& history_url) {
  return poll_history(run, prompt_id, history_url, base_url_of(submit_url));
}

}  // namespace ov_providers::executor
