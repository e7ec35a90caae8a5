// Managers of the App, each seen through the narrow interface the App and
// its users need of it. Where this server runs no such manager, its place
// holds a stand-in that does nothing, so users of the App are written once
// against the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/slot.h"
#include "base/clock.h"
#include "base/json.h"

namespace kuv::queue {
class NATS;
class Queue;
}  // namespace kuv::queue

namespace kuv::app {

// The job queue of a server process as the services that send work to
// workers see it. It is attached after the services are built: the
// start-up attaches it once, before serving (`App::ConnectQueue`, or the
// personal edition's in-process queue). Until then, and where no
// queue could be had, it is empty; the services are handed it when built
// and read it at each use.
class JobQueue {
 public:
  JobQueue();
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Puts the queue in place (null: none); the one way a queue comes in.
  // `nats` is the same queue where it is on a NATS server, for what this
  // process shares with the others there.
  void Attach(std::unique_ptr<queue::Queue> q, queue::NATS* nats = nullptr);

  queue::Queue* get() const { return q_.get(); }
  queue::Queue* operator->() const { return q_.get(); }
  explicit operator bool() const { return q_ != nullptr; }
  bool operator==(std::nullptr_t) const { return q_ == nullptr; }
  // The queue when it is on a NATS server; null otherwise.
  queue::NATS* Nats() const { return nats_; }

 private:
  std::unique_ptr<queue::Queue> q_;
  queue::NATS* nats_ = nullptr;
};

// Whom a request acts for: the person, the workspace of the token and,
// once the session check has read it, the version of the workspace's
// grants (the count of changes to who holds what there).
struct Access {
  int64_t UserID = 0;
  int64_t WorkspaceID = 0;
  std::optional<int64_t> Version;
};

// Who a bearer access token lets in; all zero when it is refused.
struct HubAccess {
  int64_t UserID = 0;
  int64_t WorkspaceID = 0;
  bool Accepted = false;
};

// Who a link token lets in: also the installation it was issued to and when
// it runs out (the zero time when it has no expiry).
struct LinkAccess {
  int64_t UserID = 0;
  int64_t WorkspaceID = 0;
  std::string DeviceID;
  base::Time ExpiresAt;
  bool Accepted = false;
};

using HubCheck = std::function<HubAccess(std::string_view token)>;
using LinkCheck = std::function<LinkAccess(std::string_view token)>;

// One open page's socket as the hub sees it.
class HubClient {
 public:
  virtual ~HubClient() = default;
  // Queues an encoded frame without waiting; false when the queue is full.
  virtual bool Enqueue(std::shared_ptr<const std::string> frame) = 0;
  // Ends the connection; only the first call acts.
  virtual void Close() = 0;
};

// The people of a workspace connected with the chat page.
struct Presence {
  int64_t WorkspaceID = 0;
  int64_t Users = 0;
  int64_t Connections = 0;
};

// The real-time hub that pushes notifications to a person's connected
// clients. Pushing never blocks and never fails.
class Hub {
 public:
  virtual ~Hub() = default;
  // The check a connection's token passes before it is registered.
  virtual HubAccess Authenticate(std::string_view token) const = 0;
  // The hosts (with port) from which browsers may connect.
  virtual const std::vector<std::string>& OriginHosts() const = 0;
  // To every connection of the person in that workspace.
  virtual void Notify(int64_t workspace_id, int64_t user_id, base::Json value) = 0;
  // To every connection of the person, in every workspace.
  virtual void NotifyPerson(int64_t user_id, base::Json value) = 0;
  // Called with a workspace id whenever presence there changes.
  virtual void OnChange(std::function<void(int64_t workspace_id)> fn) = 0;
};

// The hub's sockets: topics and presence, and the sockets' own comings and
// goings. Like the pushes, topic messages never block.
class HubSockets {
 public:
  virtual ~HubSockets() = default;
  // To the workspace's connections subscribed to the topic; with a user id
  // other than 0, to that person's only.
  virtual void Broadcast(int64_t workspace_id, std::string_view topic, base::Json payload) = 0;
  virtual void BroadcastTo(int64_t workspace_id, int64_t user_id, std::string_view topic, base::Json payload) = 0;
  // Counts only connections whose source is "chat".
  virtual Presence Connected(int64_t workspace_id) = 0;
  // A connection of the person in the workspace is subscribed to the topic.
  virtual bool Watching(int64_t workspace_id, int64_t user_id, std::string_view topic) = 0;

  // A connection whose token passed: from now on it is reachable. The id
  // names it to Unregister and Subscribe; 0 refuses the connection, whose
  // person already holds as many as one person may.
  virtual uint64_t Register(std::shared_ptr<HubClient> client, const HubAccess& who, std::string source,
                            std::string token) = 0;
  virtual void Unregister(uint64_t id) = 0;
  // Empty when done; otherwise why the subscription was refused, the reason
  // the socket is closed with.
  virtual std::string_view Subscribe(uint64_t id, std::string topic, bool on) = 0;
  // Checks again the sign-in of every connection of the person (0: of
  // everybody) and closes those whose session is gone. Blocks on the
  // store: call it from the blocking pool.
  virtual void Recheck(int64_t user_id) = 0;
  // Starts the periodic recheck of a serving process.
  virtual void Start() = 0;
  // Closes every connection; afterwards nothing is registered.
  virtual void Stop() = 0;
};

// The registry of desktop programs linked to the server, through which
// tools reach the person's computer.
class LinkRegistry {
 public:
  virtual ~LinkRegistry() = default;
  virtual LinkAccess Authenticate(std::string_view token) const = 0;
  virtual const std::vector<std::string>& OriginHosts() const = 0;
};

// A service the App stops once on its way out, after the background
// compactions: shared connections a template keeps, child processes and
// the servers they run.
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual void Stop() = 0;
};

}  // namespace kuv::app
