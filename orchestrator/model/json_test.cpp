// JSON forms of the records: exact keys in declared order, omitted-when-empty
// keys, null for absent lists, embedded documents, times, and reading back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "model/config_records.h"
#include "model/content.h"
#include "model/conversation.h"
#include "model/json_codec.h"
#include "model/permissions.h"
#include "model/settings.h"
#include "model/stats.h"

namespace kuv::model {
namespace {

// A bad literal marks the test as failed but lets it go on with a default time, since EXPECT_TRUE
// does not stop it.
Time At(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(Time{});
}

// Returns keys in the order the JSON object iterates them, so comparing the result with a list
// checks the order as well as the names.
std::vector<std::string> Keys(const base::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The row id, workspace, user and both extraction fields are filled in, yet the exact text has no
// trace of them; "id" carries PublicID. The time also shows that trailing zeros of a fraction are
// dropped: .120 becomes .12.
TEST(RecordJson, AttachmentShowsOnlyItsPublicFields) {
  Attachment a;
  a.ID = 41;
  a.PublicID = "at_AAAAAAAAAAAAAAAAAAAAAA";
  a.WorkspaceID = 3;
  a.UserID = 9;
  a.FileName = "report.pdf";
  a.FileType = "pdf";
  a.SizeBytes = 2048;
  a.Extraction = "secret words";
  a.ExtractedAt = At("2026-01-02T03:04:06Z");
  a.CreatedAt = At("2026-01-02T03:04:05.120Z");
  EXPECT_EQ(ToJson(a).dump(), R"({"id":"at_AAAAAAAAAAAAAAAAAAAAAA","file_name":"report.pdf","file_type":"pdf",)"
                              R"("size_bytes":2048,"created_at":"2026-01-02T03:04:05.12Z"})");
}

// Two kinds of unset value meet here. Optional keys such as model_id and instructions disappear,
// while the four lists at the end stay as null, so a client can tell an unset list from an empty
// one. An unset `Compacting` is still written, as an empty object.
TEST(RecordJson, BareAgentLeavesOutOptionalKeysButKeepsItsLists) {
  Agent a;
  a.ID = 7;
  a.WorkspaceID = 2;
  a.Key = "default";
  a.Name = "Gateway";
  a.Status = "active";
  a.CreatedAt = At("2026-03-04T05:06:07Z");
  a.UpdatedAt = At("2026-03-04T05:06:07.5Z");
  a.ApprovalTTL = std::chrono::minutes(5);  // never written
  a.MaxIterations = 50;                     // never written
  EXPECT_EQ(ToJson(a).dump(), R"({"id":7,"workspace_id":2,"key":"default","name":"Gateway","reasoning":false,)"
                              R"("created_by":0,"created_by_name":"","updated_by":0,"updated_by_name":"",)"
                              R"("status":"active","created_at":"2026-03-04T05:06:07Z",)"
                              R"("updated_at":"2026-03-04T05:06:07.5Z","compacting":{},"brains":null,)"
                              R"("skills":null,"tools":null,"confirm_tools":null})");
}

TEST(RecordJson, FullAgentWritesEveryKeyInDeclaredOrder) {
  Agent a;
  a.ID = 7;
  a.Key = "writer";
  a.Instructions = "Be brief.";
  a.ModelID = 0;  // present, even as zero
  a.Reasoning = true;
  a.Made({5, "Ana"});
  a.Changed({0, "Gateway"});
  // Given with temperature first, but the map sorts its keys, so effort comes first in the text
  // expected below.
  a.Settings = {{"temperature", "0.2"}, {"effort", "high"}};
  a.DelegationMode = "fleet";
  // The second rule has no types. Its list is a plain one, not an optional, so it is written as []
  // and not as null.
  a.FileRules = std::vector<FileRule>{{{"png", "jpg"}, 11}, {{}, 12}};
  a.AudioModelID = 13;
  a.Compacting.AutoPercent = 80;
  // Present but empty, which must come out as [] and stay distinct from the null of a list that
  // was not set.
  a.Brains = std::vector<int64_t>{};
  a.MemoryBrainID = 4;
  a.Skills = std::vector<int64_t>{1, 2};
  a.Tools = std::vector<std::string>{"query"};
  a.ConfirmTools = std::vector<std::string>{};
  base::Json j = ToJson(a);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id",         "workspace_id",    "key",
                                               "name",       "instructions",    "model_id",
                                               "reasoning",  "created_by",      "created_by_name",
                                               "updated_by", "updated_by_name", "settings",
                                               "status",     "delegation_mode", "created_at",
                                               "updated_at", "file_rules",      "audio_model_id",
                                               "compacting", "brains",          "memory_brain_id",
                                               "skills",     "tools",           "confirm_tools"}));
  EXPECT_EQ(j["model_id"], 0);
  EXPECT_EQ(j["created_by_name"], "Ana");
  // An editor with id 0 is written like any other; the zero does not drop the key.
  EXPECT_EQ(j["updated_by"], 0);
  EXPECT_EQ(j["settings"].dump(), R"({"effort":"high","temperature":"0.2"})");
  EXPECT_EQ(j["file_rules"].dump(), R"([{"types":["png","jpg"],"model_id":11},{"types":[],"model_id":12}])");
  EXPECT_EQ(j["compacting"].dump(), R"({"auto_percent":80})");
  EXPECT_EQ(j["brains"].dump(), "[]");
  EXPECT_EQ(j["confirm_tools"].dump(), "[]");
  // Status was not set in this test, and its key still appears, with an empty text.
  EXPECT_EQ(j["status"], "");
}

