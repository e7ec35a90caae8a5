// Unpacking browser archives made here with libzip, and the fetch against
// a repository on loopback.
#include "shared/browser/binary.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <fstream>

#include "shared/browser/endpoint.h"
#include "shared/browser/testserver.h"
#include "testing/httpserver.h"
#include "testing/scopedenv.h"
#include "testing/tempdir.h"

namespace kuv::desktop::browser {
namespace {

namespace fs = std::filesystem;

// One entry for MakeZip. The attributes are read by the rules of `system`.
struct Entry {
  std::string name;
  std::string content;  // a name ending in "/" is a folder
  zip_uint8_t system = ZIP_OPSYS_UNIX;
  // Unix modes sit in the upper 16 bits, so the default is an ordinary file with mode 0644.
  zip_uint32_t attributes = 0100644U << 16;
};

// A ZIP archive of stored entries; `corrupt` flips a byte of that content.
std::string MakeZip(const fs::path& file, const std::vector<Entry>& entries, const std::string& corrupt = "") {
  // Answers an empty string on success and the reason otherwise, so a test can compare the result
  // with "" and see the text when it fails.
  int error = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) return "zip_open failed";
  for (const auto& e : entries) {
    zip_int64_t index = 0;
    if (e.name.ends_with('/')) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the bytes with the caller: libzip reads them only in zip_close, so
      // `entries` must live until then.
      zip_source_t* s = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      index = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      // Stored without compression, the content stands word for word in the file, which is how
      // `corrupt` can be found below.
      zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (index < 0) return std::string("zip add failed: ") + zip_strerror(z);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, e.system, e.attributes);
  }
  // The archive is written here; the calls before it only collect what is to go in.
  if (zip_close(z) != 0) return "zip_close failed";
  if (!corrupt.empty()) {
    std::string bytes = ReadWholeFile(file).value();
    size_t at = bytes.find(corrupt);
    if (at == std::string::npos) return "corrupt content not found";
    // Done after closing, so the recorded checksum still belongs to the old content. For "will not
    // match" the flipped bit turns the w (0x77) into W (0x57).
    bytes[at] ^= 0x20;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
  return {};
}

// Cuts the status down to the nine rwx bits and the special ones, which leaves values that compare
// directly with the constants.
fs::perms Perms(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// Runs each archive into its own output folder, then looks more closely at what the "ok" case left
// there. A missing file and one that is no archive come last, as they need no entries.
TEST(BrowserEngineUnpack, ArchivesAreUnpackedWithoutTheirTopFolderOrRefused) {
  kuv::testing::TempDir dir("kuv-unpack-");
  const std::string top = "chrome-headless-shell-mac-x64/";
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string corrupt;
    std::string want;  // the failure, or empty
  };
  // The "ok" case has one entry for each rule: a stored 0755, a path with ".." that stays inside
  // the top folder and ends as b, a DOS read-only file, and one with attributes 0, which has no
  // mode to apply. In "traversal" the name climbs out of the top folder and then out of the
  // destination, so the depth falls below zero.
  const std::vector<Case> cases = {
      {"ok",
       {{top, ""},
        {top + "chrome-headless-shell", "#!/bin/sh\n", ZIP_OPSYS_UNIX, 0100755U << 16},
        {top + "a/../b", "bee"},
        {top + "lib/readonly.dat", "ro", ZIP_OPSYS_DOS, 0x01},
        {top + "lib/plain.dat", "plain", ZIP_OPSYS_UNIX, 0}},
       "",
       ""},
      {"two tops",
       {{top + "x", "1"}, {"other/y", "2"}},
       "",
       "the download holds 2 top level folders and this expects one; it is not the archive this knows how to unpack"},
      {"a loose file",
       {{top + "x", "1"}, {"loose", "2"}},
       "",
       "the download holds 2 top level folders and this expects one; it is not the archive this knows how to unpack"},
      {"traversal",
       {{top + "x", "1"}, {top + "../../evil", "2"}},
       "",
       "the download holds a file with a name that is not a path"},
      {"absolute", {{"/etc/evil", "2"}}, "", "the download holds a file with a name that is not a path"},
      {"empty", {}, "", "the download is empty"},
      {"bad crc",
       {{top + "broken.bin", "content that will not match"}},
       "will not match",
       "broken.bin could not be written: "},
  };
  for (const auto& tc : cases) {
    fs::path zip = fs::path(dir.Path()) / (tc.name + ".zip");
    fs::path out = fs::path(dir.Path()) / (tc.name + "-out");
    if (tc.entries.empty()) {
      // libzip writes nothing for an archive without entries: an end record alone.
      std::ofstream(zip, std::ios::binary) << std::string("PK\x05\x06", 4) << std::string(18, '\0');
    } else {
      ASSERT_EQ(MakeZip(zip, tc.entries, tc.corrupt), "") << tc.name;
    }
    auto failed = UnpackBrowserArchive(zip, out);
    if (tc.want.empty()) {
      ASSERT_FALSE(failed.has_value()) << tc.name << ": " << *failed;
      continue;
    }
    ASSERT_TRUE(failed.has_value()) << tc.name;
    // Only the start is compared, since the rest can be libzip's own wording.
    EXPECT_TRUE(failed->starts_with(tc.want)) << tc.name << ": " << *failed;
    if (tc.name == "traversal") {
      // The folder itself exists, as it is made before the names are read. The good entry x comes
      // first in this archive, so an empty folder proves that the check of all names precedes the
      // first write.
      EXPECT_TRUE(fs::is_empty(out)) << "the names are checked before anything is written";
      EXPECT_FALSE(fs::exists(fs::path(dir.Path()) / "evil"));
    }
    if (tc.name == "bad crc") {
      // The file is created before its checksum can be known, and the unpacker does not remove it
      // on failure.
      EXPECT_TRUE(fs::exists(out / "broken.bin"));
    }
  }
  fs::path out = fs::path(dir.Path()) / "ok-out";
  // Exactly 0755 whatever umask the test runs under, because the mode is set by fchmod and not by
  // open.
  EXPECT_EQ(Perms(out / "chrome-headless-shell"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                      fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(ReadWholeFile(out / "b"), "bee");
  // 0664 & 0555 gives 0444, the mode made up for a DOS read-only file.
  EXPECT_EQ(Perms(out / "lib/readonly.dat"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(ReadWholeFile(out / "lib/plain.dat"), "plain");
  // The two failures have different openings: a missing file already fails at open, while junk
  // opens and is then refused by libzip.
  auto bad = UnpackBrowserArchive(fs::path(dir.Path()) / "missing.zip", out);
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->starts_with("the download could not be read: ")) << *bad;
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // unpacker opens the file.
  std::ofstream(fs::path(dir.Path()) / "junk.zip") << "not a zip at all";
  bad = UnpackBrowserArchive(fs::path(dir.Path()) / "junk.zip", out);
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->starts_with("the download is not readable: ")) << *bad;
}

// Gives 64 small hexadecimal digits, the form FetchBrowser compares in.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), sum, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", sum[i]);
  return hex;
}

// Every test gets a fresh folder and an archive holding just the program, both on disk and as the
// bytes a server is to send.
class BrowserEngineFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    zip_ = fs::path(dir_.Path()) / "source.zip";
    ASSERT_EQ(MakeZip(zip_, {{"chrome-headless-shell-linux64/", ""},
                             {"chrome-headless-shell-linux64/chrome-headless-shell", "#!/bin/sh\nexit 0\n",
                              ZIP_OPSYS_UNIX, 0100755U << 16}}),
              "");
    bytes_ = ReadWholeFile(zip_).value();
  }
  // Size and digest are parameters so that a test can pin values that do not match the real
  // archive. The platform is fixed, which makes the tests run alike on every build, and the empty
  // system program keeps an installed one from ending the search early.
  FetchOptions Pinned(uint64_t bytes, std::string sha) {
    FetchOptions o;
    o.Description.Chrome = "149.0.7827.55";
    o.Description.Archives = {
        {"linux-x64", BrowserArchive{.Name = "chs.zip", .Sha256 = std::move(sha), .Bytes = bytes}}};
    o.Platform = "linux-x64";
    o.SystemProgram = "";
    return o;
  }
  fs::path State() const { return fs::path(dir_.Path()) / "state"; }
  kuv::testing::TempDir dir_{"kuv-fetch-"};
  fs::path zip_;
  std::string bytes_;
};

