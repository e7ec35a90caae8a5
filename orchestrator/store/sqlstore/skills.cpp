/*
 * Stores skills and their numbered versions in SQL, together with the files and text sections of
 * each version. A write runs in a transaction that takes the skill's row lock, looks for a version
 * with the same package fingerprint, and otherwise inserts a draft version with its files and
 * sections. Import, Learn and Update can then move the skill's live pointer through Activate,
 * while Draft leaves it alone. After the commit these four writers read the record back through
 * the shared select texts and scan functions, because the rows locked inside the transaction are
 * read only in part.
 */
#include "store/sqlstore/skills.h"

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "store/sqlstore/content_stores.h"
#include "store/sqlstore/errors.h"
#include "store/sqlstore/store_util.h"

namespace kuv::store::sqlstore {

using base::Errorf;
using base::Fail;
using base::Result;

// The store keeps references to both arguments, so the database and the clock must outlive it.
std::unique_ptr<store::SkillStore> NewSkillStore(store::sqldb::DB& db, const base::Clock& clock) {
  return std::make_unique<SkillSQLStore>(db, clock);
}

// ScanSkill reads these columns by position, so the two must change together. The LEFT JOIN keeps
// a skill that has no live version: its v columns come back NULL, and its file and section counts
// are 0 because no row equals a NULL version id. The version count takes in versions of every
// status. The text ends in a space so that a WHERE can be appended directly.
const char kSkillSelect[] =
    "SELECT s.id, s.workspace_id, s.name, s.title, s.description, s.created_by, s.created_by_name, s.updated_by, "
    "s.updated_by_name, s.active_version_id, s.status, s.created_at, s.updated_at, "
    "(SELECT COUNT(*) FROM ai_skill_versions vc WHERE vc.skill_id = s.id), "
    "(SELECT COUNT(*) FROM ai_skill_files fc WHERE fc.version_id = s.active_version_id), "
    "(SELECT COUNT(*) FROM ai_skill_sections sc WHERE sc.version_id = s.active_version_id), "
    "s.agent_created, v.id, v.parent_version_id, v.version_number, v.source, v.status, v.created_by, "
    "v.created_by_name, v.title, v.description, v.change_summary, v.package_sha256, v.validated_at, v.activated_at, "
    "v.created_at FROM ai_skills s LEFT JOIN ai_skill_versions v ON v.id = s.active_version_id ";

// The join to ai_skills adds no columns; it puts s in scope so that a caller can restrict the
// workspace. Here the two counts come last and belong to the row's own version, live or not.
// ScanVersion depends on this order.
const char kVersionSelect[] =
    "SELECT v.id, v.skill_id, v.parent_version_id, v.version_number, v.source, v.status, v.created_by, "
    "v.created_by_name, v.title, v.description, v.change_summary, v.package_sha256, v.validated_at, v.activated_at, "
    "v.created_at, (SELECT COUNT(*) FROM ai_skill_files fc WHERE fc.version_id = v.id), "
    "(SELECT COUNT(*) FROM ai_skill_sections sc WHERE sc.version_id = v.id) "
    "FROM ai_skill_versions v JOIN ai_skills s ON s.id = v.skill_id ";

// Reads one kSkillSelect row. NULL ids become 0 and NULL texts become empty, so callers test for 0
// and never see a NULL.
Result<model::Skill> ScanSkill(const store::sqldb::Row& row) {
  model::Skill s;
  // Each column from the joined version has to be optional, even one that a stored version always
  // fills, because the LEFT JOIN yields NULL for all of them when there is no live version.
  std::optional<int64_t> created_by, updated_by, active, v_id, v_parent, v_number, v_created_by;
  std::optional<std::string> v_source, v_status, v_created_by_name, v_title, v_description, v_summary, v_sha;
  std::optional<base::Time> v_validated, v_activated, v_created;
  Columns cols(row);
  auto r = cols.Read(s.ID, s.WorkspaceID, s.Name, s.Title, s.Description, created_by, s.CreatedByName, updated_by,
                     s.UpdatedByName, active, s.Status, s.CreatedAt, s.UpdatedAt, s.Versions, s.Files, s.Sections,
                     s.AgentCreated, v_id, v_parent, v_number, v_source, v_status, v_created_by, v_created_by_name,
                     v_title, v_description, v_summary, v_sha, v_validated, v_activated, v_created);
  if (!r) return Fail(r.error());
  s.CreatedBy = created_by.value_or(0);
  s.UpdatedBy = updated_by.value_or(0);
  s.ActiveVersionID = active.value_or(0);
  // The joined version's id tells whether a live version was found. Without one, s.Version is left
  // unset instead of holding a blank version.
  if (v_id) {
    model::SkillVersion v;
    v.ID = *v_id;
    v.SkillID = s.ID;
    v.ParentVersionID = v_parent.value_or(0);
    v.Number = v_number.value_or(0);
    v.Source = v_source.value_or("");
    v.Status = v_status.value_or("");
    v.CreatedBy = v_created_by.value_or(0);
    v.CreatedByName = v_created_by_name.value_or("");
    v.Title = v_title.value_or("");
    v.Description = v_description.value_or("");
    v.ChangeSummary = v_summary.value_or("");
    v.PackageSHA256 = v_sha.value_or("");
    v.ValidatedAt = v_validated;
    v.ActivatedAt = v_activated;
    v.CreatedAt = v_created.value_or(base::Time{});
    // The select counted files and sections for the live version, which is this one, so the
    // numbers hold for both records.
    v.Files = s.Files;
    v.Sections = s.Sections;
    s.Version = std::move(v);
  }
  return s;
}

// Reads one kVersionSelect row. The join there is an inner one, so only columns that are nullable
// in their own right need an optional: the parent, the creator and the change summary.
Result<model::SkillVersion> ScanVersion(const store::sqldb::Row& row) {
  model::SkillVersion v;
  std::optional<int64_t> parent, created_by;
  std::optional<std::string> summary;
  auto r =
      row.Scan(v.ID, v.SkillID, parent, v.Number, v.Source, v.Status, created_by, v.CreatedByName, v.Title,
               v.Description, summary, v.PackageSHA256, v.ValidatedAt, v.ActivatedAt, v.CreatedAt, v.Files, v.Sections);
  if (!r) return Fail(r.error());
  v.ParentVersionID = parent.value_or(0);
  v.CreatedBy = created_by.value_or(0);
  v.ChangeSummary = summary.value_or("");
  return v;
}

namespace {

// Caps the size of one insert: 100 rows of 11 values make at most 1100 bound values in a
// statement.
constexpr size_t kSectionsPerStatement = 100;

// The writers need both fields: the name finds or makes the skill, and the fingerprint detects a
// package that is already stored.
bool Readable(const model::SkillPackage& pkg) { return !pkg.Name.empty() && !pkg.SHA256.empty(); }

// One skill's row as a writer holds it, locked to the end of the
// transaction.
Result<model::Skill> LockedSkill(const base::Context& ctx, store::sqldb::Tx& tx, const store::sqldb::Statement& sql,
                                 const store::sqldb::Args& args) {
  auto row = OneRow(ctx, tx, "read skill", sql, std::span<const store::sqldb::Value>(args));
  if (!row) return Fail(row.error());
  // Only the six selected columns are filled. WorkspaceID, Name and the rest keep their defaults,
  // so this record is for use inside the transaction and not for returning to a caller.
  model::Skill s;
  std::optional<int64_t> active;
  // The order must match the column lists in both LockedByName and LockedByID.
  if (auto r = row->Scan(s.ID, active, s.Status, s.Title, s.Description, s.AgentCreated); !r) {
    return Fail(Labeled("read skill", r.error()));
  }
  s.ActiveVersionID = active.value_or(0);
  return s;
}

Result<model::Skill> LockedByName(const base::Context& ctx, store::sqldb::Tx& tx, int64_t workspace_id,
                                  const std::string& name) {
  return LockedSkill(ctx, tx,
                     "SELECT id, active_version_id, status, title, description, agent_created FROM ai_skills "
                     "WHERE workspace_id = ? AND name = ? FOR UPDATE",
                     store::sqldb::MakeArgs(workspace_id, name));
}

// The workspace is part of the condition, so a skill of another workspace looks the same as one
// that does not exist.
Result<model::Skill> LockedByID(const base::Context& ctx, store::sqldb::Tx& tx, int64_t workspace_id,
                                int64_t skill_id) {
  return LockedSkill(ctx, tx,
                     "SELECT id, active_version_id, status, title, description, agent_created FROM ai_skills "
                     "WHERE id = ? AND workspace_id = ? FOR UPDATE",
                     store::sqldb::MakeArgs(skill_id, workspace_id));
}

// Inserts the row without a title, description or live version. Activate then finds empty texts on
// both sides of its comparison and gives the skill the first version's own naming. A name already
// taken in the workspace comes back as a conflict, which FindOrCreate handles and Learn passes on.
Result<model::Skill> InsertSkill(const base::Context& ctx, store::sqldb::Tx& tx, int64_t workspace_id,
                                 const std::string& name, bool agent_made, const model::Actor& actor, base::Time now) {
  auto res = tx.Exec(ctx,
                     "INSERT INTO ai_skills (workspace_id, name, created_by, created_by_name, agent_created, status, "
                     "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'active', ?, ?)",
                     workspace_id, name, ActorID(actor), actor.Name, agent_made, now, now);
  if (!res) return Fail(WrapWriteErr("insert skill", res.error()));
  model::Skill s;
  s.ID = static_cast<int64_t>(res->last_insert_id);
  s.WorkspaceID = workspace_id;
  s.Name = name;
  s.Status = "active";
  s.AgentCreated = agent_made;
  s.Made(actor);
  return s;
}

// The workspace's skill of the package's name, locked; made first when
// there is none. A skill made a moment ago by a concurrent import is taken
// as it is.
Result<model::Skill> FindOrCreate(const base::Context& ctx, store::sqldb::Tx& tx, int64_t workspace_id,
                                  const model::SkillPackage& pkg, const model::Actor& actor, base::Time now) {
  auto found = LockedByName(ctx, tx, workspace_id, pkg.Name);
  // Only a missing row leads on to the insert; a database failure is returned as it is.
  if (found || !base::Is(found.error(), store::ErrNotFound)) return found;
  // An imported skill is marked as not made by an agent, and Learn will later refuse to change it.
  auto made = InsertSkill(ctx, tx, workspace_id, pkg.Name, false, actor, now);
  // A conflict means another transaction inserted the name after the lookup above. The second
  // locking read waits for that transaction if need be and then sees the row it committed.
  if (made || !base::Is(made.error(), store::ErrConflict)) return made;
  return LockedByName(ctx, tx, workspace_id, pkg.Name);
}

// The version of the skill with that fingerprint, if any. This and the
// next version number are locking reads: they see what another writer
// committed while this one waited for the skill's lock.
Result<std::optional<int64_t>> VersionWithPackage(const base::Context& ctx, store::sqldb::Tx& tx, int64_t skill_id,
                                                  const std::string& sha) {
  auto row = tx.QueryRow(ctx, "SELECT id FROM ai_skill_versions WHERE skill_id = ? AND package_sha256 = ? FOR UPDATE",
                         skill_id, sha)
                 .Get();
  if (!row) {
    // Finding no row is the normal answer for a new package, so it becomes an empty optional and
    // not an error.
    if (base::Is(row.error(), store::sqldb::ErrNoRows)) return std::optional<int64_t>();
    return Fail(Labeled("look for the package", row.error()));
  }
  auto id = row->Get<int64_t>(0);
  if (!id) return Fail(Labeled("look for the package", id.error()));
  return std::optional<int64_t>(*id);
}

// Adds a version as a draft, whatever its source; only Activate makes it live. The caller must
// hold the skill's lock, or two writers could compute the same number. With versions 1 to 3 stored
// the next is 4, and a skill without versions starts at 1. Discarded drafts keep their rows, so
// their numbers are not handed out again. A parent of 0 means none.
Result<int64_t> InsertVersion(const base::Context& ctx, store::sqldb::Tx& tx, const model::Skill& skill,
                              const model::SkillPackage& pkg, const model::Actor& actor, std::string_view source,
                              int64_t parent, const std::string& summary, base::Time now) {
  int64_t number = 0;
  if (auto r = tx.QueryRow(ctx,
                           "SELECT COALESCE(MAX(version_number), 0) + 1 FROM ai_skill_versions WHERE skill_id = ? "
                           "FOR UPDATE",
                           skill.ID)
                   .Scan(number);
      !r) {
    return Fail(Labeled("next version number", r.error()));
  }
  auto res = tx.Exec(ctx,
                     "INSERT INTO ai_skill_versions (skill_id, parent_version_id, version_number, source, status, "
                     "created_by, created_by_name, title, description, change_summary, package_sha256, validated_at, "
                     "created_at) VALUES (?, ?, ?, ?, 'draft', ?, ?, ?, ?, ?, ?, ?, ?)",
                     skill.ID, IDOrNull(parent), number, source, ActorID(actor), actor.Name, pkg.Title, pkg.Description,
                     TextOrNull(summary), pkg.SHA256, now, now);
  if (!res) return Fail(WrapWriteErr("insert skill version", res.error()));
  return static_cast<int64_t>(res->last_insert_id);
}

// Writes one file's sections in batches and advances the caller's sequence. 250 sections go out as
// rows 0 to 99, 100 to 199 and 200 to 249; a file without sections sends no statement.
Result<> InsertSections(const base::Context& ctx, store::sqldb::Tx& tx, int64_t skill_id, int64_t version_id,
                        int64_t file_id, const std::vector<model::PackageSection>& sections, int64_t& sequence,
                        base::Time now) {
  // The column list has 11 names. That count is repeated in the reserve and in the Rows call
  // below, and all three must agree with the values appended for each row.
  static const store::sqldb::Statement insert(
      "INSERT INTO ai_skill_sections (skill_id, version_id, file_id, heading, section_path, body, line_start, "
      "line_end, sequence_no, sha256, created_at) VALUES ");
  for (size_t from = 0; from < sections.size(); from += kSectionsPerStatement) {
    size_t to = std::min(sections.size(), from + kSectionsPerStatement);
    store::sqldb::Args args;
    args.reserve((to - from) * 11);
    for (size_t i = from; i < to; ++i) {
      const model::PackageSection& s = sections[i];
      // The sequence is raised before use, so the first section of a version gets 1. If the first
      // file has three sections, the second file's begin at 4, which gives one reading order
      // across the whole version.
      store::sqldb::AppendArgs(args, skill_id, version_id, file_id, TextOrNull(s.Heading), TextOrNull(s.Path), s.Body,
                               s.LineStart, s.LineEnd, ++sequence, s.SHA256, now);
    }
    if (auto r = tx.ExecArgs(ctx, insert.Rows(static_cast<int64_t>(to - from), 11), args); !r) {
      return Fail(WrapWriteErr("insert skill sections", r.error()));
    }
  }
  return {};
}

Result<> InsertFiles(const base::Context& ctx, store::sqldb::Tx& tx, int64_t skill_id, int64_t version_id,
                     const model::SkillPackage& pkg, base::Time now) {
  int64_t sequence = 0;  // shared by every file of the version
  for (const model::PackageFile& f : pkg.Files) {
    // A file kept as bytes stores them and no text; any other its text,
    // the empty text too.
    bool binary = !f.Bytes.empty();
    std::optional<std::string_view> text;
    std::optional<store::sqldb::Bytes> bytes;
    if (binary) {
      bytes = store::sqldb::Bytes{f.Bytes};
    } else {
      text = f.Text;
    }
    auto res =
        tx.Exec(ctx,
                "INSERT INTO ai_skill_files (skill_id, version_id, path, file_type, mime_type, text_content, "
                "binary_content, size_bytes, sha256, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                skill_id, version_id, f.Path, f.FileType, TextOrNull(f.MIMEType), text, bytes, f.Size, f.SHA256, now);
    if (!res) return Fail(WrapWriteErr("insert skill file", res.error()));
    // Sections refer to their file by id, so the file row has to be inserted before them.
    auto file_id = static_cast<int64_t>(res->last_insert_id);
    if (auto r = InsertSections(ctx, tx, skill_id, version_id, file_id, f.Sections, sequence, now); !r) return r;
  }
  return {};
}

// Title and description are compared and replaced as a pair, never one without the other.
struct Naming {
  std::string title;
  std::string description;
};

// A version's own title and description; empty for none.
Result<Naming> VersionNaming(const base::Context& ctx, store::sqldb::Tx& tx, int64_t version_id) {
  Naming n;
  if (version_id == 0) return n;
  auto r = tx.QueryRow(ctx, "SELECT title, description FROM ai_skill_versions WHERE id = ?", version_id)
               .Scan(n.title, n.description);
  if (!r) {
    // A version row that is gone counts as one without naming, just like id 0.
    if (base::Is(r.error(), store::sqldb::ErrNoRows)) return Naming{};
    return Fail(Labeled("read what a skill version calls itself", r.error()));
  }
  return n;
}

// The title and description the skill carries once `version_id` is live:
// the version's own, unless a person changed the skill's since its live
// version set them.
Result<Naming> NamingFor(const base::Context& ctx, store::sqldb::Tx& tx, const model::Skill& skill,
                         int64_t version_id) {
  // With a live version titled "Notes" and a skill also titled "Notes", the new version's texts
  // are taken. If the skill is titled "My notes", it keeps its own. A change to the description
  // alone is enough to keep both texts.
  auto live = VersionNaming(ctx, tx, skill.ActiveVersionID);
  if (!live) return Fail(live.error());
  if (skill.Title == live->title && skill.Description == live->description) {
    return VersionNaming(ctx, tx, version_id);
  }
  return Naming{skill.Title, skill.Description};
}

// The one place that moves a skill's live version: the skill's pointer and
// the versions' statuses change together.
Result<> Activate(const base::Context& ctx, store::sqldb::Tx& tx, const model::Skill& skill, int64_t version_id,
                  const model::Actor& actor, base::Time now) {
  // The skill passed in must be as it was locked, before any change: its old live id decides what
  // is archived, and its old texts decide the naming.
  auto naming = NamingFor(ctx, tx, skill, version_id);
  if (!naming) return Fail(naming.error());
  // A first version has no predecessor to archive. When the live version is activated again it
  // keeps its status and gets a new activation time.
  if (skill.ActiveVersionID != 0 && skill.ActiveVersionID != version_id) {
    if (auto r = tx.Exec(ctx, "UPDATE ai_skill_versions SET status = 'archived' WHERE id = ?", skill.ActiveVersionID);
        !r) {
      return Fail(WrapWriteErr("archive the version that was live", r.error()));
    }
  }
  // The earlier status is not looked at, so an archived version returns to life the same way as a
  // draft.
  if (auto r = tx.Exec(ctx, "UPDATE ai_skill_versions SET status = 'active', activated_at = ? WHERE id = ?", now,
                       version_id);
      !r) {
    return Fail(WrapWriteErr("make the version live", r.error()));
  }
  // The skill's own status is not among the columns set, so a disabled skill stays disabled when
  // its live version moves.
  if (auto r = tx.Exec(ctx,
                       "UPDATE ai_skills SET active_version_id = ?, title = ?, description = ?, updated_by = ?, "
                       "updated_by_name = ?, updated_at = ? WHERE id = ?",
                       version_id, naming->title, naming->description, ActorID(actor), actor.Name, now, skill.ID);
      !r) {
    return Fail(WrapWriteErr("point the skill at its version", r.error()));
  }
  return {};
}

// Records who last changed the skill and when, for changes that leave its live version and texts
// alone.
Result<> TouchSkill(const base::Context& ctx, store::sqldb::Tx& tx, int64_t workspace_id, int64_t skill_id,
                    const model::Actor& actor, base::Time now) {
  auto r = tx.Exec(ctx,
                   "UPDATE ai_skills SET updated_by = ?, updated_by_name = ?, updated_at = ? "
                   "WHERE id = ? AND workspace_id = ?",
                   ActorID(actor), actor.Name, now, skill_id, workspace_id);
  if (!r) return Fail(WrapWriteErr("touch the skill", r.error()));
  return {};
}

// These are the statuses a caller may give a skill. The 'rejected' that Discard sets belongs to
// versions and is not accepted here.
bool KnownStatus(std::string_view s) { return s == "draft" || s == "active" || s == "disabled" || s == "archived"; }

}  // namespace

// Stores a package under its name and makes it live, creating the skill if needed. The returned
// flag tells whether a new version was written.
Result<store::ImportResult> SkillSQLStore::Import(const base::Context& ctx, int64_t workspace_id,
                                                  const model::SkillPackage& pkg, const model::Actor& actor) {
  if (!Readable(pkg)) return Fail(base::Error("import skill: the package has not been read"));
  int64_t skill_id = 0;
  bool stored = false;
  auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    // Cleared inside the body so that a repeated run would not carry over the result of an earlier
    // one.
    stored = false;
    // One time is taken for the whole transaction, so the version, its files, its sections and the
    // skill carry the same stamp.
    base::Time now = StoredNow(clock_);
    auto skill = FindOrCreate(ctx, tx, workspace_id, pkg, actor, now);
    if (!skill) return Fail(skill.error());
    skill_id = skill->ID;
    auto existing = VersionWithPackage(ctx, tx, skill->ID, pkg.SHA256);
    if (!existing) return Fail(existing.error());
    // A package already stored changes nothing, even when its version is not the live one. After
    // importing A, then B, then A again, B stays live and the flag is false.
    if (*existing) return {};
    // The parent is the version that was live when the lock was taken, or 0 for a new skill.
    auto version = InsertVersion(ctx, tx, *skill, pkg, actor, "imported", skill->ActiveVersionID, "", now);
    if (!version) return Fail(version.error());
    if (auto r = InsertFiles(ctx, tx, skill->ID, *version, pkg, now); !r) return r;
    if (auto r = Activate(ctx, tx, *skill, *version, actor, now); !r) return r;
    stored = true;
    return {};
  });
  if (!done) return Fail(done.error());
  auto skill = Skill(ctx, workspace_id, skill_id);
  if (!skill) return Fail(skill.error());
  return store::ImportResult{std::move(*skill), stored};
}

