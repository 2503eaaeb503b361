#pragma once
// Shared helpers of the record tests: read a text by one of the three paths, and run
// tables of read cases.
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>

#include "ov/core/json.hpp"

namespace ov_test {

using ov_core::json::ReadPath;

inline const char* path_name(ReadPath p) {
  switch (p) {
    case ReadPath::Text: return "text";
    case ReadPath::Value: return "value";
    case ReadPath::Buffered: return "buffered";
  }
  return "?";
}

// Reads `text` as T by the given path: straight from text, through a JSON value, or from
// the parsed node as a buffered object.
template <class T>
ov_core::json::Result<T> read_as(ReadPath path, std::string_view text) {
  using namespace ov_core::json;
  if (path == ReadPath::Text) return from_text<T>(text);
  if (path == ReadPath::Value) {
    auto v = parse_value(text);
    if (!v) return std::unexpected(v.error());
    return from_value<T>(*v);
  }
  auto n = parse_node(text);
  if (!n) return std::unexpected(n.error());
  return from_buffered<T>(*n);
}

template <class T>
std::string error_of(const ov_core::json::Result<T>& r) {
  return r ? std::string("<read fine>") : r.error().message;
}

struct ReadCase {
  std::string text;
  ReadPath path;
  const char* error;  // nullptr: the read succeeds; else a part of the error text
};

template <class T>
void expect_reads(std::span<const ReadCase> cases) {
  for (const auto& c : cases) {
    auto r = read_as<T>(c.path, c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << path_name(c.path) << ": " << c.text << " -> " << error_of(r);
    } else {
      ASSERT_FALSE(r.has_value()) << path_name(c.path) << ": " << c.text << " read but should fail with " << c.error;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos)
          << path_name(c.path) << ": " << c.text << " -> " << r.error().message;
    }
  }
}

// The same case on all three paths.
inline std::vector<ReadCase> on_every_path(std::string text, const char* error) {
  return {{text, ReadPath::Text, error}, {text, ReadPath::Value, error}, {text, ReadPath::Buffered, error}};
}

// 2025-03-01T12:00:00Z plus the given nanoseconds.
inline ov_core::Instant at(int64_t ns = 0) {
  using namespace std::chrono;
  return sys_days{2025y / March / 1} + 12h + nanoseconds{ns};
}

}  // namespace ov_test
