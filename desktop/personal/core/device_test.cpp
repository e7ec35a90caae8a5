// The device profile, what a phone's turn is told of this computer, its own
// live view of the server, and the update feed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "handshake/pairing.h"
#include "personal/core/device.h"
#include "personal/core/places.h"
#include "personal/core/update.h"
#include "shared/remote/gateway.h"
#include "shared/remote/service.h"
#include "shared/remote/testhttp.h"
#include "shared/remote/testnode.h"
#include "testing/tempdir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kuv::personal {
namespace {

namespace fs = std::filesystem;
using desktop::remote::RemoteShared;
using testing::TempDir;

// The match must cover the whole string, so 31 digits, an uppercase digit or a trailing newline
// all fail.
bool IsNewId(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{32}")); }

// Sets an environment variable for one scope (unset when `value` is none).
class DeviceScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, because setenv and unsetenv
  // may invalidate the pointer getenv returned. `old_` stays without a value when the variable was
  // not set.
  DeviceScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // No value in `old_` means the variable was unset, which differs from holding "": the first
  // removes the variable again, the second sets it back to an empty string.
  ~DeviceScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not a copy, so the name must outlive the guard; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Each content gets its own folder, so no id carries over from one case to the next. A kept id
// must leave the file byte for byte as it was; otherwise the file must hold just the new id, and a
// second load must return it.
TEST(DeviceIdTest, KeepsAUsableIdAndReplacesAnythingElse) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* kept;     // nullptr: a new id replaces the file
  };
  // Being usable asks only for a string that is not blank after trimming: "not-hex-but-kept" stays
  // although it is no hex id. Blank text, a number, an array and text that is not JSON each lead
  // to a new id.
  const Case cases[] = {
      {"{\"device_id\":\"  0123456789abcdef0123456789abcdef \"}", "0123456789abcdef0123456789abcdef"},
      {"{\"device_id\":\"not-hex-but-kept\",\"other\":1}", "not-hex-but-kept"},
      {nullptr, nullptr},
      {"{\"device_id\":\"   \"}", nullptr},
      {"{\"device_id\":12}", nullptr},
      {"[\"device_id\"]", nullptr},
      {"not json", nullptr},
      {"{\"device_id\":\"\",\"other\":\"lost\"}", nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path file = dir / "device.json";
    if (c.content != nullptr) std::ofstream(file) << c.content;
    std::string id = LoadDeviceId(dir.Path());
    if (c.kept != nullptr) {
      EXPECT_EQ(id, c.kept) << c.content;
      // The first case still has the spaces around its id here: trimming affects what is returned,
      // not what is stored.
      EXPECT_EQ(*ReadText(file), c.content) << "a usable file is not rewritten";
      continue;
    }
    EXPECT_TRUE(IsNewId(id)) << id;
    // Comparing the whole text also shows that other members do not survive a replacement, as with
    // "other":"lost".
    EXPECT_EQ(*ReadText(file), "{\"device_id\":\"" + id + "\"}") << (c.content ? c.content : "no file");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(LoadDeviceId(dir.Path()), id) << "the id stays once written";
  }
}

// With no folder there is nowhere to keep an id, so two calls must differ. In the second half
// neither "not" nor "yet" exists; getting the same id twice shows that the first call made both
// folders and the file.
TEST(DeviceIdTest, WithoutAStateFolderEachCallMakesAnotherAndAMissingFolderIsMade) {
  std::string a = LoadDeviceId(std::nullopt);
  std::string b = LoadDeviceId(std::nullopt);
  EXPECT_TRUE(IsNewId(a) && IsNewId(b));
  EXPECT_NE(a, b);
  TempDir dir;
  std::string id = LoadDeviceId(fs::path(dir.Path()) / "not" / "yet");
  EXPECT_EQ(LoadDeviceId(fs::path(dir.Path()) / "not" / "yet"), id);
}

TEST(MachineEnvTest, ToolsAreRegularFilesFoundAlongTheFolders) {
  TempDir tmp;
  fs::path dir = tmp.Path();
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  std::ofstream(dir / "a" / "git") << "";      // no execute permission: still present
  fs::create_directories(dir / "a" / "make");  // a directory does not count
  std::ofstream(dir / "b" / "real-jq") << "";
  fs::create_symlink(dir / "b" / "real-jq", dir / "b" / "jq");
  fs::create_symlink(dir / "b" / "nothing", dir / "b" / "curl");  // broken link
  std::ofstream(dir / "b" / "make") << "";                        // found in a later folder
  // The slash at the end of the first folder must make no difference to the search.
  std::vector<fs::path> folders = {(dir / "a").string() + "/", dir / "b"};
  // "make" comes from "b" although "a" has a directory of that name, so an entry that is no
  // regular file does not end the search. "jq" counts through its link.
  EXPECT_EQ(ToolsOnPath(folders, true), (std::vector<std::string>{"git", "make", "jq"}));
  auto missing = ToolsOnPath(folders, false);
  // 35 tools less the three found leaves 32, so the two lists add up to the whole profile.
  EXPECT_EQ(missing.size(), ProfileTools().size() - 3);
  // A link whose target is gone counts as missing, not as present.
  EXPECT_NE(std::find(missing.begin(), missing.end(), "curl"), missing.end());
  EXPECT_EQ(ProfileTools().size(), 35u);
  EXPECT_EQ(ProfileTools().front(), "bash");
  EXPECT_EQ(ProfileTools().back(), "ssh");
}

TEST(MachineEnvTest, ShellAndHomeFromTheEnvironmentInTheProfilesOrder) {
  struct Case {
    const char* shell;
    const char* home;
    const char* userprofile;
    std::string want_shell;
    std::string want_home;
  };
  // An unset SHELL gives /bin/sh but an empty one stays empty, while an empty HOME gives way to
  // USERPROFILE. Bytes that are not UTF-8 also differ: in SHELL they lead to /bin/sh, in HOME the
  // byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8.
  const Case cases[] = {
      {nullptr, "/home/p", nullptr, "/bin/sh", "/home/p"},
      {"", "", "/users/p", "", "/users/p"},
      {"/bin/zsh", nullptr, "", "/bin/zsh", ""},
      {"/bin/\xff", "/home/\xff", nullptr, "/bin/sh", "/home/\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The three guards last for one pass of the loop, so each case starts from the surrounding
    // environment again.
    DeviceScopedEnv shell("SHELL", c.shell);
    DeviceScopedEnv home("HOME", c.home);
    DeviceScopedEnv profile("USERPROFILE", c.userprofile);
    MachineEnv env = CollectMachineEnv({});
    EXPECT_EQ(env.shell, c.want_shell);
    EXPECT_EQ(env.home, c.want_home);
    EXPECT_EQ(env.os, "linux");
    // No folders are searched here, yet the 35 names must still be accounted for between the two
    // lists.
    EXPECT_EQ(env.has.size() + env.missing.size(), 35u);
  }
  std::vector<std::string> keys;
  // An ordered_json hands out its members as they were inserted, so the comparison below covers
  // their order too; a plain json would give them sorted.
  auto profile = MachineEnvJson(CollectMachineEnv({}));
  for (auto& [key, value] : profile.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "name", "shell", "path_separator", "case_sensitive_paths",
                                            "line_ending", "home", "has", "missing"}));
}

