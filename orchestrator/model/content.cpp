/*
 * Pairs the JSON keys of the brain, skill and runbook records with the members that hold their
 * values. Each list is a generic lambda that hands key and member to a codec object, io, through a
 * chain of calls. The record comes in as auto&, so one list fits both a const record being written
 * and a mutable one being filled. The macro lines at the end join each list to its record type for
 * the ToJson and FromJson pairs the header declares. A member left off its list does not travel in
 * either direction.
 */
#include "model/content.h"

#include "model/json_codec.h"

namespace kuv::model {
namespace {

// ---- Brains ---------------------------------------------------------------

constexpr auto kBrainFields = [](auto& io, auto& b) {
  // The values under categories and documents are counts, not lists. ArtifactID has no key, so in
  // JSON only the app's name shows that a brain is an app's memory.
  io("id", b.ID)("workspace_id", b.WorkspaceID)("name", b.Name)("slug", b.Slug)("description", b.Description)(
      "created_at", b.CreatedAt)("updated_at", b.UpdatedAt)("locked", b.Locked)
      .Omit("app", b.App)
      .Author(b)
      .Editor(b)("categories", b.Categories)("documents", b.Documents);
};

constexpr auto kBrainCategoryFields = [](auto& io, auto& c) {
  io("id", c.ID)("brain_id", c.BrainID)("name", c.Name)("description", c.Description)("weight", c.Weight)("documents",
                                                                                                          c.Documents)
      .Author(c)
      .Editor(c)("created_at", c.CreatedAt)("updated_at", c.UpdatedAt);
};

// Also the shape of each entry in a document's related list, so a key changed here changes
// documents too.
constexpr auto kBrainLinkFields = [](auto& io, auto& l) {
  io("id", l.ID)("title", l.Title)("category_id", l.CategoryID)("category", l.Category);
};

constexpr auto kBrainDocumentFields = [](auto& io, auto& d) {
  // Carries the category's id but not its name, unlike links and search hits, which hold both.
  io("id", d.ID)("brain_id", d.BrainID)("category_id", d.CategoryID)("title", d.Title)("content", d.Content)("weight",
                                                                                                             d.Weight)
      .Author(d)
      .Editor(d)("created_at", d.CreatedAt)("updated_at", d.UpdatedAt)("related", d.Related);
};

constexpr auto kBrainHitFields = [](auto& io, auto& h) {
  io("document_id", h.DocumentID)("brain_id", h.BrainID)("brain", h.Brain)("category_id", h.CategoryID)(
      "category", h.Category)("title", h.Title)("snippet", h.Snippet)("score", h.Score);
};

// ---- Skills ---------------------------------------------------------------

constexpr auto kSkillVersionFields = [](auto& io, auto& v) {
  // Only Author is called, because SkillVersion derives from Authored and not from Edited: a
  // version is not changed once made.
  io("id", v.ID)("skill_id", v.SkillID)("parent_version_id", v.ParentVersionID)("number", v.Number)("source", v.Source)(
      "status", v.Status)
      .Author(v)("title", v.Title)("description", v.Description)("change_summary", v.ChangeSummary)(
          "package_sha256", v.PackageSHA256)("validated_at", v.ValidatedAt)("activated_at", v.ActivatedAt)(
          "created_at", v.CreatedAt)("files", v.Files)("sections", v.Sections);
};

constexpr auto kSkillFields = [](auto& io, auto& s) {
  // The keys version and versions differ by one letter: the first is the live SkillVersion record,
  // there when it was read along, and the second is a count, like files and sections.
  io("id", s.ID)("workspace_id", s.WorkspaceID)("name", s.Name)
      .Author(s)
      .Editor(s)("title", s.Title)("description", s.Description)("active_version_id", s.ActiveVersionID)(
          "status", s.Status)("created_at", s.CreatedAt)("updated_at", s.UpdatedAt)("agent_created", s.AgentCreated)
      .Omit("version", s.Version)("versions", s.Versions)("files", s.Files)("sections", s.Sections);
};

// The bytes of a binary file never go into JSON; `binary` says there are some.
constexpr auto kSkillFileFields = [](auto& io, auto& f) {
  // A binary file read back from this JSON has its size and hash but no content, so it cannot be
  // stored anew from it.
  io("id", f.ID)("skill_id", f.SkillID)("version_id", f.VersionID)("path", f.Path)("file_type", f.FileType)("mime_type",
                                                                                                            f.MIMEType)
      .Omit("text", f.Text)("binary", f.Binary)("size_bytes", f.SizeBytes)("sha256", f.SHA256)(
          "created_at", f.CreatedAt)("sections", f.Sections);
};

constexpr auto kSkillSectionFields = [](auto& io, auto& s) {
  // Here path is the trail of headings leading to the section, while in a skill file it is the
  // file's own path; a section gives that one under file.
  io("id", s.ID)("skill_id", s.SkillID)("version_id", s.VersionID)("file_id", s.FileID)("heading", s.Heading)("path",
                                                                                                              s.Path)
      .Omit("body", s.Body)("line_start", s.LineStart)("line_end", s.LineEnd)("sequence", s.Sequence)(
          "size_bytes", s.SizeBytes)("sha256", s.SHA256)("created_at", s.CreatedAt)
      .Omit("file", s.File);
};

// ---- Runbooks -------------------------------------------------------------

constexpr auto kRunbookInputFields = [](auto& io, auto& in) {
  io("key", in.Key)("label", in.Label)("type", in.Type)("required", in.Required)
      .Omit("help", in.Help)
      .Omit("choices", in.Choices);
};

// Preset values are JSON text already, hence the raw map call: handled as plain strings, 5 would
// turn into "5". This JSON does hold the preset, so it must not reach the model as it stands.
constexpr auto kRunbookStepToolFields = [](auto& io, auto& t) { io("name", t.Name).OmitRawMap("preset", t.Preset); };

constexpr auto kCheckConditionFields = [](auto& io, auto& c) {
  // An empty field has a meaning of its own, the whole answer, so it does not go through Omit.
  io("field", c.Field)("is", c.Is).Omit("value", c.Value);
};

constexpr auto kStepCheckFields = [](auto& io, auto& c) {
  io("kind", c.Kind)("tool", c.Tool).OmitRawMap("arguments", c.Arguments)("conditions", c.Conditions);
};

constexpr auto kRunbookStepFields = [](auto& io, auto& s) {
  // The skills are row ids, not records. An absent max_rounds leaves the limit to the runner, so
  // it must stay distinct from a number.
  io("position", s.Position)("title", s.Title)("instructions", s.Instructions)("tools", s.Tools)("skills", s.Skills)(
      "checks", s.Checks)
      .Omit("max_rounds", s.MaxRounds);
};

constexpr auto kRunbookFields = [](auto& io, auto& r) {
  // Steps nest whole, with their tools, checks and conditions, while brains are only ids.
  io("id", r.ID)("workspace_id", r.WorkspaceID)("name", r.Name)("goal", r.Goal)
      .Omit("model_id", r.ModelID)("reasoning", r.Reasoning)
      .Omit("settings", r.Settings)("inputs", r.Inputs)("status", r.Status)("brains", r.Brains)("steps", r.Steps)
      .Author(r)
      .Editor(r)("created_at", r.CreatedAt)("updated_at", r.UpdatedAt);
};

constexpr auto kCheckLineFields = [](auto& io, auto& l) {
  io("rule", l.Rule)("passed", l.Passed).Omit("found", l.Found).Omit("why", l.Why);
};

constexpr auto kCheckOutcomeFields = [](auto& io, auto& o) {
  // The order of lines matters: the tool's success comes first, then the conditions.
  io("check", o.Check)("passed", o.Passed).Omit("why", o.Why)("lines", o.Lines);
};

constexpr auto kRunStepFields = [](auto& io, auto& s) {
  // These checks are outcomes (CheckOutcome), not the rules (StepCheck) that a runbook step holds
  // under the same key.
  io("position", s.Position)("title", s.Title)("status", s.Status)("rounds", s.Rounds)
      .Omit("result", s.Result)
      .Omit("checks", s.Checks)
      .Omit("problem", s.Problem)
      .Omit("options", s.Options)("input_tokens", s.InputTokens)("output_tokens", s.OutputTokens)("cache_read_tokens",
                                                                                                  s.CacheReadTokens);
};

// What the chat is shown of a run: the public id as "id", never the row
// references nor the plan.
constexpr auto kRunbookRunFields = [](auto& io, auto& r) {
  // Since id maps to UID, a run read from JSON gets no row ID, and its Plan stays empty.
  io("id", r.UID)("name", r.Name)("inputs", r.Inputs)("steps", r.Steps)("status", r.Status)("step", r.Step)(
      "created_at", r.CreatedAt)("updated_at", r.UpdatedAt)
      .Omit("completed_at", r.CompletedAt);
};

}  // namespace

// These lines stand outside the unnamed namespace because the header declares the functions in
// kuv::model for other files to link against. A new record needs its list, a line here and both
// declarations.
KUV_MODEL_JSON(Brain, kBrainFields)
KUV_MODEL_JSON(BrainCategory, kBrainCategoryFields)
KUV_MODEL_JSON(BrainLink, kBrainLinkFields)
KUV_MODEL_JSON(BrainDocument, kBrainDocumentFields)
KUV_MODEL_JSON(BrainHit, kBrainHitFields)
KUV_MODEL_JSON(SkillVersion, kSkillVersionFields)
KUV_MODEL_JSON(Skill, kSkillFields)
KUV_MODEL_JSON(SkillFile, kSkillFileFields)
KUV_MODEL_JSON(SkillSection, kSkillSectionFields)
KUV_MODEL_JSON(RunbookInput, kRunbookInputFields)
KUV_MODEL_JSON(RunbookStepTool, kRunbookStepToolFields)
KUV_MODEL_JSON(CheckCondition, kCheckConditionFields)
KUV_MODEL_JSON(StepCheck, kStepCheckFields)
KUV_MODEL_JSON(RunbookStep, kRunbookStepFields)
KUV_MODEL_JSON(Runbook, kRunbookFields)
KUV_MODEL_JSON(CheckLine, kCheckLineFields)
KUV_MODEL_JSON(CheckOutcome, kCheckOutcomeFields)
KUV_MODEL_JSON(RunStep, kRunStepFields)
KUV_MODEL_JSON(RunbookRun, kRunbookRunFields)

}  // namespace kuv::model