// Unlike the brains or tools lists, file_rules is left out both when it is absent and when it is
// present with no rules.
TEST(RecordJson, AgentWithAnEmptyFileRuleListLeavesTheKeyOut) {
  Agent a;
  a.FileRules = std::vector<FileRule>{};
  EXPECT_FALSE(ToJson(a).contains("file_rules"));
}

TEST(RecordJson, AgentReadKeepsAbsentListsApartFromEmptyOnes) {
  auto a = ParseJson<Agent>(
      R"({"key":"k","tools":["a"],"confirm_tools":[],"skills":null,"compacting":{"offer_percent":0}})");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(a->Tools.has_value());
  EXPECT_EQ(*a->Tools, std::vector<std::string>{"a"});
  ASSERT_TRUE(a->ConfirmTools.has_value());
  EXPECT_TRUE(a->ConfirmTools->empty());
  EXPECT_FALSE(a->Skills.has_value());  // null: leave the stored list
  EXPECT_FALSE(a->Brains.has_value());  // missing: leave the stored list
  // Zero is a real value here, so it stays distinct from the missing auto_percent, which reads as
  // absent.
  EXPECT_EQ(a->Compacting.OfferPercent, std::optional<int64_t>(0));
  EXPECT_FALSE(a->Compacting.AutoPercent.has_value());
}

// The schema and config are held as text but must appear as nested JSON objects, not as quoted
// strings. The exact comparison also fixes the unset skills list as null beside a filled grants
// list.
TEST(RecordJson, ToolEmbedsItsDocumentsAndLeavesOutEmptyMCPFields) {
  Tool t;
  t.ID = 1;
  t.WorkspaceID = 2;
  t.Name = "query";
  t.Kind = "custom";
  t.Template = "database";
  t.FriendlyName = "Query";
  t.Description = "Runs a query.";
  t.InputSchema = R"({"type":"object","properties":{"sql":{"type":"string"}}})";
  t.Risk = "read_only";
  t.Config = R"({"dsn":"enc:AAAA"})";
  t.Status = "active";
  t.Grants = {4};
  EXPECT_EQ(ToJson(t).dump(), R"({"id":1,"workspace_id":2,"name":"query","kind":"custom","template":"database",)"
                              R"("friendly_name":"Query","description":"Runs a query.",)"
                              R"("input_schema":{"type":"object","properties":{"sql":{"type":"string"}}},)"
                              R"("risk":"read_only","requires_approval":false,"config":{"dsn":"enc:AAAA"},)"
                              R"("status":"active","grants":[4],"skills":null,"created_by":0,"created_by_name":"",)"
                              R"("updated_by":0,"updated_by_name":""})");

  // With no schema, config, template or guide, these keys are left out altogether. This differs
  // from the skills list, which is present and empty and is therefore written as [].
  Tool mcp;
  mcp.Kind = "mcp";
  mcp.MCPServerID = 9;
  mcp.RemoteName = "search";
  mcp.DefinitionHash = std::string(64, 'a');
  mcp.RemoteMissing = true;
  mcp.DefinitionChangedAt = At("2026-05-06T07:08:09.001Z");
  mcp.Skills = std::vector<int64_t>{};
  base::Json j = ToJson(mcp);
  EXPECT_FALSE(j.contains("template"));
  EXPECT_FALSE(j.contains("input_schema"));
  EXPECT_FALSE(j.contains("config"));
  EXPECT_FALSE(j.contains("guide"));
  EXPECT_EQ(j["skills"].dump(), "[]");
  EXPECT_EQ(j["mcp_server_id"], 9);
  EXPECT_EQ(j["remote_missing"], true);
  EXPECT_EQ(j["definition_changed_at"], "2026-05-06T07:08:09.001Z");
}

