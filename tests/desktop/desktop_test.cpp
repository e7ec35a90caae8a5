// kuv-personal as the person runs it: under Xvfb with a session bus of its
// own and HOME in a temporary folder, against the real `kuv personal` from
// its resources folder. Screenshots stay in the build's
// tests/artefacts/desktop folder.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "personal/core/notices.h"
#include "personal/core/notifier.h"
#include "personal/core/places.h"
#include "personal/core/records.h"
#include "personal/core/supervise.h"
#include "personal/core/testlistener.h"
#include "process.h"
#include "testing/eventually.h"
#include "testing/peer.h"
#include "testing/tempdir.h"
#include "vendor_fixture.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testproc::Child;

const std::string kProgram = KUV_PERSONAL_PROGRAM;
const std::string kShots = KUV_DESKTOP_SHOTS;

// A command's standard output, trimmed.
std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// The full path of a program on PATH (the child runner takes paths), or
// empty.
std::string Which(const char* program) { return Output(fmt::format("command -v {} 2>/dev/null", program)); }
bool Found(const char* program) { return !Which(program).empty(); }

// The display Xvfb wrote as a line of its own (":N"), or empty.
std::string XvfbDisplayIn(std::string_view said) {
  for (size_t at = 0, end = 0; at < said.size(); at = end + 1) {
    end = said.find('\n', at);
    if (end == std::string_view::npos) break;
    const std::string_view line = said.substr(at, end - at);
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos) {
      return ":" + std::string(line);
    }
  }
  return "";
}

bool WaitForPath(const fs::path& p, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback HTTP listener that keeps the body of the first POST.
class Recorder {
 public:
  Recorder() : fd_(personal::ListenOnLoopback(port_)) {}
  ~Recorder() { ::close(fd_); }
  uint16_t Port() const { return port_; }

  // The body of the first POST within `limit`, or empty.
  std::string WaitForPost(std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return {};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buf[4096];
      size_t want = std::string::npos;
      while (want == std::string::npos || in.size() < want) {
        ssize_t got = ::recv(c, buf, sizeof buf, 0);
        if (got <= 0) break;
        in.append(buf, static_cast<size_t>(got));
        if (auto end = in.find("\r\n\r\n"); want == std::string::npos && end != std::string::npos) {
          auto at = in.find("Content-Length: ");
          want = end + 4 + (at != std::string::npos && at < end ? std::stoul(in.substr(at + 16)) : 0);
        }
      }
      std::string ok = "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
      (void)::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      ::close(c);
      if (in.starts_with("POST") && want != std::string::npos) return in.substr(in.find("\r\n\r\n") + 4);
    }
  }

 private:
  // Before fd_: the listener sets it.
  uint16_t port_ = 0;
  int fd_;
};

// A session bus, and on it a StatusNotifierWatcher that records the items
// that register, as a desktop's panel would.
class SessionBus {
 public:
  explicit SessionBus(const std::string& dir)
      : socket_((fs::create_directories(dir), dir + "/bus")),
        daemon_({Which("dbus-daemon"), "--session", "--nofork", "--nopidfile",
                 fmt::format("--address=unix:path={}", socket_)},
                {}) {
    ready_ = WaitForPath(socket_, 5s);
    if (!ready_) return;
    thread_ = std::thread([this] { Serve(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return serving_; });
  }
  ~SessionBus() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
  }
  std::string Address() const { return fmt::format("unix:path={}", socket_); }
  bool Ready() const { return ready_ && serving_; }
  GDBusConnection* Connection() { return bus_; }

