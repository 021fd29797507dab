// The records the game service answers with, and the payload of its access grant token. The
// launcher only reads them; the fake service in testing/ writes them with the same declarations.
//
// Every record is read by the strict reader of playvane/core/json.h: an object in any order or
// an array in key order (defaulted keys may be left off at its end), unknown keys skipped,
// duplicates and missing required keys refused, null only for `cdn`.
//
// Threading: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "playvane/core/json.h"
#include "playvane/core/result.h"

namespace playvane::client {

// The default of `visibility` and `access`.
std::string default_public();

// One branch of a catalogue game.
struct ChannelInfo {
  std::string version;
  std::uint64_t total_size = 0;
  std::string published_at;
  std::string access = default_public();
  bool is_private = false;  // JSON key "private"
  bool playable = true;
  bool can_join = false;

  friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

// One game of a catalogue; branches ordered by name, byte by byte.
struct GameInfo {
  std::string slug;
  std::string name;
  std::string visibility = default_public();
  std::map<std::string, ChannelInfo> channels;

  friend bool operator==(const GameInfo&, const GameInfo&) = default;
};

// Reply to GET /api/games.
struct Games {
  std::vector<GameInfo> games;
  std::optional<std::string> cdn;  // none: the default content host

  friend bool operator==(const Games&, const Games&) = default;
};

// Reply to POST /api/access/grant.
struct GrantResponse {
  std::string grant;
  std::vector<GameInfo> games;
  std::optional<std::string> cdn;

  friend bool operator==(const GrantResponse&, const GrantResponse&) = default;
};

// What a branch currently points at.
struct ChannelPointer {
  std::string game;
  std::string channel;
  std::string version;
  std::string manifest_key;     // relative to the content host base
  std::string manifest_sha256;  // 64 lower-case hex
  std::uint64_t total_size = 0;
  std::string published_at;
  bool is_private = false;  // JSON key "private": manifest and chunks come from the private paths

  friend bool operator==(const ChannelPointer&, const ChannelPointer&) = default;
};

// Reply that starts a device-code sign-in (RFC 8628 names).
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri_complete;
  std::uint64_t interval = 0;
  std::uint64_t expires_in = 0;

  friend bool operator==(const DeviceCode&, const DeviceCode&) = default;
};

// The readable first segment of an access grant token (named "Payload" in reader errors). The
// branch texts have no use in the launcher; they are kept as given.
struct GrantPayload {
  std::uint64_t exp = 0;  // Unix seconds
  std::map<std::string, std::map<std::string, std::string>> games;  // slug -> branch -> text

  friend bool operator==(const GrantPayload&, const GrantPayload&) = default;
};

const json::Record<ChannelInfo>& json_record(const ChannelInfo*);
const json::Record<GameInfo>& json_record(const GameInfo*);
const json::Record<Games>& json_record(const Games*);
const json::Record<GrantResponse>& json_record(const GrantResponse*);
const json::Record<ChannelPointer>& json_record(const ChannelPointer*);
const json::Record<DeviceCode>& json_record(const DeviceCode*);
const json::Record<GrantPayload>& json_record(const GrantPayload*);

// Readers named after what they read; each is the json reader with the record above.
bool read_game_infos(json::Reader& reader, std::vector<GameInfo>& out);
bool read_channel_infos(json::Reader& reader, std::map<std::string, ChannelInfo>& out);
Result<ChannelPointer, json::Error> read_channel_pointer(std::string_view body);

}  // namespace playvane::client
