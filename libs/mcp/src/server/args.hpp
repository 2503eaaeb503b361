#pragma once
// How a tool reads one argument. Reading never fails: a missing or mistyped argument takes
// the tool's default, and ranges are left to the hub operation.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "ov/core/json.hpp"
#include "ov/core/model/numbers.hpp"

namespace ov_mcp::server::args {

using ov_core::json::Value;

inline const Value* member(const Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A JSON string, else the default.
inline std::string text(const Value& args, std::string_view key, std::string_view fallback = {}) {
  const Value* v = member(args, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(fallback);
}

// A JSON string, else none.
inline std::optional<std::string> optional_text(const Value& args, std::string_view key) {
  const Value* v = member(args, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// A non-negative JSON integer; floats (1920.0), negatives, strings and null take the default.
inline uint64_t count(const Value& args, std::string_view key, uint64_t fallback) {
  const Value* v = member(args, key);
  if (!v) return fallback;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return fallback;
}

// As `count`, keeping the low 32 bits (4294967297 gives 1).
inline uint32_t size(const Value& args, std::string_view key, uint32_t fallback) {
  const Value* v = member(args, key);
  if (!v) return fallback;
  bool is_count = v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0);
  if (!is_count) return fallback;
  return static_cast<uint32_t>(count(args, key, 0) & 0xFFFFFFFFu);
}

// `size` of a key given as a whole number of at least 0; none when absent or anything else.
inline std::optional<uint32_t> given_size(const Value& args, std::string_view key) {
  const Value* v = member(args, key);
  if (!v || !(v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0))) return std::nullopt;
  return size(args, key, 0);
}

// Any JSON number, narrowed to 32 bits.
inline float seconds(const Value& args, std::string_view key, float fallback) {
  const Value* v = member(args, key);
  if (!v || !v->is_number()) return fallback;
  // Beyond the 32-bit range it becomes an infinity.
  return ov_core::model::narrow_f32(v->get<double>());
}

// JSON true or false; anything else is false.
inline bool flag(const Value& args, std::string_view key) {
  const Value* v = member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace ov_mcp::server::args
