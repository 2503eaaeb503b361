#pragma once
// The JSON-RPC 2.0 envelope as the MCP server reads and writes it.
//
// Requests are read through the shared JSON layer, so their error texts ("missing field
// `method`", "duplicate field `id`", "invalid length 2, expected struct JsonRpcRequest with
// 4 elements") come out in the common wording. Responses are written in the envelope's own
// key order; the free-form `result` inside keeps its keys sorted like every value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "ov/core/json.hpp"

namespace ov_mcp::server {

using ov_core::json::Value;

struct JsonRpcError {
  int32_t code = 0;
  std::string message;

  static constexpr std::string_view json_name = "JsonRpcError";
  static auto json_fields() {
    using ov_core::json::field;
    return std::tuple{field("code", &JsonRpcError::code), field("message", &JsonRpcError::message)};
  }
  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

struct JsonRpcRequest {
  std::optional<std::string> jsonrpc;  // never compared with "2.0"
  std::optional<Value> id;             // null counts as absent
  std::string method;
  Value params;  // null when absent

  static constexpr std::string_view json_name = "JsonRpcRequest";
  static auto json_fields() {
    using ov_core::json::field;
    using ov_core::json::field_default;
    return std::tuple{field("jsonrpc", &JsonRpcRequest::jsonrpc), field("id", &JsonRpcRequest::id),
                      field("method", &JsonRpcRequest::method),
                      field_default("params", &JsonRpcRequest::params, [] { return Value(); })};
  }
};

struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  Value id;  // the request's id unchanged; null where it had none
  std::optional<Value> result;
  std::optional<JsonRpcError> error;

  static constexpr std::string_view json_name = "JsonRpcResponse";
  static auto json_fields() {
    using ov_core::json::field;
    using ov_core::json::field_omit_absent;
    return std::tuple{field("jsonrpc", &JsonRpcResponse::jsonrpc), field("id", &JsonRpcResponse::id),
                      field_omit_absent("result", &JsonRpcResponse::result),
                      field_omit_absent("error", &JsonRpcResponse::error)};
  }

  static JsonRpcResponse success(Value id, Value result);
  static JsonRpcResponse failure(Value id, int32_t code, std::string message);
};

// Error codes of the server.
inline constexpr int32_t kParseError = -32700;
inline constexpr int32_t kInvalidRequest = -32600;
inline constexpr int32_t kMethodNotFound = -32601;
inline constexpr int32_t kInvalidParams = -32602;
inline constexpr int32_t kServerError = -32000;

// Reads one line of text as a request (object form, or an array read by position).
ov_core::json::Result<JsonRpcRequest> read_request(std::string_view line);

// The response as one line of compact JSON (without the newline).
std::string to_line(const JsonRpcResponse& response);

}  // namespace ov_mcp::server
