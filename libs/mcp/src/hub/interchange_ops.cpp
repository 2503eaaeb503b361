// The timeline handed over as OpenTimelineIO, EDL or FCP 7 XML, and read back into the project.
// Reads and writes of the project take the engine lock only for as long as they touch it; the
// probes, the copies of media and the files written run with no lock held.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "ov/core/sys/files.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/core/sys/paths.hpp"
#include "ov/delivery/timeline.hpp"
#include "ov/engine/video_io/file_probe.hpp"
#include "ov/engine/video_io/media_tools.hpp"
#include "ov/interchange/import_plan.hpp"
#include "ov/mcp/hub.hpp"
#include "ov/package/package.hpp"

namespace ov_mcp::hub {

namespace fs = std::filesystem;
namespace json = ov_core::json;
namespace model = ov_core::model;
using ov_interchange::Format;

namespace {

// An interchange file larger than this is no timeline: a cut of ten thousand clips is a few MB.
constexpr uintmax_t kMaxDocumentBytes = uintmax_t{64} << 20;

// The chosen timeline (as ov_delivery::choose_timeline) with its tracks, clips, transitions and
// markers, read as every render reads it. The caller holds the engine lock; `media` is left for
// the caller to fill.
std::expected<ov_interchange::TimelineRecords, std::string> timeline_records(
    ov_core::storage::ProjectStore& store, const std::optional<std::string>& timeline_id) {
  auto stored = ov_delivery::read_stored_timeline(store, timeline_id);
  if (!stored) return std::unexpected(std::move(stored.error().message));
  ov_interchange::TimelineRecords records;
  records.timeline = std::move(stored->timeline);
  records.tracks = std::move(stored->tracks);
  records.clips = std::move(stored->clips);
  records.transitions = std::move(stored->transitions);
  records.markers = std::move(stored->markers);
  return records;
}

std::expected<ov_interchange::TimelineRecords, std::string> read_records(MultiAgentHub::EngineLock& engine_lock,
                                                                         const std::optional<std::string>& timeline_id) {
  auto engine = engine_lock.lock();
  auto& store = engine->store();
  auto records = timeline_records(store, timeline_id);
  if (!records) return std::unexpected(records.error());
  std::map<std::string, bool> wanted;
  for (const auto& c : records->clips)
    if (const auto* m = std::get_if<model::clip_source::Media>(&c.source)) wanted[m->media_id.str()] = true;
  for (const auto& [id, _] : wanted) {
    auto item = store.get_media(ov_core::ids::MediaId(id));
    if (!item) return std::unexpected(item.error().display());
    if (*item) records->media.push_back(std::move(**item));
  }
  return records;
}

// `path` with its extension replaced: "cut.edl" and "V1" give "cut_V1.edl".
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  return path.parent_path() / fmt::format("{}_{}{}", path.stem().string(), suffix, path.extension().string());
}

json::Value string_list(const std::vector<std::string>& items) {
  json::Value list = json::Value::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}


// Probes of several files at once, a few at a time: each mostly waits on its file's first reads,
// so a timeline's files cost about the time of the slowest rather than the sum. Paths that are
// none are skipped.
std::vector<std::optional<ov_engine::video_io::MediaProbe>> probe_together(
    const std::vector<std::optional<fs::path>>& paths, std::stop_token stop, std::chrono::milliseconds limit) {
  constexpr size_t kAtOnce = 8;
  std::vector<std::optional<ov_engine::video_io::MediaProbe>> out(paths.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < paths.size(); i = next++) {
      if (!paths[i] || stop.stop_requested()) continue;
      if (auto p = ov_engine::video_io::probe_file(*paths[i], stop, limit)) out[i] = std::move(*p);
    }
  };
  {
    std::vector<std::jthread> workers;
    for (size_t n = 0; n < std::min(kAtOnce, paths.size()); ++n) workers.emplace_back(work);
  }
  return out;
}

}  // namespace

