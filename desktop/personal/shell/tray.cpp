// The tray icon with its menu (Open, Quit), exported over D-Bus as a
// StatusNotifierItem, and the pages' context menu.
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include "personal/core/context.h"
#include "personal/core/pages.h"
#include "personal/shell/shell.h"

namespace kuv::personal {

namespace {

void OnShow(GtkMenuItem*, gpointer) { Shell::Get().BringChatForward(); }
// g_application_quit makes the main loop return without asking the open windows to close first, so
// nothing a page could say delays it.
void OnQuit(GtkMenuItem*, gpointer) { g_application_quit(G_APPLICATION(Shell::Get().app)); }

// `data` reaches the handler as the bare pointer and is not copied, so it must outlive the item;
// the callers pass string constants or null. The new widget has a floating reference, which the
// menu takes over when the item is appended.
GtkWidget* Item(const std::string& text, GCallback activate, gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
  g_signal_connect(item, "activate", activate, data);
  return item;
}

// `data` is the name of a WebKit editing command. It goes to the window that is active when the
// item is chosen, found by walking all windows, and not to the one the menu was opened for. With
// no active window the click does nothing.
void Editing(GtkMenuItem*, gpointer data) {
  auto* command = static_cast<const char*>(data);
  for (auto& [label, w] : Shell::Get().windows) {
    if (gtk_window_is_active(w->window)) webkit_web_view_execute_editing_command(w->view, command);
  }
}

void Reload(GtkMenuItem*, gpointer) { Shell::Get().ReloadPages(); }

}  // namespace

// Answers false with `*error` filled in when the indicator cannot be made; on success `*error` is
// left as it was. The static pointer keeps the indicator after the call returns.
bool BuildTray(std::string* error) {
  static AppIndicator* indicator = nullptr;
  // The icons folder is a sibling of the resources folder: resources at /opt/kuv/pages give
  // /opt/kuv/icons/kuv-tray.png.
  const std::string icon = (Shell::Get().resources.parent_path() / "icons" / "kuv-tray.png").string();
  indicator = app_indicator_new("kuv", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) {
    *error = "the tray icon could not be made";
    return false;
  }
  app_indicator_set_title(indicator, std::string(kProductName).c_str());
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), Item(fmt::format("Open {}", kProductName), G_CALLBACK(OnShow), nullptr));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), Item(fmt::format("Quit {}", kProductName), G_CALLBACK(OnQuit), nullptr));
  // GTK 3 widgets start hidden, so without this the menu would have no visible items.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A new indicator is passive, which hides it. It is made active last, once its title and menu
  // are in place.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

// `items` holds MenuItem values as numbers, in the order they are to be shown.
void ShowContextMenu(ShellWindow* w, const std::vector<int>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (int i : items) {
    GtkWidget* item = nullptr;
    switch (static_cast<MenuItem>(i)) {
      case MenuItem::kCopy:
        // The cast only satisfies gpointer, which is not const; Editing reads the text back as
        // const.
        item = Item("Copy", G_CALLBACK(Editing), const_cast<char*>(WEBKIT_EDITING_COMMAND_COPY));
        break;
      case MenuItem::kCut:
        item = Item("Cut", G_CALLBACK(Editing), const_cast<char*>(WEBKIT_EDITING_COMMAND_CUT));
        break;
      case MenuItem::kPaste:
        item = Item("Paste", G_CALLBACK(Editing), const_cast<char*>(WEBKIT_EDITING_COMMAND_PASTE));
        break;
      case MenuItem::kSelectAll:
        item = Item("Select All", G_CALLBACK(Editing), const_cast<char*>(WEBKIT_EDITING_COMMAND_SELECT_ALL));
        break;
      case MenuItem::kSeparator: item = gtk_separator_menu_item_new(); break;
      case MenuItem::kReload: {
        item = Item("Reload", G_CALLBACK(Reload), nullptr);
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
        // This only draws Ctrl+R beside the label. It binds no key.
        if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), GDK_KEY_r, GDK_CONTROL_MASK);
        break;
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  // Attaching ties the menu's life to the window: if the window is destroyed first, the menu goes
  // with it.
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(w->window), nullptr);
  // GTK sends "deactivate" before the chosen item's "activate". Destroying the menu right here
  // would take the item away before its handler ran, so the destruction waits for the next idle
  // turn of the main loop.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     g_idle_add(
                         +[](gpointer p) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(p));
                           return G_SOURCE_REMOVE;
                         },
                         m);
                   }),
                   nullptr);
  // With a null event GTK takes the event being handled now for the pointer's place.
  gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
}

}  // namespace kuv::personal
