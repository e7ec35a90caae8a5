// The turn's features beside its tool loop, on the test database: what the
// person writes during a turn, files read for the model, compaction,
// titles and memory notes. Compaction, titles and notes go through the real
// vendor clients against the vendor fixture.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/compact.h"
#include "agent/memory.h"
#include "agent/runner.h"
#include "agent/testkit.h"
#include "provider/gateway.h"
#include "store/errors/errors.h"
#include "testing/eventually.h"
#include "tool/result.h"
#include "vendor_fixture.h"

namespace kuv::agent {
namespace {

using kuv::testing::Eventually;
using testkit::FrameLog;
using Types = std::vector<std::string>;

// What the fixture answers to any request that is not streamed.
constexpr char kFixtureAnswer[] = "Hello, w\xc3\xb6rld \xe2\x80\x94 fine \xe2\x9c\x93";

// Gives the gateway one fixed key for whatever workspace and vendor it asks about, so the vendor
// rows FixtureModel inserts need no stored credentials.
class FixtureKey final : public provider::CredentialOpener {
 public:
  base::Result<std::string> VendorCredentials(const base::Context&, int64_t, int64_t) override {
    return std::string("sk-fixture");
  }
};

// Reads uploads as a test says: every id is a picture unless it starts with
// "pdf", and each is read once.
class Reader final : public AttachmentReader {
 public:
  // Marks the ids as read while building the text, so a later Unread leaves them out. For
  // {"pdf_plan"} it returns "\n[file pdf_plan]", the ending the first test looks for in the
  // model's message.
  std::string Text(const base::Context&, int64_t, int64_t, const std::vector<std::string>& ids) override {
    // Both methods use read_, so each takes the lock in case the runner calls them from different
    // threads.
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& id : ids) {
      read_.insert(id);
      out += "\n[file " + id + "]";
    }
    return out;
  }
  // Sorts the ids not yet read into pictures and PDFs without marking them: a file counts as read
  // once Text has been asked for it.
  std::pair<std::vector<std::string>, std::vector<std::string>> Unread(const base::Context&, int64_t, int64_t,
                                                                       const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> pictures, pdfs;
    for (const auto& id : ids) {
      // Ids starting with "txt" are in neither list, read or not. From {"txt_a", "pdf_plan",
      // "img_1"}, none read yet, come pictures {"img_1"} and pdfs {"pdf_plan"}.
      if (read_.contains(id) || id.starts_with("txt")) continue;
      (id.starts_with("pdf") ? pdfs : pictures).push_back(id);
    }
    return {pictures, pdfs};
  }

 private:
  std::mutex mu_;
  std::set<std::string> read_;
};

class TurnFeaturesTest : public testkit::RuntimeTest {
 protected:
  // A model of the fixture's chat-completions protocol.
  int64_t FixtureModel(const std::string& key, int64_t context_window = 200000) {
    // The vendor row is inserted on the first call and shared by the test's later models.
    // GoogleTest builds a new fixture object for each test, so the id starts at 0 again every
    // time.
    if (fixture_vendor == 0) {
      auto vendor = store->DB().Exec(
          ctx,
          "INSERT INTO ai_vendors (workspace_id, vendor_key, name, base_url, status, created_at, updated_at) "
          "VALUES (?, 'openai-compatible', 'Fixture', ?, 'active', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
          workspace_id, server.BaseURL() + "/v1");
      EXPECT_TRUE(vendor.has_value()) << vendor.error().Message();
      fixture_vendor = static_cast<int64_t>(vendor->last_insert_id);
    }
    auto m = store->DB().Exec(ctx,
                              "INSERT INTO ai_models (workspace_id, vendor_id, model_key, context_window, status, "
                              "created_at, updated_at) VALUES (?, ?, ?, ?, 'active', UTC_TIMESTAMP(3), "
                              "UTC_TIMESTAMP(3))",
                              workspace_id, fixture_vendor, key, context_window);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return static_cast<int64_t>(m->last_insert_id);
  }

