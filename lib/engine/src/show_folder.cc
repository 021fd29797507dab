#include "playvane/engine/show_folder.h"

#include "glib_handles.h"
#include "playvane/client/url_encode.h"
#include "playvane/core/text.h"

namespace playvane::engine {
namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr const char* kFileManagerInterface = "org.freedesktop.FileManager1";

// A connection of our own to the session bus, closed after the one call. GIO's shared session
// connection would do too, but it ends the whole process when the bus goes away.
Result<GObjectPtr<GDBusConnection>, std::string> connect_session_bus() {
  GErrorHolder error;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!address) return fail(error.text("no session bus"));
  // A bus daemon needs both flags: the client authenticates, and then sends the Hello that
  // registers the connection. Without that registration, calls to other bus names are not routed.
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GObjectPtr<GDBusConnection> connection(
      g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, error.out()));
  if (!connection) return fail(error.text("cannot connect to the session bus"));
  return connection;
}

}  // namespace

Result<std::string, std::string> folder_url(const std::filesystem::path& folder) {
  // A file URL carries the whole path from the root, so a relative path is refused rather than
  // guessed at.
  if (!folder.is_absolute()) return fail("not an absolute path: " + core::lossy_utf8(folder.native()));
  std::string url = "file://";
  for (const auto& part : folder.relative_path()) {
    if (part.empty()) continue;  // the empty last piece of a path that ends in "/"
    url += '/';
    url += client::encode_path_segment(part.native());
  }
  // The closing slash marks the URL as a folder rather than a file.
  url += '/';
  return url;
}

Status<std::string> ask_file_manager(const std::string& url) {
  auto connection = connect_session_bus();
  if (!connection) return fail(std::move(connection).error());
  // The ^as format reads a null-terminated array of strings, hence the trailing nullptr. The
  // second ShowFolders argument, the startup id, is sent empty.
  const gchar* const urls[] = {url.c_str(), nullptr};
  GErrorHolder error;
  GVariantPtr reply(g_dbus_connection_call_sync(connection->get(), kFileManagerName, kFileManagerPath,
                                                kFileManagerInterface, "ShowFolders",
                                                g_variant_new("(^ass)", urls, ""), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  // Closed before the reply is checked, so the private connection ends on both the success path
  // and the failure path. Success means only that the call got a reply.
  g_dbus_connection_close_sync(connection->get(), nullptr, nullptr);
  if (!reply) return fail(error.text("the file manager did not answer"));
  return {};
}

void show_folder(const std::filesystem::path& folder, Engine& engine) {
  // The file manager is asked only when a URL could be built. Either failure falls through to the
  // app's own opener, and its error is the one reported.
  if (auto url = folder_url(folder); url && ask_file_manager(*url)) return;
  auto opened = engine.app->open_url(folder.native());
  if (opened) return;
  std::string text = "Couldn't open " + core::lossy_utf8(folder.native()) + ": " + opened.error();
  // show_folder returns nothing, so a failure reaches the user only as a message in the engine
  // state.
  engine.update_state([&](EngineState& state) { set_message(state, std::move(text)); });
}

}  // namespace playvane::engine
