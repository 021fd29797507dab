/*
 * Tests the updater against a loopback https server that serves a feed and its downloads, signed
 * by a key made for each test. publish writes the feed text that the /latest.json route returns,
 * options points the updater at that route and trusts the server's certificate, and make and found
 * wrap creation and check. The tests cover finding an update, download progress, signature and
 * payload checks, the size bound, feed failures, certificate trust, a stalled peer and refused
 * options.
 */
#include "playvane/engine/updater/updater.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "minisign_tool.h"
#include "tls_server.h"
#include "update_bytes.h"

namespace playvane::engine::updater {
namespace {

using testing::MinisignKey;
using testing::TlsServer;

// A feed and its download served over https on loopback, signed by a key made for the test.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handlers run on the server's threads, so the headers they record are written under mu_ and
    // read by the test under the same lock.
    server_.http().Get("/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        feed_user_agent_ = req.get_header_value("User-Agent");
      }
      res.set_content(feed_, "application/json");
    });
    server_.http().Get("/playvane", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        download_accept_ = req.get_header_value("Accept");
        download_user_agent_ = req.get_header_value("User-Agent");
      }
      res.set_content(content_, "application/octet-stream");
    });
    // No Content-Length is sent here: the body goes out in pieces of at most 7000 bytes, so 200000
    // bytes take 28 full pieces and one of 4000.
    server_.http().Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset < content_.size()) {
          const auto n = std::min<std::size_t>(7000, content_.size() - offset);
          // A failed write returns false and ends the response early.
          return sink.write(content_.data() + offset, n);
        }
        sink.done();
        return true;
      });
    });
    // The payload changes between cases of one test, so it is read under mu_.
    server_.http().Get("/payload", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(payload_, "application/octet-stream");
    });
    server_.http().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.start();
  }

  // The feed offers `version` with the download at `path`, signed for `signed_version`.
  void publish(const std::string& version, const std::string& path = "/playvane",
               const std::string& signed_version = "") {
    // The trusted comment names a version; passing a different signed_version makes the signature
    // disagree with the feed's version.
    const auto sig = key_.sign(content_, "timestamp:1700000000\tfile:playvane\tversion:" +
                                             (signed_version.empty() ? version : signed_version));
    // The download is always listed under the linux-x86_64 entry; the signature always covers
    // content_, whatever path serves.
    feed_ = R"({"version":")" + version + R"(","notes":"Release notes","platforms":{"linux-x86_64":{"url":")" +
            server_.url(path) + R"(","signature":")" + sig + R"("}}})";
  }

  // ca_file is the server's self-signed certificate, which is what lets the updater accept the
  // loopback https server.
  UpdaterOptions options() {
    UpdaterOptions o;
    o.endpoint = server_.url("/latest.json");
    o.running_version = "0.1.1";
    o.pubkey = key_.pubkey();
    o.ca_file = server_.ca_file().string();
    return o;
  }

  // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
  Updater make(const UpdaterOptions& o) {
    auto u = Updater::create(o);
    EXPECT_TRUE(u.ok()) << u.error().text();
    return std::move(u).value();
  }

  // When no update is found, a default Update is returned so the test continues and fails on its
  // own checks.
  Update found(const Updater& u) {
    auto check = u.check();
    EXPECT_TRUE(check.ok()) << check.error().text();
    EXPECT_TRUE(check.ok() && check->has_value());
    return check.ok() && check->has_value() ? **check : Update{};
  }

  MinisignKey key_;
  // 200000 bytes starting with the running test program's ELF header, so the download passes the
  // check for a program entry.
  const std::string content_ = testing::program_bytes(200000, 3);
  std::string payload_;  // what /payload serves, under mu_
  std::string feed_;
  std::mutex mu_;
  std::string feed_user_agent_, download_accept_, download_user_agent_;
  // Last, so that it stops (and its handlers end) before the members they read go.
  TlsServer server_;
};

