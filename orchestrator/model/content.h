// The records of what people and agents make and keep: apps (with versions,
// grants, pins and the workspace's app settings), brains (knowledge bases of
// categories and linked Markdown documents), skills (imported packages with
// versions, files and sections) and runbooks (jobs written as steps, with
// their form, checks and runs). Brains, skills and runbooks have JSON forms;
// the app records do not.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "model/identity.h"
#include "model/record.h"
#include "model/settings.h"

namespace kuv::model {

// ---- Apps -----------------------------------------------------------------

// An app a person asked the assistant to build. Its files live in a folder
// named by its handle and its records in a database of its own.
struct Artifact {
  int64_t ID = 0;
  std::string UID;  // "app_" + 22 characters
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;                // its owner
  std::optional<int64_t> SessionID;  // the conversation developing it
  std::string Handle;                // names its folder and database; unique
  std::string Name;
  std::string Description;
  std::string Brief;  // the plan it is built from
  std::string Server;
  std::string Database;  // "mariadb", "postgres" or "sqlite"
  std::string Look;
  std::string Icon;  // shapes as JSON of numbers and path data, never markup
  std::string IconTone;
  bool HasIconImage = false;
  int64_t Port = 0;  // 0 when none
  bool StartsWithKUV = false;
  std::string DataAccess;  // "records" (default), "read" or "none"
  std::string DataPolicy;  // tables and fields the assistant sees
  bool DataCallRoutines = false;
  std::string Origin;  // the app it was first made from; empty when none
  bool BuildOnly = false;
  Bytes SecretsEnc;  // database password and token signing key, sealed
  Time CreatedAt;
  Time UpdatedAt;
};

// A build that worked, kept in the app's own history.
struct ArtifactVersion {
  int64_t ID = 0;
  int64_t ArtifactID = 0;
  int64_t Number = 0;  // from 1 per app
  std::string CommitHash;
  std::string Note;
  int64_t SchemaVersion = 0;  // last migration of its records; 0 when none
  Time CreatedAt;
  std::optional<int64_t> CreatedBy;
  std::string CreatedByName;
};

// Who may use an app besides its owner.
struct ArtifactGrants {
  std::vector<int64_t> UserIDs;
  std::vector<int64_t> GroupIDs;
};

// An app a person keeps in the chat's sidebar.
struct ArtifactPin {
  std::optional<Artifact> App;
  std::string Title;       // empty means the app's name
  std::string TitleColor;  // empty is the ordinary colour
  Time PinnedAt;
};

// What a workspace lets new apps be made with. No row means the defaults:
// everything allowed.
struct ArtifactSettings : Authored, Edited {
  int64_t WorkspaceID = 0;
  bool AllowMariaDB = false;
  bool AllowPostgres = false;
  bool AllowSQLite = false;
  bool AllowAsk = false;
  Time UpdatedAt;
};

// ---- Brains ---------------------------------------------------------------

// A knowledge base. Agents read the brains assigned to them and write to the
// unlocked ones.
struct Brain : Authored, Edited {
  int64_t ID = 0;
  int64_t WorkspaceID = 0;
  std::string Name;
  std::string Slug;  // Slugify of the name, unique in the workspace
  std::string Description;
  Time CreatedAt;
  Time UpdatedAt;
  bool Locked = false;                // agents may read but never write; people still edit
  std::optional<int64_t> ArtifactID;  // the app whose memory it is (not written)
  std::string App;                    // that app's name
  int64_t Categories = 0;
  int64_t Documents = 0;
};

// A section of a brain.
struct BrainCategory : Authored, Edited {
  int64_t ID = 0;
  int64_t BrainID = 0;
  std::string Name;
  std::string Description;
  int64_t Weight = 0;
  int64_t Documents = 0;
  Time CreatedAt;
  Time UpdatedAt;
};

// A document a document is linked with, as listed with it.
struct BrainLink {
  int64_t ID = 0;
  std::string Title;
  int64_t CategoryID = 0;
  std::string Category;
};

struct BrainDocument : Authored, Edited {
  int64_t ID = 0;
  int64_t BrainID = 0;
  int64_t CategoryID = 0;  // a title is unique in its category
  std::string Title;
  std::string Content;  // Markdown
  int64_t Weight = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::vector<BrainLink> Related;  // links are symmetric
};

// One result of a brain search.
struct BrainHit {
  int64_t DocumentID = 0;
  int64_t BrainID = 0;
  std::string Brain;
  int64_t CategoryID = 0;
  std::string Category;
  std::string Title;
  std::string Snippet;
  double Score = 0;
};

// ---- Skills ---------------------------------------------------------------

// A version of a skill; never changed after it is made.
struct SkillVersion : Authored {
  int64_t ID = 0;
  int64_t SkillID = 0;
  int64_t ParentVersionID = 0;  // 0 when none
  int64_t Number = 0;
  std::string Source;  // "imported", "manual" or "learned"
  std::string Status;  // "draft" (default), "active", "rejected" or "archived"
  std::string Title;
  std::string Description;
  std::string ChangeSummary;
  std::string PackageSHA256;  // the same package is the same version
  std::optional<Time> ValidatedAt;
  std::optional<Time> ActivatedAt;
  Time CreatedAt;
  int64_t Files = 0;
  int64_t Sections = 0;
};

// A skill's identity, its own title and description, and its live version.
struct Skill : Authored, Edited {
  int64_t ID = 0;
  int64_t WorkspaceID = 0;
  std::string Name;   // handle: the package's folder name
  std::string Title;  // empty means the handle is shown
  std::string Description;
  int64_t ActiveVersionID = 0;  // 0 when none
  std::string Status;           // "draft" (default), "active", "disabled" or "archived"
  Time CreatedAt;
  Time UpdatedAt;
  bool AgentCreated = false;            // then any agent may edit it; set once
  std::optional<SkillVersion> Version;  // the live version, when read with it
  int64_t Versions = 0;
  int64_t Files = 0;
  int64_t Sections = 0;

