// The framework's commands the pages are granted ("plugin:<name>|<command>"),
// answered from GTK, WebKitGTK and GLib: the program's name and version,
// events between the program's pages, this computer's named folders and
// path text, the settings stores, and what the windows, their web views
// and the monitors are.
#include <fmt/format.h>

#include "personal/core/commandargs.h"

#include "personal/core/context.h"
#include "personal/core/pages.h"
#include "personal/core/paths.h"
#include "personal/core/stores.h"
#include "personal/shell/shell.h"

namespace kuv::personal {

namespace {

using nlohmann::json;
using PluginsAnswer = std::expected<json, std::string>;

json Point(int x, int y) { return json{{"x", x}, {"y", y}}; }
json Size(int width, int height) { return json{{"width", width}, {"height", height}}; }

// A monitor in physical pixels, as the page's screen would measure it.
json MonitorJson(GdkMonitor* m) {
  // GDK gives geometry in application pixels, so position and size are multiplied by the monitor's
  // own whole-number scale. A monitor at x 1920, 1280 wide with scale 2, is answered as x 3840 and
  // width 2560.
  const int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle g{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &work);
  // The model may be null, and a JSON string cannot be built from a null pointer, so that case
  // becomes a JSON null.
  const char* model = gdk_monitor_get_model(m);
  return json{
      {"name", model != nullptr ? json(model) : json(nullptr)},
      {"position", Point(g.x * scale, g.y * scale)},
      {"size", Size(g.width * scale, g.height * scale)},
      {"work_area",
       {{"position", Point(work.x * scale, work.y * scale)}, {"size", Size(work.width * scale, work.height * scale)}}},
      {"scale_factor", scale}};
}

// GDK's lookups can find no monitor, for instance when none is set as primary. The page then gets
// null as a normal answer, not an error.
json MonitorOrNull(GdkMonitor* m) { return m != nullptr ? MonitorJson(m) : json(nullptr); }

// Turns a page's folder name into a path; RunPluginCommand hands this function to RunPathCommand
// as its lookup. Names match exactly, case included. An empty result stands both for a name not
// listed here and for a listed folder this computer does not have.
std::optional<std::filesystem::path> NamedFolder(std::string_view name) {
  // GLib returns null for a user folder that is not configured. The check has to come before the
  // path is built, because a path made from a null pointer is undefined behaviour.
  auto special = [](GUserDirectory d) -> std::optional<std::filesystem::path> {
    const char* p = g_get_user_special_dir(d);
    if (p == nullptr) return std::nullopt;
    return std::filesystem::path(p);
  };
  const std::filesystem::path id(kIdentifier);
  Shell& shell = Shell::Get();
  if (name == "home") return std::filesystem::path(g_get_home_dir());
  if (name == "config") return std::filesystem::path(g_get_user_config_dir());
  if (name == "data") return std::filesystem::path(g_get_user_data_dir());
  if (name == "cache") return std::filesystem::path(g_get_user_cache_dir());
  if (name == "runtime") return std::filesystem::path(g_get_user_runtime_dir());
  if (name == "temp") return std::filesystem::path(g_get_tmp_dir());
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  // This answer is the shell's app_data member and is empty when that is unset. The name
  // "app_data" below is a different folder: GLib's user data directory with the identifier
  // appended.
  if (name == "app_config") return shell.app_data;
  if (name == "app_data") return std::filesystem::path(g_get_user_data_dir()) / id;
  if (name == "app_cache") return std::filesystem::path(g_get_user_cache_dir()) / id;
  // The gateway's log lives there.
  if (name == "app_log") {
    if (shell.data) return *shell.data / "run";
    return std::nullopt;
  }
  return std::nullopt;
}

// The window a command is about: "label" when given, else the caller's.
std::expected<ShellWindow*, std::string> Target(ShellWindow* caller, const std::string& command, const json& args) {
  auto it = args.find("label");
  // A missing label and an explicit null mean the same thing: the page asks about its own window.
  if (it == args.end() || it->is_null()) return caller;
  if (!it->is_string()) return std::unexpected(ArgumentError(command, "label", "expected a string"));
  // The pointer is borrowed from the shell's window map. It is good until that window is
  // destroyed, so it must not be kept beyond the command.
  ShellWindow* w = Shell::Get().Find(it->get<std::string>());
  if (w == nullptr) return std::unexpected(fmt::format("there is no window labelled \"{}\"", it->get<std::string>()));
  return w;
}

PluginsAnswer RunApp(const std::string& command) {
  if (command == "version") return json(kVersionText);
  if (command == "name") return json(kProductName);
  if (command == "identifier") return json(kIdentifier);
  // These calls report the libraries loaded at run time, which can be newer than the headers the
  // program was built with.
  if (command == "toolkit_version") {
    return json(fmt::format("WebKitGTK {}.{}.{}, GTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                            webkit_get_micro_version(), gtk_get_major_version(), gtk_get_minor_version(),
                            gtk_get_micro_version()));
  }
  // Built and run from a build folder: no package format it came in.
  if (command == "bundle_type") return json(nullptr);
  if (command == "supports_multiple_windows") return json(true);
  return std::unexpected(fmt::format("Command {} not found", command));
}

// An event name a page may send: letters, digits, "-", "/", ":" and "_".
bool ValidEventName(std::string_view name) {
  // The limit counts bytes. An empty name is refused here because the loop below would otherwise
  // let it through.
  if (name.empty() || name.size() > 200) return false;
  // Plain ASCII ranges keep the result independent of the locale. "chat/item:1" passes, "chat
  // item" fails on the space, and an accented letter fails because its UTF-8 bytes lie outside the
  // ranges.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The event name is checked before the command, so an unknown command with a bad name is refused
// for the name. A null answer means the script was handed to the web views; it does not say that a
// page has handled the event.
PluginsAnswer RunEvent(const std::string& command, const json& args) {
  auto event = args.find("event");
  if (event == args.end() || !event->is_string())
    return std::unexpected(ArgumentError(command, "event", "expected a string"));
  if (!ValidEventName(event->get_ref<const std::string&>())) {
    return std::unexpected("an event name is letters, digits and the characters -, /, : and _");
  }
  // A missing payload is sent as the text "null", so the script still gets a JSON value. The
  // replace handler swaps invalid UTF-8 for the replacement character, where the default handler
  // would throw.
  auto payload = args.find("payload");
  const std::string body =
      payload == args.end() ? "null" : payload->dump(-1, ' ', false, json::error_handler_t::replace);
  Shell& shell = Shell::Get();
  if (command == "emit") {
    shell.Emit(event->get<std::string>(), body);
    return json(nullptr);
  }
  if (command == "emit_to") {
    auto target = args.find("target");
    if (target == args.end() || !target->is_string()) {
      return std::unexpected(ArgumentError(command, "target", "expected a string"));
    }
    const std::string& label = target->get_ref<const std::string&>();
    // The program's own pages only: an app window gets no bridge and no events.
    if (label.starts_with("app-") || shell.Find(label) == nullptr) {
      // An app window's label gets the same sentence as a label that does not exist.
      return std::unexpected(fmt::format("there is no window labelled \"{}\"", label));
    }
    shell.EvaluateIn(label, EventScript(event->get<std::string>(), body));
    return json(nullptr);
  }
  return std::unexpected(fmt::format("Command {} not found", command));
}

PluginsAnswer RunWebview(ShellWindow* caller, const std::string& command, const json& args) {
  Shell& shell = Shell::Get();
  // Answered before Target because it concerns no single window. A window holds one web view, so
  // one label names both.
  if (command == "get_all_webviews") {
    json out = json::array();
    for (const auto& [label, w] : shell.windows) out.push_back(json{{"label", label}, {"window_label", label}});
    return out;
  }
  auto w = Target(caller, command, args);
  if (!w) return std::unexpected(w.error());
  // The allocation places the view inside its window, not on the screen, and is in application
  // pixels until multiplied by the scale.
  GtkAllocation a{};
  gtk_widget_get_allocation(GTK_WIDGET((*w)->view), &a);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET((*w)->view));
  if (command == "webview_position") return Point(a.x * scale, a.y * scale);
  if (command == "webview_size") return Size(a.width * scale, a.height * scale);
  return std::unexpected(fmt::format("Command {} not found", command));
}

// The commands before the Target call ask about the display or the list of windows and ignore
// "label". The rest describe one window. An unknown command also passes through Target, so a bad
// label is reported before the command is.
PluginsAnswer RunWindow(ShellWindow* caller, const std::string& command, const json& args) {
  Shell& shell = Shell::Get();
  // There may be no default display. The monitor commands then answer an empty list or null, and
  // cursor_position answers an error.
  GdkDisplay* display = gdk_display_get_default();
  if (command == "get_all_windows") {
    json out = json::array();
    // The map is ordered by label, so "chat" comes before "main" whatever order they were opened
    // in.
    for (const auto& [label, w] : shell.windows) out.push_back(label);
    return out;
  }
  if (command == "available_monitors") {
    json out = json::array();
    const int n = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < n; ++i) out.push_back(MonitorJson(gdk_display_get_monitor(display, i)));
    return out;
  }
  if (command == "primary_monitor") {
    return display != nullptr ? MonitorOrNull(gdk_display_get_primary_monitor(display)) : json(nullptr);
  }
  if (command == "monitor_from_point") {
    auto x = args.find("x");
    auto y = args.find("y");
    if (x == args.end() || !x->is_number()) return std::unexpected(ArgumentError(command, "x", "expected a number"));
    if (y == args.end() || !y->is_number()) return std::unexpected(ArgumentError(command, "y", "expected a number"));
    if (display == nullptr) return json(nullptr);
    // The point is in physical pixels; monitors are found in the display's
    // own, which differ by a monitor's scale.
    const int n = gdk_display_get_n_monitors(display);
    // The point is divided by the scale of the monitor being tested, and the first match wins.
    // With a monitor at 0, 1920 wide and scale 2, x 3000 becomes 1500 and lies inside. The right
    // and bottom edges are excluded, so x 3840 becomes 1920 and belongs to a neighbour that starts
    // there.
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g{};
      gdk_monitor_get_geometry(m, &g);
      const int scale = gdk_monitor_get_scale_factor(m);
      const double px = x->get<double>() / scale;
      const double py = y->get<double>() / scale;
      if (px >= g.x && px < g.x + g.width && py >= g.y && py < g.y + g.height) return MonitorJson(m);
    }
    return json(nullptr);
  }
  if (command == "cursor_position") {
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return std::unexpected("this display has no pointer");
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The pointer's position is in application pixels, so the scale of the monitor under it is
    // needed to convert it. With no monitor the position is answered unscaled.
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = m != nullptr ? gdk_monitor_get_scale_factor(m) : 1;
    return Point(x * scale, y * scale);
  }

