// The updater against a loopback HTTPS feed whose certificate the test
// makes and trusts, with archives signed by Debian's minisign under keys
// made for the run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "personal/core/device.h"
#include "personal/core/testlistener.h"
#include "personal/core/update.h"
#include "testing/peer.h"
#include "testing/tempdir.h"

namespace kuv::personal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads in binary, so archive and signature bytes come through unchanged. A file that cannot be
// opened gives an empty string, not a failure.
std::string UpdateRead(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Goes through the system shell, which is why a builtin such as "command -v" works here. Output is
// discarded, so a failing command shows up only as false; paths inside the command must already be
// quoted by the caller.
bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// An HTTPS server on loopback: each request's path picks a whole answer.
class Feed {
 public:
  using Route = std::function<std::string(const std::string& path)>;
  // The accept thread starts last, because Serve() reads fd_ and ctx_ as soon as it runs. The
  // route is called per request and not here, so a test may fill in what its route captures after
  // this returns, as long as no request has been sent yet.
  Feed(const fs::path& dir, Route route) : route_(std::move(route)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (dir / "cert.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (dir / "key.pem").c_str(), SSL_FILETYPE_PEM);
    fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the accept thread is joined first because it alone appends to served_, so
  // the loop after it sees a vector that no longer grows. The context is freed last, since a
  // running Answer() still uses it.
  ~Feed() {
    stop_ = true;
    thread_.join();
    for (auto& t : served_) t.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string Base() const { return fmt::format("https://127.0.0.1:{}", port_); }
  // A path nobody asked for counts as zero; operator[] then inserts it, so this method cannot be
  // const.
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ again when no client comes; a blocking accept
      // would leave the destructor waiting in join().
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A thread per connection lets overlapping clients be answered side by side. Finished
      // threads stay in served_ until the destructor joins them.
      if (c >= 0) served_.emplace_back([this, c] { Answer(c); });
    }
  }
  void Answer(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    // A client that rejects the certificate ends here, so its attempt is neither counted in hits_
    // nor passed to the route.
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      // Reading stops at the blank line that ends the headers; a request body would not be waited
      // for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // Takes the text between the first two spaces: in "GET /top HTTP/1.1" start is 4 and the
      // next space is at 8, which gives "/top". With nothing received, npos + 1 wraps to 0 and the
      // path is empty.
      const size_t start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      {
        // The lock covers the counter alone. The route runs outside it, possibly on several
        // threads at once, so routes should only read what they capture.
        std::lock_guard lock(mu_);
        ++hits_[path];
      }
      const std::string answer = route_(path);
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }

  Route route_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> served_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
};

// `extra` holds whole header lines, each with its own "\r\n", as in "Location: /top\r\n". The
// "\r\n" after it in the format is the blank line that ends the headers, so an empty `extra` still
// gives a well-formed answer.
std::string Http(int status, const std::string& body, const std::string& extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(), extra,
                     body);
}

// Each test gets a fresh directory with a server certificate, two key pairs, one archive signed
// under both keys, and an installed folder at version 0.1.0 that an update to 0.9.0 should
// replace.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Shell("command -v minisign"))
      KUV_PEER_MISSING() << "minisign is missing (scripts/install-deps test installs it)";
    // The certificate is self-signed, so the same file serves as the server's chain and as the
    // client's trust. The subjectAltName entry is needed because the client connects to an IP
    // address and checks it against that field.
    ASSERT_TRUE(
        Shell(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                          "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}'",
                          dir_ / "key.pem", dir_ / "cert.pem")));
    // -W leaves the secret key without a password, so neither this step nor the signing later
    // stops at a prompt. "theirs" is a valid key that the updater is never given.
    for (const char* key : {"ours", "theirs"}) {
      ASSERT_TRUE(Shell(fmt::format("minisign -G -W -p '{0}/{1}.pub' -s '{0}/{1}.key'", dir_.Path(), key)));
    }
    // The version to come: a folder with one file, packed as the feed serves it.
    fs::create_directories(dir_ / "next/kuv-personal/resources");
    // The unnamed streams are destroyed at the end of their statements, which flushes the files
    // before tar reads them.
    std::ofstream(dir_ / "next/kuv-personal/version") << "0.9.0";
    std::ofstream(dir_ / "next/kuv-personal/resources/kuv") << "server";
    // -C makes the entries start at "kuv-personal/", the folder name the updater expects inside
    // the archive.
    ASSERT_TRUE(Shell(fmt::format("tar -C '{0}/next' -czf '{0}/next.tar.gz' kuv-personal", dir_.Path())));
    archive_ = UpdateRead(dir_ / "next.tar.gz");
    ours_ = Sign("ours");
    theirs_ = Sign("theirs");
    fs::create_directories(installed_ / "resources");
    std::ofstream(installed_ / "version") << "0.1.0";
  }

  // The base64 of the archive's signature file under `key`.
  std::string Sign(const std::string& key) {
    const std::string sig = fmt::format("{}/next.tar.gz.{}.minisig", dir_.Path(), key);
    // The signature's file name includes the key, so signing with "theirs" does not overwrite
    // "ours". EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(Shell(
        fmt::format("minisign -S -s '{0}/{1}.key' -m '{0}/next.tar.gz' -x '{2}' -t 'kuv {1}'", dir_.Path(), key, sig)));
    return base::Base64Encode(UpdateRead(sig));
  }

  // The public key is "ours" whatever the feed serves, and the running version is fixed at 0.1.0
  // instead of being read from the folder. A check after an install therefore still sees 0.9.0 as
  // newer.
  Updater For(const Feed& feed, const std::string& path) {
    return Updater{feed.Base() + path, base::Base64Encode(UpdateRead(dir_ / "ours.pub")), "0.1.0", installed_,
                   dir_ / "cert.pem"};
  }

  std::string Release(const std::string& version, const std::string& url, const std::string& signature) {
    return nlohmann::json{{"version", version}, {"url", url}, {"signature", signature}}.dump();
  }

  testing::TempDir dir_{"kuv-update-"};
  // The folder has a parent of its own, so a test can count what an install leaves beside it. It
  // must be declared after dir_, which its initializer uses.
  const fs::path installed_ = fs::path(dir_.Path()) / "apps/kuv-personal";
  std::string archive_, ours_, theirs_;
  // Feed addresses that routes put into their releases. The port is known only once the Feed
  // exists, so tests set these after constructing it and before the first request.
  std::string direct_base_, feed_base_;
};

