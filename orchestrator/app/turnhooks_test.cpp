// What a person's clients hear around a turn, and compaction as the App
// runs it: whole turns through the run manager against the vendor fixture,
// with a hub that records what it was handed.
#include <gtest/gtest.h>

#include "agent/compact.h"
#include "agent/turn.h"
#include "app/app_test_util.h"
#include "app/turnhooks.h"
#include "app/turninputs.h"
#include "app/vendors.h"
#include "model/conversation.h"
#include "run/manager.h"
#include "run/run.h"
#include "store/errors/errors.h"
#include "testing/eventually.h"
#include "vendor_fixture.h"

namespace kuv::app {
namespace {

using kuv::testing::Eventually;
using testutil::AppTest;

// The fixture's text is expected as the chat's title and as the written summary as well, so
// several tests compare against this one constant. The escapes spell out the UTF-8 bytes, which
// makes those comparisons also check that non-ASCII text comes through unchanged.
constexpr char kFixtureAnswer[] = "Hello, w\xc3\xb6rld \xe2\x80\x94 fine \xe2\x9c\x93";

using testutil::RecordingHub;

// Builds an App whose hub records what it is told and whose only vendor is the local fixture
// server, with two people in one workspace. Tests then add models, Gateway settings and a chat,
// run turns through the real run manager, and compare three sides: the hub's messages, the stored
// rows and the requests the server received.
class TurnHooksTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A return or fatal failure in the base SetUp leaves only that function, so this one has to
    // check for itself before it uses what the base prepares.
    if (SetUpEnded()) return;
    hub = std::make_shared<RecordingHub>();
    // Goes in before Build, so that the App is built with this hub; the test keeps its own pointer
    // to read the recordings.
    stand_ins.WS = hub;
    ASSERT_NO_FATAL_FAILURE(Build());
    ws = MakeWorkspace("acme");
    person = MakeUser("ada@example.com", "pw", {ws.ID});
    // Belongs to the same workspace as the first person, so a refusal shows that the chat's owner
    // is checked and not just membership.
    other = MakeUser("bob@example.com", "pw", {ws.ID});
    model::AIVendor v;
    v.WorkspaceID = ws.ID;
    v.VendorKey = "openai-compatible";
    v.Name = "Fixture";
    v.BaseURL = server.BaseURL() + "/v1";
    v.Credentials = a->AI->SealCredentials("sk-fixture").value();
    v.Status = "active";
    // Create fills in the row's ID, which is why v.ID is read only afterwards.
    ASSERT_TRUE(st->Vendors().Create(ctx, v, {person.ID, "Ada"}).has_value());
    vendor_id = v.ID;
  }

  // Tests choose the window to decide how full a conversation counts: 200000 leaves plenty of
  // room, while 8100 or 9100 is soon reached. The check is an EXPECT because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  int64_t Model(const std::string& key, int64_t window) {
    model::AIModel m;
    m.WorkspaceID = ws.ID;
    m.VendorID = vendor_id;
    m.ModelKey = key;
    m.Type = "chat";
    m.ContextWindow = window;
    m.Status = "active";
    auto made = st->AIModels().Create(ctx, m, {person.ID, "Ada"});
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return m.ID;
  }

  // The workspace's Gateway with its compaction settings.
  void Gateway(model::Compacting compacting) {
    model::Agent g;
    g.WorkspaceID = ws.ID;
    g.Key = std::string(kGatewayKey);
    // Differs from kGatewayName on purpose of the checks below: a summary signed "Concierge" must
    // have taken its author from this row and not from the constant.
    g.Name = "Concierge";
    g.Status = "active";
    g.Compacting = compacting;
    auto made = st->Agents().Create(ctx, g, {person.ID, "Ada"});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
  }

  // A top-level conversation on the "chat" channel, the kind for which ChatNoticeFor gives a
  // notice; a parent or another channel would silence it.
  model::AgentSession Chat(int64_t user_id) {
    model::AgentSession s;
    s.WorkspaceID = ws.ID;
    s.UserID = user_id;
    s.Channel = "chat";
    auto made = st->Agent().CreateSession(ctx, s);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return s;
  }

  // Runs a person's turn and waits until its hooks have run.
  std::shared_ptr<run::Run> Turn(const model::AgentSession& chat, int64_t model_id, std::string prompt) {
    agent::Turn t;
    t.WorkspaceID = ws.ID;
    t.UserID = chat.UserID;
    t.SessionID = chat.ID;
    t.ModelID = model_id;
    t.Prompt = std::move(prompt);
    t.NameConversation = true;
    auto started = a->Runs->Start(ctx, t);
    EXPECT_TRUE(started.has_value()) << started.error().Message();
    // Callers assert on the returned pointer, so a turn that did not start ends the test there. A
    // turn that outlasts the wait is reported as a failure, but its run is still returned.
    if (!started) return nullptr;
    EXPECT_TRUE(Eventually([&] { return a->Runs->Live() == 0; }));
    return *started;
  }

  // The streamed requests the fixture was sent.
  std::vector<base::Json> Streamed() const {
    std::vector<base::Json> out;
    for (const auto& ex : server.Requests()) {
      if (ex.Method != "POST" || ex.Target != "/v1/chat/completions") continue;
      auto body = base::Json::parse(ex.Body);
      // A body without "stream" counts as not streamed. This keeps the turns' own requests and
      // drops the one that writes a summary: two turns with a compaction between them give two
      // entries, not three.
      if (body.value("stream", false)) out.push_back(std::move(body));
    }
    return out;
  }

  vendorfixture::Server server;
  std::shared_ptr<RecordingHub> hub;
  model::Workspace ws;
  model::User person, other;
  int64_t vendor_id = 0;
};

