// The one error value of the service client and the installer.
//
// Every variant has one fixed English text (ClientError::text); the engine shows that text to the
// user, so the texts belong to the interface. A ContentError travels inside unchanged.
//
// Threading: plain values; a ClientError is moved to its caller, never shared.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "playvane/core/content_error.h"
#include "playvane/core/json.h"

namespace playvane::client {

// A failure of the HTTP layer, kept whole so that a reader can tell a failed connection or a
// time-out from other network failures.
struct NetworkError {
  // What went wrong, which picks the description shown after "network: ".
  enum class Kind {
    Send,      // not sent or no reply: "error sending request for url (…)"
    Body,      // the reply body broke off or its time-out ran out
    Decode,    // the reply body is not the JSON record that was expected
    Redirect,  // a redirect failed: "error following redirect for url (…)"
    Builder,   // the request could not be built (bad address, forbidden header byte)
  };
  // The underlying cause, for the page's "Can't reach the update server." test.
  enum class Cause {
    Other,
    Connect,  // connection refused, host not resolved, no route
    Timeout,  // connect or whole-request time-out ran out
  };

  Kind kind = Kind::Send;
  Cause cause = Cause::Other;
  std::string url;     // the full address of the request (shown for Send and Redirect)
  std::string detail;  // the lower layer's own words, for diagnostics only; never holds a header

  static NetworkError send(std::string url, Cause cause, std::string detail = {});
  static NetworkError body(std::string url, Cause cause, std::string detail = {});
  static NetworkError decode(std::string url, std::string detail = {});
  static NetworkError redirect(std::string url, std::string detail = {});
  static NetworkError builder(std::string url, std::string detail = {});

  bool is_connect_failure() const { return cause == Cause::Connect; }
  bool is_timeout() const { return cause == Cause::Timeout; }

  // "error sending request for url (…)", "request or response body error", …
  std::string text() const;
};

struct ClientError {
  enum class Kind {
    Network,
    Io,
    Content,
    Json,
    NotFound,
    Message,
    Server,
    Integrity,
    DiskSpace,
    NotAnInstall,
    Busy,
    Mounted,
    Linked,
    NotThere,
    Cancelled,
  };

  Kind kind = Kind::Cancelled;
  NetworkError network;        // Network
  std::error_code io;          // Io
  core::ContentError content;  // Content
  json::Error json;            // Json
  std::string message;         // NotFound (context), Message, Server, Integrity, NotAnInstall (path), Busy (slug),
                               // Io (the path concerned, when known), Mounted (the mount point),
                               // Linked (the link), NotThere (the game's folder)
  std::uint64_t need = 0;      // DiskSpace
  std::uint64_t available = 0; // DiskSpace

  static ClientError from_network(NetworkError e);
  static ClientError from_io(std::error_code e);
  static ClientError from_errno(int err);  // an errno value as an Io error
  // An Io error that has only its description and no system error behind it: "io: {description}".
  static ClientError io_failure(std::string description);
  static ClientError from_content(core::ContentError e);
  static ClientError from_json(json::Error e);
  static ClientError not_found(std::string context);
  static ClientError user_message(std::string text);
  static ClientError server(std::string text);
  static ClientError integrity(std::string text);
  static ClientError disk_space(std::uint64_t need, std::uint64_t available);
  static ClientError not_an_install(std::string path);
  static ClientError busy(std::string slug);
  // A job would change a path at or below a mount inside the game's folder (a player's folder or
  // file mounted there): nothing there is the game's to change.
  static ClientError mounted(std::string mount_point);
  // A job would change a path in a folder reached through a symbolic link inside the game's folder
  // (a player's folder moved elsewhere, the link left in its place): nothing there is the game's
  // to change.
  static ClientError linked(std::string link);
  // A game's folder that is missing, a link to nothing, empty, or on a drive that is gone: what a
  // drive the game was on leaves once unplugged (check_game_folder_there).
  static ClientError not_there(std::string game_folder);
  static ClientError cancelled();

  // The variant's fixed text: "network: …", "io: …" ("io: <path>: …" when the path is known, and
  // only "io: <description>" when no system error is behind it), the
  // ContentError's own text, "json: …",
  // "not found: …", the message itself, "server error: …", "integrity check failed: …",
  // "not enough disk space: need N bytes, M available", "… is not a Playvane install",
  // "… is being changed by another Playvane on this computer. Try again when it's done.",
  // "… is a mount (another drive or folder); unmount it first",
  // "… is a link to another folder; put the folder back in its place first",
  // "… isn't there. If the game is on a drive that isn't plugged in, plug it in and try again.",
  // "cancelled".
  std::string text() const;

  // A Network error whose cause is a failed connection or a time-out: the page says
  // "Can't reach the update server." for these.
  bool is_unreachable() const;
};

}  // namespace playvane::client
