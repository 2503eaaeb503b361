#pragma once
// Canvas containers, media items of the bin and bin batches, with their enumerations.
#include <array>
#include <optional>
#include <string>

#include "ov/core/ids.hpp"
#include "ov/core/json.hpp"
#include "ov/core/model/actor.hpp"
#include "ov/core/time.hpp"

namespace ov_core::model {

// What a canvas board stands for.
enum class ContainerKind { Free, Character, Place, Prop, Scene, Shot };

struct Container {
  ids::ContainerId id;
  std::string name;
  ContainerKind kind = ContainerKind::Free;
  std::optional<ids::ContainerId> parent_id;  // absent at the top level of the canvas
  std::optional<std::string> recipe_id;
  Actor created_by;
  Instant created_at{};

  friend bool operator==(const Container&, const Container&) = default;

  static constexpr std::string_view json_name = "Container";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("id", &Container::id),
                      field("name", &Container::name),
                      field("kind", &Container::kind),
                      field("parent_id", &Container::parent_id),
                      field("recipe_id", &Container::recipe_id),
                      field("created_by", &Container::created_by),
                      field("created_at", &Container::created_at)};
  }
};

enum class MediaKind { Image, Video, Audio, Model3D, Other };

// The director's verdict on a bin item.
enum class CurationRating { None, Like, Dislike, Pick };

struct MediaItem {
  ids::MediaId id;
  std::string rel_path;  // relative to the project folder, '/' separators
  MediaKind kind = MediaKind::Other;
  std::optional<ids::BatchId> batch_id;
  bool unseen = false;  // an agent's or a job's arrival the human has not looked at yet
  CurationRating rating = CurationRating::None;
  Actor created_by;
  Instant created_at{};

  friend bool operator==(const MediaItem&, const MediaItem&) = default;

  static constexpr std::string_view json_name = "MediaItem";
  static auto json_fields() {
    using json::field;
    return std::tuple{field("id", &MediaItem::id),
                      field("rel_path", &MediaItem::rel_path),
                      field("kind", &MediaItem::kind),
                      field("batch_id", &MediaItem::batch_id),
                      field("unseen", &MediaItem::unseen),
                      field("rating", &MediaItem::rating),
                      field("created_by", &MediaItem::created_by),
                      field("created_at", &MediaItem::created_at)};
  }
};

// One labelled arrival of media. It has no JSON form: the store keeps it as a row and
// media items name it through `batch_id`.
struct BinBatch {
  ids::BatchId id;
  std::string label;
  Actor created_by;
  Instant created_at{};

  friend bool operator==(const BinBatch&, const BinBatch&) = default;
};

}  // namespace ov_core::model

template <>
struct ov_core::json::EnumNames<ov_core::model::ContainerKind> {
  static constexpr std::string_view name = "ContainerKind";
  static constexpr std::array<std::string_view, 6> names{"free", "character", "place", "prop", "scene", "shot"};
  static constexpr std::array<std::string_view, 6> display{"Free", "Character", "Place", "Prop", "Scene", "Shot"};
};

template <>
struct ov_core::json::EnumNames<ov_core::model::MediaKind> {
  static constexpr std::string_view name = "MediaKind";
  static constexpr std::array<std::string_view, 5> names{"image", "video", "audio", "model3_d", "other"};
  static constexpr std::array<std::string_view, 5> display{"Image", "Video", "Audio", "Model3D", "Other"};
};

template <>
struct ov_core::json::EnumNames<ov_core::model::CurationRating> {
  static constexpr std::string_view name = "CurationRating";
  static constexpr std::array<std::string_view, 4> names{"none", "like", "dislike", "pick"};
  static constexpr std::array<std::string_view, 4> display{"None", "Like", "Dislike", "Pick"};
};
