#include "playvane/engine/engine.h"

#include <algorithm>
#include <system_error>

#include "playvane/core/text.h"
#include "playvane/engine/launcher_update.h"
#include "playvane/engine/library_file.h"
#include "playvane/engine/library_scan.h"
#include "playvane/engine/refresh.h"
#include "playvane/engine/snapshot.h"
#include "file_text.h"

namespace playvane::engine {

namespace {

std::mutex version_mutex;
std::optional<std::string> version_text;

// The whole file as text, or none when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

// settings.json as the engine starts with it: anything unreadable gives every default.
Settings load_settings(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text || !core::is_valid_utf8(*text)) return default_settings();
  auto parsed = parse_settings(*text);
  if (!parsed) return default_settings();
  return std::move(parsed).value();
}

std::optional<Session> load_session(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto parsed = parse_session(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace

Engine::Engine(std::shared_ptr<AppHandle> app_handle, std::filesystem::path dir, EngineOptions opts)
    : app(std::move(app_handle)),
      data_dir(std::move(dir)),
      settings_path(data_dir / "settings.json"),
      session_path(data_dir / "session.json"),
      options(std::move(opts)),
      drive_waits(options.drive_answer_bound),
      remembered_games(data_dir / "remembered-games.json") {
  // The libraries show what their drives' looks say, as soon as it changes. The drive waits go
  // before the state does, and tell no one once gone.
  drive_waits.on_answering_changed([this](const std::string& key) {
    const bool listed = read_state([&](const EngineState& s) {
      return std::any_of(s.libraries.begin(), s.libraries.end(), [&](const LibraryStatus& l) { return l.path == key; });
    });
    if (!listed) return;
    update_state([&](EngineState& s) {
      for (auto& shown : s.libraries) {
        if (shown.path == key) shown.answering = drive_waits.answering(key);
      }
    });
  });
}

bool Engine::shutdown(std::chrono::steady_clock::duration deadline) {
  runtime.stop();
  // Loops waiting on a notifier look at the runtime after each wake-up.
  changed.notify();
  refresh_requested.notify();
  return runtime.join(deadline);
}

std::string launcher_version() {
  std::lock_guard lock(version_mutex);
  return version_text.value_or("unknown");
}

void set_launcher_version(std::string version) {
  std::lock_guard lock(version_mutex);
  if (!version_text) version_text = std::move(version);
}

Result<std::shared_ptr<client::RemoteClient>, std::string> make_remote_client(
    const Settings& settings, const EngineOptions& options) {
  client::ClientOptions client_options = options.client;
  client_options.launcher_version = launcher_version();
  auto made = client::RemoteClient::create(settings.api_url, client_options);
  if (!made) return fail(made.error().text());
  return std::move(made).value();
}

std::shared_ptr<client::RemoteClient> current_client(const Engine& engine) {
  std::shared_lock lock(engine.client_lock);
  return engine.client;
}

Status<std::string> open_in_browser(AppHandle& app, std::string_view url) {
  return app.open_url(url);
}

Result<std::shared_ptr<Engine>, std::string> new_engine(std::shared_ptr<AppHandle> app,
                                                         EngineOptions options) {
  set_launcher_version(app->version());

  auto dir = app->data_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail(ec.message());

  auto engine = std::make_shared<Engine>(std::move(app), std::move(dir).value(), std::move(options));

  Settings settings = normalize_settings(load_settings(engine->settings_path));
  if (settings.libraries.empty()) {
    settings.libraries.push_back(own_library_path(*engine));
  }

  std::optional<Session> session = load_session(engine->session_path);
  if (session && session->api != settings.api_url) session.reset();

  auto client = make_remote_client(settings, engine->options);
  if (!client) return fail(client.error());

  engine->state.settings = std::move(settings);
  if (session) engine->state.account = Account{session->email, session->name};
  engine->session = std::move(session);
  engine->client = std::move(client).value();
  engine->remembered_games.load();

  // The first library scan ends by notifying `changed` before the emitter waits, so the page gets
  // a first snapshot without any further change. It makes the launcher's own library, so that it
  // shows as there from the first window.
  rescan_libraries(engine, {.claim_own_library = true});

  if (engine->options.start_tasks) {
    engine->runtime.spawn([engine] { snapshot_emitter(engine); });
    if (engine->options.start_refresh_loop) engine->runtime.spawn([engine] { refresh_loop(engine); });
    if (engine->options.start_launcher_update_loop) {
      engine->runtime.spawn([engine] { launcher_update_loop(engine); });
    }
  }
  return engine;
}

}  // namespace playvane::engine
