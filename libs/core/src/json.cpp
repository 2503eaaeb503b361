/*
 * Reads JSON text into a tree of Node, prints trees as text, and converts between Node and the
 * library type Value. A recursive-descent Parser stamps a line and column on each value it
 * completes, so that errors found later, while records are filled, can still point into the text.
 * The functions in `detail` fill records from object or array nodes through tables of FieldReader
 * entries and check integers against their ranges. Failures travel as Error values, either inside
 * a Result or through an `err` parameter with a false return. Printing and error wording share the
 * same number and string formatting.
 */
#include "ov/core/json.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <cstring>

#include "ov/core/text.hpp"

namespace ov_core::json {

// ---- Node ----

Node Node::from_bool(bool b) {
  Node n;
  n.type = Type::Bool;
  n.boolean = b;
  return n;
}
// A value from zero up is stored as UInt, so an Int node made here is negative: 5 becomes UInt 5
// and -5 stays Int. read_unsigned relies on this when it refuses an Int node without looking at
// its value.
Node Node::from_int(int64_t v) {
  if (v >= 0) return from_uint(static_cast<uint64_t>(v));
  Node n;
  n.type = Type::Int;
  n.int_value = v;
  return n;
}
Node Node::from_uint(uint64_t v) {
  Node n;
  n.type = Type::UInt;
  n.uint_value = v;
  return n;
}
Node Node::from_double(double v) {
  // JSON has no form for NaN or infinity, so they turn into null here.
  if (!std::isfinite(v)) return null();
  Node n;
  n.type = Type::Float;
  n.float_value = v;
  return n;
}
Node Node::from_float(float v) {
  if (!std::isfinite(v)) return null();
  Node n;
  // The value is widened without loss, and the separate type tells the printer to use float
  // digits: 0.1f prints as 0.1, where the widened double would print as 0.10000000149011612.
  n.type = Type::Float32;
  n.float_value = static_cast<double>(v);
  return n;
}
Node Node::from_string(std::string s) {
  Node n;
  n.type = Type::String;
  n.string = std::move(s);
  return n;
}
Node Node::array() {
  Node n;
  n.type = Type::Array;
  return n;
}
Node Node::object() {
  Node n;
  n.type = Type::Object;
  return n;
}
// Does not look for an existing key: repeated keys are kept in the order they were added. find
// then returns the first of them, while to_value keeps the last. The returned reference allows
// calls to be chained.
Node& Node::add(std::string key, Node value) {
  members.emplace_back(std::move(key), std::move(value));
  return *this;
}
Node& Node::push(Node value) {
  items.push_back(std::move(value));
  return *this;
}
// A linear search. The pointer leads into `members`, so adding a member afterwards can leave it
// dangling; null means the key is absent.
const Node* Node::find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

double number_as_double(const Node& n) {
  switch (n.type) {
    case Node::Type::Int: return static_cast<double>(n.int_value);
    case Node::Type::UInt: return static_cast<double>(n.uint_value);
    // A node that is no number also ends up here, so the caller has to check the type first.
    default: return n.float_value;
  }
}

// ---- Errors ----

std::string describe(const Node& n) {
  // Gives the wording for "invalid type" and "invalid value" messages. Strings go through quote,
  // so a line break or quotation mark inside one appears escaped in the message. A Float32 is
  // shown with the digits of its widened double.
  switch (n.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Type::Int: return fmt::format("integer `{}`", n.int_value);
    case Node::Type::UInt: return fmt::format("integer `{}`", n.uint_value);
    case Node::Type::Float:
    case Node::Type::Float32: return fmt::format("floating point `{}`", format_f64(n.float_value));
    case Node::Type::String: return fmt::format("string {}", quote(n.string));
    case Node::Type::Array: return "sequence";
    case Node::Type::Object: return "map";
  }
  return "value";
}

Error make_error(const Node& at, std::string message) {
  if (at.line > 0) message += fmt::format(" at line {} column {}", at.line, at.column);
  return Error{std::move(message)};
}
Error invalid_type(const Node& at, std::string_view expected) {
  return make_error(at, fmt::format("invalid type: {}, expected {}", describe(at), expected));
}
Error missing_field(const Node& at, std::string_view key) {
  return make_error(at, fmt::format("missing field `{}`", key));
}
Error duplicate_field(const Node& at, std::string_view key) {
  return make_error(at, fmt::format("duplicate field `{}`", key));
}
// The wording depends on how many names there are: one gives "expected `a`", two give "expected
// `a` or `b`", and three give "expected one of `a`, `b`, `c`".
Error unknown_variant(const Node& at, std::string_view found, std::span<const std::string_view> names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) list += names.size() == 2 ? " or " : ", ";
    list += fmt::format("`{}`", names[i]);
  }
  if (names.empty()) return make_error(at, fmt::format("unknown variant `{}`, there are no variants", found));
  if (names.size() <= 2) return make_error(at, fmt::format("unknown variant `{}`, expected {}", found, list));
  return make_error(at, fmt::format("unknown variant `{}`, expected one of {}", found, list));
}
Error invalid_length(const Node& at, size_t found, std::string_view expected) {
  return make_error(at, fmt::format("invalid length {}, expected {}", found, expected));
}

