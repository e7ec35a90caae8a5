/*
 * Builds GTK windows that each hold one WebKit view, keeps them by label in the single Shell, and
 * runs the gateway's supervisor beside them. Windows and views belong to the main thread; the
 * supervisor's task reaches them through OnMain, and the gateway address has a lock of its own.
 * Progress and failures travel from that task as scripts run in the "main" page. Once the gateway
 * is ready its address is stored, its page is granted access, and only then is the "chat" window
 * opened. A window leaves the map when GTK destroys it.
 */
#include "personal/shell/shell.h"

#include <gio/gio.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/executor.h"
#include "handshake/pairing.h"
#include "net/glib/mainloop.h"
#include "personal/core/context.h"
#include "personal/core/pages.h"
#include "personal/core/places.h"
#include "personal/core/supervise.h"
#include "shared/tools/browser/browser.h"

namespace kuv::personal {

namespace {

// Work handed to GTK's loop from the other threads.
net::glib::MainLoopBridge& GtkLoop() {
  // Made on first use and left allocated until the process ends, so a thread that posts work late
  // during exit still finds it.
  static auto* bridge = new net::glib::MainLoopBridge(g_main_context_default());
  return *bridge;
}

std::string NewToken() {
  uint8_t bytes[24];
  RAND_bytes(bytes, sizeof bytes);
  return desktop::handshake::EncodeB64(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// WebKit calls this for a request under the program's own scheme. Only the path picks the page.
// Each branch must finish the request, or the load would hang.
void ServeOwnPage(WebKitURISchemeRequest* request, gpointer) {
  auto page = Asset(webkit_uri_scheme_request_get_path(request));
  if (!page) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The bytes are copied, because WebKit reads the stream after this function has returned and the
  // page is gone. WebKit takes its own reference to the stream, so both local references are
  // dropped below.
  GBytes* bytes = g_bytes_new(page->data(), page->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->size()), "text/html");
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void RegisterOwnScheme() {
  // A scheme may be registered only once per web context, while BuildWindow calls this for each
  // window. The flag has no lock, so the call belongs on the main thread.
  static bool done = false;
  if (done) return;
  done = true;
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, std::string(kOwnScheme).c_str(), ServeOwnPage, nullptr, nullptr);
  // Marked secure, the program's pages are treated like https ones, for example in WebKit's mixed
  // content checks.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kOwnScheme).c_str());
}

// Paints the ground in two places: the view's own background, seen before a page draws, and the
// window behind it. WebKit wants fractions, so 51 becomes 0.2, while CSS takes the 0 to 255
// numbers as they are. Loading the CSS replaces the provider's previous rule, so repeated calls do
// not pile up.
void SetGround(ShellWindow* w, bool dark) {
  Rgb c = GroundColour(dark);
  GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, 1.0};
  webkit_web_view_set_background_color(w->view, &rgba);
  std::string css = fmt::format("window {{ background-color: rgb({},{},{}); }}", c.red, c.green, c.blue);
  gtk_css_provider_load_from_data(w->css, css.c_str(), -1, nullptr);
}

// A page asking for a new window: http(s) goes to the default browser and
// nothing opens in the program.
GtkWidget* RefuseNewWindow(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri != nullptr) OpenOutside(uri);
  return nullptr;
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // Earlier load events are skipped because a script sent then could run in the document that is
  // about to be replaced. A reload finishes too, so what follows runs again for it.
  if (event != WEBKIT_LOAD_FINISHED) return;
  Shell& shell = Shell::Get();
  ShellWindow* w = shell.FindByView(view);
  if (w == nullptr) return;
  if (w->label == "main" && shell.failure) shell.EvaluateIn("main", FailureScript(*shell.failure));
  if (shell.screens) shell.screens->WatchFirstPaint(w->label);
}

gboolean HideChatOnClose(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing the chat window hides it: the program lives on in the tray and
  // leaves the taskbar.
  gtk_widget_hide(widget);
  // BringChatForward takes this hint back when the window is shown again.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(widget), TRUE);
  // TRUE stops GTK's default handling, which would destroy the window and so remove it from the
  // map.
  return TRUE;
}

// The ShellWindow is freed here, so pointers obtained from Find or FindByView are dead after the
// destroy signal.
void OnDestroyed(GtkWidget* widget, gpointer) { Shell::Get().Forget(GTK_WINDOW(widget)); }

}  // namespace

