// The brain, brain_write and memory tools against the test database: called
// directly for their rules, and through whole turns with a scripted model.
#include "tools/brain/brain.h"

#include <gtest/gtest.h>

#include "agent/scripted.h"
#include "agent/testkit.h"
#include "chat/stream.h"

namespace kuv::tools::brain {
namespace {

using agent::Calls;
using agent::Says;

// Sets up four brains for the tests. Handbook (unlocked) and archive (locked) are handed to the
// tools as the assigned ones, memory backs the memory tool, and other is a real brain kept off the
// assigned list, so refusals for brains out of reach can be checked against something that exists.
class BrainToolsTest : public agent::testkit::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so control still
    // arrives here; without this check the lines below would use a store that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    handbook = NewBrain("Team Handbook", false);
    archive = NewBrain("Archive", true);
    memory = NewBrain("Agent memory", false);
    other = NewBrain("Finance", false);
    // The one category the fixture makes. The handbook starts with it and no documents, which the
    // discover and empty-search checks depend on.
    policies = NewCategory(handbook, "Policies");
  }

  // The id is read back from b after CreateBrain, which fills it in; the update for a locked brain
  // and the returned value both rely on that.
  int64_t NewBrain(const std::string& name, bool locked) {
    model::Brain b;
    b.WorkspaceID = workspace_id;
    b.Name = name;
    b.Locked = locked;
    auto r = store->Brains().CreateBrain(ctx, b, actor);
    EXPECT_TRUE(r) << r.error().Message();
    // A locked brain is saved a second time with Locked still set, so the fixture does not depend
    // on creation storing that flag.
    if (locked) {
      auto u = store->Brains().UpdateBrain(ctx, b, actor);
      EXPECT_TRUE(u) << u.error().Message();
    }
    return b.ID;
  }

  int64_t NewCategory(int64_t brain, const std::string& name) {
    model::BrainCategory c;
    c.BrainID = brain;
    c.Name = name;
    auto r = store->Brains().CreateCategory(ctx, workspace_id, c, actor);
    EXPECT_TRUE(r) << r.error().Message();
    return c.ID;
  }

  // Runs one handler directly, with no validator and no turn around it. A refusal still arrives as
  // a successful result, with its kind in Err and its message in the JSON content, so a failed r
  // here means the call itself broke, for example in the store.
  base::Json Call(const tool::Handler& h, const base::Json& args, std::string* kind = nullptr) {
    tool::Call c;
    c.WorkspaceID = workspace_id;
    c.Args = args.dump();
    auto r = h(ctx, c);
    EXPECT_TRUE(r) << r.error().Message();
    // The expectation above does not stop the test, so an empty value is returned rather than
    // reading through a failed result.
    if (!r) return {};
    if (kind != nullptr) *kind = r->Err;
    return base::Json::parse(r->Content);
  }

  std::vector<int64_t> Assigned() { return {handbook, archive}; }

  // Id 0 with a name is also what the brain source builds for a turn that has no WriterID.
  model::Actor actor{0, "Scout"};
  int64_t handbook = 0, archive = 0, memory = 0, other = 0, policies = 0;
};

// The validator and the handler each plan from the raw arguments, so the card must be checked
// before the write runs: once "Refunds" exists, the same arguments plan as an update instead of an
// add.
TEST_F(BrainToolsTest, SavingATitleAgainUpdatesTheSameDocument) {
  auto write = WriteHandler(store->Brains(), Assigned(), actor);
  auto validate = WriteValidator(store->Brains(), Assigned());
  // The brain is given by slug and the category in lower case; the card and the answer must still
  // show the stored spellings, "Team Handbook" and "Policies".
  const base::Json first = {{"operation", "save_document"},
                            {"brain", "team-handbook"},
                            {"category", "policies"},
                            {"title", "Refunds"},
                            {"content", "Refund within 30 days."}};
  tool::Call c{.WorkspaceID = workspace_id, .Args = first.dump()};
  auto v1 = validate(ctx, c);
  ASSERT_TRUE(v1.OK);
  EXPECT_EQ(v1.ApprovalTitle, "Add a knowledge document");
  EXPECT_EQ(v1.ApprovalPrompt, "Add \"Refunds\" to Team Handbook / Policies.");
  const base::Json saved = Call(write, first);
  EXPECT_EQ(saved["saved"], "document");
  EXPECT_EQ(saved["category"], "Policies");

  base::Json second = first;
  // Only the letter case differs, so this checks that the title lookup ignores case. The card
  // quotes the title as given now, not as first stored.
  second["title"] = "REFUNDS";
  second["content"] = "Refund within 60 days.";
  c.Args = second.dump();
  auto v2 = validate(ctx, c);
  ASSERT_TRUE(v2.OK);
  EXPECT_EQ(v2.ApprovalTitle, "Update a knowledge document");
  EXPECT_EQ(v2.ApprovalPrompt, "Update \"REFUNDS\" in Team Handbook / Policies.");
  // An equal id proves that the second save replaced the first document rather than adding one
  // beside it.
  EXPECT_EQ(Call(write, second)["id"], saved["id"]);
}

