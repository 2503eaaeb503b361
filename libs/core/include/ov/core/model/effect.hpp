#pragma once
// What a plug-in band shows, as a band clip keeps it (`Clip::effect_json`): the values of its
// plug-in's parameters, by key, and its greenscreen key.
//
//   {"values": {"amount": 0.4, "size": 1.5},
//    "key": {"color": [0, 1, 0], "tolerance": 0.35, "softness": 0.12, "spill": 0.5}}
//
// Both members may be left out: a parameter the band keeps no value for takes its plug-in's
// default, and a band without "key" keys nothing.
#include <array>
#include <map>
#include <optional>
#include <string>

#include "ov/core/error.hpp"
#include "ov/core/json.hpp"

namespace ov_core::model {

struct EffectKey {
  std::array<float, 3> color{0.0f, 1.0f, 0.0f};  // display-encoded red, green, blue, 0..1
  float tolerance = 0.35f;
  float softness = 0.12f;
  float spill = 0.5f;
  friend bool operator==(const EffectKey&, const EffectKey&) = default;
};

struct ClipEffect {
  std::map<std::string, float> values;
  std::optional<EffectKey> key;
  friend bool operator==(const ClipEffect&, const ClipEffect&) = default;
};

// Reads the stored form. Fails (validation) on anything but an object of the members above,
// with finite numbers, a colour of three numbers in 0..1 and tolerance, softness and spill in 0..1.
CoreResult<ClipEffect> read_effect(const json::Value& value);
// The stored form (a key only when there is one).
json::Value effect_value(const ClipEffect& effect);

}  // namespace ov_core::model