  // The first registered item's bus name and object path.
  std::optional<std::pair<std::string, std::string>> WaitForItem(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return item_.has_value(); })) return std::nullopt;
    return item_;
  }

 private:
  static constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/></interface></node>)";

  static void Call(GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SessionBus*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
      std::lock_guard lock(self->mu_);
      self->item_ = std::make_pair(std::string(sender), path);
      self->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* Property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                            gpointer) {
    std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    const char* const none[] = {nullptr};
    return g_variant_new_strv(none, 0);
  }

  void Serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    bus_ = g_dbus_connection_new_for_address_sync(
        Address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable{Call, Property, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r =
          g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
    }
    {
      std::lock_guard lock(mu_);
      serving_ = bus_ != nullptr;
      cv_.notify_all();
    }
    g_main_loop_run(loop_);
    if (bus_ != nullptr) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::string socket_;
  Child daemon_;
  bool ready_ = false;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

class DesktopTest : public ::testing::Test {
 protected:
  // The program stops its gateway as it ends, and the gateway's database
  // may still be shutting down, writing in the home folder, when the test
  // is over: the folder goes only once no database of it runs.
  void TearDown() override {
    if (gateway_) {
      gateway_->Signal(SIGTERM);
      (void)gateway_->Wait(60s);
    }
    // Asked to stop, Xvfb removes its lock and socket in /tmp; killed, it
    // would leave them behind, one display fewer for every run after.
    if (xvfb_) {
      xvfb_->Signal(SIGTERM);
      (void)xvfb_->Wait(10s);
    }
    const std::string running = fmt::format("pgrep -f '[m]ariadbd.*{}'", home_.Path());
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !Output(running).empty() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
    }
  }

  void SetUp() override {
    if (!Found("Xvfb")) KUV_PEER_MISSING() << "Xvfb is not installed (scripts/install-deps installs it)";
    for (const char* tool : {"dbus-daemon", "xdotool", "import", "convert"}) {
      ASSERT_TRUE(Found(tool)) << tool << " is missing (scripts/install-deps)";
    }
    fs::create_directories(kShots);
    // Xvfb picks a free display itself (it passes over those in use, and
    // takes over the lock of one whose server is gone) and writes its
    // number on standard error once it takes clients.
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{Which("Xvfb"), "-displayfd", "2", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"},
        std::map<std::string, std::string>{});
    std::string said;
    const bool gave = kuv::testing::Eventually(
        [&] {
          said = xvfb_->Err();
          display_ = XvfbDisplayIn(said);
          return !display_.empty();
        },
        30s);
    ASSERT_TRUE(gave) << "Xvfb gave no display:\n" << said;
    fs::create_directories(home_ / "runtime");
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
  }

  std::map<std::string, std::string> Env(const SessionBus& bus) {
    // The cache as well as the home: WebKit's drawing (Mesa) finds its
    // shader cache through XDG_CACHE_HOME or the account's own home.
    return {{"HOME", home_.Path()},
            {"XDG_CACHE_HOME", home_ / ".cache"},
            {"DISPLAY", display_},
            {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
            {"XDG_RUNTIME_DIR", home_ / "runtime"},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"}};
  }

  void Shot(const std::string& name) {
    std::string cmd = fmt::format("DISPLAY={} import -window root '{}/{}.png' 2>/dev/null", display_, kShots, name);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The share of the screen's pixels within 10% of `colour`.
  double Share(const std::string& name, const std::string& colour) {
    std::string out =
        Output(fmt::format("convert '{}/{}.png' -fuzz 10% -fill black +opaque '{}' -fill white "
                           "-opaque '{}' -colorspace gray -format '%[fx:mean]' info:",
                           kShots, name, colour, colour));
    return out.empty() ? -1 : std::stod(out);
  }
  // The hand-over: the chat window comes in and the main window closes.
  // Two windows while the chat window comes in, then one.
  bool HandedOver() {
    bool both = false;
    for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
      int n = VisibleWindows();
      both = both || n == 2;
      if (both && n == 1) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int VisibleWindows() {
    std::string out =
        Output(fmt::format("DISPLAY={} xdotool search --onlyvisible --name 'KUV Personal' 2>/dev/null", display_));
    return out.empty() ? 0 : static_cast<int>(std::count(out.begin(), out.end(), '\n') + 1);
  }
  fs::path Data() { return fs::path(home_.Path()) / ".config/KUV Personal"; }
  std::string Xdotool(const std::string& args) {
    return Output(fmt::format("DISPLAY={} xdotool {} 2>/dev/null", display_, args));
  }
  // A visible window of the program other than its page windows and those
  // in `passed`: a dialog. The page windows seen are added to `passed`, and
  // a window counts as a dialog only when its name reads as one twice (a
  // name that could not be read at all reads as a dialog's empty one).
  std::string Dialog(std::set<std::string>& passed) {
    std::istringstream ids(Xdotool("search --onlyvisible --class kuv"));
    for (std::string id; std::getline(ids, id);) {
      if (passed.contains(id)) continue;
      bool page = false;
      for (int look = 0; look < 2 && !page; ++look) {
        page = Xdotool(fmt::format("getwindowname {}", id)) == "KUV Personal";
      }
      if (!page) return id;
      passed.insert(id);
    }
    return "";
  }

  // A copy of the program beside resources that are the build's, with
  // `page` as the whole chat page; the copy's path.
  fs::path BundleWithChatPage(const std::string& page) {
    const fs::path bundle = home_ / "bundle";
    fs::create_directories(bundle / "resources/chat");
    fs::create_directories(bundle / "icons");
    const fs::path built = fs::path(kProgram).parent_path();
    fs::copy_file(kProgram, bundle / "kuv-personal");
    fs::copy_file(built / "icons/kuv-tray.png", bundle / "icons/kuv-tray.png");
    for (const auto& entry : fs::directory_iterator(built / "resources")) {
      if (entry.path().filename() != "chat")
        fs::create_symlink(entry.path(), bundle / "resources" / entry.path().filename());
    }
    std::ofstream(bundle / "resources/chat/index.html") << page;
    return bundle / "kuv-personal";
  }

  // A gateway started as the program starts it (its output in the log the
  // program would give it), set up over its API as the first-run steps do
  // (the owner's name, a vendor, its model "claude-call", the Gateway given
  // that model), and recorded for the program to adopt, so that its chat
  // page opens on a Gateway with a model.
  // The vendor fixture, the session bus and the gateway are the fixture's.
  void StartSetUpGateway(uint16_t& port) {
    if (!Found("jq")) KUV_PEER_MISSING() << "jq is not installed (scripts/install-deps installs it)";
    vendor_ = std::make_unique<vendorfixture::Server>(ListingTheCallModel());
    bus_ = std::make_unique<SessionBus>(home_ / "bus1");
    ASSERT_TRUE(bus_->Ready());
    SessionBus& bus = *bus_;
    const std::string vendor_url = vendor_->BaseURL();
    std::unique_ptr<Child>& gateway = gateway_;
    const fs::path resources = fs::path(kProgram).parent_path() / "resources";
    port = static_cast<uint16_t>(testproc::FreePort());
    ASSERT_TRUE(personal::MakePrivateFolders(Data()).has_value());
    auto env = Env(bus);
    for (const auto& line : personal::GatewayEnvironment(resources, Data(), port)) {
      env[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    // Its output goes to the log the program would give it, read by nobody.
    ASSERT_TRUE(personal::MakePrivateFolders(Data() / "run").has_value());
    gateway = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" personal >>\"$1\" 2>&1", (resources / "kuv").string(),
                                 (Data() / "run/gateway.log").string()},
        env);
    const std::string kuv = fmt::format("http://127.0.0.1:{}", port);
    bool healthy = false;
    for (auto until = std::chrono::steady_clock::now() + 150s; !healthy && std::chrono::steady_clock::now() < until;) {
      healthy = Output(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' {}/healthz", kuv)) == "200";
      if (!healthy) std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(healthy) << "the gateway never answered: " << ReadText(Data() / "run/gateway.log");
    ASSERT_TRUE(personal::WriteGatewayRecord(Data(), static_cast<uint32_t>(gateway->Pid()), port).has_value());
    // The first-run steps as the page takes them: the owner's name, a vendor,
    // a model, and the Gateway given that model.
    const std::string setup = fmt::format(R"sh(set -e
KUV={}
A="Authorization: Bearer $(curl -sf -X POST $KUV/v1/auth/local | jq -r .access_token)"
J='Content-Type: application/json'
OWNER=$(curl -sf $KUV/v1/setup -H "$A" | jq .owner_id)
curl -sf -X PUT $KUV/v1/users/$OWNER -H "$A" -H "$J" \
  -d "$(curl -sf $KUV/v1/users/$OWNER -H "$A" | jq '{{email, name: "Ada", status}}')" >/dev/null
VENDOR=$(curl -sf $KUV/v1/vendors -H "$A" -H "$J" \
  -d '{{"vendor_key": "anthropic", "name": "Fixture", "base_url": "{}", "credentials": "k"}}' | jq .id)
MODEL=$(curl -sf $KUV/v1/models -H "$A" -H "$J" \
  -d '{{"vendor_id": '"$VENDOR"', "model_key": "claude-call", "type": "chat"}}' | jq .id)
GATEWAY=$(curl -sf $KUV/v1/agents -H "$A" | jq '.[] | select(.key == "default")')
curl -sf -X PUT $KUV/v1/agents/$(jq .id <<<"$GATEWAY") -H "$A" -H "$J" \
  -d "$(jq --argjson model "$MODEL" '.model_id = $model' <<<"$GATEWAY")" >/dev/null
curl -sf $KUV/v1/setup -H "$A" | jq -c '[.has_name, .ready]')sh",
                                          kuv, vendor_url);
    {
      const fs::path script = home_ / "setup.sh";
      std::ofstream(script) << setup;
      ASSERT_EQ(Output(fmt::format("bash '{}' 2>&1", script.string())), "[true,true]");
    }
  }

  // The program adopting the gateway on `port`, its chat window in and its
  // page's link to this computer up; the chat window's id in `window`.
  void StartAdopting(uint16_t port, std::unique_ptr<Child>& app, std::string& window) {
    auto env = Env(*bus_);
    env["KUV_HTTP_ADDR"] = fmt::format("127.0.0.1:{}", port);
    app = std::make_unique<Child>(std::vector<std::string>{kProgram}, env);
    ASSERT_TRUE(app->WaitForErr("gateway: 100% Ready", 60s)) << "the program did not adopt the gateway";
    ASSERT_TRUE(HandedOver()) << "the chat window never replaced the waiting page";
    ASSERT_TRUE(app->WaitForErr("link: linked", 60s)) << "the chat page never linked this computer";
    // On a busy machine a search can find no visible window for a moment
    // after the link comes up; it is looked for until it shows, as the
    // hand-over is.
    kuv::testing::Eventually(
        [&] {
          window = Xdotool("search --onlyvisible --name 'KUV Personal'");
          return !window.empty();
        },
        10s);
    ASSERT_FALSE(window.empty()) << "the chat window was not visible once the page linked this computer";
  }

  // The vendor fixture listing the one model the Gateway is given.
  static vendorfixture::Server::Options ListingTheCallModel() {
    vendorfixture::Server::Options listing;
    listing.Route = [](const vendorfixture::Exchange& ex) -> std::optional<vendorfixture::Answer> {
      if (ex.Method != "GET" || !ex.Target.starts_with("/v1/models")) return std::nullopt;
      return vendorfixture::Answer{200, R"({"data":[{"type":"model","id":"claude-call","display_name":"Claude Call"}],)"
                                        R"("has_more":false,"first_id":"claude-call","last_id":"claude-call"})"};
    };
    return listing;
  }

  testing::TempDir home_{"kuv-desktop-"};
  std::string display_;
  std::unique_ptr<Child> xvfb_;
  // What StartSetUpGateway starts.
  std::unique_ptr<vendorfixture::Server> vendor_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<Child> gateway_;
};

TEST_F(DesktopTest, StartsTheGatewayHandsOverAndASecondInstanceAdoptsIt) {
  SessionBus bus(home_ / "bus1");
  ASSERT_TRUE(bus.Ready());
  Child first({kProgram}, Env(bus));
  ASSERT_TRUE(first.WaitForErr("gateway: 100% Ready", 150s)) << "the gateway never became ready";
  auto record = ReadText(Data() / "gateway.json");
  ASSERT_FALSE(record.empty());
  EXPECT_TRUE(HandedOver()) << "the waiting page's window should have closed after the hand-over";
  Shot("handover");
  EXPECT_EQ(Mode(Data()), 0700u);
  EXPECT_EQ(Mode(Data() / "gateway.json"), 0600u);
  EXPECT_EQ(Mode(Data() / "run/gateway.log"), 0600u);
  EXPECT_EQ(Mode(Data() / "remote-identity"), 0600u);

  // Another instance on a session bus of its own adopts the running gateway
  // and leaves its record as it is.
  {
    SessionBus bus2(home_ / "bus2");
    ASSERT_TRUE(bus2.Ready());
    Child second({kProgram}, Env(bus2));
    ASSERT_TRUE(second.WaitForErr("gateway: 100% Ready", 20s));
    EXPECT_EQ(ReadText(Data() / "gateway.json"), record) << "the adopted gateway keeps its record";
    second.Signal(SIGTERM);
    auto ended = second.Wait(20s);
    EXPECT_EQ(ended.status, 0) << ended.err;
  }
  // Its end stopped the shared gateway and deleted the record.
  EXPECT_FALSE(fs::exists(Data() / "gateway.json"));
  auto pid = std::stoi(record.substr(record.find("\"pid\":") + 6));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_NE(::kill(pid, 0), 0) << "the gateway was not stopped";
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(20s).status, 0);
}

// The program as built: its resources carry the chat page the web build
// made, so the chat window shows that page (the first-run card with its
// accent-coloured button) and not the gateway's "not found".
// It listens on the port KUV_HTTP_ADDR names, and without a relay address
// it says so once instead of trying one every few seconds.
TEST_F(DesktopTest, TheChatWindowShowsTheBuiltChatPage) {
  SessionBus bus(home_ / "bus1");
  ASSERT_TRUE(bus.Ready());
  const int port = testproc::FreePort();
  auto env = Env(bus);
  env["KUV_HTTP_ADDR"] = fmt::format(":{}", port);
  Child app({kProgram}, env);
  ASSERT_TRUE(app.WaitForErr("gateway: 100% Ready", 150s)) << "the gateway never became ready";
  auto record = nlohmann::json::parse(ReadText(Data() / "gateway.json"), nullptr, false);
  ASSERT_TRUE(record.is_object()) << "no gateway record";
  EXPECT_EQ(record.value("port", 0), port) << "not the port KUV_HTTP_ADDR names";
  const std::string page = fmt::format("http://127.0.0.1:{}/chat/", port);
  EXPECT_EQ(Output(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' {}", page)), "200") << page;
  EXPECT_TRUE(HandedOver()) << "the chat window never replaced the waiting page";
  // The page draws its first-run card once it has signed in by itself.
  double accent = 0;
  double panel = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       (accent <= 0 || panel <= 0) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    Shot("chat-page");
    accent = Share("chat-page", "#2f5fd0");
    panel = Share("chat-page", "#f4f5f7");
  }
  EXPECT_GT(accent, 0.0) << "no accent-coloured button in the chat window (see " << kShots << "/chat-page.png)";
  EXPECT_GT(panel, 0.01) << "no first-run card in the chat window";
  app.Signal(SIGTERM);
  auto ended = app.Wait(30s);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.err.find("not registered with the relay"), std::string::npos) << ended.err;
  EXPECT_NE(ended.err.find("remote: no relay address is set (KUV_RELAY_URL)"), std::string::npos) << ended.err;
}

// The chat page that the test's `kuv personal` serves: it invokes the
// program's commands and posts every answer to the recorder.
constexpr const char* kCommandsPage = R"(<!doctype html><meta charset="utf-8"><title>commands</title><script>
async function call(name, args, options) {
  document.body.textContent = name;
  try { return {ok: true, value: await window.__KUV__.invoke(name, args, options)}; }
  catch (e) { return {ok: false, error: e}; }
}
window.addEventListener("load", async function () {
  var r = {};
  r.device1 = await call("link_device");
  r.device2 = await call("link_device");
  r.env = await call("machine_environment");
  r.env_keys = r.env.ok ? Object.keys(r.env.value) : [];
  r.install = await call("install_update");
  r.pending = await call("pending_update");
  r.check = await call("check_for_update");
  r.pair = await call("remote_pair_start");
  r.pin = await call("remote_pair_pin", {pin: " 123 "});
  r.pin_missing = await call("remote_pair_pin");
  r.remote_status = await call("remote_status");
  r.phones = await call("remote_phones");
  r.link_up = await call("link_up");
  r.link_start = await call("link_start", {});
  r.link_stop = await call("link_stop");
  r.plugin = await call("plugin:dialog|open", {});
  r.unknown = await call("Link_up");
  r.app = await call("open_app_window", {url: "http://example.com/apps/x/", title: "x"});
  r.notices = await call("notices_allowed");
  var bytes = new TextEncoder().encode("saved by the page\n");
  r.save_json = await call("save_file", {content: "saved"});
  r.save_cancel = await call("save_file", bytes, {headers: {"x-file-name": "folder%2Fsub%2Freport%20final.pdf"}});
  r.save = await call("save_file", bytes, {headers: new Headers({"X-File-Name": "notes.txt"})});
  fetch("http://127.0.0.1:@PORT@/", {method: "POST", mode: "no-cors", body: JSON.stringify(r)});
});
</script>)";

// The program serves the chat page from its own resources folder (it names
// that folder to the gateway itself): a copy of the program beside
// resources that are the build's, with the test's chat page added.
TEST_F(DesktopTest, TheChatPageReachesTheCommandsWithTheirAnswersAndRefusals) {
  Recorder recorder;
  std::string page = kCommandsPage;
  page.replace(page.find("@PORT@"), 6, std::to_string(recorder.Port()));
  const fs::path program = BundleWithChatPage(page);
  SessionBus bus(home_ / "bus1");
  ASSERT_TRUE(bus.Ready());
  Child app({program.string()}, Env(bus));
  ASSERT_TRUE(app.WaitForErr("gateway: 100% Ready", 150s)) << "the gateway never became ready";
  // The program's standard error is read while the page works, so that it
  // never waits on a full pipe.
  auto posted = std::async(std::launch::async, [&] { return recorder.WaitForPost(60s); });
  // The page's two save dialogs: the first is cancelled, in the second the
  // person types where the file goes.
  const fs::path saved = home_ / "saved.txt";
  int dialogs = 0;
  std::set<std::string> passed;
  while (posted.wait_for(0s) != std::future_status::ready) {
    (void)app.WaitForErr("\x01", 100ms);
    if (dialogs == 2) continue;
    const std::string dialog = Dialog(passed);
    if (dialog.empty()) continue;
    std::this_thread::sleep_for(300ms);
    // The page's window, whose name could not be read a moment ago.
    if (Xdotool(fmt::format("getwindowname {}", dialog)) == "KUV Personal") continue;
    passed.insert(dialog);
    if (dialogs++ == 0) {
      Xdotool(fmt::format("windowfocus --sync {} key Escape", dialog));
    } else {
      Xdotool(fmt::format("windowfocus --sync {} key ctrl+a type --delay 5 '{}'", dialog, saved.string()));
      std::this_thread::sleep_for(300ms);
      Xdotool(fmt::format("windowfocus --sync {} key Return", dialog));
    }
  }
  std::string body = posted.get();
  if (body.empty()) {
    Shot("commands");
    app.Signal(SIGTERM);
    FAIL() << "the chat page posted no answers: " << app.Wait(30s).err;
  }
  auto r = nlohmann::json::parse(body);
  auto value = [&](const char* key) { return r[key]["value"]; };
  auto error = [&](const char* key) { return r[key]["error"]; };

  ASSERT_TRUE(value("device1").is_string());
  EXPECT_EQ(value("device1").get<std::string>().size(), 32u);
  EXPECT_EQ(value("device1"), value("device2"));
  EXPECT_EQ(ReadText(Data() / "device.json"), fmt::format("{{\"device_id\":{}}}", value("device1").dump()));
  EXPECT_EQ(Mode(Data() / "device.json"), 0600u);
  EXPECT_EQ(r["env_keys"], (nlohmann::json{"os", "arch", "name", "shell", "path_separator", "case_sensitive_paths",
                                           "line_ending", "home", "has", "missing"}));
  EXPECT_EQ(value("env")["os"], "linux");
  EXPECT_EQ(value("env")["home"], home_.Path());

  const std::pair<const char*, nlohmann::json> answers[] = {
      {"pending", nullptr},
      {"remote_status", {{"registered", false}, {"phones", 0}}},
      {"phones", nlohmann::json::array()},
      {"link_up", false},
      {"link_stop", nullptr},
      {"notices", "unavailable"},
  };
  for (const auto& [key, want] : answers) {
    EXPECT_EQ(r[key]["ok"], true) << key << ": " << r[key];
    EXPECT_EQ(value(key), want) << key;
  }
  const std::pair<const char*, std::string> refusals[] = {
      {"install", "a new version is put in place as it arrives on this computer"},
      {"check", "this build names no update host"},
      {"pair", "This computer is not connected to the relay right now. Check the internet connection and try again."},
      {"pin", "No phone is waiting for a code."},
      {"pin_missing", "invalid args `pin` for command `remote_pair_pin`: expected a string"},
      {"link_start", "invalid args `token` for command `link_start`: expected a string"},
      {"plugin", "Command plugin:dialog|open not allowed by ACL"},
      {"unknown", "Command Link_up not allowed by ACL"},
      {"app", "only an app of this installation opens in a window of its own"},
  };
  for (const auto& [key, want] : refusals) {
    EXPECT_EQ(r[key]["ok"], false) << key << ": " << r[key];
    EXPECT_EQ(error(key), want) << key;
  }
  EXPECT_EQ(error("save_json"), (nlohmann::json{{"reason", "the file did not arrive as a file"}}));
  EXPECT_EQ(r["save_cancel"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["save"], (nlohmann::json{{"ok", true}, {"value", saved.string()}}));
  EXPECT_EQ(ReadText(saved), "saved by the page\n");
  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(30s).status, 0);
}

// A chat page that invokes the calls the test names (@CALLS@, a JSON list
// of [name, args]) in order, listens for the event one of them sends it,
// and posts the answers with what it heard.
constexpr const char* kFrameworkPage = R"(<!doctype html><meta charset="utf-8"><title>framework</title><script>
var heard = [];
window.__KUV__.listen("page://hello", function (e) { heard.push(e.payload); });
window.addEventListener("load", async function () {
  var answers = [];
  for (const [name, args] of @CALLS@) {
    try { answers.push({ok: true, value: await window.__KUV__.invoke(name, args)}); }
    catch (e) { answers.push({ok: false, error: e}); }
  }
  await new Promise(function (done) { setTimeout(done, 200); });
  fetch("http://127.0.0.1:@PORT@/", {method: "POST", mode: "no-cors", body: JSON.stringify({answers: answers, heard: heard})});
});
</script>)";

// The framework commands the pages are granted, each answered from the
// real window (its GTK window, the X server's monitor, the settings file),
// and the ones no page is granted refused before anything runs.
TEST_F(DesktopTest, TheFrameworkCommandsAnswerFromTheWindow) {
  using nlohmann::json;
  const std::string home = home_.Path();
  const std::string config = home + "/.config/com.varnel.kuv.personal";
  auto ok = [](json v) { return json{{"ok", true}, {"value", std::move(v)}}; };
  auto no = [](std::string why) { return json{{"ok", false}, {"error", std::move(why)}}; };
  auto refused = [&](const std::string& key) { return no(fmt::format("Command {} not allowed by ACL", key)); };
  const json screen = {{"width", 1400}, {"height", 1000}};
  struct Case {
    const char* name;
    json args;
    // The whole answer; null where `check` judges it.
    json want;
    std::function<bool(const json&)> check = nullptr;
  };
  const std::vector<Case> cases = {
      {"plugin:app|version", json::object(), ok("0.1.62")},
      {"plugin:app|name", json::object(), ok("KUV Personal")},
      {"plugin:app|identifier", json::object(), ok("com.varnel.kuv.personal")},
      {"plugin:app|supports_multiple_windows", json::object(), ok(true)},
      {"plugin:app|bundle_type", json::object(), ok(nullptr)},
      {"plugin:app|toolkit_version", json::object(), nullptr,
       [](const json& r) {
         return r["value"].is_string() && r["value"].get<std::string>().starts_with("WebKitGTK 2.");
       }},
      {"plugin:path|resolve_directory", {{"directory", "home"}}, ok(home)},
      {"plugin:path|resolve_directory", {{"directory", "app_config"}, {"path", "stores"}}, ok(config + "/stores")},
      {"plugin:path|resolve_directory",
       {{"directory", "home"}, {"path", "../x"}},
       no("../x is not a place inside the home folder")},
      {"plugin:path|basename", {{"path", "/a/report.pdf"}, {"ext", ".pdf"}}, ok("report")},
      {"plugin:store|load", {{"path", "chat.json"}, {"options", {{"defaults", {{"sidebar", true}}}}}}, ok(1)},
      {"plugin:store|set", {{"rid", 1}, {"key", "composer"}, {"value", "a draft"}}, ok(nullptr)},
      {"plugin:store|get", {{"rid", 1}, {"key", "composer"}}, ok("a draft")},
      {"plugin:store|keys", {{"rid", 1}}, ok(json::array({"composer", "sidebar"}))},
      {"plugin:resources|close", {{"rid", 1}}, ok(nullptr)},
      {"plugin:store|get", {{"rid", 1}, {"key", "composer"}}, no("resource id 1 is invalid")},
      {"plugin:store|load",
       {{"path", "../chat.json"}},
       nullptr,
       [](const json& r) { return r["error"].is_string() && r["error"].get<std::string>().ends_with("is not one"); }},
      {"plugin:window|title", json::object(), ok("KUV Personal")},
      {"plugin:window|title", {{"label", "nowhere"}}, no("there is no window labelled \"nowhere\"")},
      {"plugin:window|theme", json::object(), ok("light")},
      {"plugin:window|scale_factor", json::object(), ok(1)},
      {"plugin:window|is_resizable", json::object(), ok(true)},
      {"plugin:window|is_decorated", json::object(), ok(true)},
      {"plugin:window|is_fullscreen", json::object(), ok(false)},
      {"plugin:window|get_all_windows", json::object(), nullptr,
       [](const json& r) {
         const auto& v = r["value"];
         return std::find(v.begin(), v.end(), json("chat")) != v.end();
       }},
      {"plugin:window|inner_size", json::object(), nullptr,
       [](const json& r) { return r["value"]["width"] >= 720 && r["value"]["height"] >= 560; }},
      {"plugin:window|available_monitors", json::object(), nullptr,
       [&](const json& r) { return r["value"].size() == 1 && r["value"][0]["size"] == screen; }},
      {"plugin:window|monitor_from_point",
       {{"x", 10}, {"y", 10}},
       nullptr,
       [&](const json& r) { return r["value"]["size"] == screen && r["value"]["scale_factor"] == 1; }},
      {"plugin:window|monitor_from_point", {{"x", 5000}, {"y", 10}}, ok(nullptr)},
      {"plugin:window|monitor_from_point",
       {{"x", "left"}, {"y", 10}},
       no("invalid args `x` for command `monitor_from_point`: expected a number")},
      {"plugin:webview|webview_size", json::object(), nullptr,
       [](const json& r) { return r["value"]["width"] >= 720; }},
      {"plugin:event|emit_to", {{"target", "chat"}, {"event", "page://hello"}, {"payload", {{"n", 1}}}}, ok(nullptr)},
      {"plugin:event|emit_to",
       {{"target", "nowhere"}, {"event", "page://hello"}},
       no("there is no window labelled \"nowhere\"")},
      {"plugin:event|emit",
       {{"event", "bad name"}},
       no("an event name is letters, digits and the characters -, /, : and _")},
      {"plugin:event|listen", json::object(), refused("plugin:event|listen")},
      {"plugin:menu|new", json::object(), refused("plugin:menu|new")},
      {"plugin:tray|new", json::object(), refused("plugin:tray|new")},
      {"plugin:window|set_title", {{"value", "x"}}, refused("plugin:window|set_title")},
      {"plugin:dialog|open", json::object(), refused("plugin:dialog|open")},
      {"plugin:notification|notify", json::object(), refused("plugin:notification|notify")},
  };
  json calls = json::array();
  for (const auto& c : cases) calls.push_back(json::array({c.name, c.args}));
  Recorder recorder;
  std::string page = kFrameworkPage;
  page.replace(page.find("@CALLS@"), 7, calls.dump());
  page.replace(page.find("@PORT@"), 6, std::to_string(recorder.Port()));
  const fs::path program = BundleWithChatPage(page);
  SessionBus bus(home_ / "bus1");
  ASSERT_TRUE(bus.Ready());
  Child app({program.string()}, Env(bus));
  ASSERT_TRUE(app.WaitForErr("gateway: 100% Ready", 150s)) << "the gateway never became ready";
  auto posted = std::async(std::launch::async, [&] { return recorder.WaitForPost(60s); });
  while (posted.wait_for(0s) != std::future_status::ready) (void)app.WaitForErr("\x01", 100ms);
  auto r = json::parse(posted.get(), nullptr, false);
  if (!r.is_object()) {
    app.Signal(SIGTERM);
    FAIL() << "the page posted no answers: " << app.Wait(30s).err;
  }
  ASSERT_EQ(r["answers"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& got = r["answers"][i];
    const auto& c = cases[i];
    if (c.check) {
      EXPECT_TRUE(c.check(got)) << c.name << " " << c.args.dump() << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name << " " << c.args.dump();
    }
  }
  EXPECT_EQ(r["heard"], json::array({json{{"n", 1}}})) << "the event sent to the chat window";
  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(30s).status, 0);
  // What the page set outlives the program, in the configuration folder.
  EXPECT_EQ(ReadText(config + "/stores/chat.json"), R"({"composer":"a draft","sidebar":true})");
  EXPECT_EQ(Mode(config + "/stores/chat.json"), 0600u);
}

// A turn as the person starts it in the window, with the computer linked:
// the Gateway (the vendor fixture's "call" script) calls write_file, which
// asks first, and the turn ends in the card for it. The gateway is started
// here as the program starts it and set up over its API, then the program
// adopts it, so that its chat page opens on a Gateway with a model.
TEST_F(DesktopTest, ATurnWithTheComputerLinkedEndsInTheCardForWriteFile) {
  uint16_t port = 0;
  StartSetUpGateway(port);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string kuv = fmt::format("http://127.0.0.1:{}", port);
  std::unique_ptr<Child> app;
  std::string window;
  StartAdopting(port, app, window);
  if (HasFatalFailure()) return;
  // The composer is the text box along the window's foot.
  std::this_thread::sleep_for(1s);
  Shot("turn-1-conversation");
  Xdotool(fmt::format("mousemove --window {} 590 780 click 1", window));
  std::this_thread::sleep_for(300ms);
  Xdotool(fmt::format(
      R"(type --delay 5 'Make the file. {{"name": "write_file", "arguments": {{"path": "notes.txt", "content": "hello"}}}}')"));
  Shot("turn-2-written");
  Xdotool("key Return");
  // The card: its border in the colour of a risky action, and its Allow.
  double border = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s; border <= 0 && std::chrono::steady_clock::now() < until;) {
    (void)app->WaitForErr("\x01", 500ms);
    Shot("turn-3-card");
    border = Share("turn-3-card", "#9a6200") + Share("turn-3-card", "#b3261e");
  }
  EXPECT_GT(border, 0.0) << "no approval card in the chat window (see " << kShots << "/turn-3-card.png)";
  // What the server holds: the conversation's turn waits on the card for
  // write_file, with the arguments the page's turn carried.
  const std::string history = Output(fmt::format(
      R"sh(A="Authorization: Bearer $(curl -sf -X POST {0}/v1/auth/local | jq -r .access_token)"
CHAT=$(curl -sf {0}/v1/chat/chats -H "$A" | jq -r '.chats[0].id')
curl -sf {0}/v1/chat/history -H "$A" -H 'Content-Type: application/json' -d '{{"chat_id": "'"$CHAT"'"}}')sh",
      kuv));
  auto read = nlohmann::json::parse(history, nullptr, false);
  ASSERT_TRUE(read.is_object() && read["messages"].is_array()) << history;
  nlohmann::json call;
  nlohmann::json card;
  for (const auto& m : read["messages"]) {
    if (m.value("role", "") == "assistant" && m.contains("tools")) call = m["tools"].back();
    if (m.value("role", "") == "confirm") card = m["confirmation"];
  }
  EXPECT_EQ(call.value("name", ""), "write_file") << history;
  EXPECT_EQ(call.value("status", ""), "approval_required") << history;
  EXPECT_EQ(card.value("status", ""), "pending") << history;
  EXPECT_EQ(card.value("title", ""), "Write a file") << history;
  EXPECT_EQ(card["details"], (nlohmann::json{{"path", "notes.txt"}, {"content", "hello"}})) << history;
  app->Signal(SIGTERM);
  EXPECT_EQ(app->Wait(30s).status, 0);
  EXPECT_FALSE(fs::exists(home_ / "notes.txt")) << "the file was written before anyone allowed it";
}