TEST_F(TurnHooksTest, ATurnIsAnnouncedMeasuredNamedAndNoticedToItsPerson) {
  const int64_t model = Model("gpt-text", 200000);
  model::AgentSession chat = Chat(person.ID);
  auto run = Turn(chat, model, "How do we round invoices?");
  ASSERT_TRUE(run);

  auto turns = hub->OfType("turn");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].WorkspaceID, ws.ID);
  EXPECT_EQ(turns[0].UserID, person.ID);
  EXPECT_EQ(turns[0].Value["payload"], (base::Json{{"chat_uid", chat.UID},
                                                   {"run", run->UID()},
                                                   {"started_by", "request"},
                                                   {"prompt", "How do we round invoices?"},
                                                   {"attachments", base::Json::array()}}));

  auto activity = hub->OfType("activity");
  // The number of frames is left open, since a state may be told more than once; what counts is
  // that the first says working and the last says at rest.
  ASSERT_GE(activity.size(), 2u);
  EXPECT_EQ(activity.front().Value["payload"], (base::Json{{"chat_uid", chat.UID}, {"working", true}}));
  EXPECT_EQ(activity.back().Value["payload"], (base::Json{{"chat_uid", chat.UID}, {"working", false}}));
  for (const auto& s : activity) EXPECT_EQ(s.UserID, person.ID);

  // Every model request is measured, stored and pushed as the meter.
  auto use = st->Agent().ContextUse(ctx, chat.ID);
  ASSERT_TRUE(use.has_value());
  EXPECT_EQ(use->ModelID, model);
  EXPECT_GT(use->Chars, 0);
  // Held in a variable because meter below is a reference into this vector.
  auto context = hub->OfType("context");
  ASSERT_FALSE(context.empty());
  const base::Json& meter = context.back().Value["payload"];
  EXPECT_EQ(context.back().UserID, person.ID);
  EXPECT_EQ(meter["chat_uid"], chat.UID);
  EXPECT_EQ(meter["warn_at"], 80);
  EXPECT_EQ(meter["compacting"], false);
  // The percentage is left out while the fullness is unknown, so its presence shows that the
  // request was measured. In the same way, "failed" appears only with a sentence to show.
  EXPECT_TRUE(meter.contains("percent"));
  EXPECT_FALSE(meter.contains("failed"));
  // The pushed meter is the one the conversation's stored use gives.
  auto [stored, read] = a->Activity->ContextMeterFor(ctx, ws.ID, chat.ID);
  ASSERT_TRUE(read.has_value());
  // ContextMeter does not carry the chat's id; the pushed payload is its JSON with "chat_uid"
  // added, so the expected value is put together the same way.
  EXPECT_EQ(meter, [&] {
    base::Json j = ToJson(stored);
    j["chat_uid"] = chat.UID;
    return j;
  }());

  auto notices = hub->OfType("chat_notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].WorkspaceID, -1);  // in every workspace
  EXPECT_EQ(notices[0].UserID, person.ID);
  EXPECT_EQ(notices[0].Value["payload"]["reason"], "done");
  EXPECT_EQ(notices[0].Value["payload"]["text"], "Done.");
  // The envelope names no single workspace, so the payload has to say where the chat lives.
  EXPECT_EQ(notices[0].Value["payload"]["workspace_id"], ws.ID);

  // Naming the chat may finish after the run has left the live list, so the title is waited for
  // separately.
  ASSERT_TRUE(Eventually([&] { return !hub->OfType("title").empty(); }));
  auto titles = hub->OfType("title");
  EXPECT_EQ(titles[0].UserID, person.ID);
  EXPECT_EQ(titles[0].Value["payload"], (base::Json{{"chat_uid", chat.UID}, {"title", kFixtureAnswer}}));
  EXPECT_TRUE(hub->OfType("turn").size() == 1u && hub->OfType("title").size() == 1u);
}

