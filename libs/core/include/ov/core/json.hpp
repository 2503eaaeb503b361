#pragma once
// The one JSON layer of the system.
//
// Two written forms:
//  - the text form: compact (or indented) text with a record's keys in declaration order;
//  - the value form: a `Value` (nlohmann::json, whose objects keep their keys sorted by bytes).
// Both are produced from one `Node` tree, which each record's codec writes once.
//
// Three reading paths (`ReadPath`): from a `Value`, from a buffered object (a `Node` that kept
// every key in order, as a tagged command or inverse action buffers its content) and from text.
// They share one reader per type; they differ only in the few places the path is consulted.
//
// Records declare their fields in a table (see `field`), and every error text
// ("missing field `x`", "duplicate field `x`", "invalid type: ...", "unknown variant ...",
// "invalid length ...") comes from this one place.
#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/core/error.hpp"
#include "ov/core/ids.hpp"
#include "ov/core/model/numbers.hpp"
#include "ov/core/time.hpp"

namespace ov_core::json {

// The value form. Objects iterate and print in ascending byte order of their keys.
using Value = nlohmann::json;

// A JSON tree that keeps what `Value` loses: key order, repeated keys, whether a number
// is a 32-bit float, and where in the source text each value ended (line 0: not from text).
struct Node {
  enum class Type { Null, Bool, Int, UInt, Float, Float32, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  int64_t int_value = 0;     // Type::Int (negative integers)
  uint64_t uint_value = 0;   // Type::UInt (non-negative integers)
  double float_value = 0.0;  // Type::Float, and Type::Float32 (the 32-bit value, widened)
  std::string string;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  uint32_t line = 0;
  uint32_t column = 0;

  static Node null() { return Node{}; }
  static Node from_bool(bool b);
  static Node from_int(int64_t v);
  static Node from_uint(uint64_t v);
  static Node from_double(double v);
  static Node from_float(float v);
  static Node from_string(std::string s);
  static Node array();
  static Node object();

  bool is_null() const { return type == Type::Null; }
  bool is_object() const { return type == Type::Object; }
  bool is_array() const { return type == Type::Array; }
  bool is_string() const { return type == Type::String; }
  bool is_number() const {
    return type == Type::Int || type == Type::UInt || type == Type::Float || type == Type::Float32;
  }

