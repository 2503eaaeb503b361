#pragma once
// The Curves tab: one channel of the 3D cinema camera's keys (camera height or focal length)
// plotted over 0 to 10 seconds, with diamonds the user drags to reshape the camera move.
//
// The view edits the scene it is given in place while a drag moves; the caller redraws the
// 3D view on every move and saves the scene once, when the drag that moved something ends.
// A drag moves its key by the pointer's movement from where the press was, so touching a key
// leaves it as it was; a key dragged past its neighbour in time takes its place in the list,
// which the camera reads in order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "ov/scene3d/scene.hpp"

namespace ov_app::curves_view {

inline constexpr uint8_t kChannelHeight = 0;
inline constexpr uint8_t kChannelFocal = 1;
// The time axis spans 0 to this many seconds.
inline constexpr float kPlotSeconds = 10.0f;

struct ChannelInfo {
  std::string_view unit;
  float low = 0.0f;
  float span = 1.0f;
};
// The table of the two channels; any other number is the height channel.
ChannelInfo channel_info(uint8_t channel);
float key_value(const ov_3d::scene::CameraKey& key, uint8_t channel);
void set_key_value(ov_3d::scene::CameraKey& key, uint8_t channel, float value);

// Where times and values land inside the plot rectangle.
struct PlotGeometry {
  float x0 = 0.0f, x1 = 0.0f, y_top = 0.0f, y0 = 0.0f;
  static PlotGeometry of(ImVec2 min, ImVec2 max);
  float width() const { return x1 - x0; }
  float height() const { return y0 - y_top; }
  float x_of(float time_secs) const;
  float y_of(float value, const ChannelInfo& channel) const;
};

// Moves key `index` to its place by time among its neighbours (equal times keep their order)
// and returns where it went. The other keys keep their order.
size_t settle_key(std::vector<ov_3d::scene::CameraKey>& keys, size_t index);

// A drag in progress: which key (its list index, following it when it changes place), and the
// pointer and the key's time and value where the press was.
struct KeyDrag {
  size_t key = 0;
  uint8_t channel = 0;
  ImVec2 pointer_start;
  float time_start = 0.0f;
  float value_start = 0.0f;
};

struct CurvesState {
  std::optional<KeyDrag> drag;
  // Whether the drag in progress moved its key yet.
  bool drag_moved = false;
  // The caller's note of the scene's version when the drag began.
  uint64_t drag_scene_version = 0;
};

struct CurvesResult {
  bool drag_started = false;  // a key was pressed this frame
  bool moved = false;         // a key moved this frame
  bool drag_finished = false; // a drag that moved its key ended this frame: save now
};

// Draws the view into `region` at the cursor. `channel` changes through the two buttons; the
// scene's camera keys change through drags. With `state.drag` dropped by the caller (the scene
// was replaced under it), nothing more moves until the next press.
CurvesResult draw_curves_view(ImVec2 region, uint8_t& channel, ov_3d::scene::Scene3D& scene, double playhead_secs,
                              CurvesState& state);

}  // namespace ov_app::curves_view