namespace detail {

std::string elements_phrase(size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

std::string struct_what(std::string_view name) { return fmt::format("struct {}", name); }
std::string struct_variant_what(std::string_view name, std::string_view alt) {
  return fmt::format("struct variant {}::{}", name, alt);
}
std::string enum_what(std::string_view name) { return fmt::format("enum {}", name); }
std::string tagged_enum_what(std::string_view name) { return fmt::format("internally tagged enum {}", name); }
std::string array_length_what(size_t n) { return fmt::format("an array of length {}", n); }

// Call it only when more than `n` items follow `first`, as the first surplus item is accessed.
// With first = 1, n = 2 and four items, the Text path puts the error at items[3]; otherwise the
// array itself is reported as "invalid length 3, expected 2 elements in sequence".
Error trailing_items(const Node& arr, size_t first, size_t n, const ReadCtx& ctx) {
  if (ctx.path == ReadPath::Text) return make_error(arr.items[first + n], "trailing characters");
  return invalid_length(arr, arr.items.size() - first, fmt::format("{} in sequence", elements_phrase(n)));
}

// Fills a record from an object in two passes: the first reads the members present, in the order
// of the text, and the second settles the fields that did not occur. Keys without a matching entry
// are ignored, as is the key named by `skip`. On failure the record may already be partly filled,
// so the caller must not use it.
bool read_object_fields(const Node& obj, std::string_view skip, const ReadCtx& ctx,
                        std::span<const FieldReader> fields, void* record, Error& err) {
  // Bit i stands for fields[i]: after fields 0 and 2 the mask is 5. A table can therefore hold at
  // most 64 fields.
  uint64_t seen = 0;
  for (const auto& [key, val] : obj.members) {
    if (!skip.empty() && key == skip) continue;
    for (size_t i = 0; i < fields.size(); ++i) {
      const FieldReader& f = fields[i];
      if (f.key != key) continue;
      // The tree keeps repeated keys, so this is where a field given twice is refused.
      if (seen & (uint64_t{1} << i)) {
        err = duplicate_field(val, f.key);
        return false;
      }
      seen |= uint64_t{1} << i;
      if (!f.read(f.field, record, val, ctx, err)) return false;
      break;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldReader& f = fields[i];
    if (seen & (uint64_t{1} << i)) continue;
    // A default takes precedence over `optional`. An optional field without a default is left as
    // the record already has it, and for the rest the first one missing in table order is
    // reported.
    if (f.has_default) {
      f.take_default(f.field, record);
    } else if (!f.optional) {
      err = missing_field(obj, f.key);
      return false;
    }
  }
  return true;
}

// Fills a record by position: items[first + i] belongs to fields[i], so the order of the table is
// part of the format. `first` must not exceed the number of items, because the subtraction below
// is unsigned and would wrap around.
bool read_array_fields(const Node& arr, size_t first, std::string_view what, const ReadCtx& ctx,
                       std::span<const FieldReader> fields, void* record, Error& err) {
  size_t n = fields.size();
  size_t have = arr.items.size() - first;
  if (have > n) {
    err = trailing_items(arr, first, n, ctx);
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const FieldReader& f = fields[i];
    if (i >= have) {
      // Here only a default makes up for an item that is not there; `optional` alone is not
      // enough, unlike in the object form. With three fields, two items and no default on the
      // third, the error says "invalid length 2" and expects 3 elements.
      if (!f.has_default) {
        err = invalid_length(arr, i, fmt::format("{} with {}", what, elements_phrase(n)));
        return false;
      }
      f.take_default(f.field, record);
      continue;
    }
    if (!f.read(f.field, record, arr.items[first + i], ctx, err)) return false;
  }
  return true;
}

// Returns the position of the variant in `names`, so the order of the names matters to callers. A
// string is compared exactly, including its letter case.
Result<size_t> read_variant_tag(const Node& t, const ReadCtx& ctx, std::span<const std::string_view> names) {
  if (t.is_string()) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == t.string) return i;
    return std::unexpected(unknown_variant(t, t.string, names));
  }
  // Only a non-negative index names a variant; a negative or fractional one is of the wrong type.
  if (ctx.path == ReadPath::Buffered && t.type == Node::Type::UInt) {
    // With three names, index 2 is accepted and 3 is refused. On the Text path an integer does not
    // get this far and is reported as a wrong type.
    if (t.uint_value < names.size()) return static_cast<size_t>(t.uint_value);
    return std::unexpected(make_error(
        t, fmt::format("invalid value: {}, expected variant index 0 <= i < {}", describe(t), names.size())));
  }
  return std::unexpected(invalid_type(t, "variant identifier"));
}

// Both integer types need handling, since values from zero up arrive as UInt. With a range of -128
// to 127, Int -129 and UInt 200 are refused as invalid values, while a float is a wrong type even
// when it is whole, such as 1.0.
Result<int64_t> read_signed(const Node& n, int64_t lo, int64_t hi, std::string_view type_name) {
  if (n.type == Node::Type::Int) {
    if (n.int_value < lo || n.int_value > hi)
      return std::unexpected(make_error(n, fmt::format("invalid value: {}, expected {}", describe(n), type_name)));
    return n.int_value;
  }
  if (n.type == Node::Type::UInt) {
    // Only the upper limit is compared here, which needs `lo` to be at most zero. `hi` must not be
    // negative, or the cast would turn it into a huge limit.
    if (n.uint_value > static_cast<uint64_t>(hi))
      return std::unexpected(make_error(n, fmt::format("invalid value: {}, expected {}", describe(n), type_name)));
    return static_cast<int64_t>(n.uint_value);
  }
  return std::unexpected(invalid_type(n, type_name));
}

Result<uint64_t> read_unsigned(const Node& n, uint64_t hi, std::string_view type_name) {
  if (n.type == Node::Type::UInt) {
    if (n.uint_value > hi)
      return std::unexpected(make_error(n, fmt::format("invalid value: {}, expected {}", describe(n), type_name)));
    return n.uint_value;
  }
  // An Int node stands for a negative number, so the type is right but the value cannot fit.
  if (n.type == Node::Type::Int)
    return std::unexpected(make_error(n, fmt::format("invalid value: {}, expected {}", describe(n), type_name)));
  return std::unexpected(invalid_type(n, type_name));
}

}  // namespace detail

