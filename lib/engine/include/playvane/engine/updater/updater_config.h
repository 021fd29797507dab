// The launcher's own update settings, compiled in: where the feed is by default, the key every
// launcher update must be signed with, and whether a signature must name its version.
//
// The key is the base64 text of a minisign public key file (its comment line and its key line),
// as `minisign -G` writes it. Only the public half lives here; releases are signed elsewhere.
#pragma once

#include <string_view>

namespace playvane::engine::updater {

// The feed when PLAYVANE_LAUNCHER_UPDATE_URL does not choose another (see feed_address.h).
inline constexpr std::string_view kDefaultFeedUrl = "https://updates.playvane.app/launcher/latest.json";

// minisign public key, key id 71D78B752419ECCF.
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzFENzhCNzUyNDE5RUNDRgpSV1RQN0Jra2RZdlhjWVdrMER6Qjhqc04yTUpCcHBMREdkV096N3ZqUXZNZEU1ZE9rSkh3TEgyLwo=";

// A signature's trusted comment must carry "version:X" equal to the version the feed announces.
inline constexpr bool kRequireSignedVersion = true;

// The feed entry this program installs from: "platforms" is keyed by this name (or this name,
// "-" and the package kind).
inline constexpr std::string_view kUpdaterTarget = "linux-x86_64";

}  // namespace playvane::engine::updater