  auto target = Target(caller, command, args);
  if (!target) return std::unexpected(target.error());
  GtkWindow* window = (*target)->window;
  GtkWidget* widget = GTK_WIDGET(window);
  // The GDK window is null until the GTK window is realized. Until then the state flags read as
  // unset and both positions are answered as 0, 0.
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  const int scale = gtk_widget_get_scale_factor(widget);
  if (command == "title") {
    const char* t = gtk_window_get_title(window);
    return json(t != nullptr ? t : "");
  }
  // The theme is the program's, not the window's, so it is the same for every label. Working it
  // out may wait on the desktop portal for a moment.
  if (command == "theme") return json(shell.Dark() ? "dark" : "light");
  if (command == "scale_factor") return json(scale);
  if (command == "current_monitor") {
    return gdk != nullptr && display != nullptr ? MonitorOrNull(gdk_display_get_monitor_at_window(display, gdk))
                                                : json(nullptr);
  }
  if (command == "inner_position" || command == "outer_position") {
    int x = 0;
    int y = 0;
    if (gdk != nullptr) {
      // The inner position is the corner of the window's content on the screen; the outer one
      // includes the frame the window manager draws.
      if (command == "inner_position") {
        gdk_window_get_origin(gdk, &x, &y);
      } else {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        x = frame.x;
        y = frame.y;
      }
    }
    return Point(x * scale, y * scale);
  }
  if (command == "inner_size") {
    return Size(gtk_widget_get_allocated_width(widget) * scale, gtk_widget_get_allocated_height(widget) * scale);
  }
  if (command == "outer_size") {
    // The frame starts out as the widget's own size, so an unrealized window answers the same
    // outer size as inner size.
    GdkRectangle frame{0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
    if (gdk != nullptr) gdk_window_get_frame_extents(gdk, &frame);
    return Size(frame.width * scale, frame.height * scale);
  }
  if (command == "internal_toggle_maximize") {
    // A window that cannot be resized is left alone, and the page still gets null. Maximizing is a
    // request to the window manager, so is_maximized may lag behind this answer.
    if (gtk_window_get_resizable(window)) {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    }
    return json(nullptr);
  }
  if (command == "is_always_on_top") return json((state & GDK_WINDOW_STATE_ABOVE) != 0);
  // GTK's booleans are integers. Comparing with TRUE makes a C++ bool, so the page receives true
  // or false and not 1 or 0.
  if (command == "is_closable") return json(gtk_window_get_deletable(window) == TRUE);
  if (command == "is_decorated") return json(gtk_window_get_decorated(window) == TRUE);
  if (command == "is_enabled") return json(gtk_widget_get_sensitive(widget) == TRUE);
  if (command == "is_focused") return json(gtk_window_is_active(window) == TRUE);
  if (command == "is_fullscreen") return json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  // GTK 3 has no separate setting for maximizing, so both questions are answered by whether the
  // window can be resized.
  if (command == "is_maximizable" || command == "is_resizable") return json(gtk_window_get_resizable(window) == TRUE);
  if (command == "is_maximized") return json(gtk_window_is_maximized(window) == TRUE);
  if (command == "is_minimizable") return json(gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_NORMAL);
  if (command == "is_minimized") return json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  // A window faded out while its page paints is not yet visible to the person.
  if (command == "is_visible") {
    // Being minimized is not tested here: a minimized window can still answer true, and
    // is_minimized tells the two apart.
    return json(gtk_widget_get_visible(widget) == TRUE && gtk_widget_get_opacity(widget) > 0.0 &&
                (state & GDK_WINDOW_STATE_WITHDRAWN) == 0);
  }
  return std::unexpected(fmt::format("Command {} not found", command));
}

}  // namespace

