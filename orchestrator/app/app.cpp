// The App's own methods; it is built, and taken apart, by the composition root
// (app/root/root.cpp).
#include "app/app.h"

#include <cstdio>
#include <cstdlib>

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
    // A bare "localhost:3000" does parse, but as the scheme "localhost" with the path "3000", so
    // it has no host and is dropped; an origin needs its scheme to count.
    if (!url || url->encoded_host().empty()) continue;
    hosts.emplace_back(url->encoded_host_and_port());
  }
  return hosts;
}

JobQueue::JobQueue() = default;
JobQueue::~JobQueue() = default;

// As ConnectQueue calls it, q and nats point at one object: q_ owns it, and nats_ only borrows it
// under its concrete type.
void JobQueue::Attach(std::unique_ptr<queue::Queue> q, queue::NATS* nats) {
  q_ = std::move(q);
  nats_ = nats;
}

void SlotMisused(const char* name, const char* what) {
  std::fprintf(stderr, "kuv: the %s slot was %s\n", name, what);
  std::abort();
}

Result<> App::ConnectQueue(const Context& ctx) {
  auto connected = queue::Connect(ctx, Config.NATSURL);
  if (!connected) return Fail(connected.error());
  // Read before the move below, which leaves the pointer in connected null.
  queue::NATS* nats = connected->get();
  Queue.Attach(std::move(*connected), nats);
  return {};
}

void App::RunLiveDashboard(const Context& ctx) {
  auto stop = Live->Listen(*Bus);
  // Run holds this call until the context ends, so the bus is listened to from before Run starts
  // until after it has returned.
  Live->Run(ctx);
  stop();
}

}  // namespace kuv::app
