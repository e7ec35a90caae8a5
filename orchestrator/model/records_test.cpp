// The small operations that live on records, and the fixed catalogues.
#include <set>

#include <gtest/gtest.h>

#include "model/config_records.h"
#include "model/content.h"
#include "model/conversation.h"
#include "model/identity.h"
#include "model/permissions.h"

namespace kuv::model {
namespace {

// Made and Changed set separate pairs of fields, and Unchanged hands back the last changer as an
// Actor. On a new record that is id 0 with an empty name.
TEST(Authorship, RecordsWhoMadeAndWhoChanged) {
  Workspace w;
  EXPECT_EQ(w.Unchanged().UserID, 0);
  EXPECT_EQ(w.Unchanged().Name, "");

  w.Made({3, "Ana"});
  w.Changed({7, "Bo"});
  EXPECT_EQ(w.CreatedBy, 3);
  EXPECT_EQ(w.CreatedByName, "Ana");
  // Both pairs are set by now, so getting 7 and "Bo" shows that Unchanged reads the changer and
  // not the creator.
  Actor kept = w.Unchanged();
  EXPECT_EQ(kept.UserID, 7);
  EXPECT_EQ(kept.Name, "Bo");

  // An agent acts with user id 0 and its own name.
  w.Changed({0, "Gateway"});
  // Id 0 is stored as given and replaces the earlier 7; it does not mean "keep the previous user".
  // The creator's name stays untouched.
  EXPECT_EQ(w.UpdatedBy, 0);
  EXPECT_EQ(w.UpdatedByName, "Gateway");
  EXPECT_EQ(w.CreatedByName, "Ana");
}

TEST(PermissionCatalogue, HoldsTheSixtyNineEntriesInOrder) {
  const auto& cat = PermissionCatalogue();
  // This has to be an ASSERT, since the lines below index the vector up to 64 and would read past
  // the end of a shorter one.
  ASSERT_EQ(cat.size(), 69u);
  EXPECT_EQ(cat.front().Key, "*");
  EXPECT_EQ(cat.front().Area, "Everything");
  EXPECT_EQ(cat.front().Label, "Everything (superuser)");
  EXPECT_EQ(cat.back().Key, "oauth-clients:delete");
  EXPECT_EQ(cat.back().Area, "OAuth clients");

  struct Want {
    size_t index;
    const char* key;
    const char* area;
    const char* label;
  } wants[] = {
      {1, "users:view", "Users", "View"},
      {18, "machines:create", "Machines", "Add and download"},
      {29, "tools:view", "Tools", "View"},
      {30, "tools:edit", "Tools", "Edit"},
      {36, "skills:create", "Skills", "Import"},
      {47, "runbooks:run", "Runbooks", "Run from the chat"},
      {50, "chats:see_tools", "Chats", "See what tools it used, and their results"},
      {51, "apps:build", "Apps", "Have apps built, and run and use their own"},
      {57, "workflows:publish", "Workflows", "Publish"},
      {64, "mcp:connect", "Our MCP server", "Connect an external agent"},
  };
  // The rows sample places where a shift or a mixed-up label would show, such as the last verb of
  // an area or a verb whose label differs from its key.
  for (const auto& w : wants) {
    EXPECT_EQ(cat[w.index].Key, w.key) << w.index;
    EXPECT_EQ(cat[w.index].Area, w.area) << w.index;
    EXPECT_EQ(cat[w.index].Label, w.label) << w.index;
  }

  const auto& keys = PermissionKeys();
  ASSERT_EQ(keys.size(), cat.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], cat[i].Key);
  // A set drops duplicates, so equal sizes prove that no key appears twice.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
}

TEST(VendorCatalogue, HoldsTheSevenVendorsInOrder) {
  const auto& cat = VendorCatalogue();
  ASSERT_EQ(cat.size(), 7u);
  EXPECT_EQ(VendorKeys(), (std::vector<std::string>{"anthropic", "openai", "deepseek", "zai", "mistral", "azure-openai",
                                                    "openai-compatible"}));
  EXPECT_EQ(cat[3].Name, "Z.ai");
  EXPECT_EQ(cat[6].Name, "OpenAI compatible");
  // No vendor demands a base URL, and that includes the "openai-compatible" entry.
  for (const auto& v : cat) EXPECT_FALSE(v.RequiresBaseURL) << v.Key;
}

TEST(Transcript, StepHasTextOnlyBeyondWhiteSpace) {
  // The third row mixes ASCII blanks with a no-break space and an em space, so a check for ASCII
  // white space alone would wrongly report text.
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"", false}, {"\n\n", false}, {" \t\u00a0\u2003", false}, {" a ", true}, {"ok", true}};
  for (const auto& c : cases) {
    AgentStep s;
    s.Text = c.text;
    EXPECT_EQ(s.HasText(), c.want) << '"' << c.text << '"';
  }
}

// An outcome need not be a success: "failed" and "rejected" resolve a call just as "completed"
// does, while one awaiting approval or still running stays open.
TEST(Transcript, ToolCallIsResolvedOnceItHasAnOutcome) {
  struct Case {
    const char* status;
    bool want;
  } cases[] = {
      {"approval_required", false}, {"running", false}, {"completed", true}, {"failed", true}, {"rejected", true}};
  for (const auto& c : cases) {
    ToolCall t;
    t.Status = c.status;
    EXPECT_EQ(t.Resolved(), c.want) << c.status;
  }
}