void OnMain(std::function<void()> f) {
  // At once on the thread that runs the loop, or while no thread runs it;
  // otherwise in its turn on the loop.
  GMainContext* loop = g_main_context_default();
  // Acquiring succeeds again on the thread that already owns the loop, so nested calls work; each
  // success needs its release. In this branch the work is finished before OnMain returns, so the
  // caller must not hold a lock that the work takes.
  if (g_main_context_acquire(loop)) {
    f();
    g_main_context_release(loop);
    return;
  }
  GtkLoop().Invoke(std::move(f), nullptr);
}

void OnMainAndWait(const std::function<void()>& f) {
  // The main thread runs the work directly, since it has nobody to wait for.
  if (g_main_context_is_owner(g_main_context_default())) {
    f();
    return;
  }
  // These live on the waiting thread's stack and are captured by reference. That holds because the
  // function does not return until done is set. Notifying under the lock keeps the waiter from
  // leaving, and destroying the condition variable, while notify_all is still running.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  OnMain([&] {
    f();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The predicate covers work that finished before the wait began; without it that notification
  // would be missed and the thread would sleep on.
  cv.wait(lock, [&] { return done; });
}

void OpenOutside(const std::string& uri) {
  // The scheme is the text before the first colon, compared in lower case, so "HTTPS:" passes.
  // Text without a colon is taken whole and matches neither name. Other schemes, such as "file" or
  // "mailto", are dropped silently.
  std::string scheme = uri.substr(0, uri.find(':'));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return;
  // The address is the one argument: no shell reads it. The opener runs in a
  // session of its own with nothing on its standard files.
  const char* argv[] = {"xdg-open", uri.c_str(), nullptr};
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                                        G_SPAWN_STDERR_TO_DEV_NULL);
  // The setup function runs in the child between fork and exec, so it may only make calls allowed
  // there, such as setsid. GLib reaps the child itself. A failed start is not reported.
  g_spawn_async(
      nullptr, const_cast<char**>(argv), nullptr, flags, [](gpointer) { ::setsid(); }, nullptr, nullptr, nullptr);
}

Shell& Shell::Get() {
  static Shell shell;
  return shell;
}

bool Shell::Dark() const {
  return AppearanceIsDark(Places(), [] {
    // The freedesktop portal's colour scheme (1: prefers dark), else GTK's
    // own preference.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The call waits at most 500 milliseconds. No bus, no portal or a late answer leaves the reply
    // null, and GTK's preference below decides.
    if (bus != nullptr) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
          "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
      g_object_unref(bus);
      if (reply != nullptr) {
        GVariant* outer = nullptr;
        g_variant_get(reply, "(v)", &outer);
        GVariant* inner = outer;
        // The portal may wrap the number in more than one variant, so layers are peeled until
        // something else appears. The outer value is kept for its own release below, and the
        // layers in between are released as they are passed.
        while (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
          GVariant* next = g_variant_get_variant(inner);
          if (inner != outer) g_variant_unref(inner);
          inner = next;
        }
        bool dark =
            inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(inner) == 1;
        if (inner != nullptr && inner != outer) g_variant_unref(inner);
        if (outer != nullptr) g_variant_unref(outer);
        g_variant_unref(reply);
        // An answer from the portal is final: a value other than 1 means not dark, and GTK's
        // setting is not consulted.
        return dark;
      }
    }
    gboolean prefer = FALSE;
    if (GtkSettings* s = gtk_settings_get_default())
      g_object_get(s, "gtk-application-prefer-dark-theme", &prefer, nullptr);
    return prefer == TRUE;
  });
}

std::optional<std::string> Shell::GatewayAddress() {
  // The address is set on the supervisor's thread and can be read on others, so a copy is returned
  // under the lock.
  std::lock_guard lock(gateway_mu_);
  return gateway_;
}

void Shell::SetGatewayAddress(std::string address) {
  // The browser tool keeps the gateway's own pages away from agents.
  desktop::tools::SetGatewayAddress(address);
  std::lock_guard lock(gateway_mu_);
  // The move comes last because it empties the string, which the browser tool had to read first.
  gateway_ = std::move(address);
}

