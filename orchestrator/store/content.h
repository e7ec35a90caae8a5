// The content stores: apps (with their versions, grants, tools, settings
// and people's pins), uploaded attachments, brains (categories, linked
// documents and their search), skills (packages with immutable versions),
// runbooks with their runs, and the dashboard's usage figures.
//
// Stores check no permissions and validate no values: callers decide who
// may do what. Operations that take a record fill in what they name (ids,
// times, stamps, defaults) in the caller's record. Reads of one row give
// ErrNotFound when there is none; lists give an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/content.h"
#include "model/conversation.h"
#include "model/identity.h"
#include "model/stats.h"

namespace date {
class time_zone;
}  // namespace date

namespace kuv::store {

// ---- Apps -----------------------------------------------------------------

// A change of a person's pin; an absent field stays, an empty one clears.
struct PinUpdate {
  std::optional<std::string> Title;       // empty shows the app's own name
  std::optional<std::string> TitleColor;  // empty is no colour
};

// The app a conversation is about, and the conversation's mode.
struct AppOfConversationResult {
  model::Artifact App;
  std::string Mode;  // "develop" or "use"
};

// What the door reads on every request to an app: the app by its handle
// and, for one person, whether the store lets them in and their groups.
struct AppEntryRead {
  model::Artifact App;
  std::optional<model::User> Person;  // absent when there is no such person
  bool Member = false;                // of the app's workspace, which is active
  bool Holds = false;                 // the permission asked for, or "*", through a group of that workspace
  bool Granted = false;               // the app, by name or through a group
  std::vector<std::string> Groups;    // the person's groups of the app's workspace, by id
};

// Apps. The handle names the app's folder and database, so it is unique in
// the whole installation, not per workspace.
class ArtifactStore {
 public:
  virtual ~ArtifactStore() = default;