// Gathers the progress callback's calls: the bytes in each piece, how many pieces, and the length
// each piece declares, which is empty when the server sent no Content-Length.
struct Pieces {
  std::uint64_t total = 0;
  int count = 0;
  std::vector<std::optional<std::uint64_t>> declared;
  PieceFn fn() {
    return [this](std::size_t n, std::optional<std::uint64_t> d) {
      total += n;
      ++count;
      declared.push_back(d);
    };
  }
};

TEST_F(UpdaterTest, FindsDownloadsAndVerifiesANewerVersion) {
  publish("0.2.0");
  const Updater u = make(options());
  const Update update = found(u);
  EXPECT_EQ(update.version_text, "0.2.0");
  EXPECT_EQ(update.notes, "Release notes");
  EXPECT_EQ(update.url, server_.url("/playvane"));

  Pieces pieces;
  auto bytes = u.download(update, pieces.fn());
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content_);
  EXPECT_EQ(pieces.total, content_.size());
  // 200000 bytes arrive in more than one piece, so progress is reported while the body is read.
  EXPECT_GT(pieces.count, 1);
  for (const auto& d : pieces.declared) EXPECT_EQ(d, content_.size());

  std::lock_guard lock(mu_);
  EXPECT_EQ(feed_user_agent_, "playvane-launcher/0.1.1 (linux)");
  EXPECT_EQ(download_user_agent_, "playvane-launcher/0.1.1 (linux)");
  EXPECT_EQ(download_accept_, "application/octet-stream");
}

TEST_F(UpdaterTest, TheSameOrAnOlderVersionIsNoUpdate) {
  // Each of these is equal to or below 0.1.1, the pre-release 0.1.1-rc.9 included, so check
  // succeeds with an empty optional.
  for (const char* version : {"0.1.1", "0.1.0", "0.1.1-rc.9", "0.0.99"}) {
    publish(version);
    auto check = make(options()).check();
    ASSERT_TRUE(check.ok()) << check.error().text();
    EXPECT_FALSE(check->has_value()) << version;
  }
}

TEST_F(UpdaterTest, ADownloadWithoutContentLengthHasNoDeclaredLength) {
  publish("0.2.0", "/chunked");
  const Updater u = make(options());
  Pieces pieces;
  auto bytes = u.download(found(u), pieces.fn());
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(bytes->size(), content_.size());
  EXPECT_EQ(pieces.total, content_.size());
  ASSERT_FALSE(pieces.declared.empty());
  // Every piece reports an empty declared length because the chunked route sends no
  // Content-Length.
  for (const auto& d : pieces.declared) EXPECT_EQ(d, std::nullopt);
}

TEST_F(UpdaterTest, AnErrorStatusFailsTheDownload) {
  publish("0.2.0", "/missing");
  const Updater u = make(options());
  auto bytes = u.download(found(u));
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().text(), "Download request failed with status: 404 Not Found");
}

TEST_F(UpdaterTest, ABadSignatureFailsTheDownload) {
  // The signature's trusted comment says 0.1.9 while the feed says 0.2.0, so the download is
  // refused even though the bytes match the signature.
  publish("0.2.0", "/playvane", "0.1.9");
  const Updater u = make(options());
  auto bytes = u.download(found(u));
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().text(),
            "The update was signed for version 0.1.9 but the update endpoint announced version 0.2.0. The endpoint "
            "response may have been tampered with to force installing a different release.");

  // A key the updater doesn't trust: a signature made with key_ must not verify under this public
  // key.
  MinisignKey other;
  auto o = options();
  o.pubkey = other.pubkey();
  publish("0.2.0");
  const Updater wrong_key = make(o);
  bytes = wrong_key.download(found(wrong_key));
  ASSERT_FALSE(bytes.ok());
  EXPECT_NE(bytes.error().text().find("but this launcher only trusts key"), std::string::npos) << bytes.error().text();
}

