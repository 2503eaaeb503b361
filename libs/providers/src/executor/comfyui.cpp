// A local ComfyUI server: post the node graph, read the server's history for the prompt
// until it lists an output, fetch that file from the view endpoint.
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

}  // namespace

std::expected<ProviderJobOutput, std::string> execute_comfyui_job(const JobRun& run, std::string_view submit_url,
                                                                  const Value& working_inputs) {
  const CurlOptions curl = detail::curl_options(run.settings);
  auto reply = curl_json_request(run.pack, "POST", submit_url, run.api_key,
                                 request_body(run.prompt, working_inputs), curl);
  if (!reply) return std::unexpected(reply.error());
  report(run, 0.2f);
  if (auto url = extract_media_url(*reply)) return detail::download(run, *url);

  auto prompt_id = prompt_id_of(*reply);
  // The id becomes one segment of the history path; one that cannot stay inside it is no
  // usable id.
  std::optional<std::string> encoded_id;
  if (prompt_id) encoded_id = encode_request_id(*prompt_id);
  if (!encoded_id)
    return std::unexpected(fmt::format("Local ComfyUI did not return prompt_id: {}", truncate_json(*reply, 240)));

  std::string history_url(run.pack.queue_status_url_template.value_or(std::string(kDefaultHistoryTemplate)));
  replace_all(history_url, "{request_id}", *encoded_id);
  size_t slash = submit_url.rfind('/');
  std::string base_url(slash == std::string_view::npos ? kDefaultBaseUrl : submit_url.substr(0, slash));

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
    if (auto view = view_output_of(*history, *prompt_id, base_url)) {
      report(run, 0.9f);
      // The view URL's path is always "/view": the file name tells what the output is.
      auto [ext, kind] = ext_and_kind_from_url(view->file_name);
      return download_media_output_as(run.pack, view->url, ext, kind, run.project_root, run.job_id, run.api_key,
                                      run.local_approved, detail::curl_options(run.settings));
    }
    report(run, std::min(0.25f + 0.05f * static_cast<float>(attempt), 0.85f));
  }
  return std::unexpected(std::string("Timed out waiting for local ComfyUI output"));
}

}  // namespace ov_providers::executor
