#include "playvane/engine/show_folder.h"

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "playvane/engine/desktop_opener.h"

namespace playvane::engine {
namespace {

namespace fs = std::filesystem;
using playvane::testing::read_bytes;
using playvane::testing::TempDir;
using test::EngineTest;
using test::RecordingApp;
using test::ScopedEnv;

std::optional<UserMessage> message_of(const Engine& e) {
  return e.read_state([](const EngineState& s) { return s.message; });
}

TEST(FolderUrlTest, EncodesEachSegmentAndEndsWithOneSlash) {
  struct Case {
    const char* path;
    const char* url;
  } cases[] = {
      {"/home/u/My Games", "file:///home/u/My%20Games/"},
      {"/", "file:///"},
      {"/a/b/", "file:///a/b/"},
      {"/a/50%/#x?", "file:///a/50%25/%23x%3F/"},
      {"/x/\xff", "file:///x/%FF/"},
      {"/\xC3\xBC", "file:///%C3%BC/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = folder_url(c.path);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(*url, c.url);
  }
  EXPECT_FALSE(folder_url("games/x").ok());
}

class ShowFolderTest : public EngineTest {};

TEST_F(ShowFolderTest, RelativePathGoesStraightToTheOpenerAndFailuresRaiseIds) {
  // Were the bus asked, this address would fail the first attempt anyway; what shows that it was
  // not asked is the relative path reaching the opener unchanged.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp / "no-bus").string()).c_str());
  app->fail_open("no program opens this");
  auto e = make_engine();
  ASSERT_TRUE(e);

  show_folder("games/My Game", *e);
  show_folder("games/My Game", *e);

  EXPECT_EQ(app->opened(), (std::vector<std::string>{"games/My Game", "games/My Game"}));
  const auto message = message_of(*e);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, 2u);
  EXPECT_EQ(message->text, "Couldn't open games/My Game: no program opens this");
}

TEST_F(ShowFolderTest, WithoutASessionBusTheOpenerIsAsked) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp / "no-bus").string()).c_str());
  auto e = make_engine();
  ASSERT_TRUE(e);
  const auto folder = tmp.mkdir("My Games");

  show_folder(folder, *e);
  EXPECT_EQ(app->opened(), std::vector<std::string>{folder.string()});
  EXPECT_FALSE(message_of(*e));

  app->fail_open("nothing");
  show_folder("/x/\xff", *e);
  const auto message = message_of(*e);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, 1u);
  EXPECT_EQ(message->text, "Couldn't open /x/\xEF\xBF\xBD: nothing");
}

// The shell's opener as the GTK shell builds it: the desktop's default handler through GIO.
class GioOpenerApp : public RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  Status<std::string> open_url(std::string_view url) override {
    if (auto recorded = RecordingApp::open_url(url); !recorded) return recorded;
    return open_with_default_handler(url);
  }
};

// org.freedesktop.FileManager1 on its own connection to the session bus, answering on a thread
// of its own; it records every call and answers with an error when told to.
class FakeFileManager {
 public:
  struct Call {
    std::string method;
    std::vector<std::string> urls;
    std::string startup_id;
  };

  FakeFileManager() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      ADD_FAILURE() << "no session bus: " << error->message;
      g_error_free(error);
      return;
    }
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection_ == nullptr) {
      ADD_FAILURE() << "cannot connect: " << error->message;
      g_error_free(error);
      return;
    }
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);

    static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
    g_main_context_push_thread_default(context_);
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1",
                                                      node_->interfaces[0], &vtable, this, nullptr, &error);
    g_main_context_pop_thread_default(context_);
    EXPECT_NE(registration_, 0u) << (error ? error->message : "");
    g_clear_error(&error);

    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    EXPECT_EQ(bus_call("RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u)), 1u)
        << "the name is taken";
  }

  ~FakeFileManager() {
    if (connection_ == nullptr) return;
    // Given up explicitly: once the bus has answered, no later call can reach this object.
    bus_call("ReleaseName", g_variant_new("(s)", "org.freedesktop.FileManager1"));
    g_main_loop_quit(loop_);
    thread_.join();
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_dbus_node_info_unref(node_);
  }

  void answer_with_error(bool on) {
    std::lock_guard lock(mu_);
    fail_ = on;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static constexpr const char* kIntrospection =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowFolders'><arg type='as' name='URIs' direction='in'/>"
      "<arg type='s' name='StartupId' direction='in'/></method>"
      "</interface></node>";

  // A call to the bus itself; the uint32 of its reply (0 when it has none).
  guint32 bus_call(const char* method, GVariant* params) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
      return 0;
    }
    guint32 value = 0;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) g_variant_get(reply, "(u)", &value);
    g_variant_unref(reply);
    return value;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    Call call{method, {}, {}};
    GVariantIter* urls = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &urls, &startup);
    const gchar* url = nullptr;
    while (g_variant_iter_next(urls, "&s", &url)) call.urls.emplace_back(url);
    g_variant_iter_free(urls);
    call.startup_id = startup;
    bool fail;
    {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(std::move(call));
      fail = self->fail_;
    }
    if (fail) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "cannot show");
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  bool fail_ = false;
  std::vector<Call> calls_;
};