TEST(ChatNotices, FollowTheOutcomeAndTheChat) {
  model::AgentSession chat;
  chat.UID = "ch_x";
  chat.WorkspaceID = 7;
  chat.Channel = "chat";
  struct Case {
    std::string status, reason, want_reason, want_text;
  };
  // Status is what the conversation's row says, reason what the caller passes. A row waiting for
  // the person outranks the reason: "waiting_user" with "completed" gives "answer", not "done".
  // The approval notice comes from either side, as with a row still "running" and the reason
  // "waiting_approval". An empty want_reason means no notice at all.
  const Case cases[] = {
      {"completed", "completed", "done", "Done."},
      {"waiting_user", "completed", "answer", "Needs your answer."},
      {"failed", "failed", "failed", "Stopped with an error."},
      {"waiting_approval", "completed", "approval", "Waiting for your approval."},
      {"running", "waiting_approval", "approval", "Waiting for your approval."},
      {"cancelled", "cancelled", "", ""},
  };
  for (const auto& c : cases) {
    chat.Status = c.status;
    auto notice = ChatNoticeFor(chat, c.reason);
    if (c.want_reason.empty()) {
      EXPECT_FALSE(notice) << c.reason;
      continue;
    }
    ASSERT_TRUE(notice) << c.reason;
    EXPECT_EQ(notice->Reason, c.want_reason);
    EXPECT_EQ(notice->Text, c.want_text);
    EXPECT_EQ(notice->Title, "New chat");
    EXPECT_EQ(ToJson(*notice)["chat_uid"], "ch_x");
  }
  chat.Status = "completed";
  // The status would give a notice by itself, so the parent alone is what suppresses it. It is
  // reset before the channel is changed, so that each condition is tested on its own.
  chat.ParentSessionID = 3;
  EXPECT_FALSE(ChatNoticeFor(chat, "completed"));
  chat.ParentSessionID.reset();
  chat.Channel = "slack";
  EXPECT_FALSE(ChatNoticeFor(chat, "completed"));
}

TEST_F(TurnHooksTest, AFullConversationIsCompactedAfterItsTurnAndTheNextRequestCarriesTheSummary) {
  // A window so small that any request fills it past 10 %, while nothing
  // but the base would be left after compacting.
  const int64_t chat_model = Model("gpt-text", 8100);
  // A second model writes the summary, so the stored model name shows that the compaction settings
  // were followed and not the chat's own model.
  const int64_t writer = Model("gpt-text@writer", 200000);
  ASSERT_NO_FATAL_FAILURE(Gateway({.AutoPercent = 10, .ModelID = writer}));
  model::AgentSession chat = Chat(person.ID);
  ASSERT_TRUE(Turn(chat, chat_model, "How do we round invoices?"));
  // The turn being over is not enough here: the compaction that follows it runs in the background
  // and holds the conversation, and a new turn should start only after that.
  ASSERT_TRUE(Eventually([&] { return a->Runs->Holding(chat.ID) == false && !a->Runs->Compacting(chat.ID); }));
  a->Activity->DrainCompactions(ctx);

  auto summary = st->Agent().LatestCompaction(ctx, chat.ID);
  ASSERT_TRUE(summary.has_value()) << summary.error().Message();
  EXPECT_EQ(summary->Summary, kFixtureAnswer);
  // No person asked for this compaction, so the author has id 0 and the Gateway's name.
  EXPECT_EQ(summary->CreatedBy, 0);
  EXPECT_EQ(summary->CreatedByName, "Concierge");
  EXPECT_EQ(summary->Model, "gpt-text@writer");
  // The recorded use is now the base and the summary.
  auto use = st->Agent().ContextUse(ctx, chat.ID);
  ASSERT_TRUE(use.has_value());
  EXPECT_EQ(use->Chars, use->BaseChars + agent::SummaryChars(kFixtureAnswer));

  // The next turn sends the summary and what came after it only; nothing
  // was lost from storage.
  ASSERT_TRUE(Turn(chat, chat_model, "And taxes?"));
  auto sent = Streamed();
  ASSERT_EQ(sent.size(), 2u);
  const auto& msgs = sent[1]["messages"];
  // Without the summary there would be three messages: the first question, its answer and the new
  // question. The summary stands in for the first two.
  ASSERT_EQ(msgs.size(), 2u) << msgs.dump();
  EXPECT_EQ(msgs[0]["role"], "system");
  EXPECT_EQ(msgs[0]["content"], std::string(agent::kSummaryLead) + kFixtureAnswer);
  EXPECT_TRUE(msgs[1]["content"].get<std::string>().ends_with("And taxes?"));
  auto steps = st->Agent().Transcript(ctx, chat.ID);
  ASSERT_TRUE(steps.has_value());
  // Two questions and two answers: compaction changes what is sent, and the summary is not a step
  // of the transcript.
  EXPECT_EQ(steps->size(), 4u);
}

