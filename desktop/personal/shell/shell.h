// The window program around the core: one GtkApplication, its windows
// ("main" on the start page, "chat" on the gateway's chat page, and app
// windows), the bridge from their pages, the tray, and the supervision of
// the gateway as a task of the process's executor.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "personal/core/acl.h"
#include "personal/core/appearance.h"
#include "personal/core/notices.h"
#include "personal/core/screens.h"
#include "personal/core/stores.h"
#include "personal/core/workspace.h"
#include "shared/link/link.h"
#include "shared/remote/service.h"

namespace kuv::personal {

// The scheme of the program's own pages (the embedded start page).
inline constexpr std::string_view kOwnScheme = "kuv";

struct ShellWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Known only to the script injected into this window's top frame, so that
  // a subframe cannot post commands in its name.
  std::string token;
  GtkCssProvider* css = nullptr;
};

class Shell {
 public:
  static Shell& Get();

  GtkApplication* app = nullptr;
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> app_data;
  std::filesystem::path resources;
  CommandAuthority authority;
  std::unique_ptr<WorkspaceFolders> folders;
  std::unique_ptr<Screens> screens;
  // The link to the server, started by the page's credential; and the
  // remote-access service (none when the pairing identity is unusable).
  std::shared_ptr<desktop::LinkState> link;
  std::unique_ptr<desktop::remote::RemoteShared> remote;
  // What the remote-access service hands the shell: the live channel's
  // frames, read by the notices.
  std::shared_ptr<RemoteChannel> remote_messages;
  // The pages' settings stores, in the configuration folder's "stores".
  std::unique_ptr<SettingsStores> stores;

  AppearancePlaces Places() const { return {app_data, data}; }
  bool Dark() const;

  // The gateway address, "http://127.0.0.1:" and the port, once ready.
  std::optional<std::string> GatewayAddress();
  void SetGatewayAddress(std::string address);

  // Builds and shows a window of the shell's own (main thread only).
  ShellWindow* OpenShellWindow(const std::string& label, const std::string& uri);
  ShellWindow* Find(const std::string& label);
  ShellWindow* FindByView(WebKitWebView* view);
  void Forget(GtkWindow* window);
  void Recolour();
  void BringIn(const std::string& label);
  void BringChatForward();
  void OpenAppWindow(const std::string& label, const std::string& url, const std::string& title);
  void EvaluateIn(const std::string& label, const std::string& script);
  // Sends `event` with its JSON payload to every page listening.
  void Emit(const std::string& event, const std::string& payload_json);
  void ReloadPages();

  std::map<std::string, std::unique_ptr<ShellWindow>> windows;
  // The supervisor's failure, shown again whenever the waiting page loads:
  // it may come before the page exists.
  std::optional<std::string> failure;

 private:
  std::mutex gateway_mu_;
  std::optional<std::string> gateway_;
};

// Runs `f` on the main thread (soon, in order); callable from any thread.
void OnMain(std::function<void()> f);
// Runs `f` on the main thread and waits for it.
void OnMainAndWait(const std::function<void()>& f);

// Opens an http(s) address in the person's default browser.
void OpenOutside(const std::string& uri);

// A granted framework command ("plugin:<name>|<command>") of the page in
// `caller`: its answer, or the sentence the page is refused with.
std::expected<nlohmann::json, std::string> RunPluginCommand(ShellWindow* caller, const std::string& key,
                                                            const nlohmann::json& args);

// The bridge: every page's command, checked and dispatched.
void InstallBridge(WebKitUserContentManager* manager);
// The tray icon and its menu; false when it cannot be made.
bool BuildTray(std::string* error);
void ShowContextMenu(ShellWindow* w, const std::vector<int>& items);

// Starts the notice task on the frames of `channel`.
void StartNotices(std::shared_ptr<RemoteChannel> channel);

// Starts the gateway's supervision as a task of the process's executor.
void StartSupervision();

}  // namespace kuv::personal
