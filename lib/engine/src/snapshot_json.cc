// The snapshot's JSON form: one writer per top-level record, each writing its key and either its
// object or null, in the order the page reads them.
#include <charconv>
#include <cmath>

#include "playvane/core/json.h"
#include "playvane/engine/snapshot.h"

namespace playvane::engine {

namespace {

using json::Writer;

// A number with a fraction: the shortest text that reads back to the same value, a whole value
// keeping ".0", null when it is not finite.
void fraction(Writer& w, double v) {
  // NaN and infinity have no JSON form, so they go out as null.
  if (!std::isfinite(v)) {
    w.null();
    return;
  }
  // 40 bytes is more than the longest shortest-form double needs.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, end);
  // For example, 3.0 prints as "3" and becomes "3.0". Values such as 2.5, with a point, or 1e+20,
  // with an exponent, are left as they are.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  // Written raw because the text is already a valid JSON number.
  w.raw(text);
}

// An absent value is written as null, so the key is always present.
void opt_text(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

void opt_number(Writer& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  if (v) w.unsigned_int(*v);
  else w.null();
}

// Sizes and counts go out as unsigned integers, never as fractions.
void number(Writer& w, std::string_view key, std::uint64_t v) {
  w.key(key);
  w.unsigned_int(v);
}

void text(Writer& w, std::string_view key, std::string_view v) {
  w.key(key);
  w.string(v);
}

void boolean(Writer& w, std::string_view key, bool v) {
  w.key(key);
  w.boolean(v);
}

// Writes one game object. Its text is cached in the game's record and spliced into every later
// snapshot until the game changes, so this key order is what each snapshot carries.
void serialize_game(Writer& w, const GameSnapshot& g) {
  w.begin_object();
  text(w, "slug", g.slug);
  text(w, "name", g.name);
  text(w, "channel", g.channel);
  w.key("channels");
  // Each channel becomes an object in the same order as the snapshot's channel list.
  w.begin_array();
  for (const auto& c : g.channels) {
    w.begin_object();
    text(w, "name", c.name);
    boolean(w, "playable", c.playable);
    boolean(w, "can_join", c.can_join);
    text(w, "access", c.access);
    w.end_object();
  }
  w.end_array();
  text(w, "visibility", g.visibility);
  boolean(w, "locked", g.locked);
  text(w, "status", g.status);
  opt_text(w, "installed_version", g.installed_version);
  opt_text(w, "latest_version", g.latest_version);
  opt_text(w, "staged_version", g.staged_version);
  opt_text(w, "install_dir", g.install_dir);
  opt_text(w, "library", g.library);
  number(w, "installed_size", g.installed_size);
  number(w, "latest_size", g.latest_size);
  opt_number(w, "download_bytes", g.download_bytes);
  boolean(w, "can_play", g.can_play);
  boolean(w, "running", g.running);
  opt_number(w, "closing_since", g.closing_since);
  // progress is an object only while a job is running, and null otherwise; the key itself is
  // always written.
  w.key("progress");
  if (g.progress) {
    w.begin_object();
    text(w, "kind", g.progress->kind);
    text(w, "phase", g.progress->phase);
    number(w, "done_bytes", g.progress->done_bytes);
    number(w, "total_bytes", g.progress->total_bytes);
    w.key("rate");
    // Goes through fraction, so a whole rate still shows ".0" and a non-finite one becomes null.
    fraction(w, g.progress->rate);
    w.end_object();
  } else {
    w.null();
  }
  opt_text(w, "error", g.error);
  boolean(w, "folder_missing", g.folder_missing);
  opt_text(w, "notice", g.notice);
  boolean(w, "remembered", g.remembered);
  w.end_object();
}

// Settings are always present, so this writes an object and never null.
void serialize_settings(Writer& w, const Settings& s) {
  w.key("settings");
  w.begin_object();
  text(w, "api_url", s.api_url);
  w.key("libraries");
  w.begin_array();
  for (const auto& lib : s.libraries) w.string(lib);
  w.end_array();
  number(w, "check_interval_secs", s.check_interval_secs);
  boolean(w, "auto_download", s.auto_download);
  w.end_object();
}

void serialize_account(Writer& w, const std::optional<Account>& a) {
  w.key("account");
  // The key goes first and then either null or the object; returning w.null() also ends the
  // function early.
  if (!a) return w.null();
  w.begin_object();
  text(w, "email", a->email);
  text(w, "name", a->name);
  w.end_object();
}

void serialize_sign_in(Writer& w, const std::optional<PendingSignIn>& p) {
  w.key("sign_in");
  if (!p) return w.null();
  w.begin_object();
  text(w, "code", p->code);
  text(w, "url", p->url);
  w.end_object();
}

void serialize_message(Writer& w, const std::optional<UserMessage>& m) {
  w.key("message");
  if (!m) return w.null();
  w.begin_object();
  number(w, "id", m->id);
  text(w, "text", m->text);
  w.end_object();
}

void serialize_publish(Writer& w, const std::optional<PublishState>& p) {
  w.key("publish");
  if (!p) return w.null();
  w.begin_object();
  text(w, "game", p->game);
  text(w, "version", p->version);
  text(w, "channel", p->channel);
  text(w, "phase", p->phase);
  number(w, "files", p->files);
  number(w, "bytes", p->bytes);
  number(w, "unique_chunks", p->unique_chunks);
  number(w, "to_upload", p->to_upload);
  number(w, "uploaded", p->uploaded);
  number(w, "uploaded_bytes", p->uploaded_bytes);
  w.key("seconds");
  // Elapsed seconds are written like the job rate: shortest form, and null if not finite.
  fraction(w, p->seconds);
  opt_text(w, "error", p->error);
  w.end_object();
}

// The version is a plain string key, not a nested record.
void serialize_version(Writer& w, const std::string& version) { text(w, "version", version); }

// Unlike the optional records, the launcher update is always written as an object.
void serialize_launcher_update(Writer& w, const LauncherUpdateState& u) {
  w.key("launcher_update");
  w.begin_object();
  text(w, "phase", u.phase);
  opt_text(w, "version", u.version);
  opt_text(w, "notes", u.notes);
  number(w, "done_bytes", u.done_bytes);
  opt_number(w, "total_bytes", u.total_bytes);
  opt_text(w, "error", u.error);
  opt_number(w, "checked_ms", u.checked_ms);
  w.end_object();
}

void serialize_libraries(Writer& w, const std::vector<LibraryStatus>& libs) {
  w.key("libraries");
  w.begin_array();
  for (const auto& l : libs) {
    w.begin_object();
    text(w, "path", l.path);
    // The is_default field goes out under the key "default".
    boolean(w, "default", l.is_default);
    boolean(w, "available", l.available);
    opt_number(w, "free_bytes", l.free_bytes);
    number(w, "games", l.games);
    boolean(w, "answering", l.answering);
    boolean(w, "reading", l.reading);
    w.end_object();
  }
  w.end_array();
}

void serialize_drive_waits(Writer& w, const std::vector<DriveWait>& waits) {
  w.key("drive_waits");
  w.begin_array();
  for (const auto& wait : waits) {
    w.begin_object();
    number(w, "id", wait.id);
    text(w, "library", wait.library);
    opt_text(w, "slug", wait.slug);
    text(w, "command", wait.command);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

// The 640 reserved bytes are only a starting capacity; a longer game text still grows the buffer.
std::string serialize_game_snapshot(const GameSnapshot& g) {
  Writer w(Writer::Style::Compact);
  w.reserve(640);
  serialize_game(w, g);
  return w.take();
}

std::string serialize_snapshot(const Snapshot& s) {
  std::size_t games_size = 0;
  // The reserve counts each cached game text plus one byte for the comma that separates it, plus
  // 1024 for the remaining records.
  for (const auto& g : s.games) games_size += g->json.size() + 1;
  Writer w(Writer::Style::Compact);
  w.reserve(1024 + games_size);
  w.begin_object();
  w.key("games");
  w.begin_array();
  // Each game's text was written once, when the game last changed.
  for (const auto& g : s.games) w.raw(g->json);
  w.end_array();
  // The top-level records follow the games in this fixed order.
  opt_number(w, "last_checked_ms", s.last_checked_ms);
  boolean(w, "checking", s.checking);
  opt_text(w, "server_error", s.server_error);
  serialize_settings(w, s.settings);
  serialize_account(w, s.account);
  serialize_sign_in(w, s.sign_in);
  serialize_message(w, s.message);
  serialize_publish(w, s.publish);
  serialize_version(w, s.version);
  serialize_launcher_update(w, s.launcher_update);
  serialize_libraries(w, s.libraries);
  serialize_drive_waits(w, s.drive_waits);
  w.end_object();
  return w.take();
}

}  // namespace playvane::engine
