/*
 * Picks media URLs, inline base64 data and file types out of provider replies, and prepares
 * request inputs, Google request bodies and status URLs. The searches walk the JSON recursively
 * and answer none when nothing fits, while base64 decoding and URL building return an error text.
 * The functions keep no state between calls and leave their arguments as they are. A status URL
 * gets its ids through fill_model_path and encode_request_id, and passes the pack's URL check
 * before it is returned.
 */
#include "ov/providers/executor/reply.hpp"

#include <array>

#include <fmt/format.h>

#include "ov/core/text.hpp"
#include "ov/providers/executor/url_values.hpp"
#include "text_util.hpp"

namespace ov_providers::executor {

using ov_core::text::ascii_lower;

namespace {

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: an empty one matches at every position and the
// loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

bool is_media_url(const std::string& s) {
  return (s.starts_with("http://") || s.starts_with("https://")) && s.find("/status") == std::string::npos &&
         s.find("/requests/") == std::string::npos;
}

// A signed 64-bit decimal: optional sign, then digits only, no overflow.
std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  // The negative range reaches one further than the positive one: 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the product cannot pass the limit. With 922337203685477580 read
    // so far, a positive number may go on with 7, as (limit - 7) / 10 is that same value, but not
    // with 8, where the quotient is one less.
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // 2^63 has no positive int64_t to negate, so the smallest value is returned directly.
  return magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

// A preview reference that names a seed: "42", or "seed:42" / "seed=42" in any case.
std::optional<int64_t> reference_seed(std::string_view reference) {
  if (auto n = parse_i64(reference)) return n;
  std::string lowered = ascii_lower(reference);
  // The length test keeps lowered[4] in range. "Seed= 42" is lowered, cut after the separator and
  // trimmed to "42"; a bare "seed:" leaves nothing to parse and so is not a seed.
  if (lowered.size() > 4 && lowered.starts_with("seed") && (lowered[4] == ':' || lowered[4] == '='))
    return parse_i64(ov_core::text::trim(std::string_view(lowered).substr(5)));
  return std::nullopt;
}

// Knows the standard alphabet only. The URL variant's '-' and '_' give -1, which decode_base64
// reports as an invalid byte.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> extract_media_url(const Value& reply) {
  if (reply.is_array()) {
    for (const auto& element : reply)
      if (auto url = extract_media_url(element)) return url;
    return std::nullopt;
  }
  if (!reply.is_object()) return std::nullopt;

  // The order is the precedence: the first wrapper that yields a URL ends the search, and one that
  // yields nothing lets the next be tried.
  static constexpr std::array<const char*, 8> kNested{"response", "video", "audio",  "audio_file",
                                                      "image",    "output", "data", "result"};
  for (const char* key : kNested)
    if (auto it = reply.find(key); it != reply.end())
      if (auto url = extract_media_url(*it)) return url;

  static constexpr std::array<const char*, 4> kLists{"videos", "images", "outputs", "artifacts"};
  for (const char* key : kLists)
    if (auto it = reply.find(key); it != reply.end() && it->is_array())
      for (const auto& element : *it)
        if (auto url = extract_media_url(element)) return url;

  static constexpr std::array<const char*, 4> kUrls{"output_url", "media_url", "download_url", "url"};
  // A value that is_media_url refuses does not end the search, so a status link under "url" is
  // passed over like an absent key.
  for (const char* key : kUrls)
    if (auto it = reply.find(key); it != reply.end() && it->is_string() && is_media_url(it->get_ref<const std::string&>()))
      return it->get<std::string>();
  return std::nullopt;
}

// Returns the MIME type and the data of the first inlineData object found, with the data still
// encoded; decode_base64 turns it into bytes.
std::optional<std::pair<std::string, std::string>> extract_inline_base64(const Value& reply) {
  if (reply.is_array()) {
    for (const auto& element : reply)
      if (auto found = extract_inline_base64(element)) return found;
    return std::nullopt;
  }
  if (!reply.is_object()) return std::nullopt;
  // An inlineData object without both strings ends the search in this object, and its other
  // members are not tried. An enclosing array or object still goes on to its next element. If
  // inlineData is not an object, the general walk below handles it.
  if (auto it = reply.find("inlineData"); it != reply.end() && it->is_object()) {
    auto mime = it->find("mimeType");
    auto data = it->find("data");
    if (mime != it->end() && mime->is_string() && data != it->end() && data->is_string())
      return std::pair{mime->get<std::string>(), data->get<std::string>()};
    return std::nullopt;
  }
  for (const auto& [key, member] : reply.items())
    if (auto found = extract_inline_base64(member)) return found;
  return std::nullopt;
}

// Collects 6 bits per character and emits a byte whenever 8 are held. For "TWE=" the 18 bits give
// the two bytes "Ma", and the 2 bits left over are dropped. Padding is skipped, so text without it
// decodes the same, and empty text gives no bytes. One character outside the alphabet fails the
// whole text.
std::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text) {
  std::vector<uint8_t> out;
  // Rounds up, so growing is not needed: every four characters give at most three bytes, and a
  // shorter tail gives fewer than three.
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t bits = 0;
  int held = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int v = base64_value(c);
    if (v < 0) return std::unexpected(fmt::format("Invalid base64 byte: {}", c));
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(bits >> held));
      // Clears the bits already emitted. At most 6 remain held between characters, so the
      // accumulator does not go beyond 12 bits however long the text is.
      bits &= (1u << held) - 1;
    }
  }
  return out;
}