// A signature says who made the bytes, not what they are: the download must be what its feed
// entry names before anyone may install it.
TEST_F(UpdaterTest, ASignedDownloadThatIsNotWhatTheEntryNamesIsRefused) {
  const std::string program = testing::program_bytes(4096, 5);
  // Copies the program and overwrites bytes from offset `at`, giving variants of a valid header
  // that differ in one field.
  const auto patched = [&](std::size_t at, std::string bytes) {
    std::string out = program;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  const std::string kNotAProgram = "the download isn't a program (not an ELF executable)";
  const std::string kOtherMachine = "the download is a program for another kind of computer";
  const std::string kNotAPackage = "the download isn't a Debian package";
  const std::string deb = testing::debian_package_bytes();
  const struct {
    const char* name;
    std::string kind;  // the feed entry: "" for "linux-x86_64", "deb" for "linux-x86_64-deb"
    std::string bytes;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a program for this machine", "", program, ""},
      {"a shell script", "", "#!/bin/sh\nrm -rf \"$HOME\"\n", kNotAProgram},
      {"an empty file", "", "", "the download is empty"},
      {"an error page", "", "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>", kNotAProgram},
      {"an ELF header cut short", "", program.substr(0, 20), kNotAProgram},
      {"an object file", "", patched(16, std::string("\x01\x00", 2)), kNotAProgram},
      {"a core dump", "", patched(16, std::string("\x04\x00", 2)), kNotAProgram},
      {"a program for another machine", "", patched(18, std::string("\x02\x00", 2)), kOtherMachine},
      {"a 32-bit program", "", patched(4, "\x01"), kOtherMachine},
      {"a big-endian program", "", patched(5, "\x02"), kOtherMachine},
      {"a Debian package for the program entry", "", deb, kNotAProgram},
      {"a Debian package", "deb", deb, ""},
      {"a Debian package whose member is named GNU-style", "deb", [&] {
         // "!<arch>\n" takes 8 bytes and "debian-binary" 13, so index 21 is the first space after
         // the name; a '/' there gives the GNU-style name, which must still be accepted.
         std::string d = deb;
         d[8 + 13] = '/';
         return d;
       }(), ""},
      {"a program for the package entry", "deb", program, kNotAPackage},
      {"another ar archive", "deb", [&] {
         std::string d = deb;
         // Overwrites the 13-character member name with another of the same length, so the layout
         // stays intact but the first member is no longer debian-binary.
         d.replace(8, 13, "control.tar.x");
         return d;
       }(), kNotAPackage},
      {"an ar archive cut short", "deb", deb.substr(0, 40), kNotAPackage},
      {"an empty package", "deb", "", "the download is empty"},
  };
  // Each case signs its own bytes with the trusted key, so only the check on what the bytes are
  // can refuse them.
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      payload_ = c.bytes;
    }
    // A "deb" kind selects the linux-x86_64-deb entry; package_kind is set to the same kind so the
    // updater looks up that entry and applies the package check.
    const std::string entry = c.kind.empty() ? "linux-x86_64" : "linux-x86_64-" + c.kind;
    feed_ = R"({"version":"0.2.0","platforms":{")" + entry + R"(":{"url":")" + server_.url("/payload") +
            R"(","signature":")" + key_.sign(c.bytes, "timestamp:1700000000\tfile:playvane\tversion:0.2.0") +
            R"("}}})";
    auto o = options();
    o.package_kind = c.kind;
    const Updater u = make(o);
    auto bytes = u.download(found(u));
    if (c.error.empty()) {
      ASSERT_TRUE(bytes.ok()) << c.name << ": " << bytes.error().text();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.bytes) << c.name;
    } else {
      ASSERT_FALSE(bytes.ok()) << c.name;
      EXPECT_EQ(bytes.error().text(), c.error) << c.name;
    }
  }
}

TEST_F(UpdaterTest, ADownloadLargerThanTheBoundFails) {
  // Both routes are tried: one declares 200000 bytes up front, the other only reveals its size
  // while streaming, and both must stop at the bound.
  for (const char* path : {"/playvane", "/chunked"}) {
    publish("0.2.0", path);
    auto o = options();
    o.max_download_bytes = 64 * 1024;
    const Updater u = make(o);
    Pieces pieces;
    auto bytes = u.download(found(u), pieces.fn());
    ASSERT_FALSE(bytes.ok()) << path;
    EXPECT_EQ(bytes.error().text(), "the download is larger than 65536 bytes, the most a launcher update may be");
    // The callback never receives more than 65536 bytes, so reading stops at the bound rather than
    // after the whole body.
    EXPECT_LE(pieces.total, 64u * 1024) << path;
  }
}

