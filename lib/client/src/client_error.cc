#include "playvane/client/client_error.h"

#include <cerrno>
#include <utility>

namespace playvane::client {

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

std::string NetworkError::text() const {
  switch (kind) {
    case Kind::Send: return "error sending request for url (" + url + ")";
    case Kind::Body: return "request or response body error";
    case Kind::Decode: return "error decoding response body";
    case Kind::Redirect: return "error following redirect for url (" + url + ")";
    case Kind::Builder: return "builder error";
  }
  return "builder error";
}

ClientError ClientError::from_network(NetworkError e) {
  ClientError c;
  c.kind = Kind::Network;
  c.network = std::move(e);
  return c;
}
ClientError ClientError::from_io(std::error_code e) {
  ClientError c;
  c.kind = Kind::Io;
  c.io = e;
  return c;
}
ClientError ClientError::from_errno(int err) { return from_io(std::error_code(err, std::generic_category())); }
ClientError ClientError::from_content(core::ContentError e) {
  ClientError c;
  c.kind = Kind::Content;
  c.content = std::move(e);
  return c;
}
ClientError ClientError::from_json(json::Error e) {
  ClientError c;
  c.kind = Kind::Json;
  c.json = std::move(e);
  return c;
}

static ClientError with_message(ClientError::Kind kind, std::string text) {
  ClientError c;
  c.kind = kind;
  c.message = std::move(text);
  return c;
}

ClientError ClientError::not_found(std::string context) { return with_message(Kind::NotFound, std::move(context)); }
ClientError ClientError::user_message(std::string text) { return with_message(Kind::Message, std::move(text)); }
ClientError ClientError::server(std::string text) { return with_message(Kind::Server, std::move(text)); }
ClientError ClientError::integrity(std::string text) { return with_message(Kind::Integrity, std::move(text)); }
ClientError ClientError::not_an_install(std::string path) { return with_message(Kind::NotAnInstall, std::move(path)); }
ClientError ClientError::busy(std::string slug) { return with_message(Kind::Busy, std::move(slug)); }
ClientError ClientError::disk_space(std::uint64_t need, std::uint64_t available) {
  ClientError c;
  c.kind = Kind::DiskSpace;
  c.need = need;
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
    case Kind::Io: return "io: " + io.message();
    case Kind::Content: return content.text();
    case Kind::Json: return "json: " + json.text();
    case Kind::NotFound: return "not found: " + message;
    case Kind::Message: return message;
    case Kind::Server: return "server error: " + message;
    case Kind::Integrity: return "integrity check failed: " + message;
    case Kind::DiskSpace:
      return "not enough disk space: need " + std::to_string(need) + " bytes, " +
             std::to_string(available) + " available";
    case Kind::NotAnInstall: return message + " is not a Playvane install";
    case Kind::Busy:
      return message + " is being changed by another Playvane on this computer. Try again when it's done.";
    case Kind::Cancelled: return "cancelled";
  }
  return "cancelled";
}

bool ClientError::is_unreachable() const {
  return kind == Kind::Network && (network.is_connect_failure() || network.is_timeout());
}

}  // namespace playvane::client