// Embedded documents come back as compact text, a null document comes back as empty text, and the
// unknown key does not make the read fail.
TEST(RecordJson, ToolReadKeepsEmbeddedDocumentsAsText) {
  auto t = ParseJson<Tool>(R"({"name":"q","input_schema":{"type":"object"},"config":null,"skills":[3],"unknown":1})");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->InputSchema, R"({"type":"object"})");
  EXPECT_EQ(t->Config, "");
  EXPECT_EQ(t->Skills, std::optional<std::vector<int64_t>>(std::vector<int64_t>{3}));
}

// The text is not empty, so the key is kept, and because it does not parse its value is null. The
// rest of the record is still written.
TEST(RecordJson, DamagedEmbeddedDocumentIsWrittenAsNull) {
  Tool t;
  t.InputSchema = "{not json";
  EXPECT_EQ(ToJson(t)["input_schema"], nullptr);
  MCPSettings s;
  s.WorkspaceID = 5;  // never written
  s.BrainConfig = "[1,2]";
  // Here an empty document is written as null instead of being left out, and the time that was not
  // set appears as the start of 1970.
  EXPECT_EQ(ToJson(s).dump(), R"({"tool_config":null,"brain_config":[1,2],"updated_at":"1970-01-01T00:00:00Z",)"
                              R"("created_by":0,"created_by_name":"","updated_by":0,"updated_by_name":""})");
}

// The row id and the workspace, session, user and runbook references are all set to different
// numbers, so any of them reaching the output would break the exact comparison. The public "id" is
// the UID.
TEST(RecordJson, RunbookRunShowsThePublicIdAndHidesRowReferencesAndPlan) {
  RunbookRun r;
  r.ID = 12;
  r.UID = "rr_BBBBBBBBBBBBBBBBBBBBBB";
  r.WorkspaceID = 1;
  r.SessionID = 2;
  r.UserID = 3;
  r.RunbookID = 4;
  r.Name = "Close the month";
  // The plan has content, so writing it would add a key that the expected text does not have.
  r.Plan.Name = "Close the month";
  r.Inputs = {{"month", "May"}};
  RunStep s;
  s.Position = 1;
  s.Title = "Collect";
  s.Status = "running";
  s.Rounds = 2;
  s.InputTokens = 10;
  r.Steps = {s};
  r.Status = "running";
  r.Step = 1;
  r.CreatedAt = At("2026-06-01T00:00:00Z");
  r.UpdatedAt = At("2026-06-01T00:00:01Z");
  EXPECT_EQ(ToJson(r).dump(), R"({"id":"rr_BBBBBBBBBBBBBBBBBBBBBB","name":"Close the month","inputs":{"month":"May"},)"
                              R"("steps":[{"position":1,"title":"Collect","status":"running","rounds":2,)"
                              R"("input_tokens":10,"output_tokens":0,"cache_read_tokens":0}],"status":"running",)"
                              R"("step":1,"created_at":"2026-06-01T00:00:00Z","updated_at":"2026-06-01T00:00:01Z"})");

  // The key was missing from the text above while the time was unset; setting the time is enough
  // to make it appear.
  r.CompletedAt = At("2026-06-01T00:00:02.25Z");
  EXPECT_EQ(ToJson(r)["completed_at"], "2026-06-01T00:00:02.25Z");
}

