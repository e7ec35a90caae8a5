// look_back: every refusal with its sentence and kind, the windows of long
// answers counted in characters, spans of steps and their limit, search
// and its snippets, each agent's own view of the conversation, and files
// read from their kept text or, where that is gone, from the extraction.
#include "app/lookback.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/delegation.h"
#include "agent/transcript.h"
#include "app/app_test_util.h"
#include "base/text.h"
#include "filestore/filestore.h"
#include "store/content.h"
#include "store/conversations.h"
#include "store/delegations/delegations.h"

namespace kuv::app {
namespace {

using base::Json;
using testutil::AppTest;

// Fills in what the tests over plain steps need; session, workspace and call ID stay unset here,
// and LookBackTest::Add supplies them when a step goes into the store.
model::ToolCall Call(std::string tool, std::string args, std::string result) {
  model::ToolCall c;
  c.ToolName = std::move(tool);
  c.Args = std::move(args);
  c.Result = std::move(result);
  c.Status = "completed";
  return c;
}

// The number given here is the one refs and spans name, as long as the step is passed straight to
// the functions. Tests that store the step pass 0 and go by the number on the step that Add
// returns. Delegation, runbook and attachment fields are left to the caller.
model::AgentStep Step(int64_t seq, std::string kind, std::string text, std::vector<model::ToolCall> calls = {}) {
  model::AgentStep s;
  s.Seq = seq;
  s.Kind = std::move(kind);
  s.Text = std::move(text);
  s.ToolCalls = std::move(calls);
  return s;
}

// Checks two layers: that the call gave a value at all, and that this value is not a refusal.
// Without a value it returns null JSON, so the test reports the failure and goes on instead of
// reading an empty result.
Json Content(const base::Result<tool::Result>& r) {
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_FALSE(r->Failed()) << r->Content;
  return Json::parse(r->Content);
}

// The kind and sentence of a refusal.
std::pair<std::string, std::string> Refusal(const base::Result<tool::Result>& r) {
  // A refusal is still a value: the kind is in Err, and the sentence is under "error" in the JSON
  // content. A content without that key gives an empty sentence, which then fails the comparison.
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  return {r->Err, Json::parse(r->Content).value("error", "")};
}

// A string of n characters, mixing one-, two- and three-byte characters and
// an invalid byte, each counted as one.
std::string Characters(size_t n) {
  // Four characters take 1 + 2 + 3 + 1 = 7 bytes, so 45000 characters are 78750 bytes and a window
  // cut by bytes could not pass for one cut by characters.
  static const std::string kinds[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xff"};
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kinds[i % 4];
  return s;
}

// The same text as an answer carries it: the invalid byte as U+FFFD.
std::string Shown(std::string s) {
  // One invalid byte becomes one three-byte character, so the text grows in bytes while its
  // character count stays the same. The search resumes after the three bytes just written.
  for (size_t at = 0; (at = s.find('\xff', at)) != std::string::npos; at += 3) s.replace(at, 1, "\xef\xbf\xbd");
  return s;
}

TEST(LookBack, RefsReadAnswersAndArgumentsInWindowsOfCharacters) {
  // 45000 characters make three readings: 0 to 20000, 20000 to 40000, and a last one of 5000.
  const std::string long_answer = Characters(45000);
  const std::string shown = Shown(long_answer);
  const std::vector<model::AgentStep> steps = {
      Step(211, "assistant", "", {Call("read_file", "{}", "short")}),
      Step(212, "assistant", "",
           {Call("web_fetch", R"({"url":"https://example.com"})", long_answer), Call("current_time", "{}", "")}),
  };

  // Blanks around the ref and a leading zero are accepted, and the answer names the call in its
  // plain form, 212.1. An empty part reads the answer.
  Json first = Content(LookBackRef(steps, " 212.01 ", "", 0));
  EXPECT_EQ(first["ref"], "212.1");
  EXPECT_EQ(first["tool"], "web_fetch");
  EXPECT_EQ(first["part"], "answer");
  EXPECT_EQ(first["characters"], 45000);
  EXPECT_EQ(first["from"], 0);
  EXPECT_EQ(first["to"], 20000);
  EXPECT_EQ(first["more"], true);
  const std::string window = first["content"];
  EXPECT_EQ(base::RuneCount(window), 20000u);
  EXPECT_TRUE(shown.starts_with(window));

  // "to" is the end of what was read, not from plus the window: 40000 + 20000 would pass the end,
  // so it stops at 45000 and "more" turns false.
  Json last = Content(LookBackRef(steps, "212.1", "answer", 40000));
  EXPECT_EQ(last["to"], 45000);
  EXPECT_EQ(last["more"], false);
  EXPECT_EQ(base::RuneCount(last["content"].get<std::string>()), 5000u);
  EXPECT_TRUE(shown.ends_with(last["content"].get<std::string>()));
  // The windows meet: nothing is lost or read twice between them.
  Json middle = Content(LookBackRef(steps, "212.1", "", 20000));
  EXPECT_EQ(window + middle["content"].get<std::string>() + last["content"].get<std::string>(), shown);

  Json args = Content(LookBackRef(steps, "212.1", "arguments", 0));
  EXPECT_EQ(args["content"], R"({"url":"https://example.com"})");
  EXPECT_EQ(args["part"], "arguments");

  // An empty answer can be read from 0, although 0 is not below its length of 0; this is the one
  // case where from may equal the character count.
  Json empty = Content(LookBackRef(steps, "212.2", "", 0));
  EXPECT_EQ(empty["characters"], 0);
  EXPECT_EQ(empty["to"], 0);
  EXPECT_EQ(empty["more"], false);
  EXPECT_EQ(empty["content"], "");
  // Comparing the whole dump pins the set of fields and their order, so a field added, dropped or
  // renamed fails here.
  EXPECT_EQ(Content(LookBackRef(steps, "211.1", "", 0)).dump(),
            R"({"characters":5,"content":"short","from":0,"more":false,"part":"answer","ref":"211.1","to":5,)"
            R"("tool":"read_file"})");

  // Calls in a step are numbered from 1, which makes 212.0 malformed rather than merely absent.
  // The other forms lack a number, carry a sign or have a second dot.
  for (const char* malformed : {"212.0", "212", "212.", ".1", "-1.1", "212.1.1"}) {
    EXPECT_EQ(Refusal(LookBackRef(steps, malformed, "", 0)),
              std::make_pair(std::string("bad_arguments"),
                             std::string("ref must look like \"212.1\": a step and a call in it")))
        << malformed;
  }
  // A well-formed ref that names no call is "failed", not "bad_arguments": step 212 exists but
  // holds two calls.
  EXPECT_EQ(Refusal(LookBackRef(steps, "212.3", "", 0)),
            std::make_pair(std::string("failed"), std::string("there is no call 212.3 in this conversation")));
  EXPECT_EQ(Refusal(LookBackRef(steps, "212.1", "Arguments", 0)),
            std::make_pair(std::string("bad_arguments"), std::string("part must be \"answer\" or \"arguments\"")));
  // The two values lie just outside the range on either side. With 45000 characters the last valid
  // start is 44999, so asking to read on from the very end is refused rather than answered with
  // nothing.
  for (int64_t from : {int64_t{45000}, int64_t{-1}}) {
    EXPECT_EQ(Refusal(LookBackRef(steps, "212.1", "", from)),
              std::make_pair(std::string("bad_arguments"), std::string("from must be between 0 and 44999")));
  }
}

TEST(LookBack, SpansOfStepsAreWrittenAsLinesUpToTheirLimit) {
  struct Span {
    const char* text;
    std::optional<std::pair<int64_t, int64_t>> parsed;
  };
  // Blanks are allowed around each number, and a range may start and end at the same step. A
  // reversed range, a sign, a missing end or a third number gives no span at all.
  const Span spans[] = {
      {"120 - 140", std::pair<int64_t, int64_t>{120, 140}},
      {" 212 ", std::pair<int64_t, int64_t>{212, 212}},
      {"7-7", std::pair<int64_t, int64_t>{7, 7}},
      {"140-120", std::nullopt},
      {"-5", std::nullopt},
      {"5-", std::nullopt},
      {"a-b", std::nullopt},
      {"+5", std::nullopt},
      {"1-2-3", std::nullopt},
  };
  for (const auto& s : spans) EXPECT_EQ(ParseSpan(s.text), s.parsed) << s.text;

  // The text is trimmed before it is written, and Reasoning is set only to show that it stays out
  // of the line.
  model::AgentStep person = Step(3, "user", "  Find the invoice  ");
  person.Reasoning = "never shown";
  // A text of nothing but line breaks writes no "Assistant:" line, so the call's line stands
  // alone. Its sizes are in characters: the arguments count 9, and the answer counts 3 although it
  // takes 5 bytes.
  model::AgentStep answer = Step(4, "assistant", "\n\n", {Call("search", "{\"q\":\"x\"}", "\xc3\xa9t\xc3\xa9")});
  EXPECT_EQ(StepLines(person), "[step 3] Person: Find the invoice\n");
  EXPECT_EQ(StepLines(answer), "[step 4] Called search (ref 4.1): sent 9 characters, answered 3.\n");

  // Lines of 15000, 4000 and 3000 characters: the third does not fit.
  auto sized = [](int64_t seq, size_t chars) {
    // The frame, 23 bytes for a three-digit step, is taken off so that the whole line with its
    // newline has the wanted length. chars must be at least the frame's size, or the unsigned
    // subtraction wraps.
    const size_t frame = fmt::format("[step {}] Assistant: \n", seq).size();
    return Step(seq, "assistant", std::string(chars - frame, 'x'));
  };
  // In 120-140 the lines add up to 15000 + 4000 = 19000, and 3000 more would pass 20000. Step 121
  // is blank and adds nothing; step 150 lies outside the span.
  const std::vector<model::AgentStep> steps = {sized(120, 15000), Step(121, "assistant", " "), sized(125, 4000),
                                               sized(130, 3000), sized(150, 40)};
  Json read = Content(LookBackSteps(steps, "120 - 140"));
  EXPECT_EQ(read["steps"], "120 - 140");
  EXPECT_EQ(base::RuneCount(read["content"].get<std::string>()), 19000u);
  // The note names the first step left out, so the next request can start exactly there; 130-140
  // then fits and carries no note.
  EXPECT_EQ(read["more"], "steps from 130 on did not fit: ask for them");
  EXPECT_FALSE(Content(LookBackSteps(steps, "130-140")).contains("more"));

  // One step longer than the limit is still shown whole.
  const std::vector<model::AgentStep> huge = {sized(9, 30000)};
  Json whole = Content(LookBackSteps(huge, "9"));
  EXPECT_EQ(base::RuneCount(whole["content"].get<std::string>()), 30000u);
  EXPECT_FALSE(whole.contains("more"));

  EXPECT_EQ(Refusal(LookBackSteps(steps, "140-120")),
            std::make_pair(std::string("bad_arguments"),
                           std::string("steps must be a step, like \"212\", or a range, like \"120-140\"")));
  // Step 121 exists but writes no line, which counts as nothing said or done. The sentence repeats
  // the span as it was given, blanks included, hence the double space.
  EXPECT_EQ(Refusal(LookBackSteps(steps, " 121 ")),
            std::make_pair(std::string("failed"), std::string("nothing was said or done in steps  121 ")));
}

TEST(LookBack, SearchFindsTheFirstPlaceInEachPieceWithTheWordsAroundIt) {
  // The snippet's start, 100 bytes before the match, falls inside the euro
  // sign.
  const std::string around = "\xe2\x82\xac" + std::string(99, 'c') + "invoice 42, invoice 43";
  // In the answer the match starts at byte 99 + 3 + 99 = 201. Going back 100 gives byte 101, the
  // last byte of the euro sign that starts at 99. The second "invoice" in the same answer must not
  // make a second hit.
  const std::vector<model::AgentStep> steps = {
      Step(1, "user", "Where is the invoice?"),
      Step(2, "assistant", "", {Call("mail_search", R"({"q":"INVOICE"})", std::string(99, 'b') + around)}),
      Step(3, "assistant", "Nothing here"),
  };
  // The words are trimmed and matched without regard to case, so "Invoice" finds both "invoice"
  // and "INVOICE"; the answer echoes them trimmed but with their case kept.
  Json found = Content(LookBackSearch(steps, "  Invoice "));
  EXPECT_EQ(found["search"], "Invoice");
  EXPECT_EQ(found["found"], 3) << "one hit per piece: the text, the answer, the arguments";
  EXPECT_FALSE(found.contains("more"));
  const Json& hits = found["hits"];
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].dump(), R"({"step":1,"where":"the person said","snippet":"Where is the invoice?"})");
  EXPECT_EQ(hits[1]["where"], "what mail_search answered (ref 2.1)");
  EXPECT_EQ(hits[1]["snippet"].get<std::string>(), around) << "the start moved back to the euro sign's first byte";
  EXPECT_EQ(hits[2]["where"], "what mail_search was sent (ref 2.1, part arguments)");

  // Where lower-casing changes a piece's length (the two bytes of a
  // dotted capital I lower to one), the words must match as written.
  const std::vector<model::AgentStep> dotted = {Step(5, "assistant", "\xc4\xb0stanbul Invoice"),
                                                Step(6, "assistant", "\xc4\xb0stanbul invoice")};
  // Only step 5 has the words in the case asked for. Step 6 differs in one letter's case and is
  // not found, though in a piece of unchanged length it would be.
  Json exact = Content(LookBackSearch(dotted, "Invoice"));
  EXPECT_EQ(exact["found"], 1);
  EXPECT_EQ(exact["hits"][0]["step"], 5);

  std::vector<model::AgentStep> many;
  for (int64_t i = 0; i < 25; ++i) many.push_back(Step(i, "assistant", "the same words"));
  Json capped = Content(LookBackSearch(many, "same"));
  // "found" counts the hits given, not the places that exist: 25 steps match and it says 20.
  EXPECT_EQ(capped["found"], 20);
  EXPECT_EQ(capped["hits"].size(), 20u);
  EXPECT_EQ(capped["more"], "only the first 20 places are shown: search for something more precise");

  // Finding nothing is an ordinary answer with a note and no "hits" list, not a refusal; Content
  // would report a refusal.
  EXPECT_EQ(Content(LookBackSearch(steps, "receipt")).dump(),
            R"({"found":0,"note":"nothing in this conversation says that","search":"receipt"})");
}

// Runs look_back through its handlers against a real store, with one workspace, one person and one
// chat session that the helpers below attach everything to.
class LookBackTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (SetUpEnded()) return;
    // A fatal failure inside Build only returns from Build, so it is checked here to keep the
    // lines below from using an application that was not built.
    ASSERT_NO_FATAL_FAILURE(Build());
    ws = MakeWorkspace("acme");
    person = MakeUser("ada@example.com", "pw", {ws.ID});
    chat.WorkspaceID = ws.ID;
    chat.UserID = person.ID;
    chat.Channel = "chat";
    ASSERT_TRUE(st->Agent().CreateSession(ctx, chat).has_value());
  }

  // Stored under the conversation's next number; the step as stored.
  model::AgentStep Add(model::AgentStep step) {
    step.SessionID = chat.ID;
    for (auto& c : step.ToolCalls) {
      c.SessionID = chat.ID;
      c.WorkspaceID = ws.ID;
      // The counter runs over the whole test, so the first call stored is "call_1"; the delegation
      // test relies on that name as its parent call.
      c.ToolCallID = fmt::format("call_{}", ++calls);
    }
    auto added = st->Agent().AddStep(ctx, step);
    EXPECT_TRUE(added.has_value()) << added.error().Message();
    return step;
  }

  // Creates only the attachment's record, with no kept text and no link to a step. A file counts
  // as part of the conversation once a stored step lists the returned ID.
  std::string Attach(const std::string& name, std::optional<std::string> extraction) {
    model::Attachment at;
    at.WorkspaceID = ws.ID;
    at.UserID = person.ID;
    at.PublicID = fmt::format("at_{:0>22}", ++files);
    at.FileName = name;
    at.FileType = "pdf";
    at.SizeBytes = 10;
    if (extraction) {
      at.Extraction = *extraction;
      at.ExtractedAt = base::SystemClock().Now();
    }
    EXPECT_TRUE(st->Attachments().Create(ctx, at).has_value());
    return at.PublicID;
  }

  // A negative session stands for the test's chat, which leaves 0 free to mean that there is no
  // conversation.
  base::Result<tool::Result> Ask(const tool::Handler& h, std::string args, int64_t session = -1) {
    return h(ctx, tool::Call{.WorkspaceID = ws.ID,
                             .UserID = person.ID,
                             .SessionID = session < 0 ? chat.ID : session,
                             .Name = "look_back",
                             .Args = std::move(args)});
  }

  model::Workspace ws;
  model::User person;
  model::AgentSession chat;
  int calls = 0, files = 0;
};

TEST_F(LookBackTest, EachAgentReadsOnlyItsOwnViewAndRefusalsAreAnswers) {
  if (SetUpEnded()) return;
  // The person, the main agent's call, a sub-agent's call.
  const auto asked = Add(Step(0, "user", "Check the clock"));
  // This must be the first tool call added, since the delegation and the sub-agent's step below
  // name it as "call_1".
  const auto own = Add(Step(0, "assistant", "", {Call("delegate", R"({"agent":"researcher"})", R"("own")")}));
  model::AgentDelegation d;
  d.SessionID = chat.ID;
  d.WorkspaceID = ws.ID;
  d.ParentToolCallID = "call_1";
  d.AgentKey = "researcher";
  d.Mode = "continue";
  d.Status = "running";
  ASSERT_TRUE(store::delegations::Of(*st).CreateDelegation(ctx, d).has_value());
  model::AgentStep sub = Step(0, "assistant", "", {Call("current_time", "{}", R"({"time":"12:00"})")});
  // These three fields tie the step to the delegation, and the filter built from the same agent,
  // parent call and delegation ID picks it out. d.ID may be read only after CreateDelegation.
  sub.AgentKey = "researcher";
  sub.ParentToolCallID = "call_1";
  sub.DelegationID = d.ID;
  sub = Add(sub);
  const std::string own_ref = fmt::format("{}.1", own.Seq), sub_ref = fmt::format("{}.1", sub.Seq);
  auto ref = [](const std::string& r) { return fmt::format(R"({{"ref":"{}"}})", r); };

  const auto gateway = a->ReadBack->GatewayLookBack().second;
  auto [schema, delegated] = a->ReadBack->LookBack(agent::AgentRunSteps("researcher", "call_1", d.ID));
  EXPECT_EQ(schema.Name, "look_back");
  EXPECT_EQ(schema.Kind, tool::kInternal);
  EXPECT_EQ(schema.FriendlyNarration, "Looking back in the conversation");
  EXPECT_FALSE(schema.RequiresApproval);

  EXPECT_EQ(Content(Ask(gateway, ref(own_ref)))["content"], R"("own")");
  EXPECT_EQ(Content(Ask(delegated, ref(sub_ref)))["content"], R"({"time":"12:00"})");
  EXPECT_EQ(Refusal(Ask(delegated, ref(own_ref))),
            std::make_pair(std::string("failed"), fmt::format("there is no call {} in this conversation", own_ref)))
      << "the main agent's call is not in the sub-agent's view";
  // The separation holds the other way too, and the sentence is the same as for a call that does
  // not exist.
  EXPECT_EQ(Refusal(Ask(gateway, ref(sub_ref))).second,
            fmt::format("there is no call {} in this conversation", sub_ref));

  struct Row {
    const char* args;
    int64_t session;
    const char* kind;
    const char* sentence;
  };
  // Wrong types count as invalid JSON. A blank ref counts as not given, and part and from do not
  // count as one of the four ways to ask. Session 0 is refused even for a sound search.
  const Row rows[] = {
      {"not json", -1, "bad_arguments", "the arguments are not valid JSON"},
      {R"({"ref":5})", -1, "bad_arguments", "the arguments are not valid JSON"},
      {R"({"ref":"1.1","from":1.5})", -1, "bad_arguments", "the arguments are not valid JSON"},
      {"{}", -1, "bad_arguments", "give exactly one of ref, file, steps or search"},
      {R"({"ref":"  ","part":"answer","from":3})", -1, "bad_arguments",
       "give exactly one of ref, file, steps or search"},
      {R"({"ref":"1.1","search":"clock"})", -1, "bad_arguments", "give exactly one of ref, file, steps or search"},
      {R"({"search":"clock"})", 0, "failed", "there is no conversation to look back in"},
      {R"({"ref":"one"})", -1, "bad_arguments", "ref must look like \"212.1\": a step and a call in it"},

      {R"({"file":"at_nothing"})", -1, "failed", "no file at_nothing was attached in this conversation"},
      {R"({"steps":"x"})", -1, "bad_arguments", "steps must be a step, like \"212\", or a range, like \"120-140\""},
      {R"({"steps":"40-50"})", -1, "failed", "nothing was said or done in steps 40-50"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Refusal(Ask(gateway, r.args, r.session)), std::make_pair(std::string(r.kind), std::string(r.sentence)))
        << r.args;
  }
  EXPECT_EQ(Refusal(Ask(gateway, fmt::format(R"({{"ref":"{}","part":"both"}})", own_ref))),
            std::make_pair(std::string("bad_arguments"), std::string("part must be \"answer\" or \"arguments\"")));
  // The stored answer is "own" with its quotes, 5 characters, so 4 is the last valid start.
  EXPECT_EQ(Refusal(Ask(gateway, fmt::format(R"({{"ref":"{}","from":5}})", own_ref))),
            std::make_pair(std::string("bad_arguments"), std::string("from must be between 0 and 4")));
  EXPECT_EQ(Content(Ask(gateway, fmt::format(R"({{"steps":"{}-{}"}})", asked.Seq, sub.Seq)))["content"],
            fmt::format("[step {0}] Person: Check the clock\n"
                        "[step {1}] Called delegate (ref {1}.1): sent 22 characters, answered 5.\n",
                        asked.Seq, own.Seq))
      << "the sub-agent's step is not the main agent's";

  // A runbook run sees the steps of its run's steps only.
  std::vector<model::AgentStep> run = {Step(3, "assistant", "opening"), Step(4, "assistant", "working")};
  // Both steps belong to run 5, but the first has no RunbookStep set, so RunWork drops it:
  // belonging to the run is not enough.
  run[0].RunbookRunID = 5;
  run[1].RunbookRunID = 5;
  run[1].RunbookStep = 1;
  const auto kept = RunWork(run, 5);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Seq, 4);
  EXPECT_TRUE(RunWork(run, 6).empty());
}

TEST_F(LookBackTest, AFileIsReadFromItsKeptTextOrElseFromItsExtraction) {
  if (SetUpEnded()) return;
  const std::string kept = Attach("report.pdf", std::nullopt);
  ASSERT_TRUE(a->Files.WriteText(ws.ID, kept, Characters(25000)).has_value());
  const std::string removed = Attach("scan.pdf", "what the reader made of it");
  const std::string lost = Attach("lost.pdf", std::nullopt);
  // It has an extraction and the same workspace and person, but the upload step does not list it,
  // so it must be refused all the same.
  const std::string elsewhere = Attach("other.pdf", "not attached here");
  model::AgentStep upload = Step(0, "user", "Here are my files");
  upload.Attachments = {kept, removed, lost};
  upload = Add(upload);
  const auto gateway = a->ReadBack->GatewayLookBack().second;

  // Blanks around the file's ID are ignored, and the answer gives the ID without them.
  Json first = Content(Ask(gateway, fmt::format(R"({{"file":" {} "}})", kept)));
  EXPECT_EQ(first["file"], kept);
  EXPECT_EQ(first["name"], "report.pdf");
  EXPECT_EQ(first["characters"], 25000);
  EXPECT_EQ(first["to"], 20000);
  EXPECT_EQ(first["more"], true);
  Json rest = Content(Ask(gateway, fmt::format(R"({{"file":"{}","from":20000}})", kept)));
  EXPECT_EQ(first["content"].get<std::string>() + rest["content"].get<std::string>(), Shown(Characters(25000)));

  Json extracted = Content(Ask(gateway, fmt::format(R"({{"file":"{}"}})", removed)));
  EXPECT_EQ(extracted["content"], "what the reader made of it");
  EXPECT_EQ(extracted["more"], false);

  // This file is attached, but has neither kept text nor an extraction, so the refusal differs
  // from the one for a file that was not attached.
  EXPECT_EQ(Refusal(Ask(gateway, fmt::format(R"({{"file":"{}"}})", lost))),
            std::make_pair(std::string("failed"), std::string("this file could not be read")));
  EXPECT_EQ(Refusal(Ask(gateway, fmt::format(R"({{"file":"{}"}})", elsewhere))).second,
            fmt::format("no file {} was attached in this conversation", elsewhere));
  EXPECT_EQ(Refusal(Ask(gateway, fmt::format(R"({{"file":"{}","from":30000}})", kept))).second,
            "from must be between 0 and 24999");
}

}  // namespace
}  // namespace kuv::app
