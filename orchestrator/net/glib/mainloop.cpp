#include "net/glib/mainloop.h"

#include <atomic>

namespace kuv::net::glib {

const base::Error ErrLoopGone = base::Error::Sentinel("the main loop went away");

MainLoopBridge::MainLoopBridge(GMainContext* context) : context_(g_main_context_ref(context)) {}

MainLoopBridge::~MainLoopBridge() { g_main_context_unref(context_); }

namespace {

struct Job {
  std::function<void()> work, dropped;
  bool ran = false;
  // GLib hands the job over under locks of its own (futexes) that the
  // thread sanitizer does not see; this pair makes the hand-off visible.
  std::atomic<bool> handed{false};
};

gboolean RunJob(gpointer data) {
  auto* job = static_cast<Job*>(data);
  job->handed.load(std::memory_order_acquire);
  job->ran = true;
  job->work();
  return G_SOURCE_REMOVE;
}

void EndJob(gpointer data) {
  auto* job = static_cast<Job*>(data);
  job->handed.load(std::memory_order_acquire);
  if (!job->ran && job->dropped) job->dropped();
  delete job;
}

}  // namespace

void MainLoopBridge::Invoke(std::function<void()> work, std::function<void()> dropped) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* job = new Job{std::move(work), std::move(dropped)};
  job->handed.store(true, std::memory_order_release);
  g_source_set_callback(source, RunJob, job, EndJob);
  g_source_attach(source, context_);
  g_source_unref(source);
}

}  // namespace kuv::net::glib