TEST_F(BrainToolsTest, RefusalsSayWhatIsWrong) {
  auto write = WriteHandler(store->Brains(), Assigned(), actor);
  // A real document in a brain that is not assigned. Because its id exists, the refusal expected
  // for it has to come from the reach check and not from a failed lookup.
  auto doc_elsewhere = [&] {
    model::BrainDocument d;
    d.CategoryID = NewCategory(other, "Ledgers");
    d.Title = "Q1";
    d.Content = "numbers";
    EXPECT_TRUE(store->Brains().SaveDocument(ctx, workspace_id, d, {}, actor));
    return d.ID;
  }();
  struct Case {
    base::Json args;
    std::string error;
  };
  // Several cases leave out later arguments on purpose, which pins the order of the checks: the
  // archive case has no name yet is refused as read-only, and the "Nope" case has no title or
  // content yet is refused for its category. "Save_category" shows that operations are
  // case-sensitive, unlike brain names. "seven" fails the type check before any operation is
  // chosen.
  const std::vector<Case> cases = {
      {{{"operation", " "}},
       "\"operation\" is required: one of save_category, save_document, import, delete_document, delete_category."},
      {{{"operation", "Save_category"}}, "unknown operation \"Save_category\"."},
      {{{"operation", "save_category"}, {"brain", "archive"}},
       "the \"Archive\" knowledge base is read-only and cannot be changed."},
      {{{"operation", "save_category"}, {"brain", "Finance"}, {"name", "x"}},
       "that knowledge base is not one of yours; use the brain tool's discover to list what you can reach."},
      {{{"operation", "save_document"}, {"brain", "Team Handbook"}, {"category", "Nope"}},
       "no category \"Nope\" in \"Team Handbook\"; create it first with save_category, or pick an existing one (the "
       "brain tool's discover lists them)."},
      {{{"operation", "save_document"},
        {"brain", "Team Handbook"},
        {"category", "Policies"},
        {"title", "T"},
        {"content", "  \n"}},
       "document \"content\" is required."},
      {{{"operation", "import"}, {"brain", "Team Handbook"}, {"category", "Policies"}, {"markdown", "## Not top\n"}},
       "no documents found; each document must start with a top-level Markdown heading (a line beginning with \"# "
       "\")."},
      {{{"operation", "delete_document"}, {"document", doc_elsewhere}}, "that document is not one you can reach."},
      {{{"operation", "delete_document"}, {"document", 999999}}, "that document was not found."},
      {{{"operation", "save_document"}, {"document", "seven"}}, "the arguments were not valid JSON."},
  };
  for (const Case& c : cases) {
    std::string kind;
    const base::Json answer = Call(write, c.args, &kind);
    EXPECT_EQ(kind, "bad_arguments") << c.args.dump();
    // Reading with a default turns an answer without an error into a failed comparison that names
    // the case, instead of an exception that ends the loop.
    EXPECT_EQ(answer.value("error", ""), c.error) << c.args.dump();
  }
}

// Three headings count here: Travel, Empty and Travel again. The first two create documents and
// the third finds the first one by title, giving 2 created and 1 updated. "## Trains" and
// "#NoSpace" are body text, and the spaces and carriage return after the first "# Travel" are
// trimmed from its title.
TEST_F(BrainToolsTest, ImportSplitsAtTopLevelHeadingsAndUpdatesByTitle) {
  auto write = WriteHandler(store->Brains(), Assigned(), actor);
  const base::Json args = {{"operation", "import"},
                           {"brain", "Team Handbook"},
                           {"category", "Policies"},
                           {"markdown",
                            "intro dropped\n# Travel  \r\nBook early.\n## Trains\nSecond class.\n#NoSpace\n"
                            "# Empty\n# Travel\nReplaced."}};
  const base::Json answer = Call(write, args);
  EXPECT_EQ(
      answer,
      (base::Json{
          {"imported", true}, {"created", 2}, {"updated", 1}, {"brain", "Team Handbook"}, {"category", "Policies"}}));
  auto travel = store->Brains().DocumentByTitle(ctx, workspace_id, policies, "Travel");
  ASSERT_TRUE(travel);
  EXPECT_EQ(store->Brains().Document(ctx, workspace_id, travel->ID)->Content, "Replaced.");
  auto empty = store->Brains().DocumentByTitle(ctx, workspace_id, policies, "Empty");
  ASSERT_TRUE(empty);
  // An import accepts a heading with nothing under it, while save_document refuses blank content.
  EXPECT_EQ(store->Brains().Document(ctx, workspace_id, empty->ID)->Content, "");
}