Result<Instant> Codec<Instant>::read(const Node& n, const ReadCtx&) {
  if (!n.is_string()) return std::unexpected(invalid_type(n, "an RFC 3339 formatted date and time string"));
  auto t = parse_rfc3339(n.string);
  // The date parser knows nothing of the document, so its message gets the node's position added
  // here.
  if (!t) return std::unexpected(make_error(n, t.error()));
  return *t;
}

// ---- Number and string text ----

namespace {

// Shortest round-trip text of a finite value, with ".0" on whole values, appended to `out`.
template <class F>
void append_shortest(std::string& out, F v) {
  // Without a precision, to_chars writes the fewest digits that read back as the same F, which is
  // why a float must arrive here as a float and not as a double. The buffer is far longer than any
  // such text.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  out.append(text);
  // The ".0" makes the parser read the value back as a float: 1.0 comes out of to_chars as "1" and
  // would otherwise return as an integer. A text such as "1e+300" already shows that it is a
  // float.
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) out += "null";
  else append_shortest(out, v);
}

template <class I>
void append_integer(std::string& out, I v) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

std::string format_f64(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

// Keeps the shorter float digits, so 0.1f gives "0.1"; passing the same value to format_f64 would
// widen it and give many more.
std::string format_f32(float v) {
  if (!std::isfinite(v)) return "null";
  std::string out;
  append_shortest(out, v);
  return out;
}

namespace {

// Bytes that a string literal holds as they are: everything but the quotation mark, the
// backslash and the control characters.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (size_t c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

void append_escaped(std::string& out, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  char short_form = 0;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    default: break;
  }
  if (short_form) {
    const char escaped[2] = {'\\', short_form};
    out.append(escaped, 2);
  } else {
    const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
    out.append(escaped, 6);
  }
}

}  // namespace