TEST(MachineEnvTest, TimeZoneFromTzThenTheLocaltimeLinkThenTheTimezoneFile) {
  TempDir tmp;
  fs::path root = tmp.Path();
  fs::create_directories(root / "etc");
  {
    DeviceScopedEnv tz("TZ", ":Europe/Oslo");
    EXPECT_EQ(SystemTimeZone(root), "Europe/Oslo");
  }
  // TZ is taken away for the rest of the test, since a value from the surrounding environment
  // would win over the files under `root`. From here each source added must win over the one
  // before it.
  DeviceScopedEnv tz("TZ", nullptr);
  EXPECT_EQ(SystemTimeZone(root), std::nullopt);
  // The line end in the file must not become part of the name.
  std::ofstream(root / "etc" / "timezone") << "America/Lima\n";
  EXPECT_EQ(SystemTimeZone(root), "America/Lima");
  // The link's target does not exist under `root`, so the name must come from the text of the
  // link, not from following it. The timezone file is still there and must lose.
  fs::create_symlink("../usr/share/zoneinfo/Asia/Tokyo", root / "etc" / "localtime");
  EXPECT_EQ(SystemTimeZone(root), "Asia/Tokyo");
}

TEST(MachineEnvTest, DescribeComputerLeavesOutWhatItCannotTell) {
  TempDir dir;
  MachineEnv env = CollectMachineEnv({});
  auto keys = [](const nlohmann::json& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(DescribeComputer("d", std::nullopt, std::nullopt, env)),
            (std::vector<std::string>{"device_id", "machine"}));
  // "gone" was never created: a folder that does not exist is left out just like one that was not
  // given.
  EXPECT_EQ(keys(DescribeComputer("d", dir / "gone", "UTC", env)),
            (std::vector<std::string>{"device_id", "machine", "timezone"}));
  auto full = DescribeComputer("d", dir.Path(), "UTC", env);
  EXPECT_EQ(keys(full), (std::vector<std::string>{"device_id", "machine", "timezone", "working_folder"}));
  EXPECT_EQ(full["machine"].size(), 10u);
}

