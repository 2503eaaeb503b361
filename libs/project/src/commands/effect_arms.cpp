// What a plug-in band shows: its stored parameter values and key. The undo puts the clip back
// as it was.
#include <fmt/format.h>

#include "ov/core/model/effect.hpp"
#include "timeline_edit.hpp"

namespace ov_core::arms {

namespace inv = commands::inv;

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool is_band(const model::Clip& clip) {
  const auto* title = std::get_if<model::clip_source::Title>(&clip.source);
  return title != nullptr && title->text.starts_with(kPluginPrefix);
}

}  // namespace

CoreResult<ArmResult> run(ArmCtx& a, const c::SetClipEffect& cmd) {
  auto found = a.store().get_clip(cmd.clip_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(CoreError::not_found(fmt::format("Clip {}", cmd.clip_id.str())));
  const model::Clip& clip = **found;
  if (!is_band(clip))
    return std::unexpected(CoreError::validation(fmt::format("Clip '{}' is not a plug-in band", clip.name)));
  model::Clip after = clip;
  if (cmd.effect_json.is_null()) {
    after.effect_json.reset();
  } else {
    // Kept in its own form, whatever order or spelling of numbers the caller used.
    auto effect = model::read_effect(cmd.effect_json);
    if (!effect) return std::unexpected(effect.error());
    after.effect_json = model::effect_value(*effect);
  }
  if (auto w = a.store().update_clip(after); !w) return std::unexpected(w.error());
  return ArmResult{fmt::format("Set plug-in values on band '{}'", clip.name), json::to_value(after),
                   inv::RestoreClip{clip}};
}

}  // namespace ov_core::arms
