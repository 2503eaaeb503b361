#pragma once
// UTC instants with nanosecond resolution, and their RFC 3339 texts.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace ov_core {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

Instant now_utc();

// "2025-03-01T12:00:00Z", with a fraction of 3, 6 or 9 digits only when not zero.
std::string format_rfc3339(Instant t);
// The database form: the same text with "+00:00" in place of "Z".
std::string format_rfc3339_db(Instant t);
// Appends format_rfc3339(t) to `out`.
void append_rfc3339(std::string& out, Instant t);
// Date, "T"/"t"/blank, time with optional fraction, then "Z"/"z", "UTC" (any case) or
// a signed hh[:]mm offset; blanks after the offset are allowed. Converted to UTC.
std::expected<Instant, std::string> parse_rfc3339(std::string_view text);

}  // namespace ov_core