  // Mints the "app_" UID, stamps both times, sets ID. The icon, the data
  // access settings and StartsWithKUV take their defaults ("records", no
  // policy, off); callers set them with the setters. A taken handle or
  // conversation: "create app: store: conflict".
  virtual base::Result<> Create(const base::Context& ctx, model::Artifact& app) = 0;
  virtual base::Result<model::Artifact> Get(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                            const std::string& uid) = 0;
  virtual base::Result<model::Artifact> ByUID(const base::Context& ctx, int64_t workspace_id,
                                              const std::string& uid) = 0;
  virtual base::Result<model::Artifact> ByID(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<model::Artifact> ByHandle(const base::Context& ctx, const std::string& handle) = 0;
  // The app this conversation currently develops.
  virtual base::Result<model::Artifact> BySession(const base::Context& ctx, int64_t session_id) = 0;
  // The person's own apps, newest first.
  virtual base::Result<std::vector<model::Artifact>> List(const base::Context& ctx, int64_t workspace_id,
                                                          int64_t user_id) = 0;
  // The apps the person owns or is granted, by name or through a group,
  // newest first. Membership of the workspace is the caller's to test.
  virtual base::Result<std::vector<model::Artifact>> Usable(const base::Context& ctx, int64_t workspace_id,
                                                            int64_t user_id) = 0;
  virtual base::Result<std::vector<model::Artifact>> InWorkspace(const base::Context& ctx, int64_t workspace_id) = 0;
  // Every app of every workspace, by id.
  virtual base::Result<std::vector<model::Artifact>> All(const base::Context& ctx) = 0;
  virtual base::Result<bool> HandleTaken(const base::Context& ctx, const std::string& handle) = 0;

  // Writes name, description, brief, look, build-only and origin of the app `app.ID`.
  virtual base::Result<> Replace(const base::Context& ctx, const model::Artifact& app) = 0;
  virtual base::Result<> SetName(const base::Context& ctx, int64_t id, const std::string& name) = 0;
  // The conversation that now develops the app; one app per conversation.
  virtual base::Result<> SetSession(const base::Context& ctx, int64_t id, int64_t session_id) = 0;
  // An unknown id changes nothing and is no error.
  virtual base::Result<> SetPort(const base::Context& ctx, int64_t id, int64_t port) = 0;
  // An empty icon or image removes it.
  virtual base::Result<> SetIcon(const base::Context& ctx, int64_t id, const std::string& icon, const std::string& tone,
                                 const model::Bytes& image) = 0;
  // The owner's icon image; nothing when the app has none.
  virtual base::Result<std::optional<model::Bytes>> IconImage(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<> SetDataAccess(const base::Context& ctx, int64_t id, const std::string& access,
                                       const std::string& policy, bool call_routines) = 0;
  virtual base::Result<> SetStartsWithKUV(const base::Context& ctx, int64_t id, bool on) = 0;
  // Takes its versions, grants, tools, pins and brain with it.
  virtual base::Result<> Delete(const base::Context& ctx, int64_t id) = 0;

  // Numbers the version one above the app's highest, under the app's row
  // lock, and fills ID, Number and CreatedAt.
  virtual base::Result<> AddVersion(const base::Context& ctx, model::ArtifactVersion& v) = 0;
  // Highest number first.
  virtual base::Result<std::vector<model::ArtifactVersion>> Versions(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<model::ArtifactVersion> Version(const base::Context& ctx, int64_t id, int64_t number) = 0;
  // 0 when the app has none.
  virtual base::Result<int64_t> LatestVersion(const base::Context& ctx, int64_t id) = 0;

  virtual base::Result<model::ArtifactGrants> Grants(const base::Context& ctx, int64_t id) = 0;
  // Replaces both lists in one transaction; a person who is not a member of
  // the app's workspace, or a group of another, fails the whole call with
  // ErrNotFound and leaves the old grants.
  virtual base::Result<> SetGrants(const base::Context& ctx, int64_t id, const model::ArtifactGrants& grants) = 0;
  // Granted by name or through a group (ownership is the caller's to test).
  virtual base::Result<bool> Granted(const base::Context& ctx, int64_t id, int64_t user_id) = 0;
  // The app of that handle with the person's standing toward it, read in
  // one statement; ErrNotFound when no app has the handle.
  virtual base::Result<AppEntryRead> EntryRead(const base::Context& ctx, const std::string& handle, int64_t user_id,
                                               std::string_view permission) = 0;
  // The workspace tools the app may ask the server to run, ascending.
  virtual base::Result<std::vector<int64_t>> Tools(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<> SetTools(const base::Context& ctx, int64_t id, const std::vector<int64_t>& tool_ids) = 0;

  // The workspace's app settings; the defaults (everything allowed) when it
  // never saved any.
  virtual base::Result<model::ArtifactSettings> Settings(const base::Context& ctx, int64_t workspace_id) = 0;
  // The first writer stays the creator.
  virtual base::Result<> SetSettings(const base::Context& ctx, model::ArtifactSettings& s,
                                     const model::Actor& actor) = 0;

  // The person's conversations with the app in a mode ("develop", "use"),
  // latest activity first.
  virtual base::Result<std::vector<model::AppConversation>> Conversations(const base::Context& ctx, int64_t id,
                                                                          int64_t user_id, const std::string& mode) = 0;
  // How many other conversations, of anybody, the app has in that mode.
  virtual base::Result<int64_t> OtherConversations(const base::Context& ctx, int64_t id, int64_t except_session_id,
                                                   const std::string& mode) = 0;
  // ErrNotFound for an ordinary conversation or one whose app is gone.
  virtual base::Result<AppOfConversationResult> AppOfConversation(const base::Context& ctx, int64_t session_id) = 0;

  // Pins the app in the person's sidebar; an existing pin stays as it is.
  virtual base::Result<> Pin(const base::Context& ctx, int64_t id, int64_t user_id) = 0;
  // A missing pin is no error.
  virtual base::Result<> Unpin(const base::Context& ctx, int64_t id, int64_t user_id) = 0;
  // ErrNotFound when the person has not pinned the app.
  virtual base::Result<> UpdatePin(const base::Context& ctx, int64_t id, int64_t user_id, const PinUpdate& changes) = 0;
  // The person's pinned apps of the workspace, most recently pinned first.
  virtual base::Result<std::vector<model::ArtifactPin>> Pins(const base::Context& ctx, int64_t workspace_id,
                                                             int64_t user_id) = 0;
};

// ---- Attachments ----------------------------------------------------------

// Uploaded files and the text made of them. A row never holds a path: the
// bytes live in the file store under the public id.
class AttachmentStore {
 public:
  virtual ~AttachmentStore() = default;

  // Stamps CreatedAt, sets ID. The extraction is written only with its
  // ExtractedAt. Errors: "insert attachment: <store error>".
  virtual base::Result<> Create(const base::Context& ctx, model::Attachment& a) = 0;
  // The person's own attachment.
  virtual base::Result<model::Attachment> ByPublicID(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                                     const std::string& public_id) = 0;
  // Anybody's attachment in the workspace.
  virtual base::Result<model::Attachment> ByID(const base::Context& ctx, int64_t workspace_id,
                                               const std::string& public_id) = 0;
  // Keeps the text (the empty text too) and stamps the time; an unknown id
  // changes nothing.
  virtual base::Result<> SaveExtraction(const base::Context& ctx, int64_t id, const std::string& text) = 0;
};

// ---- Brains ---------------------------------------------------------------

// A brain's categories and notes as they are written whole; a note names
// the notes it relates to by key (keys of other categories too).
struct BrainNote {
  std::string Key;
  std::string Title;
  std::string Content;
  int64_t Weight = 0;
  std::vector<std::string> Related;
};
struct BrainSection {
  std::string Name;
  std::string Description;
  int64_t Weight = 0;
  std::vector<BrainNote> Documents;
};

// Brains, their categories and documents, scoped to a workspace: a row of
// another workspace behaves as missing. Locks and permissions are the
// callers'.
class BrainStore {
 public:
  virtual ~BrainStore() = default;

  // With app name and counts, by name.
  virtual base::Result<std::vector<model::Brain>> Brains(const base::Context& ctx, int64_t workspace_id) = 0;
  virtual base::Result<model::Brain> Brain(const base::Context& ctx, int64_t workspace_id, int64_t brain_id) = 0;
  // The app's own brain, whatever the workspace.
  virtual base::Result<model::Brain> AppBrain(const base::Context& ctx, int64_t artifact_id) = 0;
  // The brains assigned to the agent, by name, without app name, authors or
  // counts.
  virtual base::Result<std::vector<model::Brain>> AgentBrains(const base::Context& ctx, int64_t workspace_id,
                                                              int64_t agent_id) = 0;
  // An empty slug becomes the name's slug ("brain" when that is empty); a
  // slug the workspace has is a conflict.
  virtual base::Result<> CreateBrain(const base::Context& ctx, model::Brain& b, const model::Actor& actor) = 0;
  // Writes name, slug, description and the locked flag of b.ID in
  // b.WorkspaceID.
  virtual base::Result<> UpdateBrain(const base::Context& ctx, model::Brain& b, const model::Actor& actor) = 0;
  virtual base::Result<> DeleteBrain(const base::Context& ctx, int64_t workspace_id, int64_t brain_id) = 0;
  // Makes the brain (b.ID 0) or writes b.ID's name, description and locked
  // flag, and gives it exactly these categories and notes in place of the
  // ones it had, linked as each names the others (an unknown key is passed
  // over), all in one transaction: a failure, or the process stopping half
  // way, leaves the brain as it was, or not there.
  virtual base::Result<> WriteWholeBrain(const base::Context& ctx, model::Brain& b,
                                         const std::vector<BrainSection>& sections, const model::Actor& actor) = 0;

  // With document counts, by weight then name.
  virtual base::Result<std::vector<model::BrainCategory>> Categories(const base::Context& ctx, int64_t workspace_id,
                                                                     int64_t brain_id) = 0;
  virtual base::Result<> CreateCategory(const base::Context& ctx, int64_t workspace_id, model::BrainCategory& c,
                                        const model::Actor& actor) = 0;
  // Writes name, description and weight; a category never changes brain.
  virtual base::Result<> UpdateCategory(const base::Context& ctx, int64_t workspace_id, model::BrainCategory& c,
                                        const model::Actor& actor) = 0;
  virtual base::Result<> DeleteCategory(const base::Context& ctx, int64_t workspace_id, int64_t category_id) = 0;

  // Without content, by weight then title, each with its links (whose
  // CategoryID is left 0).
  virtual base::Result<std::vector<model::BrainDocument>> Documents(const base::Context& ctx, int64_t workspace_id,
                                                                    int64_t category_id) = 0;
  // With content and its related documents.
  virtual base::Result<model::BrainDocument> Document(const base::Context& ctx, int64_t workspace_id,
                                                      int64_t document_id) = 0;
  // Title matched without regard to case; no content, no links.
  virtual base::Result<model::BrainDocument> DocumentByTitle(const base::Context& ctx, int64_t workspace_id,
                                                             int64_t category_id, const std::string& title) = 0;
  // Inserts (ID 0) or updates the document and rewrites its links, all in
  // one transaction. Links are symmetric and stay inside one brain: a
  // related id of itself, of another brain or of nothing is dropped. A
  // document moved to another brain's category: ErrDocumentMove.
  virtual base::Result<> SaveDocument(const base::Context& ctx, int64_t workspace_id, model::BrainDocument& d,
                                      const std::vector<int64_t>& related_ids, const model::Actor& actor) = 0;
  virtual base::Result<> DeleteDocument(const base::Context& ctx, int64_t workspace_id, int64_t document_id) = 0;

  // Full-text search of the given brains of the workspace, best first, each
  // hit with a snippet around the first query word found. A limit outside
  // 1..50 means 10.
  virtual base::Result<std::vector<model::BrainHit>> Search(const base::Context& ctx, int64_t workspace_id,
                                                            const std::vector<int64_t>& brain_ids,
                                                            const std::string& query, int limit) = 0;
};

// ---- Skills ---------------------------------------------------------------

// What Update writes: all three texts always; a version to make live.
struct SkillUpdate {
  std::string Title;
  std::string Description;
  std::string Status;     // "draft", "active", "disabled" or "archived"
  int64_t VersionID = 0;  // 0: the live version stays
};

struct ImportResult {
  model::Skill Skill;
  bool Stored = false;  // a new version was written
};

struct DraftResult {
  model::SkillVersion Version;
  bool Stored = false;  // false: the package was already a version
};

// Skills as packages with immutable versions. The package arrives read and
// checked, with its fingerprint; the same package is the same version.
class SkillStore {
 public:
  virtual ~SkillStore() = default;

  // Versions, files and sections go with it, and so do its assignments.
  virtual base::Result<> DeleteSkill(const base::Context& ctx, int64_t workspace_id, int64_t skill_id) = 0;
  // Rejects a draft; ErrNotFound for anything but a draft of that skill.
  virtual base::Result<> Discard(const base::Context& ctx, int64_t workspace_id, int64_t skill_id, int64_t version_id,
                                 const model::Actor& actor) = 0;
  // Keeps an edited package as a draft beside the live version.
  virtual base::Result<DraftResult> Draft(const base::Context& ctx, int64_t workspace_id, int64_t skill_id,
                                          int64_t base_version_id, const model::SkillPackage& pkg,
                                          const std::string& change_summary, const model::Actor& actor) = 0;
  // One file with its content.
  virtual base::Result<model::SkillFile> File(const base::Context& ctx, int64_t workspace_id, int64_t file_id) = 0;
  // A version's files without content, in byte order of their paths.
  virtual base::Result<std::vector<model::SkillFile>> Files(const base::Context& ctx, int64_t workspace_id,
                                                            int64_t version_id) = 0;
  // A person's package: a new skill, or a new live version of the
  // workspace's skill of that name, unless a version has its fingerprint.
  virtual base::Result<ImportResult> Import(const base::Context& ctx, int64_t workspace_id,
                                            const model::SkillPackage& pkg, const model::Actor& actor) = 0;
  // An agent's package: a new agent-made skill (live_version_id 0), or a new
  // live version of one, built on the version that is still live.
  // ErrNotAgentSkill for a skill people made, ErrConflict when the live
  // version moved on or the name of a new skill is taken.
  virtual base::Result<model::Skill> Learn(const base::Context& ctx, int64_t workspace_id,
                                           const model::SkillPackage& pkg, int64_t live_version_id,
                                           const std::string& change_summary, const model::Actor& actor) = 0;
  // Name, title and description matching the query, best first; a limit
  // outside 1..50 means 20.
  virtual base::Result<std::vector<model::Skill>> Search(const base::Context& ctx, int64_t workspace_id,
                                                         const std::string& query, int limit) = 0;
  // A version's sections without bodies, in order.
  virtual base::Result<std::vector<model::SkillSection>> Sections(const base::Context& ctx, int64_t workspace_id,
                                                                  int64_t version_id) = 0;
  virtual base::Result<model::Skill> Skill(const base::Context& ctx, int64_t workspace_id, int64_t skill_id) = 0;
  // By name.
  virtual base::Result<std::vector<model::Skill>> Skills(const base::Context& ctx, int64_t workspace_id) = 0;
  virtual base::Result<model::Skill> Update(const base::Context& ctx, int64_t workspace_id, int64_t skill_id,
                                            const model::Actor& actor, const SkillUpdate& u) = 0;
  // Highest number first.
  virtual base::Result<std::vector<model::SkillVersion>> Versions(const base::Context& ctx, int64_t workspace_id,
                                                                  int64_t skill_id) = 0;
};

// ---- Runbooks -------------------------------------------------------------

// Runbooks, saved and read whole (brains, steps with their tools and
// skills), and their runs in conversations.
class RunbookStore {
 public:
  virtual ~RunbookStore() = default;

  // Fills ID, Status ("active" when empty), both times, both stamps and the
  // steps' positions (1, 2, ...). All of it or nothing is stored.
  virtual base::Result<> Create(const base::Context& ctx, model::Runbook& rb, const model::Actor& actor) = 0;
  // Fills UID ("rr_") when empty, both times, Status "running" and Step 1
  // when unset, and ID.
  virtual base::Result<> CreateRun(const base::Context& ctx, model::RunbookRun& run) = 0;
  // Runs that ran it keep their copy and lose only the link.
  virtual base::Result<> Delete(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  virtual base::Result<model::Runbook> GetByID(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  // Moves every run left "running" to "waiting", its current step waiting
  // with `problem`; the number moved. With `live_elsewhere`, a run whose
  // conversation a live process is answering stays as it is.
  virtual base::Result<int64_t> InterruptRuns(const base::Context& ctx, const std::string& problem,
                                              bool live_elsewhere = false) = 0;
  // By name, then id.
  virtual base::Result<std::vector<model::Runbook>> List(const base::Context& ctx, int64_t workspace_id) = 0;
  virtual base::Result<model::RunbookRun> Run(const base::Context& ctx, int64_t workspace_id, int64_t id) = 0;
  // Writes steps, status and position; stamps UpdatedAt, and CompletedAt on
  // the first save in an ending status.
  virtual base::Result<> SaveRun(const base::Context& ctx, model::RunbookRun& run) = 0;
  // Oldest first.
  virtual base::Result<std::vector<model::RunbookRun>> SessionRuns(const base::Context& ctx, int64_t session_id) = 0;
  // Replaces everything but the creation stamps.
  virtual base::Result<> Update(const base::Context& ctx, model::Runbook& rb, const model::Actor& actor) = 0;
  // The conversation's newest waiting run.
  virtual base::Result<model::RunbookRun> WaitingRun(const base::Context& ctx, int64_t session_id) = 0;
};

// ---- Usage figures --------------------------------------------------------

class StatsStore {
 public:
  virtual ~StatsStore() = default;

  // The workspace's use from `since` on, day by day in `zone` (nullptr:
  // UTC), with the totals of the period before when `previous_since` is
  // not the zero time and earlier than `since`.
  virtual base::Result<model::Insights> Insights(const base::Context& ctx, int64_t workspace_id, base::Time since,
                                                 const date::time_zone* zone, base::Time previous_since) = 0;
  // Approval cards still waiting for somebody.
  virtual base::Result<int64_t> WaitingApproval(const base::Context& ctx, int64_t workspace_id) = 0;
};

}  // namespace kuv::store
