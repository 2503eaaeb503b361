// Opening and creating a project folder.
#include "ov/project/store.hpp"

#include <array>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "ov/project/columns.hpp"
#include "ov/project/schema.hpp"

namespace ov_core::storage {

using namespace ov_core::model;

namespace {

constexpr std::string_view kDbName = "project.db";

constexpr std::array<std::string_view, 5> kFolders{"media/imports", "media/generated", "media/cache", "recipes",
                                                   "agent_files"};

struct DefaultTrack {
  std::string_view name;
  TrackKind kind;
};
constexpr std::array<DefaultTrack, 6> kDefaultTracks{{
    {"Plugins", TrackKind::Plugins},
    {"Titles", TrackKind::Titles},
    {"Video", TrackKind::Video},
    {"3D Rail", TrackKind::ThreeD},
    {"Dialogue", TrackKind::Dialogue},
    {"Music", TrackKind::Music},
}};

}  // namespace

CoreResult<Connection> ProjectStore::connect(const std::filesystem::path& root) {
  // Other programs may be opening, closing or checkpointing the same project right now: the
  // whole opening waits for them within one bound.
  const auto deadline = opening_deadline();
  auto conn = Connection::open(root / kDbName);
  if (!conn) return conn;
  if (auto r = configure_sqlite(*conn, deadline); !r) return std::unexpected(r.error());
  // A commit does not wait for the disk: the store's syncer flushes it at once on its own thread
  // (an edit made from the window is drawn meanwhile). The log stays whole either way; a crash of
  // the system may lose only the commits of the moment before it.
  if (auto r = conn->execute("PRAGMA synchronous = NORMAL"); !r) return std::unexpected(r.error());
  if (auto r = init_schema(*conn, deadline); !r) return std::unexpected(r.error());
  return conn;
}

CoreResult<ProjectStore> ProjectStore::init(const std::filesystem::path& root, std::string title,
                                            std::optional<std::string> logline, sys::Clock clock) {
  // An empty path names no folder; taken as is it would make the working folder a project.
  if (root.empty()) return std::unexpected(CoreError::validation("The project path is empty"));
  // A second set-up on an existing project would add a second metadata row, timeline and
  // tracks to it; refuse before touching anything.
  std::error_code ec;
  auto existing = std::filesystem::symlink_status(root / kDbName, ec);
  if (!ec && std::filesystem::exists(existing))
    return std::unexpected(CoreError::validation(fmt::format("An Orvane project already exists at {}", root.string())));

  for (std::string_view sub : kFolders) {
    std::filesystem::create_directories(root / sub, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
  }

  auto conn = connect(root);
  if (!conn) return std::unexpected(conn.error());
  ProjectStore store(root, std::move(*conn), std::move(clock));

  const Instant now = store.clock_.now();
  ProjectMeta meta;
  meta.id = ids::ProjectId::new_id();
  meta.title = std::move(title);
  meta.logline = std::move(logline);
  meta.budget_usd = std::nullopt;
  meta.spent_usd = 0.0;
  meta.review_before_sending = false;
  meta.created_at = now;
  meta.updated_at = now;
  if (auto r = store.conn_.execute(insert_sql<ProjectMeta>(), column_values(meta)); !r)
    return std::unexpected(r.error());

  Timeline timeline{ids::TimelineId::new_id(), "Main Cut", 24, 1, 1920, 1080, now};
  if (auto r = store.insert_timeline(timeline); !r) return std::unexpected(r.error());

  int32_t order = 0;
  for (const auto& d : kDefaultTracks) {
    Track t{ids::TrackId::new_id(), timeline.id, std::string(d.name), d.kind, order++, false};
    if (auto r = store.insert_track(t); !r) return std::unexpected(r.error());
  }
  return store;
}

CoreResult<ProjectStore> ProjectStore::open(const std::filesystem::path& root, sys::Clock clock) {
  std::error_code ec;
  auto st = std::filesystem::status(root / kDbName, ec);
  if (ec || !std::filesystem::exists(st))
    return std::unexpected(CoreError::not_found(fmt::format("No Orvane project found at {}", root.string())));
  auto conn = connect(root);
  if (!conn) return std::unexpected(conn.error());
  return ProjectStore(root, std::move(*conn), std::move(clock));
}

CoreResult<ProjectStore> ProjectStore::open_reader(const std::filesystem::path& root) {
  auto conn = Connection::open_reader(root / kDbName);
  if (!conn) return std::unexpected(conn.error());
  // As the writer's connection is configured: a read meeting a checkpoint waits rather than
  // fails, and the schema is still not trusted.
  if (auto r = conn->execute("PRAGMA busy_timeout = 5000"); !r) return std::unexpected(r.error());
  if (auto r = conn->execute("PRAGMA trusted_schema = OFF"); !r) return std::unexpected(r.error());
  return ProjectStore(root, std::move(*conn), {}, false);
}

CoreResult<bool> ProjectStore::in_wal_mode() {
  auto mode = conn_.query_optional<std::string>("PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); });
  if (!mode) return std::unexpected(mode.error());
  return *mode && **mode == "wal";
}

}  // namespace ov_core::storage
