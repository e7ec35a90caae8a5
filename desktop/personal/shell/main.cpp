// kuv-personal: the personal edition in a window. It starts `kuv personal`
// from its resources folder, shows its progress on the start page, hands
// over to the chat page once the gateway answers, lives on in the tray when
// the chat window is closed, and stops the gateway when it quits.
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/executor.h"
#include "handshake/pairing.h"
#include "personal/core/context.h"
#include "personal/core/device.h"
#include "personal/core/loginpath.h"
#include "personal/core/pages.h"
#include "personal/core/places.h"
#include "personal/core/supervise.h"
#include "personal/core/tls.h"
#include "personal/core/update.h"
#include "personal/shell/shell.h"
#include "shared/browser/supervise.h"
#include "shared/shell/services.h"
#include "shared/tools/browser/browser.h"

namespace kuv::personal {
namespace {

using namespace std::chrono_literals;

bool g_set_up = false;

ScreenWindows Windows() {
  return {[](const std::string& label) {
            bool there = false;
            OnMainAndWait([&] { there = Shell::Get().Find(label) != nullptr; });
            return there;
          },
          [](const std::string& label) { OnMain([label] { Shell::Get().BringIn(label); }); },
          [] { OnMain([] { Shell::Get().EvaluateIn("main", FinishWaitingScript()); }); },
          [] {
            OnMain([] {
              if (ShellWindow* w = Shell::Get().Find("main")) gtk_window_close(w->window);
            });
          },
          [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }};
}

// The set-up hook: every service of the program, in order. A failure ends
// the program with its reason.
std::optional<std::string> SetUpShell() {
  Shell& shell = Shell::Get();
  base::Executor::Process().Post(WarmLoginPath);
  auto resources = ResourcesFolder();
  if (resources) shell.resources = *resources;
  if (std::string error; !BuildTray(&error)) return error;
  shell.screens = std::make_unique<Screens>(Windows(), ScreenTimes{});
  shell.screens->SetMinimumShowing(1500ms);
  if (auto data = DataFolder()) {
    shell.data = *data;
    InstallTlsProvider();
    if (auto r = MakePrivateFolders(*data); r) {
      // The folders are there by the time a phone's first turn asks.
      auto folder = [](int64_t workspace) {
        auto& folders = Shell::Get().folders;
        return folders ? folders->Chosen(workspace) : std::nullopt;
      };
      shell.remote = std::make_unique<desktop::remote::RemoteShared>(
          *data / "remote-phones.json", std::string(),
          [state = *data, folder](int64_t workspace) { return PhoneTurnContext(state, folder, workspace); });
      if (const auto& why = shell.remote->Unavailable()) {
        std::fputs(desktop::remote::UnavailableLine(*why).c_str(), stderr);
        shell.remote.reset();
      } else {
        shell.remote->Start([](const desktop::remote::RemoteStatus& status) {
          OnMain([json = desktop::remote::RemoteStatusJson(status)] { Shell::Get().Emit("remote", json); });
        });
        shell.remote_messages = std::make_shared<RemoteChannel>(kRemoteChannelRoom);
        StartNotices(shell.remote_messages);
        shell.remote->FollowLiveChannel([channel = shell.remote_messages](std::string frame) {
          if (auto sent = channel->Send(base::Context::Background(), LiveFrame{std::move(frame)}); !sent) {
            std::fprintf(stderr, "remote: a live frame did not reach the notices: %s\n",
                         sent.error().Message().c_str());
          }
        });
      }
    }
  }
  if (shell.data) desktop::SetStateDir(*shell.data);
  desktop::tools::InstallBrowserTool();
  shell.link = std::make_shared<desktop::LinkState>(desktop::LinkOptions{
      [] { OnMain([] { Shell::Get().Emit("link://needs-token", "null"); }); },
      [](bool up) { OnMain([up] { Shell::Get().Emit("link://state", up ? "true" : "false"); }); }});
  shell.folders = std::make_unique<WorkspaceFolders>([] { return Shell::Get().data; });
  shell.app_data = std::filesystem::path(g_get_user_config_dir()) / kIdentifier;
  shell.stores = std::make_unique<SettingsStores>([] {
    const auto& folder = Shell::Get().app_data;
    return folder ? std::optional(*folder / "stores") : std::nullopt;
  });
  std::string appearance = ReadChosenAppearance(shell.Places());
  shell.OpenShellWindow("main", fmt::format("{}://app/index.html?appearance={}", kOwnScheme, appearance));
  if (!resources) return fmt::format("the application is missing its resources: {}", resources.error());
  StartSupervision();
  base::Executor::Process().Post([] {
    WatchForUpdates(
        BuildUpdater, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
        [](const std::string& version) -> std::optional<std::string> {
          OnMain([version] { Shell::Get().Emit("kuv://update-ready", UpdateReadyJson(version)); });
          return std::nullopt;
        });
  });
  return std::nullopt;
}

void OnStartup(GApplication* app, gpointer) {
  if (auto error = SetUpShell()) {
    std::fprintf(stderr, "%s\n", error->c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  g_set_up = true;
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer a) { g_application_quit(G_APPLICATION(a)); }),
                   app);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  g_object_unref(quit);
  const char* accels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(app), "app.quit", accels);
}

void OnActivate(GApplication*, gpointer) {
  // The first activation is the launch itself; later ones are another
  // launch of the program asking this one to come forward.
  static bool first = true;
  if (first) {
    first = false;
    return;
  }
  Shell::Get().BringChatForward();
}

void OnShutdown(GApplication*, gpointer) {
  Shell& shell = Shell::Get();
  if (!g_set_up) return;
  // The headless browser first: it may be showing the gateway's pages.
  desktop::browser::BrowserSupervisor::Process().StopAtExit();
  if (auto data = DataFolder()) StopRecordedGateway(*data, shell.resources);
}

gboolean OnSignal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

// Standard input, output and error open (on /dev/null when they were not).
void KeepStandardFilesOpen() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) {
      int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (n >= 0 && n != fd) {
        ::dup2(n, fd);
        ::close(n);
      }
    }
  }
}

}  // namespace
}  // namespace kuv::personal

int main(int argc, char** argv) {
  using namespace kuv::personal;
  KeepStandardFilesOpen();
  ::signal(SIGPIPE, SIG_IGN);
  InstallTlsProvider();
  GtkApplication* app = gtk_application_new(std::string(kIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  Shell::Get().app = app;
  g_signal_connect(app, "startup", G_CALLBACK(OnStartup), nullptr);
  g_signal_connect(app, "activate", G_CALLBACK(OnActivate), nullptr);
  g_signal_connect(app, "shutdown", G_CALLBACK(OnShutdown), nullptr);
  g_unix_signal_add(SIGTERM, OnSignal, app);
  g_unix_signal_add(SIGINT, OnSignal, app);
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  // The supervisor, the update watcher and the screens run on the process's
  // executor and may still sleep; the run is over, so the process ends here
  // without unwinding them.
  std::fflush(stderr);
  std::_Exit(status);
}
