#pragma once
// Prefixed record identifiers: a fixed prefix and the 32 lowercase hex digits of a
// random version-4 UUID. Any text is accepted when an identifier is read or named.
#include <compare>
#include <fmt/format.h>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace ov_core::ids {

// 32 lowercase hexadecimal digits of a fresh version-4 UUID, without hyphens.
std::string uuid_v4_hex();

template <class Tag>
class Id {
 public:
  // A default-made identifier is empty; only the types that the records mint by
  // default (TrackId, UndoBatchId) are given a fresh value (see their aliases below).
  Id() = default;
  explicit Id(std::string text) : text_(std::move(text)) {}

  static Id new_id() { return Id(std::string(Tag::prefix) + uuid_v4_hex()); }

  const std::string& str() const { return text_; }
  // The text, moved out of an identifier that is no longer needed.
  std::string take() && { return std::move(text_); }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const Id&, const Id&) = default;
  friend auto operator<=>(const Id&, const Id&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Id& id) { return os << id.text_; }

 private:
  std::string text_;
};

#define OV_DECLARE_ID(Name, prefix_text)                   \
  struct Name##Tag {                                       \
    static constexpr std::string_view prefix = prefix_text; \
  };                                                       \
  using Name = Id<Name##Tag>;

OV_DECLARE_ID(ProjectId, "proj_")
OV_DECLARE_ID(TimelineId, "tl_")
OV_DECLARE_ID(TrackId, "trk_")
OV_DECLARE_ID(ClipId, "clip_")
OV_DECLARE_ID(MediaId, "med_")
OV_DECLARE_ID(JobId, "job_")
OV_DECLARE_ID(NodeId, "node_")
OV_DECLARE_ID(EdgeId, "edge_")
OV_DECLARE_ID(ContainerId, "ctr_")
OV_DECLARE_ID(BatchId, "batch_")
OV_DECLARE_ID(UndoBatchId, "ubatch_")
OV_DECLARE_ID(HistoryEntryId, "hist_")
OV_DECLARE_ID(FeedbackId, "fb_")
OV_DECLARE_ID(ReviewNoteId, "note_")
OV_DECLARE_ID(MarkerId, "mkr_")
OV_DECLARE_ID(TransitionId, "trans_")

#undef OV_DECLARE_ID

// The "default value" of TrackId and UndoBatchId is a fresh identifier each time.
inline TrackId default_track_id() { return TrackId::new_id(); }
inline UndoBatchId default_undo_batch_id() { return UndoBatchId::new_id(); }

}  // namespace ov_core::ids

template <class Tag>
struct std::hash<ov_core::ids::Id<Tag>> {
  size_t operator()(const ov_core::ids::Id<Tag>& id) const noexcept {
    return std::hash<std::string>{}(id.str());
  }
};

// Display writes the text unchanged; a requested width, fill or alignment has no effect.
template <class Tag>
struct fmt::formatter<ov_core::ids::Id<Tag>> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const ov_core::ids::Id<Tag>& id, Ctx& ctx) const {
    return std::copy(id.str().begin(), id.str().end(), ctx.out());
  }
};