// Covers the optional keys of a step and of its check lines. Empty texts disappear, but passed
// stays even when false, because a failed check has to be visible.
TEST(RecordJson, RunStepWritesItsOutcomesOnlyWhenThereAreSome) {
  RunStep s;
  s.Result = "done";
  s.Problem = "Which month?";
  s.Options = {"May", "June"};
  CheckOutcome o;
  o.Check = "query succeeded";
  o.Passed = false;
  o.Why = "it failed";
  // The first line has no reason and the second has nothing found, so each loses a different key.
  // The "0" is text and not a number, so it does not count as empty.
  o.Lines = {{"query succeeded", true, "ok", ""}, {"rows.0.total at least 1", false, "", "0"}};
  s.Checks = {o};
  EXPECT_EQ(ToJson(s).dump(), R"({"position":0,"title":"","status":"","rounds":0,"result":"done",)"
                              R"("checks":[{"check":"query succeeded","passed":false,"why":"it failed","lines":[)"
                              R"({"rule":"query succeeded","passed":true,"found":"ok"},)"
                              R"({"rule":"rows.0.total at least 1","passed":false,"why":"0"}]}],)"
                              R"("problem":"Which month?","options":["May","June"],"input_tokens":0,)"
                              R"("output_tokens":0,"cache_read_tokens":0})");
}

TEST(RecordJson, RunbookStepsLeaveOutUnsetPresetsAndBounds) {
  RunbookStep step;
  step.Position = 1;
  step.Title = "Send";
  // Preset values are JSON documents held as text: the inner quotes make the first a JSON string,
  // and the text null becomes a JSON null. The tool without presets gets no preset key, and the
  // sorted map puts cc before to.
  step.Tools = {{"email", {}}, {"query", {{"to", R"("{email}")"}, {"cc", "null"}}}};
  // The argument "7" is a JSON document and comes out as the number 7, while the condition's "1"
  // is an ordinary text and keeps its quotes.
  step.Checks = {{"gateway_runs", "query", {{"id", "7"}}, {{"rows.0.total", "at_least", "1"}}}};
  EXPECT_EQ(ToJson(step).dump(), R"({"position":1,"title":"Send","instructions":"","tools":[{"name":"email"},)"
                                 R"({"name":"query","preset":{"cc":null,"to":"{email}"}}],"skills":[],)"
                                 R"("checks":[{"kind":"gateway_runs","tool":"query","arguments":{"id":7},)"
                                 R"("conditions":[{"field":"rows.0.total","is":"at_least","value":"1"}]}]})");
  // The bound was missing from the text above; it is written once it has a value.
  step.MaxRounds = 30;
  EXPECT_EQ(ToJson(step)["max_rounds"], 30);
}

// Writes a filled runbook, reads it back and writes it again. Equal texts show that nothing the
// writer emits is lost or changed by the reader, though a field that is not written at all would
// go unnoticed.
TEST(RecordJson, RunbookSurvivesARoundTrip) {
  Runbook r;
  r.ID = 3;
  r.WorkspaceID = 1;
  r.Name = "Onboard";
  r.Goal = "Onboard a customer.";
  r.ModelID = 8;
  r.Settings = {{"effort", "low"}};
  r.Inputs = {{"customer", "Customer", "choice", true, "Pick one", {"a", "b"}},
              {"note", "Note", "paragraph", false, "", {}}};
  r.Status = "active";
  r.Brains = {2, 5};
  RunbookStep step;
  step.Position = 1;
  step.Title = "Greet";
  // The second preset is the text null, not an empty text. It has to survive as "null", because in
  // a map of documents a null entry is kept, whereas a single embedded document that is null reads
  // as empty.
  step.Tools = {{"email", {{"to", R"("{customer}")"}, {"nothing", "null"}}}};
  step.Skills = {9};
  step.Checks = {{"tool_succeeded", "email", {}, {{"", "present", ""}}}};
  step.MaxRounds = 10;
  r.Steps = {step};
  r.Made({4, "Bo"});
  r.Changed({4, "Bo"});
  r.CreatedAt = At("2026-01-01T10:00:00.001Z");
  r.UpdatedAt = At("2026-01-01T10:00:00.002Z");

  base::Json first = ToJson(r);
  auto back = FromJson<Runbook>(first);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ToJson(*back).dump(), first.dump());
  EXPECT_EQ(back->Steps[0].Tools[0].Preset.at("nothing"), "null");
  // The two times differ by one millisecond, so fractions of a second must survive the trip too.
  EXPECT_EQ(back->CreatedAt, r.CreatedAt);
}