// The desktop's own page inside the chat page: this computer's link, the
// folder the assistant may work in (chosen in the system's folder dialog),
// notices, phones and updates.
TEST_F(DesktopTest, TheComputerPanelChoosesTheWorkingFolderInTheSystemDialog) {
  uint16_t port = 0;
  StartSetUpGateway(port);
  if (HasFatalFailure() || IsSkipped()) return;
  std::unique_ptr<Child> app;
  std::string window;
  StartAdopting(port, app, window);
  if (HasFatalFailure()) return;
  (void)app->WaitForErr("\x01", 1s);
  // The link's state in the page's header opens the panel.
  Xdotool(fmt::format("mousemove --window {} 430 21 click 1", window));
  (void)app->WaitForErr("\x01", 1s);
  Shot("computer-1-panel");
  const fs::path folder = home_ / "Projects";
  fs::create_directories(folder);
  // "Choose folder", the panel's first button.
  Xdotool(fmt::format("mousemove --window {} 415 217 click 1", window));
  std::set<std::string> passed;
  std::string dialog;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       dialog.empty() && std::chrono::steady_clock::now() < until;) {
    (void)app->WaitForErr("\x01", 200ms);
    dialog = Dialog(passed);
  }
  ASSERT_FALSE(dialog.empty()) << "no folder dialog came up";
  (void)app->WaitForErr("\x01", 500ms);
  // The home folder in the dialog's side bar first (it opens on the recent
  // files, where a typed folder cannot be chosen), then the folder in it.
  Xdotool(fmt::format("mousemove --window {} 57 59 click 1", dialog));
  (void)app->WaitForErr("\x01", 800ms);
  Xdotool(fmt::format("windowfocus --sync {} key ctrl+l type --delay 5 '{}'", dialog, folder.string()));
  (void)app->WaitForErr("\x01", 500ms);
  Shot("computer-2-dialog");
  Xdotool(fmt::format("windowfocus --sync {} key Return", dialog));
  std::string record;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    (void)app->WaitForErr("\x01", 200ms);
    record = ReadText(Data() / "workspace.json");
    if (record.find(folder.string()) != std::string::npos) break;
  }
  EXPECT_NE(record.find(folder.string()), std::string::npos) << "the chosen folder was not kept: " << record;
  (void)app->WaitForErr("\x01", 500ms);
  Shot("computer-3-chosen");
  app->Signal(SIGTERM);
  EXPECT_EQ(app->Wait(30s).status, 0);
}