TEST_F(BrainToolsTest, ReadingFindsBrainsBySlugAndKeepsToTheAssignedOnes) {
  auto read = ReadHandler(store->Brains(), Assigned());
  // The blanks around the operation are deliberate: the handler compares the trimmed text.
  const base::Json found = Call(read, {{"operation", " discover "}});
  ASSERT_EQ(found["brains"].size(), 2u);
  // Archive comes first although Assigned() lists the handbook first, so the answer does not
  // follow the order of the assigned ids.
  EXPECT_EQ(found["brains"][0]["brain"], "Archive");
  EXPECT_EQ(found["brains"][0]["read_only"], true);
  EXPECT_EQ(found["brains"][1]["categories"], base::Json::array({"Policies"}));

  std::string kind;
  EXPECT_EQ(Call(read, {{"operation", "search"}, {"query", "refund"}, {"brain", "Finance"}}, &kind)["error"],
            "that knowledge base is not one of yours; use discover to list what you can reach.");
  // A count of 0 shows that the brain was matched in spite of its letter case and punctuation: the
  // handbook has no documents yet, whereas a failed match would give an error and no count at all.
  EXPECT_EQ(Call(read, {{"operation", "search"}, {"query", "refund"}, {"brain", "TEAM handbook!"}})["count"], 0);
  EXPECT_EQ(Call(read, {{"operation", "Get"}}, &kind)["error"],
            "unknown operation \"Get\"; use discover, search or get.");
}

// The turn's tools as an agent gets them from the brain source: brain and
// brain_write registered, rebound to its brains, memory appended for its
// memory brain.
tool::Loadout AgentTools(store::Store& st, const std::vector<int64_t>& assigned, int64_t memory_brain,
                         const model::Actor& actor) {
  // Registering builds the tools bound to no brains. The two Fit calls then swap in handlers for
  // the given brains, so leaving out the first would have the brain tool refuse every document.
  tools::Sources sources;
  sources.Add(NewSource(Over(st.Brains())));
  tool::Registry registry;
  EXPECT_TRUE(sources.Register(registry));
  // Memory is not asked for here because the source never registers it; it joins the loadout in
  // the memory phase.
  tool::Loadout l = registry.Load({"brain", "brain_write"});
  const base::Context ctx = base::Context::Background();
  // The fitting has to refer to l rather than hold a copy, since l is what gets returned once both
  // phases have changed it.
  tools::Fitting turn{
      .Ctx = ctx, .Loadout = l, .Brains = assigned, .WriterName = actor.Name, .MemoryBrainID = memory_brain};
  EXPECT_TRUE(sources.Fit(tools::Phase::kAgent, turn));
  EXPECT_TRUE(sources.Fit(tools::Phase::kMemory, turn));
  return l;
}

// One turn uses all three scripted replies in order: the write, the search that must already see
// the written document, and the closing text.
TEST_F(BrainToolsTest, AnAgentsDocumentIsFoundBySearchWithItsSnippet) {
  provider->Add(Calls({{"w1", "brain_write",
                        base::Json{{"operation", "save_document"},
                                   {"brain", "Team Handbook"},
                                   {"category", "Policies"},
                                   {"title", "Expenses"},
                                   {"content", "Receipts are scanned and filed within five working days."}}
                            .dump()}}));
  // The two words are not next to each other in the document ("Receipts are scanned and filed"),
  // so the search has to match them separately.
  provider->Add(Calls({{"r1", "brain", R"({"operation":"search","query":"receipts filed"})"}}));
  provider->Add(Says({"Done."}));
  auto runner = MakeRunner();
  const int64_t session = MakeSession();
  auto log = std::make_shared<agent::testkit::FrameLog>();
  chat::Stream out(log, chat::Show{});
  auto tools = AgentTools(*store, Assigned(), memory, actor);
  ASSERT_TRUE(runner->Run(ctx, out, NewTurn(session, "File the expenses rule.", tools)));

  // The result is looked up by the call id given in the script, which checks what the turn
  // recorded for that call.
  const std::string result = Text("SELECT result FROM agent_tool_calls WHERE tool_call_id = 'r1'");
  const base::Json answer = base::Json::parse(result);
  ASSERT_EQ(answer["count"], 1) << result;
  EXPECT_EQ(answer["results"][0]["title"], "Expenses");
  EXPECT_EQ(answer["results"][0]["brain"], "Team Handbook");
  EXPECT_EQ(answer["results"][0]["snippet"], "Receipts are scanned and filed within five working days.");
}

