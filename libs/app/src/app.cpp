// Building and releasing the application state.
#include "ov/app/app.hpp"

#include <spdlog/spdlog.h>

#include "ov/app/version.hpp"
#include "ov/ui/theme.hpp"

namespace ov_app {

std::unique_ptr<OrvaneApp> OrvaneApp::create(Seams seams, AppOptions options) {
  std::unique_ptr<OrvaneApp> app(new OrvaneApp());
  OrvaneApp& a = *app;
  a.seams = std::move(seams);

  // 1. The look, before any other UI work.
  ov_app::theme::apply_modern_cinema_theme();

  // 2. One headless GPU device, shared by the picture engine and the 3D renderer. Without a
  // usable GPU both stay none and the program goes on.
  if (options.gpu) {
    ov_gpu::DeviceOptions dev;
    dev.label = "orvane-app";
    dev.library_path = options.webgpu_library;
    auto device = ov_gpu::Device::create(dev);
    if (device) {
      auto engine = ov_engine::gpu::PictureEngine::from_device(*device);
      if (engine) {
        a.picture_engine.emplace(std::move(*engine));
      } else {
        spdlog::error("picture engine unavailable: {}", engine.error().display());
      }
      a.renderer_3d.emplace(ov_3d::renderer::Renderer3D::from_device(*device));
    } else {
      a.gpu_unavailable = device.error().message;
      spdlog::warn("no GPU device: {}", device.error().message);
    }
  }

  // 3. (The project-socket runtime joins with the open-project session.)

  // 4-6. The settings file: read (an unreadable one is set aside first), the session's tokens
  // from the key store, the session's times, and a save at every start.
  a.config_path_ = options.config_path.empty() ? auth::AppConfig::config_path() : options.config_path;
  auth::LoadedConfig loaded = auth::load_config_keeping_bad(a.config_path_);
  a.config = std::move(loaded.config);
  if (loaded.notice) a.status = *loaded.notice;
  if (a.config.session) {
    a.token_keeping = auth::restore_session_tokens(*a.seams.account_tokens, *a.config.session);
    a.config.session->last_opened_at = a.seams.clock->now_utc();
    a.config.session->app_version = std::string(kAppVersion);
  }
  if (!loaded.keep_file) a.save_config();

  // 8-9. Plain state.
  a.last_tick = a.seams.clock->now();
  a.scene = ov_3d::scene::Scene3D::demo_night_drive();
  a.plugins = std::make_unique<ov_plugins::PluginRegistry>();
  a.providers = std::make_unique<ov_providers::ProviderManager>(std::nullopt, *a.seams.provider_keys);
  return app;
}

OrvaneApp::~OrvaneApp() {
  stop_audio_playback();
  workers.stop_all();
  picture_engine.reset();
  renderer_3d.reset();
  providers.reset();
  plugins.reset();
  if (seams.textures) seams.textures->clear();
}

bool OrvaneApp::project_open() const {
  // The open-project session joins the state with project opening.
  return false;
}

void OrvaneApp::save_config() {
  if (auto r = config.save_to(config_path_); !r) spdlog::debug("settings not saved: {}", r.error());
}

void OrvaneApp::start_audio_playback() {
  // The preview mix is built with the audio preview; until then there is nothing to play.
}

void OrvaneApp::stop_audio_playback() {
  if (seams.audio) seams.audio->stop();
}

}  // namespace ov_app