// The body of one phone turn as the server receives it through the
// service's own access to it.
nlohmann::json ForwardedTurn(RemoteShared& remote, const std::string& token, std::optional<nlohmann::json> body) {
  namespace asio = boost::asio;
  namespace remote_ns = desktop::remote;
  // Answers each request with an empty 204 and keeps what it received, which is read back once the
  // forwarding is over.
  remote_ns::testing::HttpPeer server(
      [](const remote_ns::testing::Seen&) { return remote_ns::testing::Whole("HTTP/1.1 204 No Content", ""); });
  remote.SetCredential(server.Address(), token, std::nullopt);
  asio::io_context io;
  auto [queue, receiver] = remote_ns::MakeSessionQueue(io.get_executor());
  auto control = std::make_shared<remote_ns::RequestControl>(io.get_executor());
  auto request = remote_ns::CheckRequest("POST", "/v1/chat/stream");
  EXPECT_TRUE(request);
  // The coroutine starts only when io.run() is called below. It uses locals such as `request` and
  // `body` by reference, which holds because run() returns only when no work is left, before this
  // function ends.
  asio::co_spawn(
      io,
      [&, queue = queue]() -> asio::awaitable<void> {
        co_await remote_ns::ForwardToGateway(remote.Context()->GatewayShared(), 1, *request, body, std::nullopt, queue,
                                             control);
      },
      asio::detached);
  queue.Release();
  io.run();
  auto seen = server.Requests();
  // Any number of requests but one gives null, and a body that is not JSON gives a discarded
  // value; neither is an object, so the callers' is_object() check stops the test in both cases.
  if (seen.size() != 1) return nullptr;
  return nlohmann::json::parse(seen[0].body, nullptr, false);
}