// Two turns in separate sessions share four scripted replies: the save and its closing text, then
// the search and its closing text. Only the store links the sessions, so the hit in the second
// proves that the note outlived the first.
TEST_F(BrainToolsTest, WhatTheMemoryToolSavesALaterConversationReads) {
  provider->Add(Calls({{"m1", "memory",
                        base::Json{{"operation", "save"},
                                   {"category", "Customers"},
                                   {"title", "Acme invoices"},
                                   {"content", "\nAcme wants invoices as PDF, never as spreadsheets.\n"}}
                            .dump()}}));
  provider->Add(Says({"Noted."}));
  // A limit of 40 is above the maximum of 25 that the schema names, and the search is still
  // answered rather than refused.
  provider->Add(Calls({{"m2", "memory", R"({"operation":"search","query":"acme invoices","limit":40})"}}));
  provider->Add(Says({"Found it."}));
  auto runner = MakeRunner();
  auto log = std::make_shared<agent::testkit::FrameLog>();
  chat::Stream out(log, chat::Show{});
  auto tools = AgentTools(*store, Assigned(), memory, actor);
  ASSERT_TRUE(runner->Run(ctx, out, NewTurn(MakeSession(), "Remember Acme's preference.", tools)));
  ASSERT_TRUE(runner->Run(ctx, out, NewTurn(MakeSession(), "How does Acme want invoices?", tools)));

  const base::Json saved = base::Json::parse(Text("SELECT result FROM agent_tool_calls WHERE tool_call_id = 'm1'"));
  EXPECT_EQ(saved["memory"], "saved");
  const base::Json found = base::Json::parse(Text("SELECT result FROM agent_tool_calls WHERE tool_call_id = 'm2'"));
  ASSERT_EQ(found["count"], 1) << found.dump();
  EXPECT_EQ(found["results"][0]["brain_id"], memory);

  // Filed again under the category in other letter case: the same note, in
  // the category as it was first spelled, with its blank lines kept.
  auto mem = MemoryHandler(store->Brains(), memory, actor);
  const base::Json again = Call(
      mem, {{"operation", "save"}, {"category", "customers"}, {"title", "Acme invoices"}, {"content", "PDF only.\n"}});
  EXPECT_EQ(
      again,
      (base::Json{{"memory", "updated"}, {"id", saved["id"]}, {"category", "Customers"}, {"title", "Acme invoices"}}));
  const base::Json opened = Call(mem, {{"operation", "get"}, {"document", saved["id"]}});
  EXPECT_EQ(opened["document"]["content"], "PDF only.\n");

  std::string kind;
  // Filed in the handbook, which is assigned to this agent, and still refused: the memory tool
  // goes by its own brain and not by the assigned list.
  model::BrainDocument elsewhere;
  elsewhere.CategoryID = policies;
  elsewhere.Title = "Not a note";
  elsewhere.Content = "x";
  ASSERT_TRUE(store->Brains().SaveDocument(ctx, workspace_id, elsewhere, {}, actor));
  EXPECT_EQ(Call(mem, {{"operation", "get"}, {"document", elsewhere.ID}}, &kind)["error"],
            "that document is not in your memory.");
  EXPECT_EQ(Call(mem, {{"operation", "get"}, {"document", 987654}}, &kind)["error"], "that memory was not found.");
  // Whitespace alone counts as no content, and this is checked before the category "c" would be
  // created.
  EXPECT_EQ(Call(mem, {{"operation", "save"}, {"category", "c"}, {"title", "t"}, {"content", " \t"}}, &kind)["error"],
            "\"content\" is required.");
  EXPECT_EQ(Call(mem, {{"operation", "Search"}}, &kind)["error"],
            "unknown operation \"Search\"; use search, save or get.");
}

}  // namespace
}  // namespace kuv::tools::brain
