/*
 * Turns effect JSON into a ClipEffect and back. Reading checks types and ranges, stops at the
 * first problem and returns it as a validation error; writing produces the same "values" and "key"
 * layout, so its output has the shape that reading expects.
 */
#include "ov/core/model/effect.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace ov_core::model {

namespace {

CoreError invalid(std::string_view what) {
  return CoreError::validation(fmt::format("effect_json: {}", what));
}

// Gives nothing for a non-number or a value outside 0 to 1. The range test is negated so that NaN,
// which fails both comparisons, is refused too.
std::optional<float> unit_number(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!(d >= 0.0 && d <= 1.0)) return std::nullopt;
  return static_cast<float>(d);
}

}  // namespace

// Both members are optional: one that is absent leaves the default in the result. An unknown
// member is an error rather than being skipped, so a misspelt name does not pass unnoticed.
CoreResult<ClipEffect> read_effect(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(invalid("must be an object with \"values\" and \"key\""));
  ClipEffect out;
  for (const auto& [name, member] : value.items()) {
    if (name == "values") {
      if (!member.is_object()) return std::unexpected(invalid("\"values\" must map parameter keys to numbers"));
      for (const auto& [key, v] : member.items()) {
        // The type is tested first, so the conversion to double only sees numbers.
        if (!v.is_number() || !std::isfinite(v.get<double>()))
          return std::unexpected(invalid(fmt::format("the value of \"{}\" must be a finite number", key)));
        out.values[key] = static_cast<float>(v.get<double>());
      }
    } else if (name == "key") {
      // A null key means the same as no key.
      if (member.is_null()) continue;
      if (!member.is_object()) return std::unexpected(invalid("\"key\" must be an object or null"));
      // Starts from the defaults, so fields that the JSON leaves out keep them.
      EffectKey key;
      for (const auto& [field, v] : member.items()) {
        if (field == "color") {
          if (!v.is_array() || v.size() != 3) return std::unexpected(invalid("\"key.color\" must be three numbers"));
          for (std::size_t i = 0; i < 3; ++i) {
            auto c = unit_number(v[i]);
            if (!c) return std::unexpected(invalid("\"key.color\" must be three numbers from 0 to 1"));
            key.color[i] = *c;
          }
          // The color is an array and is complete here; the lookup below handles single numbers.
          continue;
        }
        // Picks the field that the name fills; a null pointer marks an unknown name.
        float* target = field == "tolerance" ? &key.tolerance
                        : field == "softness" ? &key.softness
                        : field == "spill"    ? &key.spill
                                              : nullptr;
        if (target == nullptr) return std::unexpected(invalid(fmt::format("\"key\" has no member \"{}\"", field)));
        auto n = unit_number(v);
        if (!n) return std::unexpected(invalid(fmt::format("\"key.{}\" must be a number from 0 to 1", field)));
        *target = *n;
      }
      out.key = key;
    } else {
      return std::unexpected(invalid(fmt::format("unknown member \"{}\"", name)));
    }
  }
  return out;
}

// A float as the shortest decimal that reads back as it (0.35f is 0.35, not 0.3499999940...).
double decimal(float v) { return std::stod(fmt::format("{}", v)); }

json::Value effect_value(const ClipEffect& effect) {
  json::Value out = json::Value::object();
  json::Value values = json::Value::object();
  for (const auto& [k, v] : effect.values) values[k] = decimal(v);
  out["values"] = std::move(values);
  // The key is written only when set, whereas "values" is written even when empty.
  if (effect.key) {
    const EffectKey& k = *effect.key;
    out["key"] = json::Value{{"color", {decimal(k.color[0]), decimal(k.color[1]), decimal(k.color[2])}},
                             {"tolerance", decimal(k.tolerance)},
                             {"softness", decimal(k.softness)},
                             {"spill", decimal(k.spill)}};
  }
  return out;
}

}  // namespace ov_core::model