TEST_F(TurnHooksTest, AConversationFullBeforeAModelStepIsSummarisedWithinTheTurn) {
  // About 2000 request characters of budget; the conversation so far holds
  // far more, the person's latest message far less.
  const int64_t chat_model = Model("gpt-text", 9100);
  const int64_t writer = Model("gpt-text@writer", 200000);
  ASSERT_NO_FATAL_FAILURE(Gateway({.AutoPercent = 50, .ModelID = writer}));
  model::AgentSession chat = Chat(person.ID);
  // Saves four steps directly, two from each side, of 1000 characters each. These 4000 characters
  // are about twice the budget, so the conversation is over its threshold before the turn sends
  // anything.
  for (int i = 0; i < 4; ++i) {
    model::AgentStep s;
    s.SessionID = chat.ID;
    s.Seq = st->Agent().NextSeq(ctx, chat.ID).value();
    s.Kind = i % 2 == 0 ? "user" : "assistant";
    s.Text = std::string(1000, static_cast<char>('a' + i));
    ASSERT_TRUE(st->Agent().SaveStep(ctx, s).has_value());
  }
  ASSERT_TRUE(Turn(chat, chat_model, "Next?"));

  auto summary = st->Agent().LatestCompaction(ctx, chat.ID);
  ASSERT_TRUE(summary.has_value()) << summary.error().Message();
  EXPECT_EQ(summary->CreatedByName, "Concierge");
  auto sent = Streamed();
  // The oversized request never went out; the transcript was summarised first and the request
  // built again, so the fixture saw one streamed request.
  ASSERT_EQ(sent.size(), 1u);
  const auto& msgs = sent[0]["messages"];
  ASSERT_EQ(msgs.size(), 2u) << msgs.dump();
  EXPECT_EQ(msgs[0]["content"], std::string(agent::kSummaryLead) + kFixtureAnswer);
  EXPECT_TRUE(msgs[1]["content"].get<std::string>().starts_with("This is the person's latest message."));
  EXPECT_TRUE(msgs[1]["content"].get<std::string>().ends_with("Next?"));
  EXPECT_FALSE(a->Runs->Compacting(chat.ID));
}

TEST_F(TurnHooksTest, AskingToCompactIsRefusedForOthersAndStoppingEndsItWithoutASummary) {
  const int64_t chat_model = Model("gpt-text", 200000);
  // Keeps the compaction running until the test stops it, so the checks in between do not race
  // against its end. The turn itself uses the other model and completes, which leaves something to
  // compact.
  const int64_t silent = Model("gpt-silent", 200000);
  ASSERT_NO_FATAL_FAILURE(Gateway({.ModelID = silent}));
  model::AgentSession chat = Chat(person.ID);
  ASSERT_TRUE(Turn(chat, chat_model, "How do we round invoices?"));

  auto foreign = a->Activity->StartCompaction(ctx, ws.ID, other.ID, chat.UID, 0);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(base::Is(foreign.error(), store::ErrNotFound));

  // Success means only that the summary is being written. The conversation is already held on
  // return, which is why the second request is refused at once.
  ASSERT_TRUE(a->Activity->StartCompaction(ctx, ws.ID, person.ID, chat.UID, 0).has_value());
  EXPECT_TRUE(a->Runs->Holding(chat.ID));
  auto busy = a->Activity->StartCompaction(ctx, ws.ID, person.ID, chat.UID, 0);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(base::Is(busy.error(), ErrStillWorking));
  // The writing model never answers: a short drain gives up.
  auto [short_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(50));
  // Giving up cancels nothing: the last meter still says compacting afterwards.
  EXPECT_FALSE(a->Activity->DrainCompactions(short_ctx));
  cancel();
  auto compacting = hub->OfType("context");
  ASSERT_FALSE(compacting.empty());
  EXPECT_EQ(compacting.back().Value["payload"]["compacting"], true);

  // Stop also waits for the cancelled work to return, so the hold, the missing summary and the
  // final meter can be checked straight away without polling.
  a->Activity->StopCompactions();
  EXPECT_TRUE(a->Activity->DrainCompactions(ctx));
  EXPECT_FALSE(a->Runs->Holding(chat.ID));
  auto none = st->Agent().LatestCompaction(ctx, chat.ID);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), store::ErrNotFound));
  auto after = hub->OfType("context").back().Value["payload"];
  EXPECT_EQ(after["failed"], "The conversation could not be compacted, and is unchanged. Try again in a moment.");
  EXPECT_EQ(after["compacting"], false);
}

}  // namespace
}  // namespace kuv::app