// Set in the copy of this test that runs on a private session bus: the folder holding the
// desktop files and the handler's output.
constexpr const char* kSandboxVariable = "PLAYVANE_TEST_DESKTOP_SANDBOX";

// The desktop a private session sees: a handler for folders declared by a .desktop file and
// chosen in mimeapps.list; it writes its argument to `opened`.
struct DesktopSandbox {
  TempDir dir;
  fs::path opened = dir / "opened.txt";

  DesktopSandbox() {
    const auto handler = dir.write("handler.sh", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" " +
                                                     playvane::testing::shell_quote(opened.string()) + "\n");
    fs::permissions(handler, fs::perms::owner_all);
    dir.write("data/applications/playvane-test-opener.desktop",
              "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + handler.string() +
                  " %f\nMimeType=inode/directory;\nNoDisplay=true\n");
    dir.write("config/mimeapps.list", "[Default Applications]\ninode/directory=playvane-test-opener.desktop\n");
    dir.mkdir("system-data");
    dir.mkdir("system-config");
  }

  // `command` with the environment that points GIO (and the bus's service lookup) here only.
  std::string environment() const {
    using playvane::testing::shell_quote;
    return std::string(kSandboxVariable) + "=" + shell_quote(dir.path().string()) +
           " XDG_DATA_HOME=" + shell_quote((dir / "data").string()) +
           " XDG_DATA_DIRS=" + shell_quote((dir / "system-data").string()) +
           " XDG_CONFIG_HOME=" + shell_quote((dir / "config").string()) +
           " XDG_CONFIG_DIRS=" + shell_quote((dir / "system-config").string());
  }
};

// What the handler wrote, once it has written it (or none after the deadline).
std::optional<std::string> wait_for_handler(const fs::path& opened) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(opened)) return read_bytes(opened);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// GIO reads the desktop's folders once per process, and the session bus is the process's
// environment: so this test runs itself again under dbus-run-session with the sandbox's
// environment, and the copy does the work.
TEST_F(ShowFolderTest, FileManagerThenDefaultOpenerOnAPrivateBus) {
  const char* sandbox = std::getenv(kSandboxVariable);
  if (sandbox == nullptr) {
    DesktopSandbox desktop;
    const auto self = fs::read_symlink("/proc/self/exe");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    int rc = -1;
    const auto out = playvane::testing::run_command(
        desktop.environment() + " timeout 120 dbus-run-session -- " + playvane::testing::shell_quote(self.string()) +
            " --gtest_filter=" + info->test_suite_name() + "." + info->name() + " 2>&1",
        rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  const fs::path opened = fs::path(sandbox) / "opened.txt";
  app = std::make_shared<GioOpenerApp>(data_dir());
  auto e = make_engine();
  ASSERT_TRUE(e);
  const auto folder = tmp.mkdir("My Games");
  const std::string url = "file://" + tmp.path().string() + "/My%20Games/";

  {
    FakeFileManager file_manager;
    show_folder(folder, *e);
    const auto calls = file_manager.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "ShowFolders");
    EXPECT_EQ(calls[0].urls, std::vector<std::string>{url});
    EXPECT_EQ(calls[0].startup_id, "");
    EXPECT_TRUE(app->opened().empty());

    // An error reply: the desktop's default handler is asked instead.
    file_manager.answer_with_error(true);
    show_folder(folder, *e);
    EXPECT_EQ(file_manager.calls().size(), 2u);
    EXPECT_EQ(app->opened(), std::vector<std::string>{folder.string()});
    EXPECT_EQ(wait_for_handler(opened), folder.string());
    fs::remove(opened);

    // A relative path never reaches the bus; GIO cannot open it (it does not exist), so both
    // attempts fail, each time with a new message.
    show_folder("no/such folder", *e);
    show_folder("no/such folder", *e);
    EXPECT_EQ(file_manager.calls().size(), 2u);
    const auto message = message_of(*e);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->id, 2u);
    EXPECT_EQ(message->text.rfind("Couldn't open no/such folder: ", 0), 0u) << message->text;
    EXPECT_GT(message->text.size(), std::string("Couldn't open no/such folder: ").size());
  }

  // No file manager on the bus at all: the default handler again.
  const auto other = tmp.mkdir("Other");
  show_folder(other, *e);
  EXPECT_EQ(wait_for_handler(opened), other.string());
  EXPECT_EQ(message_of(*e)->id, 2u);
}

TEST(DesktopOpenerTest, RefusesWhatCannotBeOpened) {
  EXPECT_FALSE(open_with_default_handler("").ok());
  EXPECT_FALSE(open_with_default_handler(std::string_view("/tmp/a\0b", 8)).ok());
}

}  // namespace
}  // namespace playvane::engine
