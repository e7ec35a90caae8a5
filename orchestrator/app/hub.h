// The hub of a serving process: which page sockets are open for whom, and
// which topics they follow. Writers never wait on it: a frame is encoded
// once and queued to each target socket, and a socket whose queue is full
// is closed rather than waited for. Sockets live only as long as their
// sign-in: each is checked again every minute and when its person signs
// out.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/seams.h"
#include "base/executor.h"
#include "logging/logging.h"

namespace kuv::app {

// How often the sign-in behind each socket is checked again.
inline constexpr auto kHubRecheck = std::chrono::minutes(1);
// The frames one socket may have waiting.
inline constexpr size_t kHubSendQueue = 64;
// The sockets one person may hold open at once, over every workspace: a
// page in each of many tabs on a few devices.
inline constexpr size_t kHubSocketsPerPerson = 32;
// The topics one socket may follow at once, and the longest topic: pages
// follow a few delegations, fleets and the dashboard, by short names.
inline constexpr size_t kHubTopicsPerSocket = 128;
inline constexpr size_t kHubTopicLength = 256;
// Close reasons of sockets past those limits.
inline constexpr std::string_view kHubTooManySockets = "too many open sockets";
inline constexpr std::string_view kHubTooManyTopics = "too many subscriptions";
inline constexpr std::string_view kHubTopicTooLong = "topic too long";

class LiveHub final : public Hub, public HubSockets {
 public:
  LiveHub(logging::Logger log, HubCheck check, std::vector<std::string> origin_hosts);
  ~LiveHub() override;

  HubAccess Authenticate(std::string_view token) const override { return check_(token); }
  const std::vector<std::string>& OriginHosts() const override { return hosts_; }
  void Notify(int64_t workspace_id, int64_t user_id, base::Json value) override;
  void NotifyPerson(int64_t user_id, base::Json value) override;
  void Broadcast(int64_t workspace_id, std::string_view topic, base::Json payload) override;
  void BroadcastTo(int64_t workspace_id, int64_t user_id, std::string_view topic, base::Json payload) override;
  Presence Connected(int64_t workspace_id) override;
  bool Watching(int64_t workspace_id, int64_t user_id, std::string_view topic) override;
  void OnChange(std::function<void(int64_t workspace_id)> fn) override { on_change_ = std::move(fn); }

  uint64_t Register(std::shared_ptr<HubClient> client, const HubAccess& who, std::string source,
                    std::string token) override;
  void Unregister(uint64_t id) override;
  std::string_view Subscribe(uint64_t id, std::string topic, bool on) override;
  void Recheck(int64_t user_id) override;
  void Start() override;
  void Stop() override;

  // From now on every push also goes to the other processes through `out`
  // (nothing: no longer), and Deliver takes the pushes they made.
  void ShareWith(std::function<void(const base::Json& push)> out);
  // A topic message of this process's own figures, for its sockets only.
  void BroadcastHere(int64_t workspace_id, std::string_view topic, const base::Json& payload) {
    Topic(workspace_id, 0, topic, payload);
  }
  // A push another process made, for this process's sockets only.
  void Deliver(const base::Json& push);

 private:
  struct Conn {
    std::shared_ptr<HubClient> Client;
    int64_t UserID = 0;
    int64_t WorkspaceID = 0;
    std::string Source;
    std::string Token;
    size_t Topics = 0;  // that it follows
  };
  using Conns = std::map<uint64_t, std::shared_ptr<Conn>>;

  // Queues the frame; a full queue closes the socket.
  void Send(const Conn& c, const std::shared_ptr<const std::string>& frame);
  void Changed(int64_t workspace_id) const;
  void Topic(int64_t workspace_id, int64_t user_id, std::string_view topic, const base::Json& payload);
  void NotifyHere(int64_t workspace_id, int64_t user_id, const base::Json& value);
  void NotifyPersonHere(int64_t user_id, const base::Json& value);
  void Share(const base::Json& push) const;

  logging::Logger log_;
  HubCheck check_;
  std::vector<std::string> hosts_;
  std::function<void(int64_t)> on_change_;
  std::atomic<uint64_t> next_id_{0};

  mutable std::mutex mu_;
  bool stopped_ = false;
  Conns by_id_;
  // user -> how many sockets the person holds
  std::map<int64_t, size_t> per_person_;
  // workspace -> user -> connection id -> connection
  std::map<int64_t, std::map<int64_t, Conns>> people_;
  // topic -> workspace -> connection id -> connection
  std::map<std::string, std::map<int64_t, Conns>, std::less<>> topics_;

  std::unique_ptr<base::Ticker> recheck_;

  mutable std::mutex out_mu_;
  std::shared_ptr<const std::function<void(const base::Json&)>> out_;
};

// The frames of the hub: "notification" with the message, "topic" with the
// topic and payload, and the "authenticated" acknowledgement.
std::string NotificationFrame(const base::Json& message);
std::string TopicFrame(std::string_view topic, const base::Json& payload);
std::string AuthenticatedFrame();

}  // namespace kuv::app