namespace {

// Whether any of the eight bytes of `w` needs escaping: below 0x20, a quotation mark or a
// backslash (bytes from 0x80 up are plain).
inline bool word_needs_escape(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t highs = 0x8080808080808080ull;
  // Taking 1 from a zero byte borrows and sets its high bit, while `~x` drops bytes whose high bit
  // was set before. A borrow can also mark the byte above a real zero, but the yes or no for the
  // whole word stays right.
  auto has_zero = [](uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  // The same test with 0x20: 0x1F - 0x20 wraps to 0xFF and is caught, 0x20 gives 0 and passes, and
  // 0xC3 is left out by `~w`.
  const bool control = ((w - ones * 0x20) & ~w & highs) != 0;
  // The XOR turns exactly the bytes equal to the searched character into zero, which has_zero then
  // finds.
  return control || has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\'));
}

// The end of the run of plain bytes that starts at `p`: eight bytes at a time while no byte of
// them needs escaping, then byte by byte.
inline const char* plain_run_end(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t w;
    // Copying the bytes avoids an unaligned read through a cast pointer. The byte order of the
    // machine does not matter, as the test asks only whether some byte matches.
    std::memcpy(&w, p, 8);
    // `p` stays at the start of this word, and the byte loop below finds the exact place within
    // it. That loop also handles a tail of fewer than eight bytes.
    if (word_needs_escape(w)) break;
    p += 8;
  }
  while (p < end && kPlainByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The length of the literal's body once escaped.
size_t escaped_size(std::string_view s) {
  size_t n = s.size();
  const char* p = s.data();
  const char* const end = p + s.size();
  // Each round stops at a byte that needs escaping, counts it and steps past it; the loop ends
  // once a run reaches the end of the text.
  while ((p = plain_run_end(p, end)) < end) {
    const auto c = static_cast<unsigned char>(*p++);
    const bool short_form = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f';
    n += short_form ? 1 : 5;
  }
  return n;
}

}  // namespace

// Appends the text as a JSON literal, quotation marks included. `s` must not point into `out`,
// because growing `out` may move its memory. Bytes from 0x80 up are copied unchecked, so the
// output is valid UTF-8 only if the input is.
void quote_to(std::string& out, std::string_view s) {
  // A long text (a whole printed project inside an answer) gets its room at once: growing
  // by doubling would copy it again and again.
  if (s.size() > 4096) out.reserve(out.size() + escaped_size(s) + 4096);
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    // Runs of plain bytes are copied whole: long texts (a whole printed project) are mostly that.
    const char* run = p;
    p = plain_run_end(p, end);
    out.append(run, static_cast<size_t>(p - run));
    // The run stopped either at the end or at a byte that needs escaping, and only the second
    // leaves something to escape.
    if (p == end) break;
    append_escaped(out, static_cast<unsigned char>(*p++));
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  quote_to(out, s);
  return out;
}

// ---- Printing ----

namespace {

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Members are written in stored order, repeated keys included. `depth` is the level of the node
// itself, and its children are indented one step further. The recursion goes as deep as the tree;
// only parsed trees are held to kMaxDepth.
void print_node(std::string& out, const Node& n, bool pretty, int depth) {
  switch (n.type) {
    case Node::Type::Null: out += "null"; break;
    case Node::Type::Bool: out += n.boolean ? "true" : "false"; break;
    case Node::Type::Int: append_integer(out, n.int_value); break;
    case Node::Type::UInt: append_integer(out, n.uint_value); break;
    case Node::Type::Float: append_f64(out, n.float_value); break;
    case Node::Type::Float32: {
      // Narrowing gives back the exact float that from_float widened, and with it the short
      // digits.
      const auto f = static_cast<float>(n.float_value);
      if (!std::isfinite(f)) out += "null";
      else append_shortest(out, f);
      break;
    }
    case Node::Type::String: quote_to(out, n.string); break;
    case Node::Type::Array:
      out += '[';
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i) out += ',';
        if (pretty) newline(out, depth + 1);
        print_node(out, n.items[i], pretty, depth + 1);
      }
      // An empty array stays "[]" in pretty form too, without a line break between the brackets.
      if (pretty && !n.items.empty()) newline(out, depth);
      out += ']';
      break;
    case Node::Type::Object:
      out += '{';
      for (size_t i = 0; i < n.members.size(); ++i) {
        if (i) out += ',';
        if (pretty) newline(out, depth + 1);
        quote_to(out, n.members[i].first);
        // The second argument is the number of characters taken from ": ", so compact output gets
        // the colon alone.
        out.append(": ", pretty ? 2 : 1);
        print_node(out, n.members[i].second, pretty, depth + 1);
      }
      if (pretty && !n.members.empty()) newline(out, depth);
      out += '}';
      break;
  }
}

// Follows the same layout rules as print_node, so a change to one usually belongs in both. Members
// come out in the order in which the Value's own object type iterates.
void print_value(std::string& out, const Value& v, bool pretty, int depth) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: append_integer(out, v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: append_integer(out, v.get<uint64_t>()); break;
    case Value::value_t::number_float: append_f64(out, v.get<double>()); break;
    case Value::value_t::string: quote_to(out, v.get_ref<const std::string&>()); break;
    // Binary data has no JSON text form and is written as null, as to_node also treats it.
    case Value::value_t::binary: out += "null"; break;
    case Value::value_t::array: {
      const auto& items = v.get_ref<const Value::array_t&>();
      out += '[';
      bool first = true;
      for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, depth + 1);
        print_value(out, item, pretty, depth + 1);
      }
      if (pretty && !items.empty()) newline(out, depth);
      out += ']';
      break;
    }
    case Value::value_t::object: {
      const auto& members = v.get_ref<const Value::object_t&>();
      out += '{';
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, depth + 1);
        quote_to(out, key);
        out.append(": ", pretty ? 2 : 1);
        print_value(out, item, pretty, depth + 1);
      }
      if (pretty && !members.empty()) newline(out, depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string print(const Node& node, bool pretty) {
  std::string out;
  print_node(out, node, pretty, 0);
  return out;
}

std::string print(const Value& value, bool pretty) {
  std::string out;
  print_value(out, value, pretty, 0);
  return out;
}

// Appends a value inside a larger text that the caller is building. The first line gets no
// indentation; `depth` affects only the lines after it. At depth 1, a pretty [1] puts the 1 after
// four spaces and the closing bracket after two.
void print_to(std::string& out, const Value& value, bool pretty, int depth) { print_value(out, value, pretty, depth); }

// ---- Node <-> Value ----

Value to_value(const Node& n) {
  // Copies the whole tree and leaves the node unchanged. Line and column have no place in a Value
  // and are lost.
  switch (n.type) {
    case Node::Type::Null: return Value(nullptr);
    case Node::Type::Bool: return Value(n.boolean);
    case Node::Type::Int: return Value(n.int_value);
    case Node::Type::UInt: return Value(n.uint_value);
    case Node::Type::Float:
    // The mark of a float is lost here: 0.1f becomes a plain double and later prints as
    // 0.10000000149011612.
    case Node::Type::Float32: return Value(n.float_value);
    case Node::Type::String: return Value(n.string);
    case Node::Type::Array: {
      Value a = Value::array();
      auto& items = a.get_ref<Value::array_t&>();
      items.reserve(n.items.size());
      for (const auto& item : n.items) items.push_back(to_value(item));
      return a;
    }
    case Node::Type::Object: {
      Value o = Value::object();
      // A repeated key keeps its later value.
      auto& members = o.get_ref<Value::object_t&>();
      for (const auto& [k, v] : n.members) members.insert_or_assign(k, to_value(v));
      return o;
    }
  }
  return Value(nullptr);
}

// The reverse of to_value, though not an exact one: discarded and binary values become null, as do
// NaN and infinities through from_double. No positions are set on the new nodes.
Node to_node(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary: return Node::null();
    case Value::value_t::boolean: return Node::from_bool(v.get<bool>());
    // A signed integer from zero up turns into UInt on the way, as from_int decides.
    case Value::value_t::number_integer: return Node::from_int(v.get<int64_t>());
    case Value::value_t::number_unsigned: return Node::from_uint(v.get<uint64_t>());
    case Value::value_t::number_float: return Node::from_double(v.get<double>());
    case Value::value_t::string: return Node::from_string(v.get<std::string>());
    case Value::value_t::array: {
      Node a = Node::array();
      a.items.reserve(v.size());
      for (const auto& item : v) a.push(to_node(item));
      return a;
    }
    case Value::value_t::object: {
      Node o = Node::object();
      o.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) o.add(it.key(), to_node(it.value()));
      return o;
    }
  }
  return Node::null();
}