ShellWindow* Shell::Find(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

ShellWindow* Shell::FindByView(WebKitWebView* view) {
  for (auto& [label, w] : windows) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

// The provider's creation reference is released here, as the style context holds its own. The
// window itself is not released, since GTK is already destroying it. Erasing ends the iterator's
// life, so the loop must stop there.
void Shell::Forget(GtkWindow* window) {
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (it->second->window == window) {
      if (it->second->css != nullptr) g_object_unref(it->second->css);
      windows.erase(it);
      return;
    }
  }
}

namespace {

// Makes the window but neither shows it nor enters it in the map; both are left to the caller.
// Without the bridge, the appearance is unused and the page gets neither the start script nor the
// token.
std::unique_ptr<ShellWindow> BuildWindow(const std::string& label, const std::string& title, int width, int height,
                                         int min_width, int min_height, bool bridge, const std::string& appearance) {
  RegisterOwnScheme();
  auto w = std::make_unique<ShellWindow>();
  w->label = label;
  w->token = NewToken();
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (bridge) {
    WebKitUserScript* script =
        webkit_user_script_new(PageStartScript(appearance, w->token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    InstallBridge(manager);
  }
  // The content manager can be given only at construction. The view keeps its own reference, so
  // the local one is dropped next.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  w->window = GTK_WINDOW(gtk_application_window_new(Shell::Get().app));
  gtk_window_set_title(w->window, title.c_str());
  gtk_window_set_default_size(w->window, width, height);
  GdkGeometry hints{};
  hints.min_width = min_width;
  hints.min_height = min_height;
  gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  w->css = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w->window)), GTK_STYLE_PROVIDER(w->css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  // The handlers get no window pointer. OnLoadChanged looks the view up in the map, so a late
  // signal for a forgotten window finds nothing.
  g_signal_connect(w->view, "create", G_CALLBACK(RefuseNewWindow), nullptr);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  g_signal_connect(w->window, "destroy", G_CALLBACK(OnDestroyed), nullptr);
  return w;
}

}  // namespace

ShellWindow* Shell::OpenShellWindow(const std::string& label, const std::string& uri) {
  std::string appearance = ReadChosenAppearance(Places());
  auto built = BuildWindow(label, std::string(kProductName), 1180, 820, 720, 560, true, appearance);
  ShellWindow* w = built.get();
  // The map must hold the window before loading starts, because the load handler looks it up
  // there. Moving the owner leaves the raw pointer valid.
  windows[label] = std::move(built);
  // Coloured before it is shown, so the person does not first see GTK's default ground.
  SetGround(w, Dark());
  if (label == "chat") g_signal_connect(w->window, "delete-event", G_CALLBACK(HideChatOnClose), nullptr);
  // The page stays hidden until it has painted; the chat window as a whole
  // too, so that the waiting page stays what the person sees.
  gtk_widget_set_opacity(GTK_WIDGET(w->view), 0.0);
  gtk_widget_set_opacity(GTK_WIDGET(w->window), label == "chat" ? 0.0 : 1.0);
  gtk_widget_show_all(GTK_WIDGET(w->window));
  webkit_web_view_load_uri(w->view, uri.c_str());
  return w;
}

void Shell::Recolour() {
  // Asked once for all windows, since the answer may involve a wait on the portal.
  bool dark = Dark();
  for (auto& [label, w] : windows) SetGround(w.get(), dark);
}

void Shell::BringIn(const std::string& label) {
  // Undoes both fades set in OpenShellWindow. A label with no window is ignored, which covers one
  // closed in the meantime.
  if (ShellWindow* w = Find(label)) {
    gtk_widget_set_opacity(GTK_WIDGET(w->window), 1.0);
    gtk_widget_set_opacity(GTK_WIDGET(w->view), 1.0);
    gtk_window_present(w->window);
  }
}

void Shell::BringChatForward() {
  ShellWindow* w = Find("chat");
  if (w == nullptr) w = Find("main");
  if (w == nullptr) return;
  // Reverses HideChatOnClose: back on the taskbar, then shown, then restored if minimized, then
  // raised.
  gtk_window_set_skip_taskbar_hint(w->window, FALSE);
  gtk_widget_show(GTK_WIDGET(w->window));
  gtk_window_deiconify(w->window);
  gtk_window_present(w->window);
}

void Shell::OpenAppWindow(const std::string& label, const std::string& url, const std::string& title) {
  // A label already open is steered to the new address and keeps its old title. Labels must begin
  // with "app-", because Emit and the page command emit_to recognise app windows by that prefix.
  if (ShellWindow* w = Find(label)) {
    webkit_web_view_load_uri(w->view, url.c_str());
    gtk_window_present(w->window);
    return;
  }
  // An app's page gets no bridge at all: it is not the gateway's page.
  auto built = BuildWindow(label, title, 1280, 860, 480, 400, false, "system");
  ShellWindow* w = built.get();
  windows[label] = std::move(built);
  gtk_widget_show_all(GTK_WIDGET(w->window));
  webkit_web_view_load_uri(w->view, url.c_str());
}

void Shell::EvaluateIn(const std::string& label, const std::string& script) {
  if (ShellWindow* w = Find(label)) {
    // The script runs later in the web process. No callback is given, so its result and its errors
    // are dropped.
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void Shell::Emit(const std::string& event, const std::string& payload_json) {
  std::string script = EventScript(event, payload_json);
  for (auto& [label, w] : windows) {
    if (!label.starts_with("app-")) EvaluateIn(label, script);
  }
}

void Shell::ReloadPages() {
  // App windows are reloaded as well. In "main" the finished reload brings a stored failure back
  // through OnLoadChanged.
  for (auto& [label, w] : windows) EvaluateIn(label, "window.location.reload()");
}

void StartSupervision() {
  Shell& shell = Shell::Get();
  // Both are copied on the calling thread, so the task does not read these Shell fields from its
  // own.
  auto data = shell.data;
  auto resources = shell.resources;
  base::Executor::Process().Post([data, resources] {
    // A failure is stored and also shown at once: the script reaches a page already loaded, the
    // stored text one that loads later. Both steps run on the main thread, where OnLoadChanged
    // reads the field without a lock.
    auto fail = [](const std::string& message) {
      std::fprintf(stderr, "gateway: %s\n", message.c_str());
      OnMain([message] {
        Shell::Get().failure = message;
        Shell::Get().EvaluateIn("main", FailureScript(message));
      });
    };
    if (!data) {
      // The folder is looked up again only for the sentence that explains why there is none.
      auto folder = DataFolder();
      return fail(folder ? std::string("this system has no application data directory") : folder.error());
    }
    std::string last_text;
    SupervisorView view{[&last_text](const Progress& p) {
                          // The log gets a line only when the text changes, while the page gets
                          // each percentage. Reports of 10 and 11 with the same text print once
                          // and move the page twice.
                          if (p.text != last_text) {
                            last_text = p.text;
                            std::fprintf(stderr, "gateway: %u%% %s\n", static_cast<unsigned>(p.percent),
                                         p.text.c_str());
                          }
                          OnMain([percent = p.percent] { Shell::Get().EvaluateIn("main", ProgressScript(percent)); });
                        },
                        fail,
                        [](uint16_t port) {
                          // The grant is added before the window is requested, so the chat page
                          // has it by the time it loads. A refused grant is only logged, and the
                          // window opens all the same.
                          Shell& s = Shell::Get();
                          std::string address = fmt::format("http://127.0.0.1:{}", port);
                          s.SetGatewayAddress(address);
                          auto cap = ParseCapability(GatewayPageCapability(port));
                          if (!cap || !s.authority.Add(*cap)) {
                            std::fprintf(stderr, "link: the served page was not granted access to this computer: %s\n",
                                         cap ? "refused" : cap.error().c_str());
                          }
                          OnMain([address] { Shell::Get().OpenShellWindow("chat", fmt::format("{}/chat/", address)); });
                        }};
    SuperviseLimits limits;
    // There are three outcomes: an error ends the task, no port keeps the default range, and a
    // named port narrows the range to itself. Port 9000 makes both the first and the last port
    // 9000.
    auto named = NamedPort(std::getenv("KUV_HTTP_ADDR"));
    if (!named) return fail(named.error());
    if (*named) {
      limits.first_port = limits.last_port = **named;
      limits.port_named = true;
    }
    SuperviseGateway(*data, resources, view, limits);
  });
}

}  // namespace kuv::personal