// Notices against dunst on the test's display and session bus, in this
// process: the one that arrives while the program is in view is dropped,
// the others are shown with their markup escaped, and the server's click
// comes back with the notice's number.
TEST_F(DesktopTest, NoticesReachTheNotificationServerAndAClickNamesTheirNotice) {
  for (const char* tool : {"dunst", "dunstctl", "busctl"}) {
    ASSERT_TRUE(Found(tool)) << tool << " is missing (scripts/install-deps)";
  }
  SessionBus bus(home_ / "bus1");
  ASSERT_TRUE(bus.Ready());
  auto env = Env(bus);
  env["XDG_CONFIG_HOME"] = home_ / "config";
  fs::create_directories(home_ / "config/dunst");
  // Shown until closed, and bodies read as markup (so "body-markup" is listed).
  std::ofstream(home_ / "config/dunst/dunstrc")
      << "[global]\nfont = Monospace 8\nmarkup = full\n[urgency_normal]\ntimeout = 0\n";
  Child dunst({Which("dunst")}, env);
  auto ctl = [&](const std::string& args) {
    return Output(fmt::format("DBUS_SESSION_BUS_ADDRESS='{}' dunstctl {} 2>/dev/null", bus.Address(), args));
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ctl("is-paused") != "false" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(ctl("is-paused"), "false") << "dunst did not start: " << dunst.Wait(1s).err;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);

  std::vector<int32_t> clicked;
  personal::Notifier notifier([&](int32_t n) { clicked.push_back(n); });
  personal::NoticeTable table;
  std::atomic<int32_t> counter{1};
  size_t asked = 0;
  personal::NoticeHooks hooks{[&] { return asked++ == 0; },
                              [&](int32_t n, const personal::ChatNotice& c) { notifier.Post(n, c); }};
  const std::string marked = R"(See <a href="https://example.com/?a=1&b=2">this</a> & that)";
  auto frame = [](const std::string& uid, const std::string& text) {
    nlohmann::json notice = {
        {"chat_uid", uid}, {"workspace_id", 4}, {"reason", "done"}, {"title", "Gateway"}, {"text", text}};
    return personal::LiveFrame{
        nlohmann::json{{"type", "notification"}, {"payload", {{"type", "chat_notice"}, {"payload", notice}}}}.dump()};
  };
  personal::RemoteChannel channel(personal::kRemoteChannelRoom);
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(channel.Send(ctx, frame("ch_seen", "in view")).has_value());
  ASSERT_TRUE(channel.Send(ctx, personal::LiveFrame{R"({"type":"notification","payload":{"type":"chat_notice"}})"})
                  .has_value());
  ASSERT_TRUE(channel.Send(ctx, frame("ch_plain", "The turn is done.")).has_value());
  ASSERT_TRUE(channel.Send(ctx, frame("ch_marked", marked)).has_value());
  channel.Close();
  personal::RunNoticeTask(channel, table, counter, hooks);
  EXPECT_EQ(counter.load(), 3);

  auto pump_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(20ms);
    }
    return done();
  };
  ASSERT_TRUE(pump_until([&] { return ctl("count displayed") == "2"; }, 10s)) << ctl("count");
  ctl("action 0");
  ASSERT_TRUE(pump_until([&] { return !clicked.empty(); }, 10s)) << "the click never came back";
  ASSERT_TRUE(clicked[0] == 1 || clicked[0] == 2) << clicked[0];
  auto notice = table.Find(clicked[0]);
  ASSERT_TRUE(notice.has_value());
  const std::string first =
      R"({"chat_uid":"ch_plain","workspace_id":4,"reason":"done","title":"Gateway","text":"The turn is done."})";
  const std::string second = nlohmann::ordered_json{
      {"chat_uid", "ch_marked"},
      {"workspace_id", 4},
      {"reason", "done"},
      {"title", "Gateway"},
      {"text", marked}}.dump();
  EXPECT_EQ(personal::NoticeOpenJson(*notice), clicked[0] == 1 ? first : second);

  ctl("close-all");
  ASSERT_TRUE(pump_until([&] { return ctl("count history") == "2"; }, 10s)) << ctl("count");
  auto history = nlohmann::json::parse(ctl("history"), nullptr, false);
  ASSERT_TRUE(history.is_object()) << ctl("history");
  // By the server's numbers, in the order they were posted.
  std::map<int64_t, std::string> bodies;
  for (const auto& n : history["data"][0])
    bodies[n["id"]["data"].get<int64_t>()] = n["body"]["data"].get<std::string>();
  std::vector<std::string> in_order;
  for (const auto& [id, body] : bodies) in_order.push_back(body);
  EXPECT_EQ(in_order, (std::vector<std::string>{
                          "The turn is done.",
                          "See &lt;a href=&quot;https://example.com/?a=1&amp;b=2&quot;&gt;this&lt;/a&gt; &amp; that"}));
  dunst.Signal(SIGTERM);
  dunst.Wait(10s);
}