TEST(Delegations, ResumableTerminalAndWaiting) {
  // Resuming needs a task text and fewer than two attempts: 0 and 1 pass, 2 does not, and an empty
  // task fails even with attempts left.
  struct Case {
    const char* task;
    int64_t attempts;
    bool want;
  } resumable[] = {{"sum it", 1, true}, {"sum it", 0, true}, {"sum it", 2, false}, {"", 1, false}};
  for (const auto& c : resumable) {
    AgentDelegation d;
    d.Task = c.task;
    d.Attempts = c.attempts;
    EXPECT_EQ(d.Resumable(), c.want) << c.task << " " << c.attempts;
  }

  // Waiting holds only while the status is "running" and the progress is a JSON object whose
  // "waiting" is the boolean true. The string "yes", an array, null, empty text and text that is
  // not JSON all count as not waiting. A finished delegation ignores a flag left in its progress.
  struct WaitCase {
    const char* status;
    const char* progress;
    bool terminal;
    bool waiting;
  } waits[] = {
      {"running", R"({"step":3,"waiting":true,"note":"x"})", false, true},
      {"running", R"({"waiting":false})", false, false},
      {"running", R"({"waiting":"yes"})", false, false},
      {"running", "waiting", false, false},
      {"running", "[true]", false, false},
      {"running", "null", false, false},
      {"running", "", false, false},
      {"done", R"({"waiting":true})", true, false},
      {"failed", R"({"waiting":true})", true, false},
      {"cancelled", R"({"waiting":true})", true, false},
  };
  for (const auto& c : waits) {
    AgentDelegation d;
    d.Status = c.status;
    d.Progress = c.progress;
    EXPECT_EQ(d.Terminal(), c.terminal) << c.status;
    EXPECT_EQ(d.Waiting(), c.waiting) << c.status << " " << c.progress;
  }
}

// For a job "failed" is not final, only completed and dead are. Delegations differ: there "failed"
// is terminal.
TEST(Jobs, FailedJobsMayBeTriedAgain) {
  struct Case {
    std::string_view status;
    bool want;
  } cases[] = {
      {kJobPending, false}, {kJobRunning, false}, {kJobFailed, false}, {kJobCompleted, true}, {kJobDead, true}};
  for (const auto& c : cases) {
    Job j;
    j.Status = c.status;
    EXPECT_EQ(j.Terminal(), c.want) << c.status;
  }
}

TEST(Skills, LabelIsTheTitleElseTheHandle) {
  Skill s;
  s.Name = "invoices";
  EXPECT_EQ(s.Label(), "invoices");
  s.Title = "Invoice handling";
  EXPECT_EQ(s.Label(), "Invoice handling");
}

TEST(Configuration, SealedValuesAnswerWhetherTheyAreSet) {
  AIVendor v;
  EXPECT_FALSE(v.HasCredentials());
  // The length is given explicitly because a literal holding just a zero byte would convert to an
  // empty string. Any stored byte counts as set, whatever its value.
  v.Credentials = std::string(1, '\0');
  EXPECT_TRUE(v.HasCredentials());

  MCPServer m;
  m.APIKey = "sealed";
  EXPECT_TRUE(m.HasAPIKey());
  // An API key alone does not make the server connected; in this test that takes the OAuth access
  // token.
  EXPECT_FALSE(m.Connected());
  m.OAuthAccessToken = "sealed";
  EXPECT_TRUE(m.Connected());
}

TEST(Configuration, CallCostPricesInputAndOutput) {
  AIModel m;
  m.InputPricePer1M = 3;
  m.OutputPricePer1M = 15;
  // Prices are per million tokens: 1.5 million input at 3 is 4.5, half a million output at 15 is
  // 7.5, together 12.
  EXPECT_DOUBLE_EQ(m.CallCost(1'500'000, 500'000), 12.0);
  EXPECT_DOUBLE_EQ(m.CallCost(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(m.CallCost(1000, 0), 0.003);
}

TEST(Configuration, FileRulesMatchTheirTypesOrTheDefaults) {
  // A rule's own types match regardless of case on either side, as "PNG" with "png" and "xlsx"
  // with "XLSX" show. With no types listed the default list applies and is compared exactly, so
  // "pdf" matches but "PNG" does not. An empty file type matches no default.
  struct Case {
    std::vector<std::string> types;
    const char* file_type;
    bool want;
  } cases[] = {
      {{"PNG"}, "png", true},  {{"csv", "xlsx"}, "XLSX", true},
      {{"csv"}, "png", false}, {{}, "heic", true},
      {{}, "pdf", true},       {{}, "docx", false},
      {{}, "PNG", false},      {{}, "", false},
  };
  for (const auto& c : cases) {
    FileRule r{c.types, 1};
    // The message checks for an empty list first, because reading element 0 of an empty vector is
    // undefined.
    EXPECT_EQ(r.Matches(c.file_type), c.want) << (c.types.empty() ? "(defaults)" : c.types[0]) << " vs " << c.file_type;
  }
}

}  // namespace
}  // namespace kuv::model