TEST_F(BrowserEngineFetch, TheRepositoryAnswerIsCheckedAgainstThePin) {
  std::vector<std::string> asked;
  std::mutex mu;
  // FetchBrowser blocks the test's thread while the server answers, so this runs on another one
  // and `asked` needs the lock.
  kuv::testing::LoopbackServer repo([&](const kuv::testing::HTTPRequest& req, kuv::testing::HTTPResponse& res) {
    {
      std::lock_guard l(mu);
      asked.emplace_back(req.target());
    }
    // The redirect leads to the path served below, so the case passes only if the 302's head is
    // not taken for the final answer.
    if (req.target() == "/moved/browser/149.0.7827.55/chs.zip") {
      res.result(boost::beast::http::status::found);
      res.set(boost::beast::http::field::location, "/browser/149.0.7827.55/chs.zip");
      return;
    }
    if (req.target() != "/browser/149.0.7827.55/chs.zip") {
      res.result(boost::beast::http::status::not_found);
      res.body() = "no";
      return;
    }
    res.body() = bytes_;
  });
  const std::string sha = Sha256Hex(bytes_);
  std::string upper = sha;
  // Capitals in the pin must match the digest in small letters.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string base = repo.URL("");
  struct Case {
    std::string name;
    std::string base;
    FetchOptions options;
    std::string want;  // the failure, or empty for success
  };
  // Each failing case departs from a good fetch in one point; the sizes miss by a single byte on
  // either side. The successful case has to stay last: it puts the version folder in place, and
  // from then on FetchBrowser returns before asking the server.
  const std::vector<Case> cases = {
      {"not published", base + "/nothing", Pinned(bytes_.size(), sha),
       fmt::format("the browser is not published at {}/nothing/browser/149.0.7827.55/chs.zip (404 Not Found)", base)},
      {"one byte more than published", base, Pinned(bytes_.size() - 1, sha),
       fmt::format("the download is larger than the {} bytes that were published, and was not kept",
                   bytes_.size() - 1)},
      {"one byte less", base, Pinned(bytes_.size() + 1, sha),
       fmt::format("the download is {} bytes and {} were published, so it arrived incomplete", bytes_.size(),
                   bytes_.size() + 1)},
      {"another digest", base, Pinned(bytes_.size(), std::string(64, '0')),
       "the browser that arrived is not the one that was published, and was not kept"},
      {"no platform", base,
       [&] {
         auto o = Pinned(bytes_.size(), sha);
         o.Platform = "mac-x64";
         return o;
       }(),
       "no browser has been published for mac-x64 at version 149.0.7827.55"},
      {"empty base", "", Pinned(bytes_.size(), sha), "the browser could not be fetched: "},
      {"redirect, trailing slashes and a digest in capitals", base + "/moved///", Pinned(bytes_.size(), upper), ""},
  };
  for (const auto& tc : cases) {
    // A leftover work folder of an interrupted run goes first.
    fs::create_directories(State() / "browser" / ".149.0.7827.55.part");
    // A partial file under the archive's own name, planted before every case, shows that old bytes
    // are not carried into a new download.
    std::ofstream(State() / "browser" / ".149.0.7827.55.part" / "chs.zip") << "partial";
    auto got = FetchBrowser(State(), tc.base, tc.options);
    if (tc.want.empty()) {
      ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().Message();
      EXPECT_EQ(*got, State() / "browser" / "149.0.7827.55" / "chrome-headless-shell");
      // The execute bit comes from the 0755 stored in the archive.
      EXPECT_EQ(Perms(*got) & fs::perms::owner_exec, fs::perms::owner_exec);
    } else {
      ASSERT_FALSE(got.has_value()) << tc.name;
      EXPECT_TRUE(got.error().Message().starts_with(tc.want)) << tc.name << ": " << got.error().Message();
      // A failed fetch must leave no version folder, or a later run could take it for an installed
      // browser.
      EXPECT_FALSE(fs::exists(State() / "browser" / "149.0.7827.55")) << tc.name;
    }
    // An unknown platform is refused before the work folder is touched, so the planted leftover is
    // still there in that case alone.
    if (tc.name != "no platform") {
      EXPECT_FALSE(fs::exists(State() / "browser" / ".149.0.7827.55.part")) << tc.name;
    }
  }
  // The last request is for the redirect's target, which shows that curl followed it.
  EXPECT_EQ(asked.back(), "/browser/149.0.7827.55/chs.zip");
  // In place now: the warm-up writes nothing and asks for nothing.
  const size_t before = asked.size();
  ::testing::internal::CaptureStderr();
  // The program is now a regular file, so the search succeeds before any message or request.
  EnsureBrowser(State(), Pinned(bytes_.size(), sha));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(asked.size(), before);
}