// ---- Parsing ----

namespace {

// Limits how many arrays and objects may be nested, and with it the parser's recursion on the
// stack: 128 levels pass and the 129th fails.
constexpr int kMaxDepth = 128;

// The power of ten of the leading significant digit of a JSON number's text (0 for a
// zero), with the exponent saturated: its sign tells an overflow from an underflow
// whatever the exponent's letter case or its digits' count.
int64_t decimal_magnitude(std::string_view text) {
  // The exponent is capped after each digit, so the product below stays near 11 trillion at most
  // and cannot overflow, however many digits follow.
  constexpr int64_t kLimit = int64_t{1} << 40;
  size_t i = text.starts_with('-') ? 1 : 0;
  int64_t magnitude = 0;
  bool significant = false;
  int64_t int_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Leading zeros are not counted. For 12.5e3 there are two integer digits, so the magnitude
    // starts at 1, and the exponent raises it to 4: the number is 1.25e4.
    if (significant) ++int_digits;
    else if (text[i] != '0') significant = true, int_digits = 1;
  }
  if (significant) magnitude = int_digits - 1;
  if (i < text.size() && text[i] == '.') {
    int64_t place = 0;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      --place;
      // Only used when the integer part is zero: in 0.004 the first other digit stands at place
      // -3, which becomes the magnitude.
      if (!significant && text[i] != '0') significant = true, magnitude = place;
    }
  }
  // A zero stays a zero whatever exponent follows, so the exponent is not read.
  if (!significant) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t exponent = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      exponent = std::min(exponent * 10 + (text[i] - '0'), kLimit);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

