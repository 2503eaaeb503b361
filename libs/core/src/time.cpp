/*
 * Turns instants, counted in nanoseconds from the Unix epoch, into RFC 3339 text and back. Both
 * written forms go through append_with and differ only in the zone suffix. Reading moves one
 * position through the text from left to right, checks the ranges of date and time once the whole
 * shape has been accepted, and returns a UTC instant or a message.
 */
#include "ov/core/time.hpp"

namespace ov_core {

// The tick of the system clock differs between standard libraries, so it is cast to nanoseconds
// here.
Instant now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

namespace {

// Appends `n` as exactly `width` decimal digits (n fits in them).
char* put_digits(char* p, int64_t n, int width) {
  // Filled from the right, so short numbers get leading zeros: 7 with width 2 becomes "07".
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  return p + width;
}

// Digits written by hand: every record of a long list carries instants, and this runs for each.
void append_with(std::string& out, Instant t, std::string_view zone) {
  using namespace std::chrono;
  // Split in whole integers: the day that begins before the earliest instant lies outside the
  // nanosecond range, so it can't be taken as a time point of its own.
  const int64_t total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = total / 1'000'000'000;
  int64_t ns = total % 1'000'000'000;
  // Division truncates towards zero, so an instant before 1970 leaves a negative remainder, which
  // is borrowed from the next larger unit. One millisecond before the epoch becomes second -1 with
  // 999'000'000 ns, then day -1 with second 86'399: 1969-12-31T23:59:59.999.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  int64_t day_number = secs / 86'400;
  int64_t of_day = secs % 86'400;
  if (of_day < 0) {
    of_day += 86'400;
    --day_number;
  }
  const year_month_day ymd{sys_days{days{day_number}}};
  const hours h{of_day / 3'600};
  const minutes m{(of_day % 3'600) / 60};
  const seconds s{of_day % 60};
  // An instant of nanoseconds lies between the years 1677 and 2262: always four digits.
  char buf[40];
  char* p = put_digits(buf, static_cast<int>(ymd.year()), 4);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = put_digits(p, h.count(), 2);
  *p++ = ':';
  p = put_digits(p, m.count(), 2);
  *p++ = ':';
  p = put_digits(p, s.count(), 2);
  // The fraction takes the shortest of no digits, 3, 6 or 9 that loses nothing: 500'000'000 ns
  // gives ".500" and 5 ns gives ".000000005".
  if (ns != 0) {
    *p++ = '.';
    if (ns % 1'000'000 == 0) p = put_digits(p, ns / 1'000'000, 3);
    else if (ns % 1'000 == 0) p = put_digits(p, ns / 1'000, 6);
    else p = put_digits(p, ns, 9);
  }
  out.append(buf, static_cast<size_t>(p - buf));
  out += zone;
}

std::string format_with(Instant t, std::string_view zone) {
  std::string out;
  append_with(out, t, zone);
  return out;
}

// Reads exactly `n` digits at `pos`; signs and spaces are refused, and a text that is too short
// gives false before a character is touched. `out` has a meaning only when the result is true.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string format_rfc3339(Instant t) { return format_with(t, "Z"); }
std::string format_rfc3339_db(Instant t) { return format_with(t, "+00:00"); }
void append_rfc3339(std::string& out, Instant t) { append_with(out, t, "Z"); }

std::expected<Instant, std::string> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  const char* const bad = "input contains invalid characters";
  int y, mo, d, h, mi, se;
  // The size tests must stand before the index they protect. A text under ten characters is
  // reported as ended too early, even if a wrong character came first, as with "nonsense".
  if (!digits(s, 0, 4, y) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, mo) || s.size() < 8 || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::unexpected(s.size() < 10 ? "premature end of input" : bad);
  size_t p = 10;
  if (p >= s.size()) return std::unexpected("premature end of input");
  if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return std::unexpected(bad);
  ++p;
  if (!digits(s, p, 2, h) || p + 2 >= s.size() || s[p + 2] != ':' || !digits(s, p + 3, 2, mi) ||
      p + 5 >= s.size() || s[p + 5] != ':' || !digits(s, p + 6, 2, se))
    return std::unexpected(p + 8 > s.size() ? "premature end of input" : bad);
  p += 8;
  int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    int64_t scale = 100'000'000;
    // ".5" adds 5 * 100'000'000 ns. After nine digits the scale is 0, so further digits add
    // nothing, and the length check below then refuses the text.
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      nanos += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == start || p - start > 9) return std::unexpected(bad);
  }
  if (p >= s.size()) return std::unexpected("premature end of input");
  int offset_min = 0;
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  if (upper(s[p]) == 'Z') {
    ++p;
  } else if (p + 3 <= s.size() && upper(s[p]) == 'U' && upper(s[p + 1]) == 'T' && upper(s[p + 2]) == 'C') {
    p += 3;
  } else if (s[p] == '+' || s[p] == '-') {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh, om;
    if (!digits(s, p, 2, oh)) return std::unexpected(bad);
    p += 2;
    // The colon is optional: -01:30 and -0130 are the same offset.
    if (p < s.size() && s[p] == ':') ++p;
    if (!digits(s, p, 2, om)) return std::unexpected(bad);
    p += 2;
    if (oh > 23 || om > 59) return std::unexpected("input is out of range");
    // The sign covers hours and minutes together, so -0130 is -90.
    offset_min = sign * (oh * 60 + om);
  } else {
    return std::unexpected(bad);
  }
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  if (p != s.size()) return std::unexpected("trailing input");
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A leap second (60) is accepted and folds into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::unexpected("input is out of range");
  // The text holds local time, so the offset is subtracted to get UTC: 14:00 at +02:00 becomes
  // 12:00.
  Instant t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{nanos} - minutes{offset_min};
  return t;
}

}  // namespace ov_core
