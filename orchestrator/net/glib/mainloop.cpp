#include "net/glib/mainloop.h"

namespace kuv::net {

const base::Error ErrLoopGone = base::Error::Sentinel("the main loop went away");

MainLoopBridge::MainLoopBridge(GMainContext* context) : context_(g_main_context_ref(context)) {}

MainLoopBridge::~MainLoopBridge() { g_main_context_unref(context_); }

namespace {

struct Job {
  std::function<void()> work, dropped;
  bool ran = false;
};

gboolean RunJob(gpointer data) {
  auto* job = static_cast<Job*>(data);
  job->ran = true;
  job->work();
  return G_SOURCE_REMOVE;
}

void EndJob(gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (!job->ran && job->dropped) job->dropped();
  delete job;
}

}  // namespace

void MainLoopBridge::Invoke(std::function<void()> work, std::function<void()> dropped) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, RunJob, new Job{std::move(work), std::move(dropped)}, EndJob);
  g_source_attach(source, context_);
  g_source_unref(source);
}

}  // namespace kuv::net
