// Saving the open project as a package and unpacking one, on a worker: compressing a project's
// media takes minutes, and the window keeps drawing meanwhile, with the progress and a Cancel.
#include <fmt/format.h>

#include "ov/app/app.hpp"
#include "ov/core/sys/owned_temp.hpp"
#include "ov/package/temporaries.hpp"

namespace ov_app {

namespace fs = std::filesystem;

std::string PackageJob::progress_text() const {
  const int percent = task ? task->percent() : 0;
  return kind == Kind::Save ? fmt::format("Saving package\xE2\x80\xA6 {}%", percent)
                            : fmt::format("Unpacking\xE2\x80\xA6 {}%", percent);
}

namespace {

// Runs `op` from `from` to `to` on a worker as `job`, fed the job's stop and progress, unless a
// package job runs already; a worker that can't be started is said on the status line.
// The folder that the job writes into (`written_in`) is noted in the settings folder while the job
// runs, so that the next start sweeps what a crash left there.
void start_package_job(OrvaneApp& app, PackageJob job, PackageOperations::Operation op, fs::path from, fs::path to,
                       fs::path written_in) {
  if (app.package_job) return;
  auto started = PackageJob::Task::start(
      app.workers, "package",
      [op = std::move(op), from = std::move(from), to = std::move(to), notes = unfinished_notes(app.config_path()),
       written_in = std::move(written_in)](std::stop_token stop, const PackageJob::Task::Report& report) {
        // Without a note (a settings folder that can't be written) the next save or unpack into the
        // same folder still sweeps it.
        auto note = ov_app::package::note_unfinished(notes, written_in);
        return op(from, to, ov_app::package::PackageWatch{.stop = std::move(stop), .progress = report});
      });
  if (!started) {
    app.status = started.error();
    return;
  }
  job.task = std::move(*started);
  app.package_job = std::move(job);
}

}  // namespace

fs::path unfinished_notes(const fs::path& config_path) { return config_path.parent_path() / "unfinished"; }

void sweep_left_by_crash(const fs::path& config_path) {
  ov_core::sys::sweep_temporaries(config_path.parent_path());
  ov_app::package::sweep_unfinished(unfinished_notes(config_path));
}

void OrvaneApp::start_package_save(const fs::path& project_root, const fs::path& package) {
  start_package_job(*this,
                    PackageJob{.kind = PackageJob::Kind::Save, .task = {}, .package = package,
                               .project_root = project_root, .destination = {}},
                    options_.packages.save, project_root, package, package.parent_path());
}

void OrvaneApp::start_package_unpack(const fs::path& package, const fs::path& destination) {
  start_package_job(*this,
                    PackageJob{.kind = PackageJob::Kind::Unpack, .task = {}, .package = package,
                               .project_root = {}, .destination = destination},
                    options_.packages.unpack, package, destination, destination.parent_path());
}

void OrvaneApp::take_package_result() {
  if (!package_job || !package_job->task->finished()) return;
  PackageJob job = std::move(*package_job);
  package_job.reset();
  auto outcome = job.task->take();
  if (!outcome) return;
  const bool save = job.kind == PackageJob::Kind::Save;
  if (!*outcome) {
    // Stopped by the person: like a cancelled dialog, nothing to say.
    if (outcome->error().cancelled) return;
    status = (save ? "Package error: " : "Unpack failed: ") + outcome->error().display();
    return;
  }
  if (save) status = "Saved package: " + job.package.string();
  else open_project_folder(job.destination);
}

}  // namespace ov_app