TEST(RemoteTest, APhonesTurnCarriesThisComputersContext) {
  TempDir dir;
  fs::create_directory(dir / "work");
  // Records each workspace the lookup is asked about, so the end of the test can tell a lookup
  // that found nothing from one that was not made.
  std::vector<int64_t> asked;
  FolderLookup folder = [&](int64_t workspace) -> std::optional<fs::path> {
    asked.push_back(workspace);
    if (workspace == 7) return dir / "work";
    return std::nullopt;
  };
  RemoteShared remote(dir / "remote-phones.json", {},
                      [&](int64_t workspace) { return PhoneTurnContext(dir.Path(), folder, workspace); });
  DeviceScopedEnv tz("TZ", "Europe/Vienna");
  // The token has three parts separated by dots, and the middle one is the encoded JSON {"ws":7}.
  // That is where the 7 passed to `folder` comes from.
  const std::string workspace7 = fmt::format("h.{}.s", desktop::handshake::EncodeB64(std::string(R"({"ws":7})")));
  auto turn = ForwardedTurn(remote, workspace7, nlohmann::json{{"prompt", "hi"}, {"device_id", "the phone's"}});
  ASSERT_TRUE(turn.is_object()) << turn;
  // Read only after the turn: the folder held no device.json before, so an equal id shows that the
  // turn itself wrote the one it sent.
  const std::string device = LoadDeviceId(dir.Path());
  EXPECT_TRUE(IsNewId(device));
  EXPECT_EQ(turn["device_id"], device) << "this computer's device, in place of the phone's";
  EXPECT_EQ(turn["prompt"], "hi");
  EXPECT_EQ(turn["working_folder"], dir / "work");
  EXPECT_EQ(turn["timezone"], "Europe/Vienna");
  EXPECT_EQ(turn["machine"]["os"], "linux");
  EXPECT_EQ(turn["machine"]["arch"], BuildArch());

  // A token that names no workspace: no folder is looked up.
  turn = ForwardedTurn(remote, "no-claims", std::nullopt);
  ASSERT_TRUE(turn.is_object()) << turn;
  EXPECT_EQ(turn["device_id"], device);
  EXPECT_FALSE(turn.contains("working_folder"));
  // Without a body from the phone the turn still carries the context, and nothing else is made up
  // for it.
  EXPECT_FALSE(turn.contains("prompt"));
  // Still the single 7 of the first turn, so the second did not ask at all.
  EXPECT_EQ(asked, std::vector<int64_t>{7});
}

TEST(RemoteTest, ThisComputersOwnLiveViewHandsOnTheServersFrames) {
  TempDir dir;
  desktop::remote::testing::NodePeer channel(KUV_LIVE_PEER, "{}");
  // The peer reports the port it listens on, which must be known before the credential can name
  // its address.
  auto port = channel.NextWith("port");
  ASSERT_TRUE(port);
  RemoteShared remote(dir / "remote-phones.json");
  remote.SetCredential(fmt::format("http://127.0.0.1:{}", (*port)["port"].get<int>()), "tok", std::nullopt);
  // The view outlives the test; what it hands on is kept in shared hands.
  struct Frames {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
  };
  auto frames = std::make_shared<Frames>();
  remote.FollowLiveChannel([frames](std::string frame) {
    std::lock_guard lock(frames->mu);
    frames->got.push_back(std::move(frame));
    frames->cv.notify_all();
  });
  // A view is already running, so this second call must not bring its callback into use; a frame
  // reaching it fails the test.
  remote.FollowLiveChannel([](std::string) { ADD_FAILURE() << "a second view"; });
  // The first frame the server sees must be the authentication, with the token given to
  // SetCredential.
  EXPECT_EQ(channel.NextWith("frame").value_or(nullptr)["frame"],
            R"({"source":"chat","token":"tok","type":"authenticate"})");
  channel.Say({{"send", R"({"type":"notification","payload":{"type":"chat_notice","payload":{"chat_uid":"c"}}})"}});
  std::unique_lock lock(frames->mu);
  // The condition is checked before waiting, so a frame that came before the lock was taken is not
  // missed. Waiting releases the mutex, which the callback needs to add its frame.
  ASSERT_TRUE(frames->cv.wait_for(lock, std::chrono::seconds(15), [&] { return !frames->got.empty(); }));
  // The frame was sent with "type" first and is expected with "payload" first at both levels: the
  // comparison is on text, so the sorted key order matters.
  EXPECT_EQ(frames->got[0], R"({"payload":{"payload":{"chat_uid":"c"},"type":"chat_notice"},"type":"notification"})");
}

TEST(UpdateFeedTest, OnlyAnHttpsUpdateHostMakesAFeedAddress) {
  // An std::expected holds either the address or the reason, so one comparison checks both
  // outcomes. The slash that ends the last host must not be doubled in the address.
  const std::pair<const char*, std::expected<std::string, std::string>> cases[] = {
      {"", std::unexpected("this build names no update host")},
      {"http://updates.example", std::unexpected("the update host http://updates.example is not an HTTPS address")},
      {"https://updates.example/", fmt::format("https://updates.example/updates/personal/linux/{}/1.2.3", BuildArch())},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(FeedAddress({host, "key"}, "1.2.3"), want) << host;
}

}  // namespace
}  // namespace kuv::personal