TEST_F(DesktopTest, WithoutItsServerTheWaitingPageSaysSoAndTheTrayQuits) {
  // A copy of the program beside a resources folder that lacks `kuv`.
  fs::path bundle = home_ / "bundle";
  fs::create_directories(bundle / "resources");
  fs::create_directories(bundle / "icons");
  fs::copy_file(kProgram, bundle / "kuv-personal");
  fs::copy_file(fs::path(kProgram).parent_path() / "icons/kuv-tray.png", bundle / "icons/kuv-tray.png");
  SessionBus bus(home_ / "bus1");
  ASSERT_TRUE(bus.Ready());
  Child app({(bundle / "kuv-personal").string()}, Env(bus));
  ASSERT_TRUE(app.WaitForErr("gateway: the gateway could not be started: ", 20s));
  // The page comes into view once it painted; the sentence is then drawn in
  // the failure colour.
  double red = 0;
  for (auto until = std::chrono::steady_clock::now() + 8s; red <= 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(300ms);
    Shot("failure");
    red = Share("failure", "#b3261e");
  }
  EXPECT_GT(red, 0.0) << "no failure sentence on the waiting page";

  // Another launch on the same session is the same program: it asks this
  // one to come forward and ends.
  {
    Child again({(bundle / "kuv-personal").string()}, Env(bus));
    auto ended = again.Wait(15s);
    EXPECT_FALSE(ended.timed_out) << "a second launch kept running beside the first";
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.err.find("gateway:"), std::string::npos) << "a second launch supervised a gateway of its own";
  }

  // The tray menu, read over D-Bus as a panel reads it.
  auto item = bus.WaitForItem(10s);
  ASSERT_TRUE(item.has_value()) << "the tray icon never registered";
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      bus.Address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(conn, nullptr);
  auto property = [&](const char* name) {
    GVariant* r =
        g_dbus_connection_call_sync(conn, item->first.c_str(), item->second.c_str(), "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    return r;
  };
  GVariant* menu_prop = property("Menu");
  ASSERT_NE(menu_prop, nullptr);
  GVariant* menu_path = nullptr;
  g_variant_get(menu_prop, "(v)", &menu_path);
  std::string menu = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  g_variant_unref(menu_prop);
  const char* const kNone[] = {nullptr};
  GVariant* layout =
      g_dbus_connection_call_sync(conn, item->first.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii^as)", 0, -1, kNone), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> entries;
  int quit_id = -1;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    const char* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator") {
      entries.emplace_back("separator");
    } else if (g_variant_lookup(props, "label", "&s", &label)) {
      entries.emplace_back(label);
      if (std::string_view(label).starts_with("Quit")) quit_id = id;
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  EXPECT_EQ(entries, (std::vector<std::string>{"Open KUV Personal", "separator", "Quit KUV Personal"}));
  ASSERT_GE(quit_id, 0);
  GVariant* clicked =
      g_dbus_connection_call_sync(conn, item->first.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (clicked != nullptr) g_variant_unref(clicked);
  g_object_unref(conn);
  auto ended = app.Wait(15s);
  EXPECT_FALSE(ended.timed_out) << "Quit in the tray did not end the run";
  EXPECT_EQ(ended.status, 0);
}

}  // namespace
}  // namespace kuv
