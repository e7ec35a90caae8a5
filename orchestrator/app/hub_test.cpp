// The hub's tables: who receives a notification or a topic message, what
// presence counts, and what happens to a socket that falls behind or whose
// sign-in ended. The sockets are recorders of what the hub queued.
#include "app/hub.h"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "testing/loglines.h"

namespace kuv::app {
namespace {

// Frames pile up here and are not taken out, so the recorder stands for a page that never reads.
// That lets a test reach the full queue simply by pushing often enough.
struct Socket final : HubClient {
  std::vector<std::string> Frames;
  bool Closed = false;
  bool Enqueue(std::shared_ptr<const std::string> frame) override {
    // Uses the hub's own limit, so with 64 frames held the 65th is refused. The false return is
    // what tells the hub that this socket is behind.
    if (Frames.size() >= kHubSendQueue) return false;
    Frames.push_back(*frame);
    return true;
  }
  void Close() override { Closed = true; }
};

class HubTest : public ::testing::Test {
 protected:
  // The check accepts whatever token is in valid at the time it is asked, and gives an empty
  // HubAccess for the others. A test picks the outcome of a recheck by the token it opens a socket
  // with.
  HubTest()
      : hub(logs.Log(),
            [this](std::string_view token) {
              return valid.contains(std::string(token)) ? HubAccess{1, 1, true} : HubAccess{};
            },
            {}) {
    hub.OnChange([this](int64_t ws) { changes.push_back(ws); });
  }

  // Registers straight with the access given, without asking the check, so a socket can be opened
  // under a token that is already invalid. The id is 0 when the hub refused the socket, while the
  // recorder is returned either way.
  std::pair<std::shared_ptr<Socket>, uint64_t> Open(int64_t ws, int64_t user, std::string source = "chat",
                                                    std::string token = "t") {
    auto s = std::make_shared<Socket>();
    return {s, hub.Register(s, HubAccess{user, ws, true}, std::move(source), std::move(token))};
  }

