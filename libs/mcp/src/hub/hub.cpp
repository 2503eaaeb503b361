// Opening a project into a hub, and the agent table.
#include "ov/mcp/hub.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "log.hpp"
#include "ov/project/sweep.hpp"

namespace ov_mcp::hub {

HubError HubError::stopped() { return {Kind::Stopped, std::string(kProgramClosedText)}; }

// Keeps Refused and Stopped apart; every other kind of delivery error becomes Failed.
HubError HubError::of(const ov_delivery::DeliveryError& e) {
  using K = ov_delivery::DeliveryError::Kind;
  return {e.kind == K::Refused ? Kind::Refused : e.kind == K::Stopped ? Kind::Stopped : Kind::Failed, e.message};
}

// NotFound, Validation, BudgetExceeded and NothingToUndo count as Refused, and all else, such as
// an input/output error, as Failed. This overload never gives Stopped.
HubError HubError::of(const ov_core::CoreError& e) {
  using K = ov_core::CoreError::Kind;
  const bool refused = e.kind() == K::NotFound || e.kind() == K::Validation || e.kind() == K::BudgetExceeded ||
                       e.kind() == K::NothingToUndo;
  return {refused ? Kind::Refused : Kind::Failed, e.display()};
}

namespace json = ov_core::json;
using ov_core::CoreError;
using ov_core::CoreResult;
using ov_3d::scene::Scene3D;

json::Value ConnectedAgent::to_json() const { return json::to_value(*this); }

json::Result<ConnectedAgent> ConnectedAgent::from_json(const json::Value& v) {
  return json::from_value<ConnectedAgent>(v);
}

// One record shared by the copies of a hub. An empty `done` means that no sweep was started; a set
// one means that it is running or over. The mutex guards `done` and the start of the thread.
struct MultiAgentHub::TemporariesSweep {
  std::mutex mutex;
  std::optional<std::shared_future<void>> done;
  // Last, so that it is stopped and joined first.
  std::jthread thread;
};

// Reads everything that can be refused, the engine and the scene, before it builds the shared
// parts, so a failed opening returns no half-filled hub. The parts sit behind shared pointers:
// copies of the returned hub work on the same engine, tables and locks.
CoreResult<MultiAgentHub> MultiAgentHub::open(const std::filesystem::path& project_root,
                                              const std::filesystem::path& official_recipes_dir,
                                              HubOptions options) {
  MultiAgentHub hub;
  hub.project_root_ = project_root;

  auto engine = ov_core::ProjectEngine::open(hub.project_root_, options.clock);
  if (!engine) return std::unexpected(engine.error());

  // A project that never saved a scene starts from the demo set, which stays unsaved
  // until someone saves the scene.
  auto text = engine->store().load_scene_3d_json();
  if (!text) return std::unexpected(text.error());
  Scene3D scene;
  if (!*text) {
    scene = Scene3D::demo_night_drive();
  } else {
    auto read = Scene3D::from_json_str(**text);
    // A saved scene that does not parse fails the opening; the demo set stands in only where no
    // scene was saved.
    if (!read) return std::unexpected(json::to_core(read.error()));
    scene = std::move(*read);
  }

  // The libraries treat a missing folder or state file as empty: no failure of their own.
  auto recipes = std::make_shared<RecipesLock>(std::string(kRecipesLockName), official_recipes_dir,
                                               hub.project_root_ / "recipes");
  auto plugins = std::make_shared<PluginsLock>(std::string(kPluginsLockName),
                                               std::optional(hub.project_root_ / "plugins" / "private"));
  // Has to come after options.clock was used above, since `options` is moved from here, and before
  // hub.key_store() below, which reads options_.
  hub.options_ = std::make_shared<const HubOptions>(std::move(options));
  auto providers = std::make_shared<ProvidersLock>(
      std::string(kProvidersLockName), std::optional(ov_providers::custom_packs_dir(hub.project_root_)),
      hub.key_store(), hub.options_->curl);

  // The engine's edits learn a file's length from what the hub probed (outside the engine
  // lock); a length not yet known makes the command fail, and the hub probe and run it again.
  hub.media_lengths_ = std::make_shared<MediaLengthsLock>(std::string(kMediaLengthsLockName));
  // Captures the shared table and not `hub`, which is a local that is moved out on return. The
  // engine calls this while a command holds the engine lock, so the lengths lock is taken inside
  // it; code holding the lengths lock must not wait for the engine.
  engine->set_media_extents([lengths = hub.media_lengths_](const ov_core::model::MediaItem& item) {
    if (item.kind != ov_core::model::MediaKind::Video && item.kind != ov_core::model::MediaKind::Audio)
      return ov_core::MediaExtent::unlimited();
    auto table = lengths->lock();
    auto it = table->seconds.find(MediaLengths::key(item));
    // No row means not probed yet, which leads to a probe and another run. A row without a value
    // means that the probe found no length, and the clip is then not limited. A row of 12.5 limits
    // it to 12.5 seconds.
    if (it == table->seconds.end()) return ov_core::MediaExtent::unknown();
    return it->second ? ov_core::MediaExtent::of_seconds(*it->second) : ov_core::MediaExtent::unlimited();
  });
  hub.engine_ = std::make_shared<EngineLock>(std::string(kEngineLockName), std::move(*engine));
  hub.recipes_ = std::move(recipes);
  hub.plugins_ = std::move(plugins);
  hub.providers_ = std::move(providers);
  hub.scene_3d_ = std::make_shared<SceneLock>(std::string(kSceneLockName), std::move(scene));
  hub.scene_version_ = std::make_shared<std::atomic<uint64_t>>(1);
  hub.scene_writes_pending_ = std::make_shared<std::atomic<uint64_t>>(0);
  hub.scene_store_order_ = std::make_shared<SceneStoreOrder>();
  hub.agents_ = std::make_shared<AgentsLock>(std::string(kAgentsLockName));
  hub.copy_reader_ = std::make_shared<CopyReaderLock>(std::string(kCopyReaderLockName));
  hub.library_changes_ = std::make_shared<ov_core::sys::BroadcastSender<LibraryChange>>();
  hub.sweep_ = std::make_shared<TemporariesSweep>();
  hub.runners_ = new_job_runners(hub.project_root_);
  log_debug("opened project {}", hub.project_root_.string());
  return hub;
}

// Starts the sweep in the background and returns without waiting for it. Further calls do nothing,
// even after the sweep has ended, because `done` stays set.
void MultiAgentHub::sweep_temporaries() {
  std::lock_guard lock(sweep_->mutex);
  if (sweep_->done) return;
  std::promise<void> finished;
  // The future is taken before the promise moves into the thread.
  sweep_->done = finished.get_future().share();
  try {
    // The thread holds no copy of the hub, whose last copy joins it: the folder alone.
    sweep_->thread = std::jthread([root = project_root_, finished = std::move(finished)](std::stop_token stop) mutable {
      const auto counts = ov_core::storage::sweep_project_temporaries(root, stop);
      log_debug("swept {}: {} temporaries, {} unnamed import copies and {} unnamed generated files removed",
                root.string(), counts.temporaries, counts.unnamed_imports, counts.unnamed_generated);
      finished.set_value();
    });
  } catch (const std::system_error& e) {
    // No thread to spare: the leftovers wait for the next opening.
    log_debug("no sweep of {}: {}", project_root_.string(), e.what());
    // With `done` empty again, wait_for_sweep has nothing to wait for, and a later call here may
    // try once more.
    sweep_->done.reset();
  }
}

void MultiAgentHub::wait_for_sweep() {
  std::optional<std::shared_future<void>> done;
  {
    std::lock_guard lock(sweep_->mutex);
    // Copies the future under the mutex and waits outside it, so a long sweep does not block
    // others that need the mutex. If no sweep was started, the call returns at once.
    done = sweep_->done;
  }
  if (done) done->wait();
}

// Counts connections per id. An id registered twice has one entry with a count of 2, and the
// second call replaces its status and both times. If the table can't be locked, the record is
// still returned but not listed.
ConnectedAgent MultiAgentHub::register_agent(std::string agent_id) {
  const auto now = options_->clock.now();
  ConnectedAgent record{std::move(agent_id), std::string(kStatusConnected), now, now};
  if (auto table = agents_->lock_unpoisoned()) {
    auto& entry = (*table)->entries[record.agent_id];
    entry.agent = record;
    entry.connections += 1;
  }
  log_debug("agent {} connected", record.agent_id);
  return record;
}

void MultiAgentHub::unregister_agent(const std::string& agent_id) {
  auto table = agents_->lock_unpoisoned();
  if (!table) return;
  auto& entries = (*table)->entries;
  auto it = entries.find(agent_id);
  if (it == entries.end()) return;
  log_debug("agent {} disconnected", agent_id);
  // The entry goes only with its last connection: a count of 2 drops to 1 and the agent stays
  // listed, then to 0 and it is erased.
  if (--it->second.connections == 0) entries.erase(it);
}

// Copies the records under the agents lock and sorts them by id after releasing it. read_copy
// calls this while holding the engine lock, so code that holds the agents lock must not wait for
// the engine.
std::vector<ConnectedAgent> MultiAgentHub::list_agents() const {
  std::vector<ConnectedAgent> out;
  if (auto table = agents_->lock_unpoisoned()) {
    out.reserve((*table)->entries.size());
    for (const auto& [id, entry] : (*table)->entries) out.push_back(entry.agent);
  }
  std::ranges::sort(out, {}, &ConnectedAgent::agent_id);
  return out;
}

MultiAgentHub::EventReceiver MultiAgentHub::subscribe_events() {
  // Under the engine lock the subscription begins between two commands, not in the middle of one.
  auto engine = engine_->lock();
  return engine->subscribe();
}

MultiAgentHub::LibraryChangeReceiver MultiAgentHub::subscribe_library_changes() {
  return library_changes_->subscribe();
}

ov_providers::keychain::KeyStore& MultiAgentHub::key_store() const {
  return options_->keys != nullptr ? *options_->keys : ov_providers::keychain::system_key_store();
}

uint64_t MultiAgentHub::scene_3d_version() const { return scene_version_->load(std::memory_order_seq_cst); }

}  // namespace ov_mcp::hub
