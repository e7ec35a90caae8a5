/*
 * Keeps the live sockets of this process and pushes JSON frames to them by person, by person
 * across workspaces, or by topic. Register files a connection under its id, its person and its
 * workspace, Subscribe adds it to topics, and Unregister takes it out of all of these; mu_ guards
 * those maps together. A push is delivered here first and then handed to the callback set by
 * ShareWith, while Deliver takes in such a push and delivers it here alone. A periodic recheck
 * closes sockets whose token is no longer accepted, and Stop ends the hub for good.
 */
#include "app/hub.h"

#include <set>

#include "base/jsonenc.h"

namespace kuv::app {

namespace {

// An empty inner map is removed at once, up to the top level.
template <typename Outer, typename Key>
void Prune(Outer& outer, const Key& key) {
  // A key that is already gone is ignored, so callers can prune without looking first.
  auto it = outer.find(key);
  if (it != outer.end() && it->second.empty()) outer.erase(it);
}

// An empty topic or a null pointer leaves its field out, but a payload that is itself JSON null is
// still written. A failed encoding gives an empty string instead of an error.
std::string Envelope(std::string_view type, std::string_view topic, const base::Json* payload) {
  base::Json j = base::Json::object();
  j["type"] = type;
  if (!topic.empty()) j["topic"] = topic;
  if (payload != nullptr) j["payload"] = *payload;
  return base::EncodeJson(j).value_or("");
}

}  // namespace

std::string NotificationFrame(const base::Json& message) { return Envelope("notification", "", &message); }
std::string TopicFrame(std::string_view topic, const base::Json& payload) { return Envelope("topic", topic, &payload); }
std::string AuthenticatedFrame() { return Envelope("authenticated", "", nullptr); }

LiveHub::LiveHub(logging::Logger log, HubCheck check, std::vector<std::string> origin_hosts)
    : log_(std::move(log)), check_(std::move(check)), hosts_(std::move(origin_hosts)) {}

LiveHub::~LiveHub() { Stop(); }

void LiveHub::Start() {
  std::lock_guard lock(mu_);
  // A second Start keeps the running ticker, and a hub that was stopped cannot be started again.
  if (recheck_ || stopped_) return;
  recheck_ = std::make_unique<base::Ticker>(
      kHubRecheck,
      [this] {
        Recheck(0);
        return true;
      },
      base::Ticker::Runs::kBlocking);
}

void LiveHub::Stop() {
  std::unique_ptr<base::Ticker> ticker;
  Conns all;
  {
    // The maps are emptied under the lock, but the ticker and the clients are dealt with after it:
    // a tick in progress needs mu_ in Recheck, and a closing client's Unregister needs it too.
    // That late Unregister finds no id and returns. Running Stop twice, as an explicit call and
    // then the destructor do, finds nothing left to close.
    std::lock_guard lock(mu_);
    stopped_ = true;
    ticker = std::move(recheck_);
    all.swap(by_id_);
    per_person_.clear();
    people_.clear();
    topics_.clear();
  }
  ticker.reset();
  for (auto& [id, c] : all) c->Client->Close();
}

// The push methods call this with mu_ held while they walk the maps, so Enqueue and Close must not
// call back into the hub on the same thread. A client whose queue refuses the frame is closed
// rather than left with a gap.
void LiveHub::Send(const Conn& c, const std::shared_ptr<const std::string>& frame) {
  if (c.Client->Enqueue(frame)) return;
  log_.Warn()
      .Int("workspace_id", c.WorkspaceID)
      .Int("user_id", c.UserID)
      .Int("behind", static_cast<int64_t>(kHubSendQueue))
      .Msg("socket dropped: the client fell too far behind");
  c.Client->Close();
}

void LiveHub::Changed(int64_t workspace_id) const {
  if (on_change_) on_change_(workspace_id);
}

uint64_t LiveHub::Register(std::shared_ptr<HubClient> client, const HubAccess& who, std::string source,
                           std::string token) {
  auto c =
      std::make_shared<Conn>(Conn{std::move(client), who.UserID, who.WorkspaceID, std::move(source), std::move(token)});
  const uint64_t id = ++next_id_;
  {
    std::lock_guard lock(mu_);
    // After Stop the caller still gets an id, but nothing is filed under it; Subscribe and
    // Unregister ignore such an id.
    if (stopped_) return id;
    size_t& held = per_person_[c->UserID];
    // The count is per person over all workspaces, and 0 is the answer for a refused socket.
    if (held >= kHubSocketsPerPerson) return 0;
    ++held;
    by_id_[id] = c;
    people_[c->WorkspaceID][c->UserID][id] = c;
  }
  // Called once mu_ is released, so the listener can ask Connected, which locks it again.
  Changed(c->WorkspaceID);
  return id;
}

void LiveHub::Unregister(uint64_t id) {
  int64_t workspace_id = 0;
  {
    std::lock_guard lock(mu_);
    auto found = by_id_.find(id);
    if (found == by_id_.end()) return;
    // This copy keeps the connection alive after its map entry is erased, as the clean-up below
    // still reads it.
    const std::shared_ptr<Conn> c = found->second;
    by_id_.erase(found);
    if (auto held = per_person_.find(c->UserID); held != per_person_.end() && --held->second == 0) {
      per_person_.erase(held);
    }
    workspace_id = c->WorkspaceID;
    if (auto ws = people_.find(c->WorkspaceID); ws != people_.end()) {
      if (auto user = ws->second.find(c->UserID); user != ws->second.end()) {
        user->second.erase(id);
        Prune(ws->second, c->UserID);
      }
      Prune(people_, c->WorkspaceID);
    }
    // A connection stores just the number of its topics, not their names, so the whole topic map
    // is searched. Erasing returns the next iterator, which keeps the loop valid when a topic
    // loses its last follower.
    for (auto topic = topics_.begin(); topic != topics_.end();) {
      if (auto ws = topic->second.find(c->WorkspaceID); ws != topic->second.end()) {
        ws->second.erase(id);
        Prune(topic->second, c->WorkspaceID);
      }
      topic = topic->second.empty() ? topics_.erase(topic) : std::next(topic);
    }
  }
  Changed(workspace_id);
}

// An empty answer means nothing to complain about, which includes an unknown id and turning off a
// topic that was not followed; otherwise the text names the limit that was hit.
std::string_view LiveHub::Subscribe(uint64_t id, std::string topic, bool on) {
  int64_t workspace_id = 0;
  {
    std::lock_guard lock(mu_);
    auto found = by_id_.find(id);
    if (found == by_id_.end()) return {};
    const std::shared_ptr<Conn>& c = found->second;
    workspace_id = c->WorkspaceID;
    auto t = topics_.find(topic);
    Conns* followers = nullptr;  // the topic's connections in this workspace
    if (t != topics_.end()) {
      if (auto ws = t->second.find(c->WorkspaceID); ws != t->second.end()) followers = &ws->second;
    }
    const bool following = followers != nullptr && followers->contains(id);
    if (!on) {
      if (!following) return {};
      followers->erase(id);
      --c->Topics;
      // Inner map first: the topic entry can be dropped only once its workspace entry is gone.
      Prune(t->second, c->WorkspaceID);
      Prune(topics_, topic);
      return {};
    }
    // Following the same topic again skips both limits and is not counted twice.
    if (!following) {
      if (topic.size() > kHubTopicLength) return kHubTopicTooLong;
      if (c->Topics >= kHubTopicsPerSocket) return kHubTooManyTopics;
      ++c->Topics;
      topics_[topic][c->WorkspaceID][id] = c;
    }
  }
  Changed(workspace_id);
  return {};
}

void LiveHub::Notify(int64_t workspace_id, int64_t user_id, base::Json value) {
  NotifyHere(workspace_id, user_id, value);
  Share(base::Json{{"kind", "notify"}, {"workspace_id", workspace_id}, {"user_id", user_id}, {"value", value}});
}

void LiveHub::NotifyPerson(int64_t user_id, base::Json value) {
  NotifyPersonHere(user_id, value);
  Share(base::Json{{"kind", "person"}, {"user_id", user_id}, {"value", value}});
}

void LiveHub::Broadcast(int64_t workspace_id, std::string_view topic, base::Json payload) {
  // User id 0 stands for every follower of the topic in the workspace.
  BroadcastTo(workspace_id, 0, topic, std::move(payload));
}

void LiveHub::BroadcastTo(int64_t workspace_id, int64_t user_id, std::string_view topic, base::Json payload) {
  Topic(workspace_id, user_id, topic, payload);
  Share(base::Json{
      {"kind", "topic"}, {"workspace_id", workspace_id}, {"user_id", user_id}, {"topic", topic}, {"payload", payload}});
}

void LiveHub::ShareWith(std::function<void(const base::Json& push)> out) {
  std::shared_ptr<const std::function<void(const base::Json&)>> shared;
  // An empty function leaves the pointer null, which switches sharing off.
  if (out) shared = std::make_shared<const std::function<void(const base::Json&)>>(std::move(out));
  std::lock_guard lock(out_mu_);
  out_ = std::move(shared);
}

void LiveHub::Share(const base::Json& push) const {
  std::shared_ptr<const std::function<void(const base::Json&)>> out;
  {
    std::lock_guard lock(out_mu_);
    // The copied pointer keeps the callback alive if ShareWith replaces it meanwhile, and the call
    // runs without out_mu_ held.
    out = out_;
  }
  if (out) (*out)(push);
}

// Uses the local methods and never Share, so a push that came in is not sent out again. Anything
// that is not an object, or has an unknown kind, is dropped.
void LiveHub::Deliver(const base::Json& push) {
  if (!push.is_object()) return;
  const auto number = [&](const char* key) {
    auto it = push.find(key);
    // A missing or non-integer number reads as 0; for a topic push without a user_id that means
    // all followers in the workspace.
    return it != push.end() && it->is_number_integer() ? it->get<int64_t>() : int64_t{0};
  };
  const auto part = [&](const char* key) {
    auto it = push.find(key);
    return it != push.end() ? *it : base::Json();
  };
  const base::Json kind = part("kind");
  if (kind == "notify") {
    NotifyHere(number("workspace_id"), number("user_id"), part("value"));
  } else if (kind == "person") {
    NotifyPersonHere(number("user_id"), part("value"));
  } else if (kind == "topic") {
    const base::Json topic = part("topic");
    if (topic.is_string()) Topic(number("workspace_id"), number("user_id"), topic.get<std::string>(), part("payload"));
  }
}

void LiveHub::NotifyHere(int64_t workspace_id, int64_t user_id, const base::Json& value) {
  // Encoded once before locking, then shared by all the person's sockets instead of being copied
  // for each.
  auto frame = std::make_shared<const std::string>(NotificationFrame(value));
  std::lock_guard lock(mu_);
  auto ws = people_.find(workspace_id);
  if (ws == people_.end()) return;
  auto user = ws->second.find(user_id);
  if (user == ws->second.end()) return;
  for (const auto& [id, c] : user->second) Send(*c, frame);
}

void LiveHub::NotifyPersonHere(int64_t user_id, const base::Json& value) {
  auto frame = std::make_shared<const std::string>(NotificationFrame(value));
  std::lock_guard lock(mu_);
  for (const auto& [ws, users] : people_) {
    auto user = users.find(user_id);
    if (user == users.end()) continue;
    for (const auto& [id, c] : user->second) Send(*c, frame);
  }
}

void LiveHub::Topic(int64_t workspace_id, int64_t user_id, std::string_view topic, const base::Json& payload) {
  auto frame = std::make_shared<const std::string>(TopicFrame(topic, payload));
  std::lock_guard lock(mu_);
  auto t = topics_.find(topic);
  if (t == topics_.end()) return;
  auto ws = t->second.find(workspace_id);
  if (ws == t->second.end()) return;
  for (const auto& [id, c] : ws->second) {
    if (user_id == 0 || c->UserID == user_id) Send(*c, frame);
  }
}

Presence LiveHub::Connected(int64_t workspace_id) {
  Presence p{workspace_id, 0, 0};
  std::lock_guard lock(mu_);
  auto ws = people_.find(workspace_id);
  if (ws == people_.end()) return p;
  for (const auto& [user, conns] : ws->second) {
    int64_t chat = 0;
    // Other sources are not counted: one person with two chat sockets and one other, beside a
    // person with no chat socket, gives 1 user and 2 connections.
    for (const auto& [id, c] : conns) chat += c->Source == "chat" ? 1 : 0;
    if (chat == 0) continue;
    ++p.Users;
    p.Connections += chat;
  }
  return p;
}

bool LiveHub::Watching(int64_t workspace_id, int64_t user_id, std::string_view topic) {
  std::lock_guard lock(mu_);
  auto t = topics_.find(topic);
  if (t == topics_.end()) return false;
  auto ws = t->second.find(workspace_id);
  if (ws == t->second.end()) return false;
  for (const auto& [id, c] : ws->second) {
    if (c->UserID == user_id) return true;
  }
  return false;
}

void LiveHub::Recheck(int64_t user_id) {
  // The connections are copied out so that check_ runs without mu_ and cannot hold up pushes. A
  // refused client is just closed here; its map entries stay until Unregister.
  Conns checked;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : by_id_) {
      if (user_id == 0 || c->UserID == user_id) checked.emplace(id, c);
    }
  }
  for (const auto& [id, c] : checked) {
    if (!check_(c->Token).Accepted) c->Client->Close();
  }
}

}  // namespace kuv::app
