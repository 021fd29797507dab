// The launcher's self-updater: asks the feed whether a newer launcher exists, downloads it in
// one request, and checks it against its minisign signature before anyone may install it.
//
// Every error is a bare text for the user; the engine puts its own words around it ("Couldn't
// check for a launcher update: {}", "Couldn't download Playvane {}: {}").
//
// Neither request can hang for ever: each has a connect time-out and is aborted when it moves
// fewer than `low_speed_limit` bytes a second for `low_speed_time`; there is no whole-request
// time-out, since a large download on a slow line may take long. The download is kept in memory,
// so it is refused once it passes `max_download_bytes`.
//
// Threading: an Updater is immutable once made; check and download may run on any thread, also
// at the same time. Both block their thread for the whole request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playvane/core/message_error.h"
#include "playvane/core/result.h"
#include "playvane/engine/updater/feed.h"
#include "playvane/engine/updater/minisign.h"
#include "playvane/engine/updater/package_install.h"
#include "playvane/engine/updater/semver.h"
#include "playvane/engine/updater/updater_config.h"

namespace playvane::client {
class HttpClient;
}

namespace playvane::engine::updater {

inline constexpr std::uint64_t kDefaultMaxDownloadBytes = 512ull * 1024 * 1024;

struct UpdaterOptions {
  std::string endpoint;          // the feed address (launcher_update_url)
  std::string running_version;   // the running launcher's version, a semantic version text
  // The user agent is "playvane-launcher/{user_agent_version} (linux)"; empty: running_version.
  std::string user_agent_version;
  std::string pubkey = std::string(kUpdaterPubkey);  // base64 of a minisign public key file
  bool require_signed_version = kRequireSignedVersion;
  std::string target = std::string(kUpdaterTarget);
  // Tried as "<target>-<package_kind>" before "<target>" in the feed's `platforms`; empty: only
  // "<target>".
  std::string package_kind;
  // How an update that is a Debian package is installed: this program and its arguments, then
  // the package file's path (see package_install.h). Tests put a script of their own here.
  std::vector<std::string> package_command = default_package_command();

  std::chrono::milliseconds connect_timeout{10000};
  // A transfer slower than this many bytes a second for low_speed_time is given up.
  std::uint32_t low_speed_limit = 1024;
  std::chrono::seconds low_speed_time{30};
  std::uint64_t max_download_bytes = kDefaultMaxDownloadBytes;
  std::uint64_t max_feed_bytes = 1024 * 1024;
  // A PEM file of certificate authorities trusted in place of the system's (tests).
  std::string ca_file;
};

// Told of every piece of the download as it arrives: its length, and the length the server
// declared (Content-Length), when it declared one that parses.
using PieceFn = std::function<void(std::size_t piece_length, std::optional<std::uint64_t> declared_length)>;

class Updater {
 public:
  // Refuses: an endpoint that is not a URL ("The update address {} isn't valid: {}"), one that
  // is not https ("The configured updater endpoint must use a secure protocol like `https`."),
  // a running version that is not semantic, a public key that does not read.
  static Result<Updater, core::MessageError> create(UpdaterOptions options);

  Updater(Updater&&) noexcept;
  Updater& operator=(Updater&&) noexcept;
  ~Updater();

  // Fetches and reads the feed: the update when it offers a version newer than the running one
  // (see semver.h), none when it offers the same or an older one, or answers 204 No Content.
  Result<std::optional<Update>, core::MessageError> check() const;

  // Downloads the update (one GET, Accept: application/octet-stream), telling `on_piece` of each
  // piece, then verifies the bytes against the update's signature and checks that they are what
  // the feed entry names (update_payload.h). Fails with "Download request failed with status: {}"
  // ("404 Not Found") for a status other than 2xx, with the size bound's text, a network
  // failure's text, a signature error, or the payload check's text.
  Result<std::vector<std::uint8_t>, core::MessageError> download(const Update& update,
                                                                 const PieceFn& on_piece = {}) const;

  const UpdaterOptions& options() const { return options_; }
  const Version& running_version() const { return running_; }

 private:
  Updater(UpdaterOptions options, Version running, PublicKey key,
          std::unique_ptr<client::HttpClient> http);

  UpdaterOptions options_;
  Version running_;
  PublicKey key_;
  std::unique_ptr<client::HttpClient> http_;
};

}  // namespace playvane::engine::updater
