#include <system_error>

#include "playvane/client/atomic_write.h"
#include "playvane/engine/engine.h"

namespace playvane::engine {

namespace {

// The file system's own words for a failed write ("Permission denied"), without the "io:" kind
// and the path that ClientError puts around them.
std::string file_error_text(const client::ClientError& error) {
  return error.kind == client::ClientError::Kind::Io ? error.io.message() : error.text();
}

// The library list as the commands hand it over: each entry trimmed of white space and blank
// entries dropped (normalize_settings then drops the repeats).
std::vector<std::string> trimmed_libraries(const std::vector<std::string>& libraries) {
  std::vector<std::string> kept;
  for (const auto& lib : libraries) {
    std::string entry = trim_unicode_space(lib);
    if (!entry.empty()) kept.push_back(std::move(entry));
  }
  return kept;
}

// settings.json, like every file of the launcher's own, goes through its .tmp and a rename; it is
// not flushed (losing the last save in a power cut is acceptable).
Status<std::string> write_settings_file(const std::filesystem::path& path, const Settings& settings) {
  std::string text = settings_json(settings);
  auto written = client::write_atomic(path, text, client::AtomicWriteOptions{.mode = 0666, .flush = false});
  if (!written) return fail(file_error_text(written.error()));
  return {};
}

}  // namespace

Status<std::string> store_settings(Engine& engine, const SettingsChange& change) {
  // One change at a time, each applied to what the last one left: two commands that each copied
  // the list and stored their copy would lose one another's entry. Held across the file's write
  // (the data folder's, never a library's drive) and until the settings are shown, so the next
  // change starts from them; the state lock is taken only inside, for a moment each time.
  std::lock_guard writer(engine.settings_write_lock);
  const Settings current = engine.read_state([](const EngineState& s) { return s.settings; });
  Settings settings = current;
  if (auto changed = change(settings); !changed) return changed;
  settings.libraries = trimmed_libraries(settings.libraries);
  settings = normalize_settings(std::move(settings));
  if (settings.api_url.empty()) return fail(std::string("Enter the server address."));

  if (auto written = write_settings_file(engine.settings_path, settings); !written) {
    return written;
  }

  const bool address_changed = current.api_url != settings.api_url;

  auto client = make_remote_client(settings, engine.options);
  if (!client) return fail(client.error());
  {
    std::unique_lock lock(engine.client_lock);
    engine.client = std::move(client).value();
  }

  bool signed_in = false;
  {
    std::lock_guard lock(engine.session_lock);
    signed_in = engine.session.has_value();
  }
  if (address_changed && signed_in) {
    end_session(engine, "Signed out because the update server changed.");
  }

  {
    std::lock_guard lock(engine.last_catalogue_lock);
    engine.last_catalogue_fetch.reset();
  }

  engine.update_state([&](EngineState& s) { s.settings = std::move(settings); });
  engine.refresh_requested.notify();
  return {};
}

Status<std::string> store_settings(Engine& engine, Settings settings) {
  return store_settings(engine, [&](Settings& current) -> Status<std::string> {
    current = std::move(settings);
    return {};
  });
}

Result<std::string, std::string> session_token(Engine& engine) {
  std::lock_guard lock(engine.session_lock);
  if (!engine.session) return fail(std::string("Sign in first."));
  return engine.session->token;
}

void end_session(Engine& engine, std::string text) {
  {
    std::lock_guard lock(engine.session_lock);
    engine.session.reset();
  }
  std::error_code ignored;
  std::filesystem::remove(engine.session_path, ignored);
  current_client(engine)->set_grant(std::nullopt);
  engine.update_state([&](EngineState& s) {
    s.account.reset();
    set_message(s, std::move(text));
  });
}

Status<std::string> write_session_file(const std::filesystem::path& session_path,
                                       const Session& session) {
  // The token is a secret: the temporary is created owner-only before any byte is written, so the
  // file is never readable by others, not even for an instant.
  auto written = client::write_atomic(session_path, session_json(session),
                                      client::AtomicWriteOptions{.mode = 0600, .flush = false});
  if (!written) return fail(file_error_text(written.error()));
  return {};
}

}  // namespace playvane::engine
