#pragma once
// Reading the replies of AI services. Their JSON comes in many shapes; rather
// than model them, the executor searches every reply by a few fixed rules.
// All functions here are pure; objects are walked in ascending key order.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/core/json.hpp"
#include "ov/core/model/media.hpp"
#include "ov/provider_spec/pack.hpp"

namespace ov_providers::executor {

using ov_core::json::Value;
using ov_core::model::MediaKind;

// The first media URL of a reply, depth first: an http(s) URL under a known key
// that names no status or request endpoint.
std::optional<std::string> extract_media_url(const Value& reply);

// The first inline media of a reply: (MIME type, base64 data) of an "inlineData" object.
std::optional<std::pair<std::string, std::string>> extract_inline_base64(const Value& reply);

// Lenient standard base64: blanks, line breaks and '=' are skipped anywhere.
std::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text);

// File extension (without the dot) and kind of a download, from the extension of
// its URL's path; "png" image when the path has no known extension.
std::pair<std::string, MediaKind> ext_and_kind_from_url(std::string_view url);

// File extension and kind from a MIME type: the kind follows the top-level type
// (video/*, audio/*, image/*), the extension the known subtypes; "png" image for
// anything else.
std::pair<std::string, MediaKind> ext_and_kind_from_mime(std::string_view mime);

// The request body of a Google Generative Language call.
Value build_google_body(const std::optional<std::string>& prompt, const Value& inputs);

// Where to poll a submitted request: the reply's own status URL when it gave one,
// else the pack's status template with the model id and the request id encoded into it
// (a request id "." or ".." is refused); either must pass the pack's allow-list.
std::expected<std::string, std::string> build_resume_status_url(const ov_provider_spec::ProviderPack& pack,
                                                                std::string_view model_id,
                                                                std::string_view request_id,
                                                                const std::optional<std::string>& status_url,
                                                                bool approved);

// Turns "promote_from_preview_ref" of a job's inputs into what the provider
// takes: a seed, or (for Google) a preview reference among the parameters.
Value apply_promote_from_preview_ref(std::string_view pack_id, const Value& inputs);

// Compact JSON text of `value`, cut after `max_chars` Unicode scalar values.
std::string truncate_json(const Value& value, std::size_t max_chars);

}  // namespace ov_providers::executor
