#pragma once
// The value form written straight into a `Value`, without the `Node` tree that `to_value`
// builds first. For long lists of records (a project snapshot holds every clip) that tree costs
// about as much again as the value itself. `value_form(v)` equals `to_value(v)` for every type:
// field-table records, tagged variants, vectors, optionals, ids, strings, numbers, enumerations,
// instants and hand-written codecs that offer `value` are written directly, every other type
// (free values, the other hand-written codecs) through its codec as before.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ov/core/json.hpp"

namespace ov_core::json {

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_id : std::false_type {};
template <class Tag>
struct is_id<ids::Id<Tag>> : std::true_type {};

template <class R>
void value_form_fields(const R& r, Value::object_t& members);
template <class R>
void value_form_fields_taken(R& r, Value::object_t& members);

}  // namespace detail

// Records are written from their field tables, as Codec<R> does for a Record. A record type
// that gets a hand-written Codec must not satisfy Record (Actor, for one, does not).
template <class T>
Value value_form(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T>) {
    // As Node::from_int and from_uint: a non-negative integer is unsigned.
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) return Value(static_cast<int64_t>(v));
    }
    return Value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    return std::isfinite(v) ? Value(v) : Value(nullptr);
  } else if constexpr (std::is_same_v<T, float>) {
    return std::isfinite(v) ? Value(static_cast<double>(v)) : Value(nullptr);
  } else if constexpr (detail::is_id<T>::value) {
    return Value(v.str());
  } else if constexpr (std::is_same_v<T, Instant>) {
    return Value(format_rfc3339(v));
  } else if constexpr (UnitEnum<T>) {
    return Value(std::string(enum_name(v)));
  } else if constexpr (requires { { Codec<T>::value(v) } -> std::same_as<Value>; }) {
    // A hand-written codec that also writes its value form directly.
    return Codec<T>::value(v);
  } else if constexpr (is_optional<T>::value) {
    return v ? value_form(*v) : Value(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    Value out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    items.reserve(v.size());
    for (const auto& x : v) items.push_back(value_form(x));
    return out;
  } else if constexpr (Record<T>) {
    Value out = Value::object();
    detail::value_form_fields(v, out.get_ref<Value::object_t&>());
    return out;
  } else if constexpr (Tagged<T>) {
    // The tag, then the alternative's own fields, in one object.
    return std::visit(
        [](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          Value out = Value::object();
          auto& members = out.get_ref<Value::object_t&>();
          members.insert_or_assign(std::string(TaggedEnum<T>::tag), Value(std::string(Alt::json_tag)));
          detail::value_form_fields(alt, members);
          return out;
        },
        v);
  } else {
    return to_value(v);
  }
}

// The value form of a value that is no longer needed (a record read only to be written
// out): its texts move into the value instead of being copied. Equal to value_form(v).
template <class T>
  requires(!std::is_lvalue_reference_v<T> && !std::is_const_v<T>)
Value value_form(T&& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return Value(std::move(v));
  } else if constexpr (detail::is_id<T>::value) {
    return Value(std::move(v).take());
  } else if constexpr (is_optional<T>::value) {
    return v ? value_form(std::move(*v)) : Value(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    Value out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    items.reserve(v.size());
    for (auto& x : v) items.push_back(value_form(std::move(x)));
    return out;
  } else if constexpr (Record<T>) {
    Value out = Value::object();
    detail::value_form_fields_taken(v, out.get_ref<Value::object_t&>());
    return out;
  } else if constexpr (Tagged<T>) {
    return std::visit(
        [](auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          Value out = Value::object();
          auto& members = out.get_ref<Value::object_t&>();
          members.insert_or_assign(std::string(TaggedEnum<T>::tag), Value(std::string(Alt::json_tag)));
          detail::value_form_fields_taken(alt, members);
          return out;
        },
        v);
  } else {
    return value_form(static_cast<const T&>(v));
  }
}

namespace detail {

template <class R>
void value_form_fields_taken(R& r, Value::object_t& members) {
  for_each_field<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::member_type;
    M& m = r.*(f.member);
    if constexpr (is_optional<M>::value) {
      if (f.omit_if_absent && !m.has_value()) return;
    }
    members.insert_or_assign(std::string(f.key), value_form(std::move(m)));
  });
}

// A record's fields as members of its value form. A later member of the same key (a tagged
// variant's field named like its tag) replaces the earlier one, as in the Node form's value.
template <class R>
void value_form_fields(const R& r, Value::object_t& members) {
  for_each_field<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::member_type;
    const M& m = r.*(f.member);
    if constexpr (is_optional<M>::value) {
      if (f.omit_if_absent && !m.has_value()) return;
    }
    members.insert_or_assign(std::string(f.key), value_form(m));
  });
}

}  // namespace detail

// ---- Printing the value form without building it ----
//
// print_value_form(out, v, pretty, depth) appends exactly what print_to(out, value_form(v),
// pretty, depth) does, without the Value in between: a record's members come out in the byte
// order of their keys from a table sorted once per type. Types that value_form writes through
// a codec are printed from their (small) value.