TEST_F(UpdaterTest, TheFeedOffersOnlyANewerVersionForThisPlatform) {
  const std::string arch(BuildArch());
  // A real plain HTTP listener stands behind the "/to-plain" redirect, so the failure has to come
  // from refusing the protocol and not from a dead port.
  TestListener plain(Http(200, "{}"));
  // Declared before the feed, whose route refers to it, so it outlives the server threads; filled
  // afterwards because the entries need the feed's address.
  std::map<std::string, std::string> answers;
  Feed feed(dir_.Path(), [&](const std::string& path) {
    auto it = answers.find(path);
    return it == answers.end() ? Http(404, "") : it->second;
  });
  const std::string url = feed.Base() + "/next.tar.gz";
  auto entry = nlohmann::json{{"url", url}, {"signature", "c2ln"}};
  // "/older" is below 0.1.0 because a pre-release sorts before its release. In "/exact" the plain
  // platform key holds null, so the offer can only come from the "-app" key; "/fallback" has just
  // the plain key and must still be found.
  answers = {
      {"/none", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"/equal", Http(200, Release("0.1.0", url, "c2ln"))},
      {"/older", Http(200, Release("0.1.0-rc.2", url, "c2ln"))},
      {"/top", Http(200, Release("0.2.0", url, "c2ln"))},
      {"/exact", Http(200, nlohmann::json{{"version", "0.2.0"},
                                          {"platforms", {{"linux-" + arch + "-app", entry}, {"linux-" + arch, {}}}}}
                               .dump())},
      {"/fallback", Http(200, nlohmann::json{{"version", "0.10.0"}, {"platforms", {{"linux-" + arch, entry}}}}.dump())},
      {"/elsewhere", Http(200, nlohmann::json{{"version", "0.2.0"}, {"platforms", {{"darwin-x86_64", entry}}}}.dump())},
      {"/no-url", Http(200, nlohmann::json{{"version", "0.2.0"}, {"signature", "c2ln"}}.dump())},
      {"/no-signature", Http(200, nlohmann::json{{"version", "0.2.0"}, {"url", url}}.dump())},
      {"/down", Http(503, "")},
      {"/not-json", Http(200, "<html>")},
      {"/to-plain", Http(302, "", fmt::format("Location: http://127.0.0.1:{}/feed\r\n", plain.Port()))},
      {"/to-top", Http(301, "", "Location: /top\r\n")},
  };
  struct Case {
    std::string path;
    std::optional<std::string> version;  // offered
    std::string error;                   // in the failure
  };
  const Case cases[] = {
      {"/none", std::nullopt, ""},
      {"/equal", std::nullopt, ""},
      {"/older", std::nullopt, ""},
      {"/top", "0.2.0", ""},
      {"/exact", "0.2.0", ""},
      {"/fallback", "0.10.0", ""},
      {"/to-top", "0.2.0", ""},
      {"/elsewhere", std::nullopt,
       fmt::format("None of the fallback platforms `[\"linux-{0}-app\", \"linux-{0}\"]` were found in the response "
                   "`platforms` object",
                   arch)},
      {"/no-url", std::nullopt, "the `url` field was not set on the updater response"},
      {"/no-signature", std::nullopt, "the `signature` field was not set on the updater response"},
      {"/down", std::nullopt, "Could not fetch a valid release JSON from the remote"},
      {"/not-json", std::nullopt, "parse error"},
      {"/to-plain", std::nullopt, "Protocol \"http\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = AskFeed(For(feed, c.path));
    // An empty `error` marks a case where asking succeeds, with or without an offer.
    if (!c.error.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_NE(found.error().find(c.error), std::string::npos) << found.error();
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->has_value(), c.version.has_value());
    if (c.version) {
      EXPECT_EQ((*found)->version, *c.version);
      EXPECT_EQ((*found)->url, url);
    }
  }
  EXPECT_LT(CompareVersions("1.0.0-alpha", "1.0.0-alpha.1"), 0);
  EXPECT_LT(CompareVersions("1.0.0-alpha.beta", "1.0.0-beta"), 0);
  // Numeric identifiers compare as numbers: 2 is below 11, although as text "11" would sort before
  // "2". The 0.10.0 case below checks the same for the main numbers.
  EXPECT_LT(CompareVersions("1.0.0-beta.2", "1.0.0-beta.11"), 0);
  EXPECT_LT(CompareVersions("1.0.0-rc.1", "1.0.0"), 0);
  EXPECT_EQ(CompareVersions("1.0.0+build.5", "1.0.0"), 0);
  EXPECT_GT(CompareVersions("0.10.0", "0.9.9"), 0);
}

TEST_F(UpdaterTest, OnlyAnArchiveSignedWithTheKeyReplacesTheFolder) {
  // This listener serves the genuine archive, so following the redirect would yield bytes that
  // match the signature. Only the refusal of plain HTTP can make "/redirected" fail.
  TestListener plain(Http(200, archive_));
  Feed feed(dir_.Path(), [&](const std::string& path) {
    if (path == "/next.tar.gz") return Http(200, archive_);
    if (path == "/to-plain.tar.gz") {
      return Http(302, "", fmt::format("Location: http://127.0.0.1:{}/next.tar.gz\r\n", plain.Port()));
    }
    if (path == "/theirs") return Http(200, Release("0.9.0", "/next.tar.gz", theirs_));
    // Forty characters are a multiple of four, so the text is still valid base64, but it decodes
    // to just 30 bytes of the signature file.
    if (path == "/garbled") return Http(200, Release("0.9.0", "/next.tar.gz", ours_.substr(0, 40)));
    if (path == "/redirected") return Http(200, Release("0.9.0", "/to-plain.tar.gz", ours_));
    if (path == "/ours") return Http(200, Release("0.9.0", "/next.tar.gz", ours_));
    return Http(404, "");
  });
  auto install = [&](const std::string& path) {
    Updater u = For(feed, path);
    auto found = AskFeed(u);
    EXPECT_TRUE(found.has_value() && found->has_value());
    FoundUpdate f = **found;
    // The releases here carry a bare path, and AskFeed hands the address on as the feed gave it,
    // so the host is put in front before installing.
    f.url = feed.Base() + f.url;
    return InstallFoundUpdate(u, f);
  };
  for (const char* path : {"/theirs", "/garbled", "/redirected"}) {
    auto r = install(path);
    EXPECT_FALSE(r.has_value()) << path;
    EXPECT_EQ(UpdateRead(installed_ / "version"), "0.1.0") << path << ": " << r.error();
  }
  EXPECT_EQ(install("/theirs").error(), "the signature was made with another key");

  // Two checks at once install once.
  Feed direct(dir_.Path(), [&](const std::string& path) {
    if (path == "/feed") return Http(200, Release("0.9.0", direct_base_ + "/next.tar.gz", ours_));
    return Http(200, archive_);
  });
  direct_base_ = direct.Base();
  // Sized up front so that each thread writes its own element and needs no lock.
  std::vector<CheckOutcome> outcomes(2);
  std::thread a([&] { outcomes[0] = RunCheck(For(direct, "/feed")); });
  std::thread b([&] { outcomes[1] = RunCheck(For(direct, "/feed")); });
  a.join();
  b.join();
  for (const auto& o : outcomes) {
    EXPECT_TRUE(o.installed) << o.error;
    EXPECT_EQ(o.version, "0.9.0");
  }
  // Both outcomes say installed, yet the archive was fetched once: the second check took the
  // result of the first.
  EXPECT_EQ(direct.Hits("/next.tar.gz"), 1);
  EXPECT_EQ(UpdateRead(installed_ / "version"), "0.9.0");
  EXPECT_EQ(UpdateRead(installed_ / "resources/kuv"), "server");
  // Nothing is left beside the folder.
  size_t beside = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(installed_.parent_path())) ++beside;
  EXPECT_EQ(beside, 1u);
  // The running version is still the old one: a later check installs again.
  auto again = CheckAndInstall(For(direct, "/feed"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, std::optional<std::string>("0.9.0"));
  EXPECT_EQ(direct.Hits("/next.tar.gz"), 2);
}

TEST_F(UpdaterTest, TheWatcherSaysWhatEachCycleCameTo) {
  Feed feed(dir_.Path(), [&](const std::string& path) {
    if (path == "/none") return std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    if (path == "/down") return Http(500, "");
    if (path == "/theirs") return Http(200, Release("0.9.0", feed_base_ + "/next.tar.gz", theirs_));
    if (path == "/ours") return Http(200, Release("0.9.0", feed_base_ + "/next.tar.gz", ours_));
    return Http(200, archive_);
  });
  feed_base_ = feed.Base();
  // One entry per call of the build callback; the empty one makes the build fail. The second
  // "/ours" must stay unused: it is there to raise the count to 6 if the watcher went on after
  // installing.
  const std::vector<std::string> cycles = {"", "/down", "/none", "/theirs", "/ours", "/ours"};
  size_t cycle = 0;
  std::vector<std::string> lines;
  std::vector<std::string> announced;
  WatchForUpdates(
      [&]() -> std::expected<Updater, std::string> {
        const std::string& path = cycles.at(cycle++);
        if (path.empty()) return std::unexpected("this build names no update host");
        return For(feed, path);
      },
      [&](const std::string& line) { lines.push_back(line); },
      [&](const std::string& version) -> std::optional<std::string> {
        announced.push_back(version);
        return "no page is open";
      },
      WatcherTimes{0ms, 1ms});
  EXPECT_EQ(cycle, 5u) << "the watcher ends once a version is installed";
  EXPECT_EQ(announced, std::vector<std::string>{"0.9.0"});
  // Five lines for five cycles, but not one each: "/none" writes nothing, while "/ours" writes
  // two, the installed version and the failed announcement.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "update: no updater on this build: this build names no update host");
  EXPECT_EQ(lines[1],
            "update: could not ask about a new version: Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(lines[2], "update: version 0.9.0 could not be installed: the signature was made with another key");
  EXPECT_EQ(lines[3], "update: version 0.9.0 is ready and starts on the next launch");
  EXPECT_EQ(lines[4], "update: nothing was listening for the new version: no page is open");
}

}  // namespace
}  // namespace kuv::personal