// These three are plain lists with no absent state, so an empty runbook shows [] where an agent's
// unset lists show null. The unset model and the empty settings leave no key.
TEST(RecordJson, RunbookWithoutFormBrainsOrStepsShowsEmptyLists) {
  Runbook r;
  base::Json j = ToJson(r);
  EXPECT_EQ(j["inputs"].dump(), "[]");
  EXPECT_EQ(j["brains"].dump(), "[]");
  EXPECT_EQ(j["steps"].dump(), "[]");
  EXPECT_FALSE(j.contains("model_id"));
  EXPECT_FALSE(j.contains("settings"));
}

TEST(RecordJson, SkillFileNeverCarriesItsBytes) {
  SkillFile f;
  f.ID = 1;
  f.Path = "assets/logo.png";
  f.FileType = "asset";
  f.MIMEType = "image/png";
  // The length is passed because the data contains a zero byte; without it the string would end
  // after the first 4 of its 6 bytes.
  f.Bytes = std::string("\x89PNG\0\1", 6);
  f.Binary = true;
  f.SizeBytes = 6;
  // The complete key list proves that the bytes are not written under any name. The text key is
  // missing as well, since no text has been set yet.
  EXPECT_EQ(Keys(ToJson(f)), (std::vector<std::string>{"id", "skill_id", "version_id", "path", "file_type", "mime_type",
                                                       "binary", "size_bytes", "sha256", "created_at", "sections"}));
  f.Text = "# Title";
  EXPECT_EQ(ToJson(f)["text"], "# Title");
}

// An absent version drops its key, but inside a version an unset validation time is written as
// null. The two forms of absence must not be mixed up when the field lists change.
TEST(RecordJson, SkillEmbedsItsLiveVersionOnlyWhenReadWithIt) {
  Skill s;
  s.Name = "invoices";
  EXPECT_FALSE(ToJson(s).contains("version"));
  SkillVersion v;
  v.ID = 3;
  v.Number = 2;
  v.Made({1, "Ana"});
  v.ActivatedAt = At("2026-02-02T02:02:02Z");
  s.Version = v;
  base::Json j = ToJson(s);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "workspace_id", "name", "created_by", "created_by_name",
                                               "updated_by", "updated_by_name", "title", "description",
                                               "active_version_id", "status", "created_at", "updated_at",
                                               "agent_created", "version", "versions", "files", "sections"}));
  EXPECT_EQ(j["version"]["validated_at"], nullptr);
  EXPECT_EQ(j["version"]["activated_at"], "2026-02-02T02:02:02Z");
  EXPECT_EQ(j["version"]["created_by_name"], "Ana");
  // A version records who made it and has no editor, so the editor keys must not show up inside
  // it.
  EXPECT_FALSE(j["version"].contains("updated_by"));
}

TEST(RecordJson, BrainPutsAuthorshipAtItsOwnLevelAndHidesItsApp) {
  Brain b;
  b.ID = 1;
  b.WorkspaceID = 2;
  b.Name = "Sales";
  b.Slug = "sales";
  b.CreatedAt = At("2026-01-01T00:00:00Z");
  b.UpdatedAt = At("2026-01-01T00:00:00Z");
  // Set to a non-zero number, and still missing from the expected text below.
  b.ArtifactID = 6;
  b.Made({3, "Ana"});
  b.Changed({0, "Gateway"});
  b.Categories = 2;
  b.Documents = 5;
  EXPECT_EQ(ToJson(b).dump(), R"({"id":1,"workspace_id":2,"name":"Sales","slug":"sales","description":"",)"
                              R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z",)"
                              R"("locked":false,"created_by":3,"created_by_name":"Ana","updated_by":0,)"
                              R"("updated_by_name":"Gateway","categories":2,"documents":5})");
  b.App = "CRM";
  // Index 8 is the place right after locked and before created_by. An empty app leaves the key
  // out, which is why the text above goes straight from one to the other.
  EXPECT_EQ(Keys(ToJson(b))[8], "app");
}

TEST(RecordJson, BrainDocumentListsItsLinks) {
  BrainDocument d;
  d.Title = "Pricing";
  // The values stand for id, title, category id and category name, in the order in which they are
  // written.
  d.Related = {{4, "Discounts", 2, "Policies"}};
  base::Json j = ToJson(d);
  EXPECT_EQ(j["related"].dump(), R"([{"id":4,"title":"Discounts","category_id":2,"category":"Policies"}])");
  EXPECT_EQ(Keys(j).back(), "related");
}