std::pair<std::string, MediaKind> ext_and_kind_from_url(std::string_view url) {
  // Only the extension of the path counts: "mp4" in a query or a host name says
  // nothing about the file.
  std::string lowered = ascii_lower(url);
  // A view into lowered, which therefore has to stay alive and unchanged until the rows have been
  // compared.
  std::string_view path = lowered;
  path = path.substr(0, path.find_first_of("?#"));
  struct Row {
    std::string_view suffix;
    std::string_view ext;
    MediaKind kind;
  };
  static constexpr std::array<Row, 8> kRows{{
      {".mp4", "mp4", MediaKind::Video},
      {".mov", "mov", MediaKind::Video},
      {".webm", "webm", MediaKind::Video},
      {".mp3", "mp3", MediaKind::Audio},
      {".wav", "wav", MediaKind::Audio},
      {".jpg", "jpg", MediaKind::Image},
      {".jpeg", "jpg", MediaKind::Image},
      {".webp", "webp", MediaKind::Image},
  }};
  for (const auto& row : kRows)
    if (path.ends_with(row.suffix)) return {std::string(row.ext), row.kind};
  // An unknown or absent extension is treated as a PNG image, so the caller gets a usable pair for
  // every URL.
  return {"png", MediaKind::Image};
}

std::pair<std::string, MediaKind> ext_and_kind_from_mime(std::string_view mime) {
  std::string lowered = ascii_lower(mime);
  // Parameters are cut off before comparing: "Audio/WAV; rate=1" becomes "audio/wav". The rows
  // match the whole type, so without the cut and the trim this would fall through to the family
  // defaults.
  std::string_view essence = ov_core::text::trim(std::string_view(lowered).substr(0, lowered.find(';')));
  struct Row {
    std::string_view type;
    std::string_view ext;
    MediaKind kind;
  };
  static constexpr std::array<Row, 15> kRows{{
      {"video/mp4", "mp4", MediaKind::Video},
      {"video/quicktime", "mov", MediaKind::Video},
      {"video/webm", "webm", MediaKind::Video},
      {"audio/mpeg", "mp3", MediaKind::Audio},
      {"audio/mp3", "mp3", MediaKind::Audio},
      {"audio/wav", "wav", MediaKind::Audio},
      {"audio/wave", "wav", MediaKind::Audio},
      {"audio/x-wav", "wav", MediaKind::Audio},
      {"audio/vnd.wave", "wav", MediaKind::Audio},
      {"image/jpeg", "jpg", MediaKind::Image},
      {"image/jpg", "jpg", MediaKind::Image},
      {"image/pjpeg", "jpg", MediaKind::Image},
      {"image/webp", "webp", MediaKind::Image},
      {"image/png", "png", MediaKind::Image},
      {"image/gif", "png", MediaKind::Image},
  }};
  for (const auto& row : kRows)
    if (essence == row.type) return {std::string(row.ext), row.kind};
  // Another subtype keeps its family's kind, with the family's usual extension.
  if (essence.starts_with("video/")) return {"mp4", MediaKind::Video};
  if (essence.starts_with("audio/")) return {"mp3", MediaKind::Audio};
  return {"png", MediaKind::Image};
}