  // A runner whose model calls go over HTTP to `server`, unlike a plain MakeRunner, which answers
  // from the scripted `provider`. The gateway looks models up in the store, so a turn or
  // compaction needs an id from FixtureModel.
  std::shared_ptr<Runner> FixtureRunner() {
    RunnerOptions options;
    options.Models = ResolverOf(provider::NewGateway(StoreModelLookup(*store), std::make_shared<FixtureKey>()));
    return MakeRunner(std::move(options));
  }

  // The bodies the fixture was sent without streaming.
  std::vector<base::Json> Generated() const {
    // Other requests are skipped before their bodies are parsed as JSON. A body without "stream"
    // counts as not streamed, while a turn's own streamed answer is left out, so what remains are
    // titles, notes and summaries.
    std::vector<base::Json> out;
    for (const auto& ex : server.Requests()) {
      if (ex.Method != "POST" || ex.Target != "/v1/chat/completions") continue;
      auto body = base::Json::parse(ex.Body);
      if (!body.value("stream", false)) out.push_back(std::move(body));
    }
    return out;
  }

  // Writes a step straight to the store, without running a turn, under the session's next free
  // number. It returns that number so a test can name the step later on.
  int64_t AddStep(int64_t session, const std::string& kind, const std::string& text) {
    auto seq = store->Agent().NextSeq(ctx, session);
    EXPECT_TRUE(seq.has_value());
    model::AgentStep s;
    s.SessionID = session;
    s.Seq = *seq;
    s.Kind = kind;
    s.Text = text;
    auto r = store->Agent().SaveStep(ctx, s);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return s.Seq;
  }

