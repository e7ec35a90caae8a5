/*
 * Shows chat notices through libnotify and turns a click on one back into its number. Post builds
 * a notification, attaches its handlers and, once the server has accepted it, enters it in
 * `shown_`, which from then on owns the reference. A click looks the number up there; a close
 * takes the entry out and gives the reference back. The handlers carry a bare pointer to the
 * Notifier, so they are disconnected before it goes away.
 */
#include "personal/core/notifier.h"

#include <libnotify/notify.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace kuv::personal {

namespace {

// Asks the server afresh on each call; the list and its strings belong to the caller and are freed
// here.
bool ServerReadsMarkup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    markup = markup || std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

Notifier::Notifier(std::function<void(int32_t)> clicked) : clicked_(std::move(clicked)) {
  if (!notify_is_initted()) notify_init("KUV Personal");
}

Notifier::~Notifier() {
  for (auto& [shown, number] : shown_) {
    // Disconnecting comes first, since the object may outlive this reference and must not call a
    // dead Notifier.
    g_signal_handlers_disconnect_by_data(shown, this);
    g_object_unref(shown);
  }
}

void Notifier::Post(int32_t number, const ChatNotice& notice) {
  std::string body = notice.text;
  if (ServerReadsMarkup()) {
    char* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
    body = escaped;
    g_free(escaped);
  }
  NotifyNotification* shown = notify_notification_new(notice.title.c_str(), body.c_str(), nullptr);
  notify_notification_add_action(shown, "default", "Open", &Notifier::OnAction, this, nullptr);
  g_signal_connect(shown, "closed", G_CALLBACK(&Notifier::OnClosed), this);
  GError* error = nullptr;
  if (!notify_notification_show(shown, &error)) {
    std::fprintf(stderr, "notice: refused by the system: %s\n", error != nullptr ? error->message : "no reason given");
    if (error != nullptr) g_error_free(error);
    // A refused notification never enters `shown_`, so its handler and reference are released
    // here.
    g_signal_handlers_disconnect_by_data(shown, this);
    g_object_unref(shown);
    return;
  }
  shown_[shown] = number;
}

void Notifier::OnAction(NotifyNotification* shown, char* action, void* self) {
  auto* n = static_cast<Notifier*>(self);
  auto it = n->shown_.find(shown);
  if (it == n->shown_.end() || std::strcmp(action, "default") != 0) return;
  n->clicked_(it->second);
}

void Notifier::OnClosed(NotifyNotification* shown, void* self) {
  auto* n = static_cast<Notifier*>(self);
  // Erasing first makes a second close for the same object do nothing, so the reference is dropped
  // once.
  if (n->shown_.erase(shown) == 0) return;
  g_signal_handlers_disconnect_by_data(shown, self);
  // Released once the signal is over: the object is still in use now.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        g_object_unref(p);
        return G_SOURCE_REMOVE;
      },
      shown, nullptr);
}

}  // namespace kuv::personal