// What counts is whether a value is present, not whether it is empty: false, an empty list and an
// empty text are all written once set. Dropping them would turn "override with nothing" into "do
// not override".
TEST(RecordJson, ProfileOverrideWritesEveryPresentValue) {
  ProfileOverride o;
  EXPECT_EQ(ToJson(o).dump(), "{}");
  o.Reasoning = false;
  o.Tools = std::vector<std::string>{};
  o.SystemPrompt = "";
  // The prompt was set last but comes first, because the order comes from the field list and not
  // from the order of assignment.
  EXPECT_EQ(ToJson(o).dump(), R"({"system_prompt":"","reasoning":false,"tools":[]})");

  auto d = ParseJson<Definition>(R"({"kind":"profile","profile":{"model_id":3,"reasoning":false}})");
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->Profile.has_value());
  EXPECT_EQ(d->Profile->ModelID, std::optional<int64_t>(3));
  EXPECT_EQ(d->Profile->Reasoning, std::optional<bool>(false));
  // The keys that were given have values, false included, and a key that was not given stays
  // absent.
  EXPECT_FALSE(d->Profile->Tools.has_value());
  EXPECT_EQ(ToJson(Definition{"profile", std::nullopt}).dump(), R"({"kind":"profile"})");
}

// The stored definition text is written as a nested object. As a version carries only its creator,
// no editor keys appear.
TEST(RecordJson, WorkflowVersionEmbedsItsDefinition) {
  WorkflowVersion v;
  v.ID = 2;
  v.WorkflowID = 1;
  v.Version = 3;
  v.Definition = R"({"kind":"profile"})";
  v.IsPublished = true;
  v.Made({1, "Ana"});
  v.CreatedAt = At("2026-01-01T00:00:00Z");
  EXPECT_EQ(ToJson(v).dump(), R"({"id":2,"workflow_id":1,"version":3,"definition":{"kind":"profile"},)"
                              R"("is_published":true,"created_by":1,"created_by_name":"Ana",)"
                              R"("created_at":"2026-01-01T00:00:00Z"})");
}

TEST(RecordJson, SmallCatalogueRecords) {
  // The raw string needs its own delimiter because the label ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(ToJson(PermissionCatalogue().front()).dump(),
            R"js({"key":"*","area":"Everything","label":"Everything (superuser)"})js");
  // A false requires_base_url is left out; the next case shows it written when true.
  EXPECT_EQ(ToJson(VendorInfo{"openai", "OpenAI", false}).dump(), R"({"key":"openai","name":"OpenAI"})");
  EXPECT_EQ(ToJson(VendorInfo{"azure-openai", "Azure OpenAI", true}).dump(),
            R"({"key":"azure-openai","name":"Azure OpenAI","requires_base_url":true})");
  // The empty fourth value leaves no key between kind and choices. With three values given, as in
  // the case after it, the remaining optional keys are all left out.
  SettingSpec spec{"effort", "Effort", "choice", "", {{"low", "Low"}, {"high", "High"}}, "low", true};
  EXPECT_EQ(ToJson(spec).dump(), R"({"key":"effort","label":"Effort","kind":"choice","choices":[{"value":"low",)"
                                 R"("label":"Low"},{"value":"high","label":"High"}],"default":"low",)"
                                 R"("requires_reasoning":true})");
  EXPECT_EQ(ToJson(SettingSpec{"t", "T", "text"}).dump(), R"({"key":"t","label":"T","kind":"text"})");
  // Counts are always written, so the zero for missing stays in the text.
  EXPECT_EQ(ToJson(MCPSyncResult{5, 1, 2, 0, 1}).dump(),
            R"({"offered":5,"added":1,"changed":2,"missing":0,"skipped":1})");
}