// Stores a package as a new version of an existing skill without making it live. The flag in the
// result is false when an earlier version already held the same package.
Result<store::DraftResult> SkillSQLStore::Draft(const base::Context& ctx, int64_t workspace_id, int64_t skill_id,
                                                int64_t base_version_id, const model::SkillPackage& pkg,
                                                const std::string& change_summary, const model::Actor& actor) {
  if (!Readable(pkg)) return Fail(base::Error("draft skill version: the package has not been built"));
  int64_t version_id = 0;
  bool stored = false;
  auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    stored = false;
    base::Time now = StoredNow(clock_);
    auto skill = LockedByID(ctx, tx, workspace_id, skill_id);
    if (!skill) return Fail(skill.error());
    // The base version becomes the parent, so it must belong to this same skill.
    if (auto r =
            RequireExists(ctx, tx, "draft skill version",
                          "SELECT 1 FROM ai_skill_versions WHERE id = ? AND skill_id = ?", base_version_id, skill_id);
        !r) {
      return r;
    }
    auto existing = VersionWithPackage(ctx, tx, skill_id, pkg.SHA256);
    if (!existing) return Fail(existing.error());
    // The version found is returned in place of a new one; the base version and change summary
    // passed in are then not stored.
    if (*existing) {
      version_id = **existing;
      return {};
    }
    auto version = InsertVersion(ctx, tx, *skill, pkg, actor, "manual", base_version_id, change_summary, now);
    if (!version) return Fail(version.error());
    if (auto r = InsertFiles(ctx, tx, skill_id, *version, pkg, now); !r) return r;
    // Activate is not called here, so the skill's update stamp has to be set separately.
    if (auto r = TouchSkill(ctx, tx, workspace_id, skill_id, actor, now); !r) return r;
    version_id = *version;
    stored = true;
    return {};
  });
  if (!done) return Fail(done.error());
  auto version = Version(ctx, workspace_id, skill_id, version_id);
  if (!version) return Fail(version.error());
  return store::DraftResult{std::move(*version), stored};
}

