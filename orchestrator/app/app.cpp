// The App's own methods; its services are built by the composition root
// (app/root/root.cpp).
#include "app/app.h"

#include <boost/url/parse.hpp>

#include "app/background.h"
#include "app/fleet.h"
#include "app/livedashboard.h"
#include "base/context.h"
#include "config/config.h"
#include "datasource/query/template.h"
#include "events/bus.h"
#include "queue/natsqueue.h"
#include "queue/queue.h"
#include "run/manager.h"
#include "tool/registry.h"

namespace kuv::app {

using base::Context;
using base::Fail;
using base::Result;

const base::Error ErrCredentialsUnreadable = base::Error::Sentinel("vendor credentials cannot be decrypted");

const std::vector<std::string>& DefaultTools() {
  static const std::vector<std::string> tools = {"current_time", "list_models", "set_model_status"};
  return tools;
}

std::vector<std::string> OriginHosts(const std::vector<std::string>& origins) {
  std::vector<std::string> hosts;
  hosts.reserve(origins.size());
  for (const auto& origin : origins) {
    auto url = boost::urls::parse_uri_reference(origin);
    if (!url || url->encoded_host().empty()) continue;
    hosts.emplace_back(url->encoded_host_and_port());
  }
  return hosts;
}

App::~App() {
  // The turns' hooks and the background agents use this App: they end
  // before any of it goes, and the background compactions after them.
  if (Background) Background->Shutdown();
  if (Runs) Runs->Stop();
  if (Activity) Activity->StopCompactions();
}

JobQueue::JobQueue() = default;
JobQueue::~JobQueue() = default;

void JobQueue::Attach(std::unique_ptr<queue::Queue> q) { q_ = std::move(q); }

Result<> App::ConnectQueue(const Context& ctx) {
  auto connected = queue::Connect(ctx, Config.NATSURL);
  if (!connected) return Fail(connected.error());
  Nats = connected->get();
  Queue.Attach(std::move(*connected));
  return {};
}

void App::RunLiveDashboard(const Context& ctx) {
  auto stop = Live->Listen(*Bus);
  Live->Run(ctx);
  stop();
}

void App::Shutdown() {
  if (Activity) Activity->StopCompactions();
  for (const auto& service : stoppable_) service->Stop();
}

}  // namespace kuv::app