  // Appends a member (objects) or an item (arrays); returns *this for chaining.
  Node& add(std::string key, Node value);
  Node& push(Node value);
  // The first member with this key, or nullptr.
  const Node* find(std::string_view key) const;
};

// A JSON error: its text is what "JSON error: " is followed by.
struct Error {
  std::string message;
  const std::string& display() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline CoreError to_core(const Error& e) { return CoreError::json(e.message); }

enum class ReadPath { Value, Buffered, Text };

struct ReadCtx {
  ReadPath path = ReadPath::Value;
};

// ---- Text, nodes and values ----

// Parses JSON text: one value, then only blanks; arrays and objects nest at most 128 deep.
// Repeated keys are kept (the readers decide); positions are recorded on every node.
Result<Node> parse_node(std::string_view text);
// Parses JSON text into a value; a repeated key keeps its later occurrence.
Result<Value> parse_value(std::string_view text);

// What a reader of another program's JSON also takes. The program's own JSON never does.
struct Leniency {
  // The words NaN, Inf and Infinity (the last two with an optional minus) as numbers, as
  // OpenTimelineIO writes them for an unbounded or unknown time.
  bool non_finite_words = false;
};
Result<Value> parse_value(std::string_view text, Leniency leniency);

Value to_value(const Node& node);
Node to_node(const Value& value);

// Prints compact, or indented by two spaces with ": " after keys.
std::string print(const Node& node, bool pretty = false);
std::string print(const Value& value, bool pretty = false);
// Appends the printed value to `out` (no text of its own in between). Indented text continues
// from `depth`, the value's nesting depth in a larger text printed around it.
void print_to(std::string& out, const Value& value, bool pretty = false, int depth = 0);

// Shortest text that reads back to the same value; whole values keep ".0".
std::string format_f64(double v);
std::string format_f32(float v);
// A JSON string literal with the quotation marks.
std::string quote(std::string_view s);
// Appends the string literal to `out`.
void quote_to(std::string& out, std::string_view s);

namespace detail {
// A line break and the indentation of `depth` in indented text.
inline void print_newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}
}  // namespace detail

// ---- Errors in the common wording ----

// What a node is, as error texts name it: "integer `5`", "string \"a\"", "map", ...
std::string describe(const Node& n);
Error make_error(const Node& at, std::string message);
Error invalid_type(const Node& at, std::string_view expected);
Error missing_field(const Node& at, std::string_view key);
Error duplicate_field(const Node& at, std::string_view key);
Error unknown_variant(const Node& at, std::string_view found, std::span<const std::string_view> names);
Error invalid_length(const Node& at, size_t found, std::string_view expected);

// ---- Codecs ----
//
// Codec<T> offers:
//   static Node write(const T&);
//   static Result<T> read(const Node&, const ReadCtx&);

template <class T, class Enable = void>
struct Codec;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A field of a record: its key, the member, and whether an absent value leaves the key out.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omit_if_absent = false;
  // When set, an absent key takes this value (an explicit null is still read by the type's rule).
  M (*make_default)() = nullptr;
  using record_type = R;
  using member_type = M;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member, false, nullptr};
}
// For the rare optional field that is left out when absent instead of written as null.
template <class R, class M>
constexpr Field<R, M> field_omit_absent(std::string_view key, M R::*member) {
  static_assert(is_optional<M>::value);
  return Field<R, M>{key, member, true, nullptr};
}
// A field with a default for an absent key: `field_default("fps_num", &T::fps_num, [] { return 24u; })`.
// The callable must be captureless and return exactly the member's type.
template <class R, class M, class F>
Field<R, M> field_default(std::string_view key, M R::*member, F make) {
  M (*fn)() = make;
  return Field<R, M>{key, member, false, fn};
}

// A record: `static constexpr std::string_view json_name` and `static auto json_fields()`
// returning a tuple of `field(...)`.
template <class R>
concept Record = requires {
  { R::json_name } -> std::convertible_to<std::string_view>;
  R::json_fields();
};

// Unit enumerations: specialise EnumNames<E> with `name` and `names` (snake_case, in
// declaration order), and optionally `display` (UpperCamelCase display names).
template <class E>
struct EnumNames;

template <class E>
concept UnitEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::name;
  EnumNames<E>::names;
};

// A value outside the declared ones (a cast from a number) has the empty name, which no
// reader accepts, rather than reading past the table.
template <UnitEnum E>
constexpr std::string_view enum_name(E e) {
  const auto i = static_cast<size_t>(e);
  return i < std::size(EnumNames<E>::names) ? std::string_view(EnumNames<E>::names[i]) : std::string_view();
}
template <UnitEnum E>
std::string_view enum_display(E e) {
  const auto i = static_cast<size_t>(e);
  return i < std::size(EnumNames<E>::display) ? std::string_view(EnumNames<E>::display[i]) : std::string_view();
}
template <UnitEnum E>
std::optional<E> enum_from_name(std::string_view s) {
  const auto& names = EnumNames<E>::names;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

// Internally tagged enumerations are std::variant<Alt...>; each Alt is a record whose
// `json_tag` is the variant's snake_case name and `json_name` its UpperCamelCase name.
// Specialise TaggedEnum<V> with `name` (e.g. "ClipSource") and `tag` (e.g. "source_kind").
template <class V>
struct TaggedEnum;

template <class V>
concept Tagged = requires {
  TaggedEnum<V>::name;
  TaggedEnum<V>::tag;
};

namespace detail {

template <class R, class F>
void for_each_field(F&& f) {
  std::apply([&](auto&&... fs) { (f(fs), ...); }, R::json_fields());
}

template <class R>
constexpr size_t field_count() {
  return std::tuple_size_v<decltype(R::json_fields())>;
}

template <class R>
void write_fields(const R& r, Node& out) {
  for_each_field<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::member_type;
    const M& v = r.*(f.member);
    if constexpr (is_optional<M>::value) {
      if (f.omit_if_absent && !v.has_value()) return;
    }
    out.add(std::string(f.key), Codec<M>::write(v));
  });
}