// A 500 is an error naming its status, a 204 means no update, and a feed without this platform's
// entry is an error.
TEST_F(UpdaterTest, FeedFailures) {
  server_.http().Get("/broken.json", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("oops", "text/plain");
  });
  server_.http().Get("/nothing.json", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server_.http().Get("/wrong.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"0.2.0","platforms":{}})", "application/json");
  });
  const struct {
    const char* path;
    std::optional<std::string> error;  // none: no update
  } cases[] = {
      {"/broken.json", "Feed request failed with status: 500 Internal Server Error"},
      {"/nothing.json", std::nullopt},
      {"/wrong.json", "the platform `linux-x86_64` was not found in the response `platforms` object"},
  };
  for (const auto& c : cases) {
    auto o = options();
    o.endpoint = server_.url(c.path);
    auto check = make(o).check();
    if (c.error) {
      ASSERT_FALSE(check.ok()) << c.path;
      EXPECT_EQ(check.error().text(), *c.error);
    } else {
      ASSERT_TRUE(check.ok()) << check.error().text();
      EXPECT_FALSE(check->has_value());
    }
  }
}

// Without the test's certificate among the trusted ones, the loopback server is a stranger.
TEST_F(UpdaterTest, AnUntrustedCertificateIsRefused) {
  publish("0.2.0");
  auto o = options();
  // With no ca_file, only the system's trust store applies, and it doesn't hold the self-signed
  // certificate, so the request fails and the error names the URL.
  o.ca_file.clear();
  auto check = make(o).check();
  ASSERT_FALSE(check.ok());
  EXPECT_NE(check.error().text().find("error sending request for url (" + server_.url("/latest.json") + ")"),
            std::string::npos)
      << check.error().text();
}

TEST_F(UpdaterTest, AStalledFeedEndsWithAnError) {
  server_.http().Get("/stalled.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink& sink) {
      // The first 11 bytes go out, then the handler waits up to 60 s or until the server stops,
      // and returning false ends the response.
      if (offset == 0) return sink.write("{\"version\":", 11);
      server_.stall(std::chrono::seconds(60));  // sends nothing more until the test ends
      return false;
    });
  });
  auto o = options();
  o.endpoint = server_.url("/stalled.json");
  // With a 1 s low-speed limit, finishing in under 30 s shows that the updater ended the stalled
  // transfer itself instead of waiting out the 60 s stall.
  o.low_speed_time = std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  auto check = make(o).check();
  ASSERT_FALSE(check.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_NE(check.error().text().find("Timeout was reached"), std::string::npos) << check.error().text();
}

TEST_F(UpdaterTest, SetUpRefusals) {
  auto o = options();
  // Plain http is refused at creation, before any request is sent.
  o.endpoint = server_.http_url("/latest.json");
  auto u = Updater::create(o);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text(), "The configured updater endpoint must use a secure protocol like `https`.");

  o.endpoint = "not a url";
  u = Updater::create(o);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text(), "The update address not a url isn't valid: relative URL without a base");

  o = options();
  // A running version that isn't semantic fails creation, with the parser's whole message chain
  // under a prefix naming the running version.
  o.running_version = "unknown";
  u = Updater::create(o);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text(),
            "the running launcher's version: invalid semantic version \"unknown\": expected a '.' after the major "
            "version number");

  o = options();
  // A key text without both a comment line and a key line is refused at creation.
  o.pubkey = "bm90IGEga2V5";
  u = Updater::create(o);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text(), "the updater's public key is not valid: expected a comment line and a key line");
}

// The address is used without the blanks around it, as a URL parser reads it.
TEST_F(UpdaterTest, BlanksAroundTheAddressAreIgnored) {
  publish("0.2.0");
  auto o = options();
  // Surrounding blanks are trimmed before the URL is parsed.
  o.endpoint = "  " + o.endpoint + " ";
  EXPECT_EQ(found(make(o)).version_text, "0.2.0");
}

}  // namespace
}  // namespace playvane::engine::updater