  // The name to print: Title when set, else the handle.
  const std::string& Label() const { return Title.empty() ? Name : Title; }
};

// One file of a version. Exactly one of Text and Bytes holds the content.
struct SkillFile {
  int64_t ID = 0;
  int64_t SkillID = 0;
  int64_t VersionID = 0;
  std::string Path;
  std::string FileType;  // "skill", "reference", "script", "asset" or "other"
  std::string MIMEType;
  std::string Text;
  model::Bytes Bytes;  // never written to JSON
  bool Binary = false;
  int64_t SizeBytes = 0;
  std::string SHA256;
  Time CreatedAt;
  int64_t Sections = 0;
};

// One section of a text file, cut at its headings: a search index that can
// always be rebuilt from the files.
struct SkillSection {
  int64_t ID = 0;
  int64_t SkillID = 0;
  int64_t VersionID = 0;
  int64_t FileID = 0;
  std::string Heading;
  std::string Path;  // the headings leading to it
  std::string Body;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  int64_t Sequence = 0;
  int64_t SizeBytes = 0;
  std::string SHA256;
  Time CreatedAt;
  std::string File;  // path of its file, when read with it
};

// One section of a package file.
struct PackageSection {
  std::string Heading;
  std::string Path;
  std::string Body;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  std::string SHA256;
};

// One file of a package.
struct PackageFile {
  std::string Path;
  std::string FileType;
  std::string MIMEType;
  std::string Text;
  model::Bytes Bytes;
  int64_t Size = 0;
  std::string SHA256;
  std::vector<PackageSection> Sections;
};

// A package as read from an upload, before it is stored.
struct SkillPackage {
  std::string Name;
  std::string Title;
  std::string Description;
  std::string SHA256;
  std::vector<PackageFile> Files;
};

// ---- Runbooks -------------------------------------------------------------

// One field of a runbook's form.
struct RunbookInput {
  std::string Key;  // a lower-case letter, then up to 63 of [a-z0-9_]
  std::string Label;
  std::string Type;  // "text", "paragraph", "number", "date" or "choice"
  bool Required = false;
  std::string Help;
  std::vector<std::string> Choices;
};

// A tool a step may use.
struct RunbookStepTool {
  std::string Name;
  // Arguments the runbook fixes, each a JSON value; the model never sees
  // them and cannot change them.
  std::map<std::string, JsonText> Preset;
};

// One condition on a tool's answer.
struct CheckCondition {
  std::string Field;  // dotted names and positions (rows.0.total); empty: all
  // "equals", "not_equals", "at_least", "at_most", "present" or "contains".
  std::string Is;
  std::string Value;  // may hold placeholders naming fields of the form
};

// What must hold before a step is done.
struct StepCheck {
  std::string Kind;  // "tool_succeeded" or "gateway_runs"
  std::string Tool;
  std::map<std::string, JsonText> Arguments;  // for "gateway_runs"
  std::vector<CheckCondition> Conditions;
};

// Steps are replaced whole on every save, so nothing outside the runbook may
// point at one.
struct RunbookStep {
  int64_t Position = 0;
  std::string Title;
  std::string Instructions;
  std::vector<RunbookStepTool> Tools;
  std::vector<int64_t> Skills;
  std::vector<StepCheck> Checks;
  std::optional<int64_t> MaxRounds;  // 1 to 1,000; absent: runner's default
};

// A job written as steps the assistant carries out in order; the goal is the
// system prompt of a run, word for word.
struct Runbook : Authored, Edited {
  int64_t ID = 0;
  int64_t WorkspaceID = 0;
  std::string Name;
  std::string Goal;
  std::optional<int64_t> ModelID;  // absent leaves it to the conversation
  bool Reasoning = false;
  model::Settings Settings;
  std::vector<RunbookInput> Inputs;
  std::string Status;  // "active" (default) or "disabled"
  std::vector<int64_t> Brains;
  std::vector<RunbookStep> Steps;
  Time CreatedAt;
  Time UpdatedAt;
};

// One line of a check outcome.
struct CheckLine {
  std::string Rule;
  bool Passed = false;
  std::string Found;
  std::string Why;
};

// How one check of a step went.
struct CheckOutcome {
  std::string Check;  // the check in words
  bool Passed = false;
  std::string Why;
  std::vector<CheckLine> Lines;  // the tool's success, then each condition
};

// How one step of a run went.
struct RunStep {
  int64_t Position = 0;
  std::string Title;
  std::string Status;  // as the runbook runner sets it
  int64_t Rounds = 0;
  std::string Result;
  std::vector<CheckOutcome> Checks;
  std::string Problem;  // what it put to the person, or why it stopped
  std::vector<std::string> Options;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
};

// A runbook being carried out in a conversation. JSON holds only what the
// chat is shown: never the row references nor the plan.
struct RunbookRun {
  int64_t ID = 0;
  std::string UID;  // "rr_" + 22 characters, written as "id"
  int64_t WorkspaceID = 0;
  int64_t SessionID = 0;
  int64_t UserID = 0;
  std::optional<int64_t> RunbookID;  // absent once the runbook is deleted
  std::string Name;
  Runbook Plan;  // the runbook as it ran
  std::map<std::string, std::string> Inputs;
  std::vector<RunStep> Steps;
  // "running" (default), "waiting", "completed", "failed" or "stopped".
  std::string Status;
  int64_t Step = 0;  // the current step (1 when it starts)
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> CompletedAt;
};

// One tool call a step made, as the check judge sees it.
struct StepCall {
  std::string Tool;
  bool Failed = false;
  std::string Error;
  JsonText Answer;
};

base::Json ToJson(const Brain& b);
base::Result<void> FromJson(const base::Json& j, Brain& b);
base::Json ToJson(const BrainCategory& c);
base::Result<void> FromJson(const base::Json& j, BrainCategory& c);
base::Json ToJson(const BrainLink& l);
base::Result<void> FromJson(const base::Json& j, BrainLink& l);
base::Json ToJson(const BrainDocument& d);
base::Result<void> FromJson(const base::Json& j, BrainDocument& d);
base::Json ToJson(const BrainHit& h);
base::Result<void> FromJson(const base::Json& j, BrainHit& h);

base::Json ToJson(const SkillVersion& v);
base::Result<void> FromJson(const base::Json& j, SkillVersion& v);
base::Json ToJson(const Skill& s);
base::Result<void> FromJson(const base::Json& j, Skill& s);
base::Json ToJson(const SkillFile& f);
base::Result<void> FromJson(const base::Json& j, SkillFile& f);
base::Json ToJson(const SkillSection& s);
base::Result<void> FromJson(const base::Json& j, SkillSection& s);

base::Json ToJson(const RunbookInput& in);
base::Result<void> FromJson(const base::Json& j, RunbookInput& in);
base::Json ToJson(const RunbookStepTool& t);
base::Result<void> FromJson(const base::Json& j, RunbookStepTool& t);
base::Json ToJson(const CheckCondition& c);
base::Result<void> FromJson(const base::Json& j, CheckCondition& c);
base::Json ToJson(const StepCheck& c);
base::Result<void> FromJson(const base::Json& j, StepCheck& c);
base::Json ToJson(const RunbookStep& s);
base::Result<void> FromJson(const base::Json& j, RunbookStep& s);
base::Json ToJson(const Runbook& r);
base::Result<void> FromJson(const base::Json& j, Runbook& r);
base::Json ToJson(const CheckLine& l);
base::Result<void> FromJson(const base::Json& j, CheckLine& l);
base::Json ToJson(const CheckOutcome& o);
base::Result<void> FromJson(const base::Json& j, CheckOutcome& o);
base::Json ToJson(const RunStep& s);
base::Result<void> FromJson(const base::Json& j, RunStep& s);
base::Json ToJson(const RunbookRun& r);
base::Result<void> FromJson(const base::Json& j, RunbookRun& r);

}  // namespace kuv::model