// Splits the key and hands the command to the plugin's own function. The key must begin with
// "plugin:", since its first seven characters are skipped unread. The grant is not checked here;
// the caller must have done that.
std::expected<json, std::string> RunPluginCommand(ShellWindow* caller, const std::string& key, const json& args) {
  const auto bar = key.find('|');
  // For "plugin:window|title" the bar is at 13, so six characters from 7 give "window" and the
  // rest gives "title". Without a bar the whole remainder is the plugin and the command is empty.
  const std::string plugin = key.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
  const std::string command = bar == std::string::npos ? std::string() : key.substr(bar + 1);
  Shell& shell = Shell::Get();
  if (plugin == "app") return RunApp(command);
  if (plugin == "event") return RunEvent(command, args);
  if (plugin == "path") return RunPathCommand(command, args, NamedFolder);
  // The stores must be set up before a page can send this command, because the pointer is used
  // without a test.
  if (plugin == "store") return shell.stores->Run(command, args);
  if (plugin == "resources") {
    // "close" is the one resources command, and the settings stores answer it.
    if (command != "close") return std::unexpected(fmt::format("Command {} not found", command));
    return shell.stores->Close(args);
  }
  if (plugin == "webview") return RunWebview(caller, command, args);
  if (plugin == "window") return RunWindow(caller, command, args);
  return std::unexpected(fmt::format("plugin {} not found", plugin));
}

}  // namespace kuv::personal