TEST(RecordJson, InsightsSurviveTheStateStoreRoundTrip) {
  Insights in;
  in.Since = At("2026-01-01T00:00:00Z");
  in.Activity = {{At("2026-01-01T00:00:00Z"), 1, 2, 3, 400}};
  in.Totals.Turns = 2;
  in.Agents = {{"writer", "Writer", 3, 1, 0, 12.5}};
  in.Runbooks = {{"Close", 1, 1, 0, 0, 60.25, At("2026-01-01T08:00:00.5Z")}};
  in.BrainReads = 7;
  in.MCPErrors = {{"crm", "connection refused"}};
  base::Json j = ToJson(in);
  // An absent earlier period is written as null, and the check after the read confirms that null
  // comes back as absent, not as a set of zero totals.
  EXPECT_EQ(j["previous"], nullptr);
  auto back = FromJson<Insights>(j);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ToJson(*back).dump(), j.dump());
  EXPECT_FALSE(back->Previous.has_value());

  // Repeats the trip with the earlier totals present, since the first pass only covered the null
  // case.
  in.Previous = InsightTotals{};
  in.Previous->Turns = 9;
  back = FromJson<Insights>(ToJson(in));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->Previous.has_value());
  EXPECT_EQ(back->Previous->Turns, 9);
}

TEST(RecordReading, IsLenientAboutWhatIsMissingAndStrictAboutTypes) {
  // Unknown keys are ignored and null leaves the zero value.
  auto b = ParseJson<Brain>(R"({"id":3,"name":null,"locked":true,"extra":[1,2]})");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->ID, 3);
  EXPECT_EQ(b->Name, "");
  EXPECT_TRUE(b->Locked);
  // A null document is accepted and gives a record with nothing set, whereas the list in the last
  // case below is refused.
  EXPECT_TRUE(FromJson<Brain>(base::Json(nullptr)).has_value());

  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"id":"3"})", R"(key "id": want a whole number, got string)"},
      {R"({"id":1.5})", R"(key "id": want a whole number, got number)"},
      {R"({"id":18446744073709551615})", R"(key "id": number 18446744073709551615 out of range)"},
      {R"({"locked":1})", R"(key "locked": want true or false, got number)"},
      {R"({"created_at":"yesterday"})", R"(key "created_at": )"},
      {R"([1])", "want an object, got array"},
  };
  // Only the start of each message is compared, because the time case leaves the wording after the
  // key to the time parser. The large id is the highest unsigned 64-bit value, above the signed
  // limit of 9223372036854775807. The list case names no key, as it fails before any key is looked
  // up.
  for (const auto& c : cases) {
    auto r = ParseJson<Brain>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.text << ": " << r.error().Message();
  }

  auto nested = ParseJson<Runbook>(R"({"steps":[{"title":"a"},{"title":7}]})");
  ASSERT_FALSE(nested);
  // The message gives the full path to the bad value. Items count from zero, so item 1 is the
  // second step; the first one was read without trouble.
  EXPECT_EQ(nested.error().Message(), R"(key "steps": item 1: key "title": want a text, got number)");

  auto bad = ParseJson<Runbook>("{not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid JSON");
}

TEST(RecordReading, ReadsTimesWithAnyOffsetAndRefusesUnrepresentableYears) {
  auto a = ParseJson<Attachment>(R"({"created_at":"2026-01-02T05:04:05.5+02:00"})");
  ASSERT_TRUE(a) << a.error().Message();
  // Output is in UTC: 05:04:05.5 at two hours ahead is written as 03:04:05.5.
  EXPECT_EQ(ToJson(*a)["created_at"], "2026-01-02T03:04:05.5Z");

  // The first and last accepted years must pass and come back as the same text, milliseconds
  // included.
  for (const char* ok : {"1678-01-01T00:00:00Z", "2261-12-31T23:59:59.999Z"}) {
    // The doubled braces are how fmt writes a literal brace; the single pair takes the time.
    auto r = ParseJson<Attachment>(fmt::format(R"({{"created_at":"{}"}})", ok));
    ASSERT_TRUE(r) << ok << ": " << r.error().Message();
    EXPECT_EQ(ToJson(*r)["created_at"], ok);
  }
  // Year one and far futures must fail cleanly, not overflow.
  for (const char* bad : {"0001-01-01T00:00:00Z", "1677-12-31T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto r = ParseJson<Attachment>(fmt::format(R"({{"created_at":"{}"}})", bad));
    ASSERT_FALSE(r) << bad;
    // Compares the whole message, so a failure from the time parser would not satisfy it; the
    // refusal has to come from the year check. The year 1677 lies just outside the range.
    EXPECT_EQ(r.error().Message(), fmt::format(R"(key "created_at": time "{}" out of range)", bad));
  }
}

}  // namespace
}  // namespace kuv::model
