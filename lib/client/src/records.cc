// The service's records, declared once for the strict JSON reader.
#include "playvane/client/records.h"

namespace playvane::client {

std::string default_public() { return "public"; }

// The pointer is only a tag: its type picks this overload and it is never read, so a null pointer
// of that type serves.
const json::Record<ChannelInfo>& json_record(const ChannelInfo*) {
  // A function-local static is built on the first call, which C++ makes thread-safe, and the same
  // Record is returned on every call after.
  static const auto record = json::Record<ChannelInfo>("ChannelInfo")
                                 .required("version", &ChannelInfo::version)
                                 .required("total_size", &ChannelInfo::total_size)
                                 .required("published_at", &ChannelInfo::published_at)
                                 .optional("access", &ChannelInfo::access)
                                 .optional("private", &ChannelInfo::is_private)
                                 .optional("playable", &ChannelInfo::playable)
                                 .optional("can_join", &ChannelInfo::can_join);
  // Returned by reference, so every caller shares the one static Record, which lives to the end of
  // the program.
  return record;
}

// Each of the four JSON keys here has the same name as the member it is read into.
const json::Record<GameInfo>& json_record(const GameInfo*) {
  static const auto record = json::Record<GameInfo>("GameInfo")
                                 .required("slug", &GameInfo::slug)
                                 .required("name", &GameInfo::name)
                                 .optional("visibility", &GameInfo::visibility)
                                 .required("channels", &GameInfo::channels);
  return record;
}

// Games and GrantResponse both take "games" and "cdn" under the same key names, and GrantResponse
// adds "grant".
const json::Record<Games>& json_record(const Games*) {
  static const auto record = json::Record<Games>("Games")
                                 .required("games", &Games::games)
                                 .optional("cdn", &Games::cdn);
  return record;
}

const json::Record<GrantResponse>& json_record(const GrantResponse*) {
  static const auto record = json::Record<GrantResponse>("GrantResponse")
                                 .required("grant", &GrantResponse::grant)
                                 .required("games", &GrantResponse::games)
                                 .optional("cdn", &GrantResponse::cdn);
  return record;
}

// Keys match member names except "private", which is read into is_private because private is a C++
// keyword and cannot name a member.
const json::Record<ChannelPointer>& json_record(const ChannelPointer*) {
  static const auto record = json::Record<ChannelPointer>("ChannelPointer")
                                 .required("game", &ChannelPointer::game)
                                 .required("channel", &ChannelPointer::channel)
                                 .required("version", &ChannelPointer::version)
                                 .required("manifest_key", &ChannelPointer::manifest_key)
                                 .required("manifest_sha256", &ChannelPointer::manifest_sha256)
                                 .required("total_size", &ChannelPointer::total_size)
                                 .required("published_at", &ChannelPointer::published_at)
                                 .optional("private", &ChannelPointer::is_private);
  return record;
}

// Every one of the five keys is given with required(), none with optional().
const json::Record<DeviceCode>& json_record(const DeviceCode*) {
  static const auto record = json::Record<DeviceCode>("DeviceCode")
                                 .required("device_code", &DeviceCode::device_code)
                                 .required("user_code", &DeviceCode::user_code)
                                 .required("verification_uri_complete", &DeviceCode::verification_uri_complete)
                                 .required("interval", &DeviceCode::interval)
                                 .required("expires_in", &DeviceCode::expires_in);
  return record;
}

// The name given to this Record is "Payload", not the type's name GrantPayload.
const json::Record<GrantPayload>& json_record(const GrantPayload*) {
  static const auto record = json::Record<GrantPayload>("Payload")
                                 .required("exp", &GrantPayload::exp)
                                 .required("games", &GrantPayload::games);
  return record;
}

// Reads a list of GameInfo from the reader's current place through the generic vector codec, and
// returns its success flag unchanged.
bool read_game_infos(json::Reader& reader, std::vector<GameInfo>& out) {
  return json::Codec<std::vector<GameInfo>>::read(reader, out);
}

// Does the same for a map keyed by string, read through the map codec.
bool read_channel_infos(json::Reader& reader, std::map<std::string, ChannelInfo>& out) {
  return json::Codec<std::map<std::string, ChannelInfo>>::read(reader, out);
}

// Parses a whole body as one ChannelPointer; a failure comes back as the json::Error from
// json::parse.
Result<ChannelPointer, json::Error> read_channel_pointer(std::string_view body) {
  return json::parse<ChannelPointer>(body);
}

}  // namespace playvane::client
