#pragma once
// The value form written straight into a `Value`, without the `Node` tree that `to_value`
// builds first. For long lists of records (a project snapshot holds every clip) that tree costs
// about as much again as the value itself. `value_form(v)` equals `to_value(v)` for every type:
// field-table records, vectors, optionals, ids, strings and numbers are written directly, every
// other type (tagged variants, enumerations, instants, free values, hand-written codecs) through
// its codec as before.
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
    auto& members = out.get_ref<Value::object_t&>();
    detail::for_each_field<T>([&](const auto& f) {
      using M = typename std::decay_t<decltype(f)>::member_type;
      const M& m = v.*(f.member);
      if constexpr (is_optional<M>::value) {
        if (f.omit_if_absent && !m.has_value()) return;
      }
      members.insert_or_assign(std::string(f.key), value_form(m));
    });
    return out;
  } else {
    return to_value(v);
  }
}

}  // namespace ov_core::json
