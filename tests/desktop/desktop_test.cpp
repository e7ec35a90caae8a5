// kuv-personal as the person runs it: under Xvfb with a session bus of its
// own and HOME in a temporary folder, against the real `kuv personal` from
// its resources folder. Screenshots go to the build's tests/desktop folder.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "process.h"
#include "testing/tempdir.h"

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
  void SetUp() override {
    if (!Found("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    for (const char* tool : {"dbus-daemon", "xdotool", "import", "convert"}) {
      ASSERT_TRUE(Found(tool)) << tool << " is missing (scripts/install-deps)";
    }
    fs::create_directories(kShots);
    // A display number of this process's own, free of other runs' locks.
    for (int n = 100 + ::getpid() % 300;; ++n) {
      if (!fs::exists(fmt::format("/tmp/.X{}-lock", n)) && !fs::exists(fmt::format("/tmp/.X11-unix/X{}", n))) {
        display_ = fmt::format(":{}", n);
        xvfb_ = std::make_unique<Child>(
            std::vector<std::string>{Which("Xvfb"), display_, "-screen", "0", "1400x1000x24", "-nolisten", "tcp"},
            std::map<std::string, std::string>{});
        if (WaitForPath(fmt::format("/tmp/.X11-unix/X{}", n), 5s)) break;
      }
      ASSERT_LT(n, 100 + ::getpid() % 300 + 50) << "no display could be started";
    }
    fs::create_directories(home_ / "runtime");
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
  }

  std::map<std::string, std::string> Env(const SessionBus& bus) {
    return {{"HOME", home_.Path()},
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
  int VisibleWindows() {
    std::string out =
        Output(fmt::format("DISPLAY={} xdotool search --onlyvisible --name 'KUV Personal' 2>/dev/null", display_));
    return out.empty() ? 0 : static_cast<int>(std::count(out.begin(), out.end(), '\n') + 1);
  }
  fs::path Data() { return fs::path(home_.Path()) / ".config/KUV Personal"; }

  testing::TempDir home_{"kuv-desktop-"};
  std::string display_;
  std::unique_ptr<Child> xvfb_;
};

TEST_F(DesktopTest, StartsTheGatewayHandsOverAndASecondInstanceAdoptsIt) {
  SessionBus bus(home_ / "bus1");
  ASSERT_TRUE(bus.Ready());
  Child first({kProgram}, Env(bus));
  ASSERT_TRUE(first.WaitForErr("gateway: 100% Ready", 150s)) << "the gateway never became ready";
  auto record = ReadText(Data() / "gateway.json");
  ASSERT_FALSE(record.empty());
  // The hand-over: the chat window comes in and the main window closes.
  // Two windows while the chat window comes in, then one.
  bool both = false;
  bool handed_over = false;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!handed_over && std::chrono::steady_clock::now() < deadline) {
    int n = VisibleWindows();
    both = both || n == 2;
    handed_over = both && n == 1;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(handed_over) << "the waiting page's window should have closed after the hand-over";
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
  deadline = std::chrono::steady_clock::now() + 60s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_NE(::kill(pid, 0), 0) << "the gateway was not stopped";
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(20s).status, 0);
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