// Walks once over a text that must outlive the parser. Each parsing method starts at the first
// character of its construct, except parse_string_body, which starts after the opening quotation
// mark, and on success leaves the position just past the end. The methods do not skip leading
// whitespace; their callers do.
class Parser {
 public:
  explicit Parser(std::string_view text, Leniency leniency = {}) : s_(text), leniency_(leniency) {}

  Result<Node> parse_document() {
    skip_ws();
    if (at_end()) {
      fail("EOF while parsing a value");
      return std::unexpected(std::move(err_));
    }
    Node root;
    if (!parse_value(0, root)) return std::unexpected(std::move(err_));
    skip_ws();
    if (!at_end()) {
      // Stepping over the offending character first makes the reported column point at it: for "1
      // 2" the error is at column 3.
      advance();
      fail("trailing characters");
      return std::unexpected(std::move(err_));
    }
    return root;
  }

 private:
  // Every value is parsed in place, into the node that holds it: no node is moved on the way
  // up. A failure leaves its error in err_ and returns false.
  std::string_view s_;
  Leniency leniency_;
  // A byte offset, whereas col_ counts characters: after the literal "é" has been read, pos_ has
  // moved by 4 and col_ by 3.
  size_t pos_ = 0;
  uint32_t line_ = 1;
  // The number of characters taken on the current line, so it is 0 before the first one and a
  // reported column counts from 1.
  uint32_t col_ = 0;
  Error err_;

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  // Does not check for the end of the text, so at_end must have been ruled out before. All steps
  // over a possible line break go through here, which keeps line_ right.
  char advance() {
    char c = s_[pos_++];
    if (c == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    return c;
  }
  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        advance();
      else
        break;
    }
  }
  // Returns false so that a caller can write `return fail(...)`. The position is that of the last
  // character taken, which is why many callers advance over the bad one first.
  bool fail(std::string_view msg) {
    err_ = Error{fmt::format("{} at line {} column {}", msg, line_, col_)};
    return false;
  }
  // Called once a value is complete, so the stored position is that of its last character: `true`
  // at the start of a text gets column 4. Returns true so that it can end a successful parse.
  bool mark(Node& n) const {
    n.line = line_;
    n.column = col_;
    return true;
  }

  // The first character alone decides what is parsed, except for a minus sign. `out` must be a
  // fresh node, as its parts are filled in and not reset.
  bool parse_value(int depth, Node& out) {
    if (at_end()) return fail("EOF while parsing a value");
    char c = peek();
    switch (c) {
      case '{': return parse_object(depth, out);
      case '[': return parse_array(depth, out);
      case '"':
        advance();
        out.type = Node::Type::String;
        return parse_string_body(out.string) && mark(out);
      case 't':
        out.type = Node::Type::Bool;
        out.boolean = true;
        return parse_literal("true", out);
      case 'f':
        out.type = Node::Type::Bool;
        out.boolean = false;
        return parse_literal("false", out);
      // No type is set for null: the node keeps the one it was created with.
      case 'n': return parse_literal("null", out);
      default:
        // Two characters are compared after a minus, so that -1 still goes to parse_number and
        // only -I is taken as an infinity.
        if (leniency_.non_finite_words && (c == 'N' || c == 'I' || (c == '-' && s_.substr(pos_, 2) == "-I")))
          return parse_non_finite(out);
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        advance();
        return fail("expected value");
    }
  }

  // Does not look at what follows the word: in `truex` the value is accepted, and the caller then
  // fails on the x.
  bool parse_literal(std::string_view word, Node& out) {
    for (char w : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != w) {
        advance();
        return fail("expected ident");
      }
      advance();
    }
    return mark(out);
  }

  // NaN, Inf, Infinity, -Inf, -Infinity.
  bool parse_non_finite(Node& out) {
    const bool neg = peek() == '-';
    if (neg) advance();
    if (!at_end() && peek() == 'N') {
      if (neg) return fail("invalid number");
      if (!parse_literal("NaN", out)) return false;
      return non_finite(out, std::numeric_limits<double>::quiet_NaN());
    }
    if (!parse_literal("Inf", out)) return false;
    // An `i` after Inf commits to the long form, so "Infin" is an error and not Inf with something
    // behind it.
    if (!at_end() && peek() == 'i' && !parse_literal("inity", out)) return false;
    return non_finite(out, neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  // Node::from_double keeps only finite values (the program writes no other): set by hand.
  bool non_finite(Node& out, double v) {
    out.type = Node::Type::Float;
    out.float_value = v;
    return mark(out);
  }

  // Checks the JSON grammar by hand before converting, because from_chars accepts forms that JSON
  // forbids, such as 01 or 1. with nothing after the point.
  bool parse_number(Node& out) {
    size_t start = pos_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      advance();
    }
    if (at_end()) return fail("EOF while parsing a value");
    // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        return fail("invalid number");
      }
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      advance();
      return fail("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) {
        if (!at_end()) advance();
        return fail("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) {
        if (!at_end()) advance();
        return fail("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string_view text = s_.substr(start, pos_ - start);
    // Separate signed and unsigned conversions give the full range on both sides.
    // 18446744073709551615 still fits as UInt, while one more overflows, drops out of this block
    // and is read as a double.
    if (!is_float) {
      if (neg) {
        int64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          // The assignment replaces the whole node, so the position has to be set after it.
          out = Node::from_int(v);
          return mark(out);
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          out = Node::from_uint(v);
          return mark(out);
        }
      }
      // Integers beyond 64 bits are read as floats.
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars gives the same error for both ends of the range, so the magnitude of the text
    // decides: 1e400 yields 400 and fails, while 1e-400 yields -400 and becomes zero with its sign
    // kept.
    if (r.ec == std::errc::result_out_of_range) {
      // Too small underflows to zero; too large is an error, as infinity has no JSON form.
      if (decimal_magnitude(text) >= 0) return fail("number out of range");
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return fail("invalid number");
    }
    out = Node::from_double(d);
    return mark(out);
  }

  bool parse_hex4(uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = advance();
      // Each digit moves the earlier ones up by four bits, so 00e9 gives 0xE9, and four digits
      // cannot exceed 0xFFFF.
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return fail("invalid escape");
    }
    return true;
  }

  // Appends the decoded text to `out`, for member keys as well as string values. Each round takes
  // one escape, one run of ASCII or one multi-byte character. After a failure `out` holds the part
  // read so far.
  bool parse_string_body(std::string& out) {
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return true;
      }
      if (c == '\\') {
        advance();
        if (at_end()) return fail("EOF while parsing a string");
        char e = advance();
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp = 0;
            if (!parse_hex4(cp)) return false;
            // The second half of a surrogate pair has no meaning without a first half before it.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                return fail("unexpected end of hex escape");
              advance();
              advance();
              uint32_t lo = 0;
              if (!parse_hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            text::append_utf8(out, cp);
            break;
          }
          default: return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c < 0x80) {
        // A run of plain ASCII is taken whole; it holds no line break, so only the column moves.
        const size_t start = pos_;
        // The current byte has already passed all the stop conditions, so the run holds at least
        // one byte and the outer loop moves forward.
        while (pos_ < s_.size()) {
          const auto b = static_cast<unsigned char>(s_[pos_]);
          if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
          ++pos_;
        }
        out.append(s_.substr(start, pos_ - start));
        col_ += static_cast<uint32_t>(pos_ - start);
        continue;
      }
      const auto seq = text::decode_utf8(s_.substr(pos_));
      const size_t n = seq.length;
      // Malformed UTF-8 is refused, so parsed strings hold only sequences that the decoder
      // accepts.
      if (!seq.valid) {
        advance();
        return fail("invalid unicode code point");
      }
      out.append(s_.substr(pos_, n));
      // Stepping over n bytes adds n to the column, and the line after takes n - 1 back: a
      // two-byte character counts as one.
      for (size_t i = 0; i < n; ++i) advance();
      // Columns count characters, not bytes.
      col_ -= static_cast<uint32_t>(n - 1);
    }
  }

  bool parse_array(int depth, Node& out) {
    if (depth + 1 > kMaxDepth) {
      advance();
      return fail("recursion limit exceeded");
    }
    advance();  // [
    out.type = Node::Type::Array;
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      return mark(out);
    }
    while (true) {
      // The reference to the new element stays valid during the recursive call, because this list
      // grows again only after the call has returned.
      if (!parse_value(depth + 1, out.items.emplace_back())) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      char c = advance();
      if (c == ']') return mark(out);
      if (c != ',') return fail("expected `,` or `]`");
      skip_ws();
      // Without this check the bracket would reach parse_value, which fails with the vaguer
      // "expected value".
      if (!at_end() && peek() == ']') {
        advance();
        return fail("trailing comma");
      }
    }
  }

  // Repeated keys are accepted and kept as separate members, leaving it to the users of the tree
  // to refuse or merge them.
  bool parse_object(int depth, Node& out) {
    if (depth + 1 > kMaxDepth) {
      advance();
      return fail("recursion limit exceeded");
    }
    advance();  // {
    out.type = Node::Type::Object;
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      return mark(out);
    }
    // Room for a usual object's members at once: a list grown one by one moves every member
    // (a whole subtree each) again on each growth.
    out.members.reserve(8);
    while (true) {
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        return fail("key must be a string");
      }
      advance();
      // The member is created before its key is read, so key and value are both written directly
      // into place.
      auto& member = out.members.emplace_back();
      if (!parse_string_body(member.first)) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (advance() != ':') return fail("expected `:`");
      skip_ws();
      if (!parse_value(depth + 1, member.second)) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      char c = advance();
      if (c == '}') return mark(out);
      if (c != ',') return fail("expected `,` or `}`");
      skip_ws();
      // Tells a comma before the closing brace apart from a key that is not a string, which the
      // check at the top of the loop would report.
      if (!at_end() && peek() == '}') {
        advance();
        return fail("trailing comma");
      }
    }
  }
};

}  // namespace