Result<> SkillSQLStore::Discard(const base::Context& ctx, int64_t workspace_id, int64_t skill_id, int64_t version_id,
                                const model::Actor& actor) {
  return db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    base::Time now = StoredNow(clock_);
    // The conditions in the UPDATE are the whole check: the version must belong to the skill and
    // the workspace and still be a draft.
    auto res = tx.Exec(ctx,
                       "UPDATE ai_skill_versions v JOIN ai_skills s ON s.id = v.skill_id SET v.status = 'rejected' "
                       "WHERE v.id = ? AND v.skill_id = ? AND s.workspace_id = ? AND v.status = 'draft'",
                       version_id, skill_id, workspace_id);
    if (!res) return Fail(WrapWriteErr("discard the draft", res.error()));
    // No affected row covers a missing version, a foreign workspace and a version that is no
    // longer a draft. Discarding the same draft twice therefore gives ErrNotFound the second time.
    if (res->rows_affected == 0) return Fail(store::ErrNotFound);
    return TouchSkill(ctx, tx, workspace_id, skill_id, actor, now);
  });
}

// Stores a package an agent wrote and makes it live in one transaction. A live_version_id of 0
// asks for a new skill; any other value names the live version the change was based on.
Result<model::Skill> SkillSQLStore::Learn(const base::Context& ctx, int64_t workspace_id,
                                          const model::SkillPackage& pkg, int64_t live_version_id,
                                          const std::string& change_summary, const model::Actor& actor) {
  if (!Readable(pkg)) return Fail(base::Error("learn skill: the package has not been built"));
  int64_t skill_id = 0;
  auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    base::Time now = StoredNow(clock_);
    model::Skill skill;
    if (live_version_id != 0) {
      auto locked = LockedByName(ctx, tx, workspace_id, pkg.Name);
      if (!locked) return Fail(locked.error());
      if (!locked->AgentCreated) return Fail(store::ErrNotAgentSkill);
      // Guards against overwriting newer work. If the caller worked from version 7 and version 8
      // has since become live, nothing is written and the caller gets a conflict. The row lock
      // keeps the answer true until the commit.
      if (locked->ActiveVersionID != live_version_id) return Fail(store::ErrConflict);
      skill = std::move(*locked);
    } else {
      // There is no fallback to an existing skill as in FindOrCreate: a name already in use fails
      // the call.
      auto made = InsertSkill(ctx, tx, workspace_id, pkg.Name, true, actor, now);
      if (!made) return Fail(made.error());
      skill = std::move(*made);
    }
    skill_id = skill.ID;
    auto existing = VersionWithPackage(ctx, tx, skill.ID, pkg.SHA256);
    if (!existing) return Fail(existing.error());
    // Unlike Import, a package seen before is made live again, so a return to earlier content
    // reuses its version and adds no row.
    if (*existing) return Activate(ctx, tx, skill, **existing, actor, now);
    auto version = InsertVersion(ctx, tx, skill, pkg, actor, "learned", live_version_id, change_summary, now);
    if (!version) return Fail(version.error());
    if (auto r = InsertFiles(ctx, tx, skill.ID, *version, pkg, now); !r) return r;
    return Activate(ctx, tx, skill, *version, actor, now);
  });
  if (!done) return Fail(done.error());
  return Skill(ctx, workspace_id, skill_id);
}