// A record's fields as the readers see them: one entry per field of its table, with the
// typed work (reading a member, taking a default) behind function pointers. The loops over
// members and items are then written once, in json.cpp, instead of once per record.
struct FieldReader {
  std::string_view key;
  bool optional = false;     // an absent key leaves the member empty
  bool has_default = false;  // an absent key takes the field's default
  const void* field = nullptr;
  // Reads `n` into the record's member; on failure leaves the error in `err`.
  bool (*read)(const void* field, void* record, const Node& n, const ReadCtx& ctx, Error& err) = nullptr;
  void (*take_default)(const void* field, void* record) = nullptr;
};

template <class R, class M>
bool read_member(const void* field, void* record, const Node& n, const ReadCtx& ctx, Error& err) {
  const auto& f = *static_cast<const Field<R, M>*>(field);
  auto got = Codec<M>::read(n, ctx);
  if (!got) {
    err = std::move(got.error());
    return false;
  }
  static_cast<R*>(record)->*(f.member) = std::move(*got);
  return true;
}

template <class R, class M>
void take_member_default(const void* field, void* record) {
  const auto& f = *static_cast<const Field<R, M>*>(field);
  static_cast<R*>(record)->*(f.member) = f.make_default();
}

template <class R, class M>
FieldReader field_reader(const Field<R, M>& f) {
  return FieldReader{f.key, is_optional<M>::value, f.make_default != nullptr, &f, &read_member<R, M>,
                     &take_member_default<R, M>};
}

// The readers of R's fields, built once from its table (which they point into).
template <class R>
std::span<const FieldReader> field_readers() {
  static_assert(field_count<R>() <= 64, "the readers track seen fields in 64 bits");
  static const auto fields = R::json_fields();
  static const auto readers = std::apply(
      [](const auto&... f) { return std::array<FieldReader, sizeof...(f)>{field_reader(f)...}; }, fields);
  return readers;
}

// The typeless halves of the readers below (json.cpp).
bool read_object_fields(const Node& obj, std::string_view skip, const ReadCtx& ctx,
                        std::span<const FieldReader> fields, void* record, Error& err);
bool read_array_fields(const Node& arr, size_t first, std::string_view what, const ReadCtx& ctx,
                       std::span<const FieldReader> fields, void* record, Error& err);

// Reads a record's fields from an object's members, skipping the member named `skip`
// (a tag already consumed) and keys the record does not name.
template <class R>
Result<R> read_fields_object(const Node& obj, std::string_view skip, const ReadCtx& ctx) {
  R r{};
  Error err;
  if (!read_object_fields(obj, skip, ctx, field_readers<R>(), &r, err)) return std::unexpected(std::move(err));
  return r;
}

// Reads a record's fields from array items [first, end) in declaration order. When the
// items run out, fields with a default take it; the first field without one fails with an
// invalid length giving its position. Items left over are refused.
template <class R>
Result<R> read_fields_array(const Node& arr, size_t first, std::string_view what, const ReadCtx& ctx) {
  R r{};
  Error err;
  if (!read_array_fields(arr, first, what, ctx, field_readers<R>(), &r, err)) return std::unexpected(std::move(err));
  return r;
}

// "with 3 elements" / "with 1 element".
std::string elements_phrase(size_t n);
// Texts of what a reader expected, formatted here rather than in every instantiation.
std::string struct_what(std::string_view name);                                  // "struct Clip"
std::string struct_variant_what(std::string_view name, std::string_view alt);   // "struct variant Command::AddClip"
std::string enum_what(std::string_view name);                                    // "enum TrackKind"
std::string tagged_enum_what(std::string_view name);  // "internally tagged enum Command"
std::string array_length_what(size_t n);              // "an array of length 3"
// Items beyond the n a fixed-length reader takes from arr.items[first...].
Error trailing_items(const Node& arr, size_t first, size_t n, const ReadCtx& ctx);

Result<int64_t> read_signed(const Node& n, int64_t lo, int64_t hi, std::string_view type_name);
Result<uint64_t> read_unsigned(const Node& n, uint64_t hi, std::string_view type_name);

}  // namespace detail