template <class T>
void print_value_form(std::string& out, const T& v, bool pretty = false, int depth = 0);

namespace detail {

// One member of a record's value form: its key, whether it is written, and its printer.
template <class R>
struct MemberPrinter {
  std::string_view key;
  const void* data = nullptr;  // the field (or the tag's text) the functions read
  bool (*present)(const void* data, const R& r) = nullptr;
  void (*print)(const void* data, const R& r, std::string& out, bool pretty, int depth) = nullptr;
};

template <class R, class M>
MemberPrinter<R> member_printer(const Field<R, M>& f) {
  return MemberPrinter<R>{
      f.key, &f,
      [](const void* data, const R& r) {
        const auto& field = *static_cast<const Field<R, M>*>(data);
        if constexpr (is_optional<M>::value) return !(field.omit_if_absent && !(r.*(field.member)).has_value());
        else return true;
      },
      [](const void* data, const R& r, std::string& out, bool pretty, int depth) {
        const auto& field = *static_cast<const Field<R, M>*>(data);
        print_value_form(out, r.*(field.member), pretty, depth);
      }};
}

// The members of R in key order; with a tag (a tagged variant's alternative), the tag first. Of
// two members with one key the later is kept, as value_form's insert_or_assign does.
template <class R>
std::vector<MemberPrinter<R>> sorted_members(const std::string_view* tag_key, const std::string_view* tag_text) {
  static const auto fields = R::json_fields();
  std::vector<MemberPrinter<R>> members;
  if (tag_key) {
    members.push_back(MemberPrinter<R>{
        *tag_key, tag_text, [](const void*, const R&) { return true; },
        [](const void* data, const R&, std::string& out, bool, int) {
          quote_to(out, *static_cast<const std::string_view*>(data));
        }});
  }
  std::apply([&](const auto&... f) { (members.push_back(member_printer(f)), ...); }, fields);
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  std::vector<MemberPrinter<R>> kept;
  for (size_t i = 0; i < members.size(); ++i)
    if (i + 1 == members.size() || members[i + 1].key != members[i].key) kept.push_back(members[i]);
  return kept;
}

template <class R>
const std::vector<MemberPrinter<R>>& record_members() {
  static const auto members = sorted_members<R>(nullptr, nullptr);
  return members;
}

template <class V, class Alt>
const std::vector<MemberPrinter<Alt>>& alternative_members() {
  static constexpr std::string_view key = TaggedEnum<V>::tag;
  static constexpr std::string_view text = Alt::json_tag;
  static const auto members = sorted_members<Alt>(&key, &text);
  return members;
}

template <class R>
void print_members(std::string& out, const R& r, const std::vector<MemberPrinter<R>>& members, bool pretty,
                   int depth) {
  out += '{';
  bool first = true;
  for (const auto& m : members) {
    if (!m.present(m.data, r)) continue;
    if (!first) out += ',';
    first = false;
    if (pretty) print_newline(out, depth + 1);
    quote_to(out, m.key);
    out.append(": ", pretty ? 2 : 1);
    m.print(m.data, r, out, pretty, depth + 1);
  }
  if (pretty && !first) print_newline(out, depth);
  out += '}';
}

}  // namespace detail

template <class T>
void print_value_form(std::string& out, const T& v, bool pretty, int depth) {
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    print_to(out, value_form(v), pretty, depth);  // numbers make no allocation
  } else if constexpr (std::is_same_v<T, std::string>) {
    quote_to(out, v);
  } else if constexpr (detail::is_id<T>::value) {
    quote_to(out, v.str());
  } else if constexpr (std::is_same_v<T, Instant>) {
    // Nothing in the text needs escaping.
    out += '"';
    append_rfc3339(out, v);
    out += '"';
  } else if constexpr (UnitEnum<T>) {
    quote_to(out, enum_name(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    // A free value is its own value form.
    print_to(out, v, pretty, depth);
  } else if constexpr (requires { Codec<T>::print_value(out, v, pretty, depth); }) {
    // A hand-written codec that prints its value form without building it.
    Codec<T>::print_value(out, v, pretty, depth);
  } else if constexpr (requires { { Codec<T>::value(v) } -> std::same_as<Value>; }) {
    print_to(out, Codec<T>::value(v), pretty, depth);
  } else if constexpr (is_optional<T>::value) {
    if (v) print_value_form(out, *v, pretty, depth);
    else out += "null";
  } else if constexpr (detail::is_vector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      if (pretty) detail::print_newline(out, depth + 1);
      print_value_form(out, v[i], pretty, depth + 1);
    }
    if (pretty && !v.empty()) detail::print_newline(out, depth);
    out += ']';
  } else if constexpr (Record<T>) {
    detail::print_members(out, v, detail::record_members<T>(), pretty, depth);
  } else if constexpr (Tagged<T>) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          detail::print_members(out, alt, detail::alternative_members<T, Alt>(), pretty, depth);
        },
        v);
  } else {
    print_to(out, value_form(v), pretty, depth);
  }
}

}  // namespace ov_core::json
