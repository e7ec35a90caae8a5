// Desktop notifications through the session's notification server
// (libnotify). Its calls, and the clicks it reports, belong to the thread
// that runs the default GLib main context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "personal/core/notices.h"

// libnotify's own name for its notification, declared here so that this
// header leaves GTK's headers out.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
typedef struct _NotifyNotification NotifyNotification;

namespace kuv::personal {

class Notifier {
 public:
  // `clicked` gets the number of a notice whose default action was taken.
  explicit Notifier(std::function<void(int32_t)> clicked);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows the notice. A server that reads bodies as markup gets the text
  // escaped, so that it shows as written. A refusal is one line on
  // standard error.
  void Post(int32_t number, const ChatNotice& notice);

 private:
  static void OnAction(NotifyNotification* shown, char* action, void* self);
  static void OnClosed(NotifyNotification* shown, void* self);

  std::function<void(int32_t)> clicked_;
  // Shown notifications, kept until the server closes them: their clicks
  // arrive through these objects.
  std::map<NotifyNotification*, int32_t> shown_;
};

}  // namespace kuv::personal