TEST_F(BrowserEngineFetch, TheWarmUpSaysWhatItDidAndAFolderMadeByHandIsLeftAlone) {
  // Answers every path with the good archive; what differs in this test is the state folder.
  kuv::testing::LoopbackServer repo(
      [&](const kuv::testing::HTTPRequest&, kuv::testing::HTTPResponse& res) { res.body() = bytes_; });
  const std::string sha = Sha256Hex(bytes_);
  // EnsureBrowser takes its address from this variable. The final slash is cut before the path is
  // added.
  kuv::testing::ScopedEnv env("KUV_BROWSER_REPOSITORY", repo.URL("/"));
  // The program's path as a folder counts as absent, and the folder is kept.
  fs::create_directories(State() / "browser" / "149.0.7827.55" / "chrome-headless-shell");
  ::testing::internal::CaptureStderr();
  // The version folder is not empty, so the rename over it fails. As it is a folder, that failure
  // is passed over, and the last check then finds a directory where the program should be.
  EnsureBrowser(State(), Pinned(bytes_.size(), sha));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "browser: not here yet; fetching 149.0.7827.55\n"
            "browser: not fetched, and will be tried again next time: the browser was unpacked but its program is "
            "not where it should be\n");
  // The download was complete and correct, yet the existing folder was not replaced.
  EXPECT_TRUE(fs::is_directory(State() / "browser" / "149.0.7827.55" / "chrome-headless-shell"));
  // With the folder gone the same call goes through to the end.
  fs::remove_all(State());
  ::testing::internal::CaptureStderr();
  EnsureBrowser(State(), Pinned(bytes_.size(), sha));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "browser: not here yet; fetching 149.0.7827.55\nbrowser: fetched\n");
  // Where the system's package is installed the warm-up has nothing to do.
  kuv::testing::TempDir other("kuv-fetch-");
  auto system = Pinned(bytes_.size(), sha);
  system.SystemProgram = kSystemBrowserProgram;
  // Depends on the machine: without the package this part is skipped and not failed.
  if (fs::is_regular_file(kSystemBrowserProgram)) {
    ::testing::internal::CaptureStderr();
    EnsureBrowser(other.Path(), system);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Nothing was fetched into this state folder, so the answer is the system's path.
    EXPECT_EQ(BrowserProgramPath(other.Path(), system.Description, kSystemBrowserProgram),
              fs::path(kSystemBrowserProgram));
  }
  // The compiled-in description names this build's platform nowhere.
  EXPECT_EQ(PinnedBrowser().Chrome, "149.0.7827.55");
  EXPECT_EQ(PinnedBrowser().Archives.count(std::string(PlatformKey())), 0U);
}