// ---- Records ----

template <Record R>
struct Codec<R> {
  static Node write(const R& r) {
    Node out = Node::object();
    detail::write_fields(r, out);
    return out;
  }
  static Result<R> read(const Node& n, const ReadCtx& ctx) {
    if (n.is_object()) return detail::read_fields_object<R>(n, {}, ctx);
    if (n.is_array()) return detail::read_fields_array<R>(n, 0, detail::struct_what(R::json_name), ctx);
    return std::unexpected(invalid_type(n, detail::struct_what(R::json_name)));
  }
};

// ---- Scalars ----

template <>
struct Codec<bool> {
  static Node write(bool b) { return Node::from_bool(b); }
  static Result<bool> read(const Node& n, const ReadCtx&) {
    if (n.type == Node::Type::Bool) return n.boolean;
    return std::unexpected(invalid_type(n, "a boolean"));
  }
};

template <>
struct Codec<std::string> {
  static Node write(const std::string& s) { return Node::from_string(s); }
  static Result<std::string> read(const Node& n, const ReadCtx&) {
    if (n.is_string()) return n.string;
    return std::unexpected(invalid_type(n, "a string"));
  }
};

template <class I>
constexpr std::string_view int_type_name() {
  if constexpr (std::is_same_v<I, int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, int64_t>) return "i64";
  else if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else return "u64";
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static Node write(I v) {
    if constexpr (std::is_signed_v<I>) return Node::from_int(v);
    else return Node::from_uint(v);
  }
  static Result<I> read(const Node& n, const ReadCtx&) {
    if constexpr (std::is_signed_v<I>) {
      auto r = detail::read_signed(n, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                   int_type_name<I>());
      if (!r) return std::unexpected(r.error());
      return static_cast<I>(*r);
    } else {
      auto r = detail::read_unsigned(n, std::numeric_limits<I>::max(), int_type_name<I>());
      if (!r) return std::unexpected(r.error());
      return static_cast<I>(*r);
    }
  }
};

double number_as_double(const Node& n);

template <>
struct Codec<double> {
  static Node write(double v) { return Node::from_double(v); }
  static Result<double> read(const Node& n, const ReadCtx&) {
    if (n.is_number()) return number_as_double(n);
    return std::unexpected(invalid_type(n, "f64"));
  }
};

template <>
struct Codec<float> {
  static Node write(float v) { return Node::from_float(v); }
  static Result<float> read(const Node& n, const ReadCtx&) {
    if (!n.is_number()) return std::unexpected(invalid_type(n, "f32"));
    // A number that narrows to an infinity would be written as null and then no longer
    // read: refuse it here. Anything else narrows to its nearest float (tiny ones to 0).
    const float f = model::narrow_f32(number_as_double(n));
    if (std::isinf(f)) return std::unexpected(make_error(n, fmt::format("invalid value: {}, expected f32", describe(n))));
    return f;
  }
};

template <class Tag>
struct Codec<ids::Id<Tag>> {
  static Node write(const ids::Id<Tag>& id) { return Node::from_string(id.str()); }
  static Result<ids::Id<Tag>> read(const Node& n, const ReadCtx&) {
    if (n.is_string()) return ids::Id<Tag>(n.string);
    return std::unexpected(invalid_type(n, "a string"));
  }
};

template <>
struct Codec<Instant> {
  static Node write(const Instant& t) { return Node::from_string(format_rfc3339(t)); }
  static Result<Instant> read(const Node& n, const ReadCtx&);
};