// Sets the title, description and status together, and moves the live version if another one is
// named. The update replaces all three, so the caller must pass the present values of those it
// wants to keep.
Result<model::Skill> SkillSQLStore::Update(const base::Context& ctx, int64_t workspace_id, int64_t skill_id,
                                           const model::Actor& actor, const store::SkillUpdate& u) {
  if (!KnownStatus(u.Status)) return Fail(Errorf("update skill: {} is not a status", base::Quote(u.Status)));
  auto done = db_.Tx(ctx, [&](store::sqldb::Tx& tx) -> Result<> {
    auto skill = LockedByID(ctx, tx, workspace_id, skill_id);
    if (!skill) return Fail(skill.error());
    base::Time now = StoredNow(clock_);
    Naming naming{u.Title, u.Description};
    // A VersionID of 0, or that of the version already live, changes only the texts and the
    // status.
    if (u.VersionID != 0 && u.VersionID != skill->ActiveVersionID) {
      if (auto r =
              RequireExists(ctx, tx, "make skill version live",
                            "SELECT 1 FROM ai_skill_versions WHERE id = ? AND skill_id = ?", u.VersionID, skill_id);
          !r) {
        return r;
      }
      // A caller that left the texts as they were lets the new live
      // version name the skill, as an import would.
      if (u.Title == skill->Title && u.Description == skill->Description) {
        // The final UPDATE writes this naming over what Activate stored. Without this step the
        // caller's unchanged texts would put the old version's title and description back.
        auto named = NamingFor(ctx, tx, *skill, u.VersionID);
        if (!named) return Fail(named.error());
        naming = std::move(*named);
      }
      if (auto r = Activate(ctx, tx, *skill, u.VersionID, actor, now); !r) return r;
    }
    // Runs after Activate so that the caller's texts and status have the last word.
    auto res =
        tx.Exec(ctx,
                "UPDATE ai_skills SET title = ?, description = ?, status = ?, updated_by = ?, "
                "updated_by_name = ?, updated_at = ? WHERE id = ? AND workspace_id = ?",
                naming.title, naming.description, u.Status, ActorID(actor), actor.Name, now, skill_id, workspace_id);
    if (!res) return Fail(WrapWriteErr("update skill", res.error()));
    return {};
  });
  if (!done) return Fail(done.error());
  return Skill(ctx, workspace_id, skill_id);
}

