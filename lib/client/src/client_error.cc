/*
 * Builds the NetworkError and ClientError values the client reports, and renders them as text.
 * Each NetworkError factory fixes a kind and a cause beside the url and detail. Each ClientError
 * factory sets a kind and fills at most one payload member through carrying; disk_space is the
 * exception with two numbers, and cancelled fills none. text() picks its wording by kind and reads
 * only the member that kind's factory filled. is_unreachable looks at the network member only when
 * the kind is Network.
 */
#include "playvane/client/client_error.h"

#include <cerrno>
#include <utility>

namespace playvane::client {

// Send and Body keep the caller's cause; decode, redirect and builder always record Cause::Other.
NetworkError NetworkError::send(std::string url, Cause cause, std::string detail) {
  return {Kind::Send, cause, std::move(url), std::move(detail)};
}
NetworkError NetworkError::body(std::string url, Cause cause, std::string detail) {
  return {Kind::Body, cause, std::move(url), std::move(detail)};
}
NetworkError NetworkError::decode(std::string url, std::string detail) {
  return {Kind::Decode, Cause::Other, std::move(url), std::move(detail)};
}
NetworkError NetworkError::redirect(std::string url, std::string detail) {
  return {Kind::Redirect, Cause::Other, std::move(url), std::move(detail)};
}
NetworkError NetworkError::builder(std::string url, std::string detail) {
  return {Kind::Builder, Cause::Other, std::move(url), std::move(detail)};
}

// Only Send and Redirect show the url; the detail never appears in this text.
std::string NetworkError::text() const {
  switch (kind) {
    case Kind::Send: return "error sending request for url (" + url + ")";
    case Kind::Body: return "request or response body error";
    case Kind::Decode: return "error decoding response body";
    case Kind::Redirect: return "error following redirect for url (" + url + ")";
    case Kind::Builder: return "builder error";
  }
  // Reached only when kind holds a value outside the enum; it falls back to the Builder wording.
  return "builder error";
}

namespace {

// Every variant is a kind plus at most one value in its own member.
template <class T>
ClientError carrying(ClientError::Kind kind, T ClientError::*member, T value) {
  // c starts default-constructed, so every member except the one named keeps its default, and
  // text() must read only that member for this kind.
  ClientError c;
  c.kind = kind;
  c.*member = std::move(value);
  return c;
}

}  // namespace

ClientError ClientError::from_network(NetworkError e) { return carrying(Kind::Network, &ClientError::network, std::move(e)); }
ClientError ClientError::from_io(std::error_code e) { return carrying(Kind::Io, &ClientError::io, e); }
// Wraps an errno value in the generic category. For example, from_errno(ENOMEM) gives an Io error
// whose text is "io: " followed by the standard message for ENOMEM.
ClientError ClientError::from_errno(int err) { return from_io(std::error_code(err, std::generic_category())); }
// Shares Kind::Io with from_io but fills message and leaves io empty; text() tells the two apart
// by testing io.
ClientError ClientError::io_failure(std::string description) {
  return carrying(Kind::Io, &ClientError::message, std::move(description));
}
ClientError ClientError::from_content(core::ContentError e) {
  return carrying(Kind::Content, &ClientError::content, std::move(e));
}
ClientError ClientError::from_json(json::Error e) { return carrying(Kind::Json, &ClientError::json, std::move(e)); }
ClientError ClientError::not_found(std::string context) {
  return carrying(Kind::NotFound, &ClientError::message, std::move(context));
}
ClientError ClientError::user_message(std::string text) {
  return carrying(Kind::Message, &ClientError::message, std::move(text));
}
ClientError ClientError::server(std::string text) { return carrying(Kind::Server, &ClientError::message, std::move(text)); }
ClientError ClientError::integrity(std::string text) {
  return carrying(Kind::Integrity, &ClientError::message, std::move(text));
}
ClientError ClientError::not_an_install(std::string path) {
  return carrying(Kind::NotAnInstall, &ClientError::message, std::move(path));
}
ClientError ClientError::busy(std::string slug) { return carrying(Kind::Busy, &ClientError::message, std::move(slug)); }
ClientError ClientError::mounted(std::string mount_point) {
  return carrying(Kind::Mounted, &ClientError::message, std::move(mount_point));
}
ClientError ClientError::linked(std::string link) {
  return carrying(Kind::Linked, &ClientError::message, std::move(link));
}
ClientError ClientError::not_there(std::string game_folder) {
  return carrying(Kind::NotThere, &ClientError::message, std::move(game_folder));
}
// The one variant with two values: need goes through carrying, and available is set afterwards.
ClientError ClientError::disk_space(std::uint64_t need, std::uint64_t available) {
  ClientError c = carrying(Kind::DiskSpace, &ClientError::need, need);
  c.available = available;
  return c;
}
ClientError ClientError::cancelled() {
  ClientError c;
  c.kind = Kind::Cancelled;
  return c;
}

std::string ClientError::text() const {
  switch (kind) {
    case Kind::Network: return "network: " + network.text();
    case Kind::Io:
      // An error_code is false when its value is 0, so io_failure takes this branch, and so does
      // from_errno(0), which prints "io: " with an empty message.
      if (!io) return "io: " + message;
      // The message part is added only when it is non-empty. For example, message "save.dat" gives
      // "io: save.dat: " followed by the code's message, while from_io alone gives "io: " followed
      // by the code's message.
      return "io: " + (message.empty() ? std::string() : message + ": ") + io.message();
    // Content errors pass through with no prefix of their own.
    case Kind::Content: return content.text();
    case Kind::Json: return "json: " + json.text();
    case Kind::NotFound: return "not found: " + message;
    case Kind::Message: return message;
    case Kind::Server: return "server error: " + message;
    case Kind::Integrity: return "integrity check failed: " + message;
    case Kind::DiskSpace:
      return "not enough disk space: need " + std::to_string(need) + " bytes, " +
             std::to_string(available) + " available";
    // From here on, message holds a path, slug or folder, and it begins the sentence.
    case Kind::NotAnInstall: return message + " is not a Playvane install";
    case Kind::Busy:
      return message + " is being changed by another Playvane on this computer. Try again when it's done.";
    case Kind::Mounted: return message + " is a mount (another drive or folder); unmount it first";
    case Kind::Linked: return message + " is a link to another folder; put the folder back in its place first";
    case Kind::NotThere:
      return message + " isn't there. If the game is on a drive that isn't plugged in, plug it in and try again.";
    case Kind::Cancelled: return "cancelled";
  }
  // Fallback for a kind outside the enum, as in NetworkError::text.
  return "cancelled";
}

// True only for Network errors whose failure was a failed connection or a timeout. Replies with a
// bad status become Server, Message or NotFound, so they never count as unreachable.
bool ClientError::is_unreachable() const {
  return kind == Kind::Network && (network.is_connect_failure() || network.is_timeout());
}

}  // namespace playvane::client