// Wraps a prompt "a cat" as {"contents":[{"parts":[{"text":"a cat"}]}]}. Inputs that already hold
// "contents" or "instances" are a finished body and are returned unchanged, with the prompt left
// out. Otherwise "parameters" is the one member taken over from the inputs.
Value build_google_body(const std::optional<std::string>& prompt, const Value& inputs) {
  if (inputs.is_object() && (inputs.contains("contents") || inputs.contains("instances"))) return inputs;
  Value part = Value::object();
  part["text"] = prompt.value_or("");
  Value content = Value::object();
  content["parts"] = Value::array({part});
  Value body = Value::object();
  body["contents"] = Value::array({content});
  if (inputs.is_object())
    if (auto it = inputs.find("parameters"); it != inputs.end()) body["parameters"] = *it;
  return body;
}

// A status URL that is present and not blank wins over the template. The result of either way goes
// through the same check at the end, so a URL named by a reply gets no exemption.
std::expected<std::string, std::string> build_resume_status_url(const ov_provider_spec::ProviderPack& pack,
                                                                std::string_view model_id,
                                                                std::string_view request_id,
                                                                const std::optional<std::string>& status_url,
                                                                bool approved) {
  std::string url;
  if (status_url && !ov_core::text::trim(*status_url).empty()) {
    url = std::string(ov_core::text::trim(*status_url));
  } else if (pack.queue_status_url_template) {
    // Both ids are encoded into the path as the submit URL's model id is, so neither can
    // add a query or lead the key to another path of the host.
    auto filled = fill_model_path(*pack.queue_status_url_template, model_id);
    if (!filled) return std::unexpected(filled.error());
    auto encoded_id = encode_request_id(request_id);
    if (!encoded_id) return std::unexpected(fmt::format("Request id '{}' cannot be used in a URL", request_id));
    url = std::move(*filled);
    // Both ids are percent-encoded by now and hold no braces, since '{' becomes "%7B". A model id
    // containing the text "{id}" is therefore not filled in here, and neither pass can alter what
    // the other inserted.
    replace_all(url, "{request_id}", *encoded_id);
    replace_all(url, "{id}", *encoded_id);
  } else {
    return std::unexpected(fmt::format("Provider '{}' has no queue_status_url_template", pack.display_name));
  }
  if (auto allowed = pack.check_url_allowed(url, approved); !allowed) return std::unexpected(allowed.error().display());
  return url;
}

// Turns the reference into a seed where it names one. "seed:42" gives {"seed": 42}, or
// {"parameters": {"seed": 42}} for "google"; any other text goes on as a preview reference. A seed
// or previewRef that is already set is kept. Inputs that are not an object are replaced by an
// empty one.
Value apply_promote_from_preview_ref(std::string_view pack_id, const Value& inputs) {
  static constexpr const char* kKey = "promote_from_preview_ref";
  Value out = inputs.is_object() ? inputs : Value::object();
  auto it = out.find(kKey);
  if (it == out.end() || !it->is_string()) return out;
  // A copy is needed: the erase calls below destroy the string that the iterator points at.
  std::string reference(ov_core::text::trim(it->get_ref<const std::string&>()));
  if (reference.empty()) return out;
  std::optional<int64_t> seed = reference_seed(reference);

  if (pack_id == "google") {
    out.erase(kKey);
    Value& parameters = out["parameters"];
    // Covers both a new member, which operator[] creates as null, and one of another type, which
    // is replaced so that it can be indexed by key.
    if (!parameters.is_object()) parameters = Value::object();
    if (seed) {
      if (!parameters.contains("seed")) parameters["seed"] = *seed;
    } else if (!parameters.contains("previewRef")) {
      parameters["previewRef"] = reference;
    }
    return out;
  }
  if (seed) {
    out.erase(kKey);
    if (!out.contains("seed")) out["seed"] = *seed;
  } else {
    // Written back because the reference has been trimmed; the key itself stays for the provider.
    out[kKey] = reference;
  }
  return out;
}

// The value is printed in full before it is cut, so the work grows with the whole value. The cut
// text need not be valid JSON and serves messages only.
std::string truncate_json(const Value& value, std::size_t max_chars) {
  std::string text = ov_core::json::print(value);
  return std::string(detail::utf8_prefix(text, max_chars));
}

}  // namespace ov_providers::executor