  // The hub is declared last on purpose: members are built in order and destroyed in reverse, so
  // logs, valid and changes exist for as long as the hub's callbacks can reach them.
  kuv::testing::LogLines logs;
  std::set<std::string> valid = {"t"};
  std::vector<int64_t> changes;
  LiveHub hub;
};

TEST_F(HubTest, NotificationsReachThePersonWhereTheyAreAddressed) {
  auto [tab1, id1] = Open(1, 7);
  auto [tab2, id2] = Open(1, 7);
  auto [elsewhere, id3] = Open(2, 7);
  auto [other, id4] = Open(1, 8);
  hub.Notify(1, 7, base::Json{{"type", "turn"}, {"payload", {{"chat_uid", "ch_1"}}}});
  const std::string frame = R"({"type":"notification","payload":{"type":"turn","payload":{"chat_uid":"ch_1"}}})";
  EXPECT_EQ(tab1->Frames, std::vector<std::string>{frame});
  EXPECT_EQ(tab2->Frames, std::vector<std::string>{frame});
  EXPECT_TRUE(elsewhere->Frames.empty());
  EXPECT_TRUE(other->Frames.empty());

  // NotifyPerson takes no workspace, so the socket in workspace 2 gets its first frame here, while
  // Notify above passed it by.
  hub.NotifyPerson(7, base::Json{{"type", "chat_notice"}});
  EXPECT_EQ(tab1->Frames.size(), 2u);
  EXPECT_EQ(elsewhere->Frames.size(), 1u);
  EXPECT_TRUE(other->Frames.empty());

  hub.Unregister(id1);
  hub.Notify(1, 7, base::Json{{"type", "title"}});
  EXPECT_EQ(tab1->Frames.size(), 2u) << "an unregistered socket hears nothing";
  EXPECT_EQ(tab2->Frames.size(), 3u);
}

TEST_F(HubTest, TopicsReachSubscribersOfTheWorkspaceAndPresenceCountsChatPages) {
  auto [a, ida] = Open(1, 7);
  auto [b, idb] = Open(1, 8);
  auto [c, idc] = Open(2, 7);
  auto [console, idd] = Open(1, 7, "console");
  // Drops whatever opening the four sockets reported, so the list below holds subscriptions alone.
  changes.clear();
  for (uint64_t id : {ida, idb, idc}) hub.Subscribe(id, "agent:5", true);
  // Repeats a subscription already held. It is still reported as a change of workspace 1, which
  // gives the fourth entry below, but it must not add a second entry to the topic.
  hub.Subscribe(ida, "agent:5", true);
  EXPECT_EQ(changes, (std::vector<int64_t>{1, 1, 2, 1})) << "every subscription is a change";

  hub.Broadcast(1, "agent:5", base::Json{{"step", 1}});
  EXPECT_EQ(a->Frames, std::vector<std::string>{R"({"type":"topic","topic":"agent:5","payload":{"step":1}})"});
  EXPECT_EQ(b->Frames.size(), 1u);
  EXPECT_TRUE(c->Frames.empty()) << "another workspace";
  EXPECT_TRUE(console->Frames.empty()) << "not subscribed";
  hub.BroadcastTo(1, 7, "agent:5", base::Json{{"step", 2}});
  EXPECT_EQ(a->Frames.size(), 2u);
  EXPECT_EQ(b->Frames.size(), 1u) << "BroadcastTo skips other people";
  hub.Broadcast(1, "nobody", base::Json{{"x", 1}});
  EXPECT_EQ(a->Frames.size(), 2u);

  EXPECT_TRUE(hub.Watching(1, 7, "agent:5"));
  changes.clear();
  hub.Subscribe(ida, "agent:5", false);
  hub.Subscribe(ida, "never", false);
  EXPECT_TRUE(changes.empty()) << "unsubscribing is no change";
  // The socket subscribed twice and unsubscribed once. Were subscriptions counted per call, one
  // would be left and Watching would still say true.
  EXPECT_FALSE(hub.Watching(1, 7, "agent:5")) << "subscribing twice is one subscription";
  EXPECT_TRUE(hub.Watching(1, 8, "agent:5"));
  hub.Unregister(idb);
  EXPECT_FALSE(hub.Watching(1, 8, "agent:5"));

  // Of person 7's sockets in workspace 1, two are now chat pages (a and a2) and one is the
  // console, hence one user and two connections.
  auto [a2, ida2] = Open(1, 7);
  const Presence p = hub.Connected(1);
  EXPECT_EQ(p.Users, 1) << "person 8 left; the console page does not count";
  EXPECT_EQ(p.Connections, 2);
  hub.Unregister(ida);
  hub.Unregister(ida2);
  EXPECT_EQ(hub.Connected(1).Users, 0);
}

TEST_F(HubTest, ASocketFarBehindIsClosedAndAStoppedHubReachesNobody) {
  auto [slow, id] = Open(1, 7);
  // Fills the queue exactly: 64 frames are taken and the socket stays open. The next Notify finds
  // no room, and the hub closes the socket within that call.
  for (size_t i = 0; i < kHubSendQueue; ++i) hub.Notify(1, 7, base::Json{{"n", i}});
  EXPECT_FALSE(slow->Closed);
  hub.Notify(1, 7, base::Json{{"n", "one too many"}});
  EXPECT_TRUE(slow->Closed);
  EXPECT_TRUE(logs.Has("socket dropped: the client fell too far behind"));
  EXPECT_TRUE(logs.Has(R"("behind":64)"));

  auto [open, id2] = Open(1, 8);
  hub.Stop();
  EXPECT_TRUE(open->Closed) << "stopping closes every socket";
  hub.Notify(1, 8, base::Json{{"n", 1}});
  EXPECT_TRUE(open->Frames.empty());
  // Register on a stopped hub must leave no trace in the tables, or a socket arriving during
  // shutdown would stay behind with nobody to close it.
  auto [late, id3] = Open(1, 8);
  EXPECT_EQ(hub.Connected(1).Connections, 0) << "nothing registers after the stop";
}

// What a person may hold: sockets over every workspace, topics per socket,
// and the length of a topic. A refusal leaves the tables as they were, and
// what was let go counts no more.
TEST_F(HubTest, APersonsSocketsAndASocketsTopicsAreBounded) {
  std::vector<uint64_t> held;
  for (size_t i = 0; i < kHubSocketsPerPerson; ++i) {
    // Alternates between workspaces 1 and 2, so each holds 16 of the 32 sockets. A limit kept per
    // workspace would not be reached, and the refusal below would fail to come.
    auto [s, id] = Open(i % 2 == 0 ? 1 : 2, 7);
    ASSERT_NE(id, 0u) << "socket " << i;
    held.push_back(id);
  }
  auto [over, over_id] = Open(3, 7);
  EXPECT_EQ(over_id, 0u) << "one socket more, in any workspace";
  // Workspace 3 has no other socket of this person, so an empty recorder shows that the refused
  // one was left out of the delivery tables too.
  hub.Notify(3, 7, base::Json{{"n", 1}});
  EXPECT_TRUE(over->Frames.empty()) << "a refused socket is not registered";
  auto [other, other_id] = Open(1, 8);
  EXPECT_NE(other_id, 0u) << "another person is not counted with this one";
  hub.Unregister(held.back());
  auto [again, again_id] = Open(3, 7);
  EXPECT_NE(again_id, 0u) << "a socket that left frees its place";

  const uint64_t id = held.front();
  struct Case {
    std::string name, topic;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"the longest topic", std::string(kHubTopicLength, 't'), ""},
      {"one byte longer", std::string(kHubTopicLength + 1, 't'), kHubTopicTooLong},
  };
  // Only the first case is accepted, so the socket follows one topic afterwards. The loop below
  // counts on that.
  for (const auto& c : cases) EXPECT_EQ(hub.Subscribe(id, c.topic, true), c.refusal) << c.name;
  // Starts at 1 because the longest topic already takes a place: 1 + 127 makes the full 128.
  for (size_t i = 1; i < kHubTopicsPerSocket; ++i) ASSERT_EQ(hub.Subscribe(id, fmt::format("agent:{}", i), true), "");
  // The socket is at its limit here, so this passes only if the hub looks for an existing
  // subscription before it applies the limit.
  EXPECT_EQ(hub.Subscribe(id, "agent:1", true), "") << "a topic followed already is not one more";
  EXPECT_EQ(hub.Subscribe(id, "dashboard", true), kHubTooManyTopics);
  EXPECT_FALSE(hub.Watching(1, 7, "dashboard"));
  EXPECT_EQ(hub.Subscribe(id, "never followed", false), "");
  EXPECT_EQ(hub.Subscribe(id, "dashboard", true), kHubTooManyTopics) << "unsubscribing from nothing frees nothing";
  // Goes from 128 topics to 127, which makes room for the dashboard on the next line.
  EXPECT_EQ(hub.Subscribe(id, "agent:1", false), "");
  EXPECT_EQ(hub.Subscribe(id, "dashboard", true), "");
  EXPECT_TRUE(hub.Watching(1, 7, "dashboard"));
  // held[1] belongs to the same person but follows nothing yet, so a count kept per person would
  // refuse it.
  EXPECT_EQ(hub.Subscribe(held[1], "dashboard", true), "") << "the limit is the socket's own";
}

TEST_F(HubTest, ASocketDoesNotOutliveItsSignIn) {
  auto [kept, id1] = Open(1, 7, "chat", "t");
  auto [revoked, id2] = Open(1, 7, "chat", "gone");
  auto [someone, id3] = Open(1, 8, "chat", "gone-too");
  // Asks about person 7's sockets alone: token "t" is still valid and "gone" is not. The socket of
  // person 8 has a bad token as well, yet stays open until it is checked itself.
  hub.Recheck(7);
  EXPECT_FALSE(kept->Closed);
  EXPECT_TRUE(revoked->Closed);
  EXPECT_FALSE(someone->Closed) << "only the person's sockets were checked";
  // 0 stands for no particular person, so the sockets of everyone are checked.
  hub.Recheck(0);
  EXPECT_TRUE(someone->Closed);
}

// Two processes' hubs that share their pushes: each push reaches the
// addressed sockets of both, once, and the figures a process tells only its
// own sockets stay there.
TEST_F(HubTest, SharedPushesReachTheSocketsOfEveryProcessOnce) {
  // This hub's check turns every token down, which does not matter here: Register is handed the
  // access directly and the test calls no recheck on it.
  LiveHub other(logs.Log(), [](std::string_view) { return HubAccess{}; }, {});
  std::vector<base::Json> wire;
  // Pushes are only collected here and handed over later, so the test decides when the second
  // process hears of them.
  hub.ShareWith([&](const base::Json& push) { wire.push_back(push); });
  auto [here, id_here] = Open(1, 7);
  auto there = std::make_shared<Socket>();
  const uint64_t id_there = other.Register(there, HubAccess{7, 1, true}, "chat", "t");
  auto stranger = std::make_shared<Socket>();
  other.Register(stranger, HubAccess{8, 1, true}, "chat", "t");
  hub.Subscribe(id_here, "agent:5", true);
  other.Subscribe(id_there, "agent:5", true);

  hub.Notify(1, 7, base::Json{{"type", "turn"}});
  hub.NotifyPerson(7, base::Json{{"type", "chat_notice"}});
  hub.BroadcastTo(1, 7, "agent:5", base::Json{{"step", 1}});
  // The wire must not carry this one. Neither page follows the dashboard, so it is the count of
  // three pushes at the end that shows it stayed in its own process.
  hub.BroadcastHere(1, "dashboard", base::Json{{"running", 1}});
  for (const auto& push : wire) other.Deliver(push);
  // Equal lists mean the same frames in the same order, so a delivered push is encoded just as a
  // local one is.
  EXPECT_EQ(here->Frames, there->Frames);
  EXPECT_EQ(there->Frames.size(), 3u);
  EXPECT_TRUE(stranger->Frames.empty());

  // A push that is not one, from a peer that speaks otherwise, is dropped.
  for (const auto& odd : {base::Json("turn"), base::Json{{"kind", "topic"}, {"topic", 5}}, base::Json::object()}) {
    other.Deliver(odd);
  }
  EXPECT_EQ(there->Frames.size(), 3u);
  // An empty function ends the sharing. The Notify after it still serves local sockets, but the
  // wire stays at the three pushes made before.
  hub.ShareWith(nullptr);
  hub.Notify(1, 7, base::Json{{"type", "title"}});
  EXPECT_EQ(wire.size(), 3u) << "no longer shared";
}

}  // namespace
}  // namespace kuv::app