// A free JSON value: any JSON, `null` included.
template <>
struct Codec<Value> {
  static Node write(const Value& v) { return to_node(v); }
  static Result<Value> read(const Node& n, const ReadCtx&) { return to_value(n); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Node write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Node::null(); }
  static Result<std::optional<T>> read(const Node& n, const ReadCtx& ctx) {
    if (n.is_null()) return std::optional<T>{};
    auto r = Codec<T>::read(n, ctx);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Node write(const std::vector<T>& v) {
    Node out = Node::array();
    for (const auto& x : v) out.push(Codec<T>::write(x));
    return out;
  }
  static Result<std::vector<T>> read(const Node& n, const ReadCtx& ctx) {
    if (!n.is_array()) return std::unexpected(invalid_type(n, "a sequence"));
    std::vector<T> out;
    out.reserve(n.items.size());
    for (const auto& item : n.items) {
      auto r = Codec<T>::read(item, ctx);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// A fixed-length array (a colour's three numbers): exactly N items, fewer or more fail.
template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static Node write(const std::array<T, N>& a) {
    Node out = Node::array();
    for (const auto& x : a) out.push(Codec<T>::write(x));
    return out;
  }
  static Result<std::array<T, N>> read(const Node& n, const ReadCtx& ctx) {
    if (!n.is_array()) return std::unexpected(invalid_type(n, detail::array_length_what(N)));
    size_t have = n.items.size();
    if (have < N) return std::unexpected(invalid_length(n, have, detail::array_length_what(N)));
    if (have > N) return std::unexpected(detail::trailing_items(n, 0, N, ctx));
    std::array<T, N> out{};
    for (size_t i = 0; i < N; ++i) {
      auto r = Codec<T>::read(n.items[i], ctx);
      if (!r) return std::unexpected(r.error());
      out[i] = std::move(*r);
    }
    return out;
  }
};

// A map keyed by text, written with its keys in order; a repeated key keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Node write(const std::map<std::string, T>& m) {
    Node out = Node::object();
    for (const auto& [k, v] : m) out.add(k, Codec<T>::write(v));
    return out;
  }
  static Result<std::map<std::string, T>> read(const Node& n, const ReadCtx& ctx) {
    if (!n.is_object()) return std::unexpected(invalid_type(n, "a map"));
    std::map<std::string, T> out;
    for (const auto& [k, v] : n.members) {
      auto r = Codec<T>::read(v, ctx);
      if (!r) return std::unexpected(r.error());
      out.insert_or_assign(k, std::move(*r));
    }
    return out;
  }
};

// ---- Unit enumerations ----

template <UnitEnum E>
struct Codec<E> {
  static Node write(E e) { return Node::from_string(std::string(enum_name(e))); }
  static Result<E> read(const Node& n, const ReadCtx& ctx) {
    const auto& names = EnumNames<E>::names;
    const Node* name_node = nullptr;
    if (n.is_string()) {
      name_node = &n;
    } else if (n.is_object()) {
      // {"queued": null}; a buffered object also takes {"queued": {}}.
      if (n.members.size() != 1)
        return std::unexpected(make_error(n, n.members.empty() ? "expected value" : "expected a single-key map"));
      const auto& [key, val] = n.members.front();
      bool unit_ok = val.is_null() ||
                     (ctx.path == ReadPath::Buffered && val.is_object() && val.members.empty());
      auto e = enum_from_name<E>(key);
      if (!e) return std::unexpected(unknown_variant(n, key, std::span<const std::string_view>(names)));
      if (!unit_ok) return std::unexpected(invalid_type(val, "unit variant"));
      return *e;
    } else {
      return std::unexpected(invalid_type(n, detail::enum_what(EnumNames<E>::name)));
    }
    auto e = enum_from_name<E>(name_node->string);
    if (!e) return std::unexpected(unknown_variant(n, name_node->string, std::span<const std::string_view>(names)));
    return *e;
  }
};

// ---- Internally tagged enumerations ----

namespace detail {

template <class V, size_t... I>
constexpr auto tagged_names(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, V>::json_tag...};
}

template <class V>
constexpr auto tagged_names() {
  return tagged_names<V>(std::make_index_sequence<std::variant_size_v<V>>{});
}

// Reads the tag's value: the variant's name as a string, or on a buffered path also its index.
Result<size_t> read_variant_tag(const Node& t, const ReadCtx& ctx, std::span<const std::string_view> names);

// Reads alternative I into `out`; on failure leaves the error in `err`.
template <class V>
using AlternativeReader = bool (*)(const Node& n, std::string_view tag, bool array_form, const ReadCtx& ctx, V& out,
                                   Error& err);

template <class V, size_t I>
bool read_alternative(const Node& n, std::string_view tag, bool array_form, const ReadCtx& ctx, V& out, Error& err) {
  using Alt = std::variant_alternative_t<I, V>;
  Alt& alt = out.template emplace<I>();
  if (array_form)
    return read_array_fields(n, 1, struct_variant_what(TaggedEnum<V>::name, Alt::json_name), ctx,
                             field_readers<Alt>(), &alt, err);
  return read_object_fields(n, tag, ctx, field_readers<Alt>(), &alt, err);
}

// One reader per alternative, indexed by the tag's position.
template <class V, size_t... I>
constexpr auto alternative_readers(std::index_sequence<I...>) {
  return std::array<AlternativeReader<V>, sizeof...(I)>{&read_alternative<V, I>...};
}

template <class V>
Result<V> read_tagged(size_t index, const Node& n, std::string_view tag, bool array_form, const ReadCtx& ctx) {
  static constexpr auto readers = alternative_readers<V>(std::make_index_sequence<std::variant_size_v<V>>{});
  if (index >= readers.size()) return std::unexpected(make_error(n, "variant index out of range"));
  V out;
  Error err;
  if (!readers[index](n, tag, array_form, ctx, out, err)) return std::unexpected(std::move(err));
  return out;
}

}  // namespace detail