HubResult<json::Value> MultiAgentHub::export_timeline(const std::optional<std::string>& timeline_id, Format format,
                                                      const fs::path& destination, std::stop_token stop) const {
  auto records = read_records(*engine_, timeline_id);
  if (!records) return std::unexpected(HubError::failed(records.error()));

  // The files' rates and lengths, one probe per file, the files probed together; an EDL names
  // no file's length.
  const bool probe = format != Format::Edl;
  std::map<std::string, std::optional<ov_interchange::MediaFile>> probed;
  {
    std::vector<std::optional<fs::path>> paths;
    std::vector<std::optional<fs::path>> to_probe;
    for (const model::MediaItem& item : records->media) {
      auto resolved = ov_core::sys::resolve_under(project_root_, item.rel_path);
      paths.push_back(resolved ? std::optional<fs::path>(std::move(*resolved)) : std::nullopt);
      to_probe.push_back(probe && item.kind != model::MediaKind::Image ? paths.back() : std::nullopt);
    }
    const auto probes = probe_together(to_probe, stop, options_->probe_time_limit);
    for (size_t i = 0; i < records->media.size(); ++i) {
      std::optional<ov_interchange::MediaFile> file;
      if (paths[i]) {
        ov_interchange::MediaFile f;
        f.path = fs::absolute(*paths[i]).lexically_normal().string();
        if (const auto& p = probes[i]) {
          f.rate = p->rate;
          f.frames = p->frame_count;
          f.has_audio = p->has_audio;
          f.width = p->width;
          f.height = p->height;
        }
        file = std::move(f);
      }
      probed.emplace(records->media[i].id.str(), std::move(file));
    }
  }
  auto file_of = [&](const model::MediaItem& item) -> std::optional<ov_interchange::MediaFile> {
    if (auto it = probed.find(item.id.str()); it != probed.end()) return it->second;
    return std::nullopt;
  };
  const ov_interchange::Cut cut = ov_interchange::gather_cut(*records, file_of);
  if (stop.stop_requested()) return std::unexpected(HubError::stopped());

  // No destination given: exports/<the timeline's name> in the project folder.
  fs::path dest = destination;
  if (dest.empty()) {
    std::string name;
    for (char c : cut.name) {
      const auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == '-' || c == '_') name += c;
      else if (c == ' ' && !name.empty() && name.back() != '_') name += '_';
    }
    if (name.empty()) name = "timeline";
    dest = project_root_ / "exports" / (name + std::string(ov_interchange::format_extension(format)));
  }
  std::error_code ec;
  if (!dest.parent_path().empty()) fs::create_directories(dest.parent_path(), ec);
  std::vector<std::string> files;
  auto write = [&](const fs::path& path, const std::string& text) -> std::expected<void, std::string> {
    if (auto w = ov_core::sys::write_file_atomic(path, text); !w)
      return std::unexpected(fmt::format("Could not write {}: {}", path.string(), w.error()));
    files.push_back(path.string());
    return {};
  };
  std::expected<void, std::string> written;
  switch (format) {
    case Format::Otio: written = write(dest, ov_interchange::write_otio(cut)); break;
    case Format::Fcp7Xml: written = write(dest, ov_interchange::write_fcp7_xml(cut)); break;
    case Format::Otioz:
      written = ov_interchange::write_otioz(cut, dest, stop);
      if (written) files.push_back(dest.string());
      break;
    case Format::Edl: {
      const auto edls = ov_interchange::write_edls(cut);
      if (edls.empty()) return std::unexpected(HubError::refused("The timeline has no clips of media files to list in an EDL"));
      for (const auto& e : edls) {
        written = write(with_suffix(dest, e.suffix), e.text);
        if (!written) break;
      }
      break;
    }
  }
  if (!written) return std::unexpected(HubError::failed(written.error()));

  size_t clips = 0;
  for (const auto& t : cut.tracks) clips += t.clips.size();
  json::Value out = json::Value::object();
  out["files"] = string_list(files);
  out["format"] = std::string(ov_interchange::format_name(format));
  out["loses"] = string_list(ov_interchange::format_losses(format));
  out["timeline_id"] = records->timeline.id.str();
  out["tracks"] = cut.tracks.size();
  out["clips"] = clips;
  out["markers"] = cut.markers.size();
  return out;
}