// The server announces the full length but sends ten bytes, so only the Piece wait can end the
// transfer.
TEST_F(BrowserEngineFetch, ARepositoryThatStopsSendingIsAbandoned) {
  // Sends the head and part of the body, then nothing.
  testing::OneAnswerServer server(
      {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", bytes_.size(), bytes_.substr(0, 10))}, false);
  // Size and digest are the true ones, which leaves the stall as the only reason to fail.
  auto options = Pinned(bytes_.size(), Sha256Hex(bytes_));
  // One second in place of the default sixty keeps the test short; the Head wait stays as it was,
  // since the head does arrive.
  options.Waits.Piece = std::chrono::seconds(1);
  auto got = FetchBrowser(State(), fmt::format("http://127.0.0.1:{}", server.Port()), options);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "the download stopped for 1s and was abandoned");
  // Giving up in the middle of a transfer clears the work folder like any other failure.
  EXPECT_FALSE(fs::exists(State() / "browser" / ".149.0.7827.55.part"));
}

// Checks only whether a text is accepted, since all refusals share one message.
TEST(BrowserEngineDescription, TheDescriptionIsReadByItsRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The first case is accepted although it has members the parser does not know, in the record and
  // at the top. The others break one rule each: a key repeated at the top, a key repeated in a
  // record, a negative size, no "chrome", and text after the closing brace.
  const std::vector<Case> cases = {
      {R"({"chrome":"1","archives":{"a":{"name":"n","bytes":3,"sha256":"x","more":1}},"other":[1]})", true},
      {R"({"chrome":"1","chrome":"2","archives":{}})", false},
      {R"({"chrome":"1","archives":{"a":{"name":"n","name":"m","bytes":3,"sha256":"x"}}})", false},
      {R"({"chrome":"1","archives":{"a":{"name":"n","bytes":-3,"sha256":"x"}}})", false},
      {R"({"archives":{}})", false},
      {R"({"chrome":"1","archives":{}} x)", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(ParseBrowserDescription(tc.text).has_value(), tc.ok) << tc.text;
}

}  // namespace
}  // namespace kuv::desktop::browser