// Uses the default leniency. The nodes own their strings, so the text may be released afterwards.
Result<Node> parse_node(std::string_view text) {
  return Parser(text).parse_document();
}

namespace {

// to_value of a node no longer needed: its texts and keys move into the value.
Value take_value(Node& n) {
  // Leaves the strings of the node moved from, so it may be called only on a tree that is about to
  // be dropped.
  switch (n.type) {
    case Node::Type::String: return Value(std::move(n.string));
    case Node::Type::Array: {
      Value a = Value::array();
      auto& items = a.get_ref<Value::array_t&>();
      items.reserve(n.items.size());
      for (auto& item : n.items) items.push_back(take_value(item));
      return a;
    }
    case Node::Type::Object: {
      Value o = Value::object();
      auto& members = o.get_ref<Value::object_t&>();
      // Must treat repeated keys as to_value does: {"a":1,"a":2} gives a = 2.
      for (auto& [k, v] : n.members) members.insert_or_assign(std::move(k), take_value(v));
      return o;
    }
    // The other types hold no text worth moving, so copying them costs nothing extra.
    default: return to_value(n);
  }
}

}  // namespace

Result<Value> parse_value(std::string_view text) {
  auto n = parse_node(text);
  if (!n) return std::unexpected(n.error());
  // The tree is local to this function, so its texts can be taken instead of copied.
  return take_value(*n);
}

// If the leniency admits the non-finite words, the Value can hold NaN or an infinity, which print
// then writes as null.
Result<Value> parse_value(std::string_view text, Leniency leniency) {
  auto n = Parser(text, leniency).parse_document();
  if (!n) return std::unexpected(n.error());
  return take_value(*n);
}

}  // namespace ov_core::json