HubResult<json::Value> MultiAgentHub::import_timeline(const fs::path& file, std::optional<std::string_view> agent_id,
                                                      std::stop_token stop,
                                                      std::optional<model::FrameRate> edl_rate) {
  const std::string shown = file.filename().string();
  auto cannot = [&](HubError::Kind kind, const std::string& why) {
    return std::unexpected(HubError{kind, fmt::format("Cannot import {}: {}", shown, why)});
  };
  // The file or the request is at fault; `fail` below: the project's store or folder is.
  auto refuse = [&](const std::string& why) { return cannot(HubError::Kind::Refused, why); };
  auto fail = [&](const std::string& why) { return cannot(HubError::Kind::Failed, why); };
  const auto format = ov_interchange::format_of_file(file);
  if (!format)
    return refuse("only OpenTimelineIO (.otio, .otioz), CMX 3600 EDL (.edl) and Final Cut Pro 7 XML (.xml) files are read");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return refuse("the file was not found");

  // A bundle is unpacked into a fresh folder first: names that climb out of it, links and
  // devices are refused there, and its media are looked for only inside it.
  // Its folder is a locked temporary inside the project, so that its media are cloned, not
  // copied, into the bin; it goes when the import is over, and a crash leaves it to the sweep.
  ov_core::sys::OwnedTemp bundle_folder;
  std::optional<fs::path> bundle;
  fs::path document = file;
  if (*format == Format::Otioz) {
    std::error_code made;
    fs::create_directories(project_root_ / "media" / "cache", made);
    auto folder = ov_core::sys::OwnedTemp::create_folder(project_root_ / "media" / "cache" / "bundle");
    if (!folder) return fail(fmt::format("no folder to unpack the bundle in: {}", folder.error().message()));
    bundle_folder = std::move(*folder);
    bundle = bundle_folder.path() / "content";
    ov_app::package::PackageWatch watch;
    watch.stop = stop;
    if (auto unpacked = ov_app::package::unpack_project_package(file, *bundle, watch); !unpacked)
      return refuse(fmt::format("the bundle does not unpack: {}", unpacked.error().message));
    document = *bundle / "content.otio";
    if (!fs::is_regular_file(document, ec)) return refuse("the bundle holds no content.otio");
  } else if (const uintmax_t size = fs::file_size(file, ec); ec || size > kMaxDocumentBytes) {
    // A bundle holds its media; a timeline alone is a few MB at most.
    return refuse("the file is too large to be a timeline");
  }
  auto text = ov_core::sys::read_file(document);
  if (!text) return refuse(text.error());
  if (text->size() > kMaxDocumentBytes) return refuse("the file is too large to be a timeline");

  ov_interchange::Reading reading = *format == Format::Fcp7Xml ? ov_interchange::read_fcp7_xml_reading(*text)
                                    : *format == Format::Edl
                                        ? ov_interchange::read_edl_reading(*text, ov_interchange::EdlReadOptions{edl_rate})
                                        : ov_interchange::read_otio_reading(*text);
  // Whatever of the file read is checked and its media looked for too, so that one refusal
  // names every problem: what the file holds that can't come in, every bad value and every
  // missing file.
  std::vector<std::string> problems = std::move(reading.problems);
  if (!reading.cut) return refuse(ov_interchange::ReadError{std::move(problems)}.display());
  auto cut = std::move(reading.cut);
  // The bin items the cut plays as they are (an EDL's sources matched by name), by id.
  std::map<std::string, model::MediaItem> bin_items;
  if (*format == Format::Edl) {
    // An EDL names its sources by reel and clip name: those already in the bin play from there.
    std::vector<ov_interchange::BinFile> bin;
    std::vector<model::MediaItem> items;
    {
      auto engine = engine_->lock();
      auto listed = engine->store().list_media_newest_first();
      if (!listed) return fail(listed.error().display());
      items = std::move(*listed);
    }
    for (const auto& item : items) bin.push_back({item.id.str(), item.rel_path, item.kind});
    ov_interchange::match_edl_sources(*cut, bin);
    for (auto& item : items)
      if (std::ranges::any_of(cut->media, [&](const auto& m) { return m.bin_item == item.id.str(); }))
        bin_items.emplace(item.id.str(), std::move(item));
  }
  for (auto& p : ov_interchange::check_cut(*cut)) problems.push_back(std::move(p));
  std::vector<fs::path> media;
  auto located = ov_interchange::locate_media(*cut, file, bundle);
  if (located) {
    media = std::move(*located);
    ov_interchange::share_found_media(*cut, media);
  } else problems.insert(problems.end(), located.error().problems.begin(), located.error().problems.end());
  if (!problems.empty()) return refuse(ov_interchange::ReadError{std::move(problems)}.display());

  // Each medium's copy is made and put on the disk before the engine lock is taken.
  std::vector<ov_core::storage::StagedImport> staged;
  for (const auto& path : media) {
    if (path.empty()) {
      staged.emplace_back();  // a bin item already: nothing to copy
      continue;
    }
    ov_core::storage::ImportOptions options;
    options.stop = stop;
    options.clone_program = options_->import_clone_program;
    auto copy = ov_core::storage::stage_import(project_root_, path, options);
    if (!copy) return fail(copy.error().display());
    if (auto settled = copy->settle(); !settled) return fail(settled.error().display());
    staged.push_back(std::move(*copy));
  }
  // The transitions and edits of the import are checked against the media's lengths, which the
  // engine learns from the hub: each file is probed now, with no lock held, and its length told
  // under its bin item's name as the import makes it. A bin item the cut plays as it is, whose
  // length no edit has asked for yet, is probed with them and told before the import runs.
  std::vector<std::optional<double>> lengths(media.size());
  std::vector<std::optional<fs::path>> to_probe(media.size());
  std::vector<const model::MediaItem*> untold(media.size(), nullptr);
  {
    auto table = media_lengths_->lock();
    std::set<std::string> asked;
    for (size_t i = 0; i < media.size(); ++i) {
      const auto kind = cut->media[i].kind;
      if (kind != model::MediaKind::Video && kind != model::MediaKind::Audio) continue;
      if (!media[i].empty()) {
        to_probe[i] = media[i];
      } else if (cut->media[i].bin_item) {
        const auto it = bin_items.find(*cut->media[i].bin_item);
        if (it == bin_items.end() || table->seconds.contains(MediaLengths::key(it->second)) ||
            !asked.insert(it->first).second)
          continue;
        untold[i] = &it->second;
        if (auto path = ov_core::sys::resolve_under(project_root_, it->second.rel_path)) to_probe[i] = std::move(*path);
      }
    }
  }
  const auto probes = probe_together(to_probe, stop, options_->probe_time_limit);
  for (size_t i = 0; i < media.size(); ++i)
    if (probes[i] && probes[i]->duration_secs > 0.0) lengths[i] = probes[i]->duration_secs;
  if (stop.stop_requested()) return std::unexpected(HubError::stopped());
  for (size_t i = 0; i < media.size(); ++i)
    if (untold[i])
      // A file that can't be probed limits nothing, as for any edit.
      media_lengths_->lock()->seconds.insert_or_assign(MediaLengths::key(*untold[i]), lengths[i]);

  ov_core::CommandContext ctx = agent_id ? ov_core::CommandContext{ov_core::ids::default_undo_batch_id(),
                                                                   model::Actor::agent(std::string(*agent_id))}
                                         : ov_core::CommandContext::human();
  const std::string batch_label = fmt::format("Imported timeline {}", shown);
  ov_core::CoreResult<ov_interchange::ImportOutcome> made = [&] {
    auto engine = engine_->lock();
    return ov_interchange::apply_cut(*engine, *cut, ctx, staged, batch_label,
                                     [&](size_t i, const model::MediaItem& item) {
                                       // A file that can't be probed limits nothing, as for any edit.
                                       media_lengths_->lock()->seconds.insert_or_assign(MediaLengths::key(item),
                                                                                        lengths.at(i));
                                     });
  }();
  if (!made) return fail(made.error().display());

  json::Value out = json::Value::object();
  out["timeline_id"] = made->timeline_id.str();
  out["name"] = cut->name;
  out["tracks"] = made->tracks;
  out["clips"] = made->clips;
  out["markers"] = made->markers;
  out["media"] = made->media;
  out["transitions"] = made->transitions;
  return out;
}

}  // namespace ov_mcp::hub