template <Tagged V>
struct Codec<V> {
  static Node write(const V& v) {
    return std::visit(
        [](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          Node out = Node::object();
          out.add(std::string(TaggedEnum<V>::tag), Node::from_string(std::string(Alt::json_tag)));
          detail::write_fields(alt, out);
          return out;
        },
        v);
  }
  static Result<V> read(const Node& n, const ReadCtx& ctx) {
    constexpr std::string_view tag = TaggedEnum<V>::tag;
    static constexpr auto names = detail::tagged_names<V>();
    // The variant's own fields were buffered behind the tag.
    ReadCtx inner{ReadPath::Buffered};
    if (n.is_object()) {
      const Node* tag_node = nullptr;
      for (const auto& [k, v] : n.members) {
        if (k != tag) continue;
        if (tag_node) return std::unexpected(duplicate_field(v, tag));
        tag_node = &v;
      }
      if (!tag_node) return std::unexpected(missing_field(n, tag));
      auto idx = detail::read_variant_tag(*tag_node, ctx, names);
      if (!idx) return std::unexpected(idx.error());
      return detail::read_tagged<V>(*idx, n, tag, false, inner);
    }
    if (n.is_array()) {
      if (n.items.empty()) return std::unexpected(missing_field(n, tag));
      auto idx = detail::read_variant_tag(n.items.front(), ctx, names);
      if (!idx) return std::unexpected(idx.error());
      return detail::read_tagged<V>(*idx, n, tag, true, ctx.path == ReadPath::Text ? ctx : inner);
    }
    return std::unexpected(invalid_type(n, detail::tagged_enum_what(TaggedEnum<V>::name)));
  }
};

// The snake_case name of a tagged variant's alternative.
template <Tagged V>
std::string_view variant_tag(const V& v) {
  return std::visit([](const auto& alt) { return std::decay_t<decltype(alt)>::json_tag; }, v);
}

// ---- Entry points ----

template <class T>
Node write_node(const T& v) {
  return Codec<T>::write(v);
}
// The text form (declaration order), compact or indented.
template <class T>
std::string to_text(const T& v, bool pretty = false) {
  return print(Codec<T>::write(v), pretty);
}
// The value form (sorted keys, 32-bit floats widened).
template <class T>
Value to_value(const T& v) {
  return to_value(Codec<T>::write(v));
}
template <class T>
Result<T> from_text(std::string_view text) {
  auto node = parse_node(text);
  if (!node) return std::unexpected(node.error());
  return Codec<T>::read(*node, ReadCtx{ReadPath::Text});
}
template <class T>
Result<T> from_value(const Value& v) {
  return Codec<T>::read(to_node(v), ReadCtx{ReadPath::Value});
}
template <class T>
Result<T> from_buffered(const Node& n) {
  return Codec<T>::read(n, ReadCtx{ReadPath::Buffered});
}

}  // namespace ov_core::json
