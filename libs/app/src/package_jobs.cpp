// Saving the open project as a package and unpacking one, on a worker: compressing a project's
// media takes minutes, and the window keeps drawing meanwhile, with the progress and a Cancel.
#include <fmt/format.h>

#include "ov/app/app.hpp"

namespace ov_app {

namespace fs = std::filesystem;

std::string PackageJob::progress_text() const {
  const int percent = task ? task->percent() : 0;
  return kind == Kind::Save ? fmt::format("Saving package\xE2\x80\xA6 {}%", percent)
                            : fmt::format("Unpacking\xE2\x80\xA6 {}%", percent);
}

namespace {

// The worker's body around one package operation, fed the job's stop and progress.
template <class Op>
PackageJob::Task::Work package_work(Op op, fs::path first, fs::path second) {
  return [op = std::move(op), first = std::move(first), second = std::move(second)](
             std::stop_token stop, const PackageJob::Task::Report& report) {
    return op(first, second, ov_app::package::PackageWatch{.stop = std::move(stop), .progress = report});
  };
}

}  // namespace

void OrvaneApp::start_package_save(const fs::path& project_root, const fs::path& package) {
  if (package_job) return;
  auto started = PackageJob::Task::start(workers, "package", package_work(options_.packages.save, project_root, package));
  if (!started) {
    status = started.error();
    return;
  }
  package_job = PackageJob{.kind = PackageJob::Kind::Save,
                           .task = std::move(*started),
                           .package = package,
                           .project_root = project_root,
                           .destination = {}};
}

void OrvaneApp::start_package_unpack(const fs::path& package, const fs::path& destination) {
  if (package_job) return;
  auto started =
      PackageJob::Task::start(workers, "package", package_work(options_.packages.unpack, package, destination));
  if (!started) {
    status = started.error();
    return;
  }
  package_job = PackageJob{.kind = PackageJob::Kind::Unpack,
                           .task = std::move(*started),
                           .package = package,
                           .project_root = {},
                           .destination = destination};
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