// One statement is enough, so no transaction is opened. The affected row count is what tells a
// deleted skill from one that is missing or belongs to another workspace.
Result<> SkillSQLStore::DeleteSkill(const base::Context& ctx, int64_t workspace_id, int64_t skill_id) {
  auto res = db_.Exec(ctx, "DELETE FROM ai_skills WHERE id = ? AND workspace_id = ?", skill_id, workspace_id);
  if (!res) return Fail(Labeled("delete skill", res.error()));
  return RequireAffected(*res);
}

Result<model::Skill> SkillSQLStore::Skill(const base::Context& ctx, int64_t workspace_id, int64_t skill_id) {
  // The statement text is the same for each call, so it is built once and kept.
  static const store::sqldb::Statement sql(std::string(kSkillSelect) + "WHERE s.workspace_id = ? AND s.id = ?");
  return OneOf<model::Skill>(ctx, db_, "scan skill", sql, ScanSkill, workspace_id, skill_id);
}

// Reads back the version for Draft. Workspace, skill and version must all match, so a version id
// paired with the wrong skill finds no row.
Result<model::SkillVersion> SkillSQLStore::Version(const base::Context& ctx, int64_t workspace_id, int64_t skill_id,
                                                   int64_t version_id) {
  static const store::sqldb::Statement sql(std::string(kVersionSelect) +
                                           "WHERE s.workspace_id = ? AND v.skill_id = ? AND v.id = ?");
  return OneOf<model::SkillVersion>(ctx, db_, "read skill version", sql, ScanVersion, workspace_id, skill_id,
                                    version_id);
}

}  // namespace kuv::store::sqlstore
