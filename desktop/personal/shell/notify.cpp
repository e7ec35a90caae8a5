// The notices of the shell: the task of the process's executor that reads
// the remote-access service's frames, the questions it asks the windows on
// the main thread, and the click that hands a notice to the chat page.
#include <atomic>

#include "base/executor.h"
#include "personal/core/notifier.h"
#include "personal/core/pages.h"
#include "personal/shell/shell.h"

namespace kuv::personal {

namespace {

// A window of the program is visible, not minimised and the active one.
bool ProgramInView() {
  for (auto& [label, w] : Shell::Get().windows) {
    GtkWidget* widget = GTK_WIDGET(w->window);
    if (!gtk_widget_get_visible(widget)) continue;
    GdkWindow* surface = gtk_widget_get_window(widget);
    if (surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0) continue;
    if (gtk_window_is_active(w->window)) return true;
  }
  return false;
}

void OpenNotice(NoticeTable& table, int32_t number) {
  auto notice = table.Find(number);
  Shell& shell = Shell::Get();
  shell.BringChatForward();
  if (notice) shell.EvaluateIn("chat", EventScript("notice://open", NoticeOpenJson(*notice)));
}

}  // namespace

void StartNotices(std::shared_ptr<RemoteChannel> channel) {
  auto table = std::make_shared<NoticeTable>();
  // The notifier lives as long as the program: the server may report a
  // click at any time.
  static Notifier* notifier = new Notifier([table](int32_t number) { OpenNotice(*table, number); });
  base::Executor::Process().Post([channel = std::move(channel), table] {
    std::atomic<int32_t> counter{1};
    NoticeHooks hooks{
        [] {
          bool in_view = false;
          OnMainAndWait([&] { in_view = ProgramInView(); });
          return in_view;
        },
        [](int32_t number, const ChatNotice& notice) { OnMain([number, notice] { notifier->Post(number, notice); }); }};
    RunNoticeTask(*channel, *table, counter, hooks);
  });
}

}  // namespace kuv::personal