  // One server per test, so Generated sees the requests of the running test alone.
  vendorfixture::Server server;
  int64_t fixture_vendor = 0;
};

// The tool's handler plays the person: it queues two messages while the call runs, and the runner
// collects them through turn.Heard before the next model step. The test then follows them through
// the frames, the stored steps and the second request.
TEST_F(TurnFeaturesTest, WordsWrittenDuringAToolCallReachTheNextModelStep) {
  std::mutex mu;
  // The handler and turn.Heard both capture this list and its mutex by reference, so the two must
  // outlive the run.
  std::vector<Heard> waiting;
  tool::Schema clock;
  clock.Name = "current_time";
  clock.Description = "The time.";
  clock.InputSchema = R"({"type":"object"})";
  clock.Kind = std::string(tool::kBuiltin);
  clock.Risk = std::string(tool::kReadOnly);
  tool::Loadout tools;
  tools.Schemas = {clock};
  // Queuing the words inside the handler fixes the timing: the first model step has been answered
  // by then, so the second is the earliest that can hear them.
  tools.Handlers["current_time"] = [&](const base::Context&, const tool::Call&) {
    std::lock_guard lock(mu);
    waiting.push_back({.Text = "Use Lisbon time"});
    waiting.push_back({.Text = "And here is the plan", .Attachments = {"pdf_plan"}});
    return tool::Success(base::Json{{"now", "12:00"}});
  };
  // The scripted answers are used in order, one per model step: first the clock call, then the
  // text. That makes request 1, counted from 0, the step that follows the tool.
  provider->Add(Calls({{"c1", "current_time", "{}"}}));
  provider->Add(Says({"Noon in Lisbon."}));
  RunnerOptions options;
  options.Attachments = std::make_shared<Reader>();
  auto runner = MakeRunner(std::move(options));
  const int64_t session = MakeSession();
  Turn turn = NewTurn(session, "What time is it?", tools);
  turn.Zone = "";
  turn.Heard = [&] {
    std::lock_guard lock(mu);
    // Hands the waiting messages over and leaves the list empty in one move under the lock. If
    // they stayed, a later call would deliver the same words again.
    return std::exchange(waiting, {});
  };
  auto log = std::make_shared<FrameLog>();
  chat::Stream out(log, chat::Show{});
  ASSERT_TRUE(runner->Run(ctx, out, turn).has_value());

  // Both messages are announced before the file is read, and the reading is over before the
  // model's answer begins to stream.
  EXPECT_EQ(log->Types(), (Types{"tool_preparing", "tool", "said", "said", "reading", "read", "delta", "result"}));
  auto said = log->OfType("said");
  EXPECT_EQ(*said[0].Message, "Use Lisbon time");
  EXPECT_EQ(*said[1].Message, "And here is the plan");
  // The second message's "pdf_plan" is the one unread file, and Reader::Unread lists it as a PDF,
  // hence no images and one PDF.
  EXPECT_EQ(*log->OfType("reading")[0].Message, (base::Json{{"images", 0}, {"pdfs", 1}}));
  EXPECT_EQ(*log->OfType("read")[0].Message, (base::Json{{"images", 0}, {"pdfs", 1}}));

  // Stored as the person's steps, one after the other, and the file read.
  auto steps = store->Agent().Transcript(ctx, session);
  ASSERT_TRUE(steps.has_value());
  // The prompt, the answer that calls the tool, the two messages, the step that records the file
  // read, and the final answer.
  ASSERT_EQ(steps->size(), 6u);
  EXPECT_EQ((*steps)[2].Kind, "user");
  EXPECT_EQ((*steps)[2].Text, "Use Lisbon time");
  EXPECT_EQ((*steps)[3].Seq, (*steps)[2].Seq + 1);
  EXPECT_EQ((*steps)[3].Attachments, (std::vector<std::string>{"pdf_plan"}));
  EXPECT_EQ((*steps)[4].Kind, "assistant");
  EXPECT_EQ((*steps)[4].Attachments, (std::vector<std::string>{"pdf_plan"}));

  // The next model step hears both, dated, as written after the tool's answer.
  auto second = provider->Requests().at(1).Messages;
  // Stops the test before size() - 2 below could wrap around on a shorter list.
  ASSERT_GE(second.size(), 2u);
  const auto& first_said = second[second.size() - 2];
  const auto& then_said = second.back();
  EXPECT_EQ(first_said.Role, "user");
  EXPECT_TRUE(first_said.Content.starts_with("[Sent on ")) << first_said.Content;
  EXPECT_NE(first_said.Content.find("(UTC).]\n\nThe person wrote this to you after the tool results above."),
            std::string::npos)
      << first_said.Content;
  EXPECT_TRUE(first_said.Content.ends_with("Use Lisbon time"));
  EXPECT_TRUE(then_said.Content.starts_with("[Sent on ")) << then_said.Content;
  // Still after the tool's answer, past the person's own words.
  EXPECT_NE(then_said.Content.find("The person wrote this to you after the tool results above."), std::string::npos);
  // The text from Reader::Text is joined to the message that carried the file, and the stored read
  // step adds no message of its own after it.
  EXPECT_TRUE(then_said.Content.ends_with("And here is the plan\n[file pdf_plan]")) << then_said.Content;
}

// A turn takes each answer's number ahead, with the write before it; the
// steps still come numbered in the order they happened, one after the
// other, and a turn that ends before using a number it took gives it back,
// so the next turn carries on without a gap.
TEST_F(TurnFeaturesTest, ATurnsStepsAreNumberedInTheOrderTheyHappenedWithoutGaps) {
  tool::Schema clock;
  clock.Name = "current_time";
  clock.Description = "The time.";
  clock.InputSchema = R"({"type":"object"})";
  clock.Kind = std::string(tool::kBuiltin);
  clock.Risk = std::string(tool::kReadOnly);
  // This tool gets no handler in the loadout: the runner deals with the call itself, and asking
  // the question ends the turn.
  tool::Schema ask;
  ask.Name = "ask_person";
  ask.Description = "Ask the person.";
  ask.InputSchema = R"({"type":"object"})";
  ask.Kind = std::string(tool::kInternal);
  tool::Loadout tools;
  tools.Schemas = {clock, ask};
  tools.Handlers["current_time"] = [](const base::Context&, const tool::Call&) {
    return tool::Success(base::Json{{"now", "12:00"}});
  };
  auto runner = MakeRunner();
  const int64_t session = MakeSession();
  // Runs one whole turn on the shared session with a fresh log, so the numbering has to carry over
  // from turn to turn through the store.
  auto run = [&](const std::string& prompt) {
    auto log = std::make_shared<FrameLog>();
    chat::Stream out(log, chat::Show{});
    auto r = runner->Run(ctx, out, NewTurn(session, prompt, tools));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  };
  auto numbers = [&] {
    std::vector<int64_t> seqs;
    auto steps = store->Agent().Transcript(ctx, session);
    EXPECT_TRUE(steps.has_value());
    // A failed read gives an empty list here, so the comparison in the test fails instead of
    // reading a missing value.
    for (const auto& s : steps.value_or(std::vector<model::AgentStep>{})) seqs.push_back(s.Seq);
    return seqs;
  };

  // Three model steps: the prompt takes 0, the two answers that call the clock take 1 and 2, and
  // the closing text takes 3. Tool results are kept with the answer that asked for them and use no
  // number.
  provider->Add(Calls({{"c1", "current_time", "{}"}}));
  provider->Add(Calls({{"c2", "current_time", "{}"}}));
  provider->Add(Says({"Noon."}));
  run("What time is it?");
  EXPECT_EQ(numbers(), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(*store->Agent().PendingSeq(ctx, session), 4);
  EXPECT_EQ(store->Agent().GetSession(ctx, workspace_id, session)->Status, "completed");

  // The question ends the turn with the number taken for an answer unused.
  provider->Add(Calls({{"c3", "ask_person", R"({"question":"Which city?","options":["Lisbon","Porto"]})"}}));
  run("Ask me where.");
  EXPECT_EQ(numbers(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  // The prompt took 4 and the question 5. Had the number taken ahead not been given back, this
  // would read 7 and the next prompt would leave a gap at 6.
  EXPECT_EQ(*store->Agent().PendingSeq(ctx, session), 6);

  provider->Add(Says({"Lisbon it is."}));
  run("Lisbon");
  EXPECT_EQ(numbers(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Compacts a six-step session twice, checking what the summarising model is asked, what a turn's
// model is shown afterwards, and that a third attempt is refused.
TEST_F(TurnFeaturesTest, CompactionSummarisesTheOlderStepsAndTheModelSeesTheSummaryAndTheRest) {
  const int64_t writer = FixtureModel("gpt-text");
  auto runner = FixtureRunner();
  const int64_t session = MakeSession();
  std::vector<int64_t> seqs;
  // Even steps are the person's and odd ones the assistant's, so "said 4" is the person's and
  // "said 5" the assistant's.
  for (int i = 0; i < 6; ++i)
    seqs.push_back(AddStep(session, i % 2 == 0 ? "user" : "assistant", "said " + std::to_string(i)));
  // The mark is exclusive: steps before seqs[4] are set aside, so the first compaction covers
  // "said 0" to "said 3" and ends at seqs[3].
  ASSERT_TRUE(store->Agent().SetAsideTo(ctx, session, seqs[4]).has_value());

  auto done = runner->Compact(
      ctx,
      {.WorkspaceID = workspace_id, .SessionID = session, .ModelID = writer, .By = {.UserID = user_id, .Name = "Ada"}});
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(done->ThroughSeq, seqs[3]);
  EXPECT_EQ(done->Summary, kFixtureAnswer);
  EXPECT_EQ(done->Vendor, "openai-compatible");
  EXPECT_EQ(done->Model, "gpt-text");
  EXPECT_EQ(done->CreatedByName, "Ada");

  // What the summarising model was asked.
  auto asked = Generated();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["max_tokens"], 8000);
  const auto& msgs = asked[0]["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["content"], std::string(kCompactInstructions));
  // Steps are written out with their stored numbers and a speaker's label. "said 4" and "said 5"
  // are absent because they lie past the mark.
  EXPECT_EQ(msgs[1]["content"], fmt::format("[step {}] Person: said 0\n\n[step {}] Assistant: said 1\n\n[step {}] "
                                            "Person: said 2\n\n[step {}] Assistant: said 3\n\n",
                                            seqs[0], seqs[1], seqs[2], seqs[3]));

  // Every step is still stored; the model is shown the summary and the rest.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_steps WHERE session_id = ?", session), 6);
  Turn next = NewTurn(session, "");
  next.SystemPrompt = "Be brief.";
  // Builds the messages a turn would send without calling a model, so no further request reaches
  // the fixture.
  auto built = runner->BuildTranscript(ctx, next, nullptr);
  ASSERT_TRUE(built.has_value());
  const std::vector<provider::Message>& messages = built->Messages;
  // The system prompt, the summary behind its lead, and the two steps after ThroughSeq.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].Content, "Be brief.");
  EXPECT_EQ(messages[1].Content, std::string(kSummaryLead) + kFixtureAnswer);
  // Compares the ending alone, since a person's message can carry a date line in front, as in the
  // first test. The assistant's words below are compared whole.
  EXPECT_TRUE(messages[2].Content.ends_with("said 4"));
  EXPECT_EQ(messages[3].Content, "said 5");

  // A second compaction folds the earlier summary in, through the rest.
  auto again = runner->Compact(ctx, {.WorkspaceID = workspace_id, .SessionID = session, .ModelID = writer});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // With the set-aside part already summarised, this one runs to the last step.
  EXPECT_EQ(again->ThroughSeq, seqs[5]);
  EXPECT_TRUE(Generated().back()["messages"][1]["content"].get<std::string>().starts_with(
      std::string("Summary of the conversation before this part:\n") + kFixtureAnswer));
  // The check and Compact itself refuse with the same error once the last summary reaches the
  // newest step. The refusal adds no row, so the count below stays at 2.
  auto nothing = runner->CheckCompactable(ctx, session);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_TRUE(base::Is(nothing.error(), ErrNothingToCompact));
  auto refused = runner->Compact(ctx, {.WorkspaceID = workspace_id, .SessionID = session, .ModelID = writer});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrNothingToCompact));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_compactions WHERE session_id = ?", session), 2);
}

TEST_F(TurnFeaturesTest, ACompactionThatFailsStoresNothing) {
  auto runner = FixtureRunner();
  const int64_t session = MakeSession();
  // Gives the cases something to compact, so that ErrNothingToCompact is not what stops them.
  AddStep(session, "user", "hello");
  struct Case {
    std::string name;
    int64_t model;
    std::string want;
  };
  // The cases fail at different points: the window's size, the vendor's answer, the model's
  // lookup. A summary of up to 8000 tokens, as requested in the test above, would leave 1500 of
  // the tiny window's 9500 for instructions and steps. The texts are compared as prefixes, because
  // the underlying error may follow.
  const Case cases[] = {
      // The window leaves less than the least room once the instructions are counted.
      {"tiny window", FixtureModel("gpt-text@tiny", 9500),
       "agent: the summary leaves no room in this model's window to read the rest"},
      {"refused call", FixtureModel("gpt-rate"), "write the summary: "},
      {"unknown model", 999999, "resolve the model: "},
  };
  for (const auto& c : cases) {
    auto done = runner->Compact(ctx, {.WorkspaceID = workspace_id, .SessionID = session, .ModelID = c.model});
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_TRUE(done.error().Message().starts_with(c.want)) << c.name << ": " << done.error().Message();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_compactions WHERE session_id = ?", session), 0);
  // The refused call did go out to the vendor, so it is recorded as failed although no summary is
  // stored. More than one such record is accepted.
  EXPECT_GE(Count("SELECT COUNT(*) FROM model_calls WHERE session_id = ? AND status = 'failed'", session), 1);
}

// Runs a real first turn with naming switched on and the memory loop running, then checks both
// pieces of work that outlast the turn: the title and the two notes.
TEST_F(TurnFeaturesTest, AFirstTurnIsNamedOnceAndTheNotesAreDistilled) {
  const int64_t model = FixtureModel("gpt-text");
  auto runner = FixtureRunner();
  const int64_t session = MakeSession();
  // Atomic because the callback may come from the naming's own thread, not the test's.
  std::atomic<int> named{0};
  Turn turn = NewTurn(session, "How do we round invoices?");
  turn.ModelID = model;
  turn.NameConversation = true;
  turn.Named = [&] { ++named; };
  auto log = std::make_shared<FrameLog>();
  chat::Stream out(log, chat::Show{});
  // The memory loop gets a context of its own, so the test can end it at the close without
  // cancelling `ctx`, which the store calls still use.
  auto [serving, stop_serving] = base::WithCancel(ctx);
  runner->RunMemory(serving);
  ASSERT_TRUE(runner->Run(ctx, out, turn).has_value());
  // Run can return before the title is written, so reading it without this wait would be a race.
  runner->WaitNaming();

  EXPECT_EQ(Text("SELECT title FROM agent_sessions WHERE id = ?", session), kFixtureAnswer);
  EXPECT_EQ(named, 1);
  // The requests for the notes may already be in the list, in no fixed order, so the title's is
  // picked by its instructions. The value stays null when none matches, which the assertion after
  // the loop catches.
  base::Json title_asked;
  for (auto& body : Generated()) {
    if (body["messages"][0]["content"].get<std::string>().starts_with("Write a title")) title_asked = body;
  }
  ASSERT_FALSE(title_asked.is_null());
  EXPECT_EQ(title_asked["messages"][1]["content"], "User: How do we round invoices?");

  // A later naming never replaces the title.
  Exec("UPDATE agent_sessions SET title = 'Invoices' WHERE id = ?", session);
  // The fixture would answer with the same text as before, so the title was first changed by hand:
  // a replacement would show.
  runner->NameConversation(ctx, turn);
  runner->WaitNaming();
  EXPECT_EQ(Text("SELECT title FROM agent_sessions WHERE id = ?", session), "Invoices");
  EXPECT_EQ(named, 1);

  // The first message distils both notes.
  ASSERT_TRUE(Eventually([&] {
    // The notes are written by the memory loop in its own time, so the test polls for them. Both
    // reads must have succeeded before their values are compared.
    auto person = store->Memory().UserMemory(ctx, workspace_id, user_id);
    auto work = store->Memory().WorkspaceMemory(ctx, workspace_id);
    return person && work && *person == kFixtureAnswer && *work == kFixtureAnswer;
  }));
  // Running distillations are waited for before the loop's context is cancelled, so none is cut
  // off halfway.
  runner->Memory().Wait();
  stop_serving();
}

// Calls NameConversation without running a turn. The turn's own prompt is blank, so the naming has
// to search the stored steps, passing over the delegated brief and the blank message to reach the
// third.
TEST_F(TurnFeaturesTest, ANamingAsksFromTheFirstThingThePersonSaid) {
  const int64_t model = FixtureModel("gpt-text");
  auto runner = FixtureRunner();
  const int64_t session = MakeSession();
  // Saved by hand because AddStep sets no AgentKey, the field that tells a sub-agent's step from
  // the person's own.
  model::AgentStep delegated;
  delegated.SessionID = session;
  delegated.Seq = *store->Agent().NextSeq(ctx, session);
  delegated.Kind = "user";
  delegated.Text = "A sub-agent's brief";
  delegated.AgentKey = "helper";
  ASSERT_TRUE(store->Agent().SaveStep(ctx, delegated).has_value());
  AddStep(session, "user", "   ");
  // Longer than the naming will send: of these 5000 characters the request holds the first 1000.
  AddStep(session, "user", std::string(5000, 'q'));
  Turn turn = NewTurn(session, "  ");
  turn.ModelID = model;
  runner->NameConversation(ctx, turn);
  runner->WaitNaming();
  auto asked = Generated();
  // One request means the naming was the single unstreamed call, so asked[0] is the title's.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["messages"][1]["content"], "User: " + std::string(1000, 'q'));
}

}  // namespace
}  // namespace kuv::agent
