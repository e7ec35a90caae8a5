/*
 * Puts the skill and brain operations of a workspace behind one class, on top of brains_ and
 * skills_. Many methods pass straight through; the others join several calls, as in importing
 * uploaded packages, drafting a new version from edits, and building the two page views. A view
 * walks down from a list to the chosen item and then to what that item holds, stopping early where
 * a list is empty, and the ToJson functions turn the result into what is sent. Input a person can
 * correct comes back as a refusal with a reason, apart from real failures.
 */
#include "app/knowledge.h"

#include <fmt/format.h>

#include "store/errors/errors.h"
#include "tools/skills/skills.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

// "reason" and "skill" appear only when set, so a refused upload carries a reason and no skill,
// and an imported one the reverse.
base::Json ToJson(const SkillImport& i) {
  base::Json j = base::Json::object();
  j["file"] = i.File;
  j["status"] = i.Status;
  if (!i.Reason.empty()) j["reason"] = i.Reason;
  if (i.Skill) j["skill"] = model::ToJson(*i.Skill);
  return j;
}

// Works through the uploads in order and gives one entry for each. A refused package is an entry
// among the others, but any other error ends the whole call, and the entries gathered so far are
// not returned.
Result<std::vector<SkillImport>> Knowledge::ImportSkills(const Context& ctx, int64_t workspace_id,
                                                         const std::vector<SkillUpload>& uploads,
                                                         const model::Actor& actor) {
  std::vector<SkillImport> results;
  for (const auto& upload : uploads) {
    SkillImport entry{.File = upload.Name};
    auto pkg = skillpkg::Read(upload.Archive);
    if (!pkg) {
      // Tells a package that breaks the rules from one that could not be read. Only the first has
      // a rejection to show to the person who uploaded it.
      auto rejection = skillpkg::RejectionOf(pkg.error());
      if (!rejection) return Fail(Errorf("read {}: {}", upload.Name, pkg.error()));
      entry.Status = "refused";
      entry.Reason = rejection->Reason;
      results.push_back(std::move(entry));
      continue;
    }
    auto imported = skills_.Import(ctx, workspace_id, *pkg, actor);
    if (!imported) return Fail(Errorf("import {}: {}", upload.Name, imported.error()));
    // Import reports Stored as false when it had nothing new to keep; the skill is still returned,
    // so the entry can show it.
    entry.Status = imported->Stored ? "imported" : "unchanged";
    entry.Skill = std::move(imported->Skill);
    results.push_back(std::move(entry));
  }
  return results;
}

// Builds a new version by applying the edits to the files of an existing one, then stores it as a
// draft. The skill is read first, both for its name and so that an unknown skill fails before any
// work on files.
Result<SkillDraft> Knowledge::DraftSkillVersion(const Context& ctx, int64_t workspace_id, int64_t skill_id,
                                                const SkillEdit& edit, const model::Actor& actor) {
  auto skill = skills_.Skill(ctx, workspace_id, skill_id);
  if (!skill) return Fail(skill.error());
  // 0 means no version was named, so the edits apply to the live one. With version 12 live, From 0
  // starts from 12 and From 9 starts from 9.
  const int64_t from = edit.From != 0 ? edit.From : skill->ActiveVersionID;
  auto files = tools::skills::PackageOf(ctx, skills_, workspace_id, from);
  if (!files) return Fail(files.error());
  // A version without files cannot be edited, so it is answered as if it did not exist.
  if (files->empty()) return Fail(store::ErrNotFound);
  auto built = skillpkg::Rewrite(skill->Name, *files, edit.Edits);
  if (!built) return Fail(built.error());
  // Stops here when the edits leave every file as it was, before anything is written.
  if (built->Changed.empty()) return Fail(skillpkg::Reject("nothing changed, so there is nothing to save"));
  auto drafted =
      skills_.Draft(ctx, workspace_id, skill_id, from, built->Package, skillpkg::Summary(built->Changed), actor);
  if (!drafted) return Fail(drafted.error());
  // The edits did change the starting version, but the result can still equal another stored one,
  // for instance when an edit of version 3 restores the text of version 2. The refusal names that
  // version by its number.
  if (!drafted->Stored) {
    return Fail(skillpkg::Reject(
        fmt::format("that is what version {} already says, so nothing was saved", drafted->Version.Number)));
  }
  return SkillDraft{std::move(drafted->Version), std::move(built->Changed)};
}

Result<> Knowledge::DiscardSkillVersion(const Context& ctx, int64_t workspace_id, int64_t skill_id, int64_t version_id,
                                        const model::Actor& actor) {
  return skills_.Discard(ctx, workspace_id, skill_id, version_id, actor);
}

// A missing file is passed on as it is, so callers can answer it as not found, while other errors
// are given the context of what was being read.
Result<model::SkillFile> Knowledge::SkillFile(const Context& ctx, int64_t workspace_id, int64_t file_id) {
  auto f = skills_.File(ctx, workspace_id, file_id);
  if (!f) {
    if (base::Is(f.error(), store::ErrNotFound)) return Fail(f.error());
    return Fail(Errorf("read skill file: {}", f.error()));
  }
  return f;
}

namespace {

// The asked id when the list holds it, else the first; 0 for an empty list.
template <typename T>
int64_t Choose(const std::vector<T>& list, int64_t asked) {
  // 0 doubles as the sign for nothing to choose, which the views below test for after each call.
  if (list.empty()) return 0;
  for (const auto& item : list) {
    if (item.ID == asked) return asked;
  }
  // An id that is gone or was never in the list falls back quietly instead of failing: for ids 4
  // and 9, asking 9 gives 9, and asking 5 or 0 gives 4.
  return list.front().ID;
}

}  // namespace

// From here to SkillView's neighbours above, the short methods add no checks of their own: results
// and errors come back just as brains_ or skills_ gave them.
Result<std::vector<model::Brain>> Knowledge::BrainList(const Context& ctx, int64_t workspace_id) {
  return brains_.Brains(ctx, workspace_id);
}

Result<std::vector<model::Skill>> Knowledge::SkillList(const Context& ctx, int64_t workspace_id) {
  return skills_.Skills(ctx, workspace_id);
}

Result<model::Brain> Knowledge::BrainByID(const Context& ctx, int64_t workspace_id, int64_t brain_id) {
  return brains_.Brain(ctx, workspace_id, brain_id);
}

Result<> Knowledge::MakeBrain(const Context& ctx, model::Brain& b, const model::Actor& actor) {
  return brains_.CreateBrain(ctx, b, actor);
}

Result<> Knowledge::ChangeBrain(const Context& ctx, model::Brain& b, const model::Actor& actor) {
  return brains_.UpdateBrain(ctx, b, actor);
}

Result<> Knowledge::RemoveBrain(const Context& ctx, int64_t workspace_id, int64_t brain_id) {
  return brains_.DeleteBrain(ctx, workspace_id, brain_id);
}

Result<std::vector<model::BrainCategory>> Knowledge::CategoryList(const Context& ctx, int64_t workspace_id,
                                                                  int64_t brain_id) {
  return brains_.Categories(ctx, workspace_id, brain_id);
}

Result<> Knowledge::MakeCategory(const Context& ctx, int64_t workspace_id, model::BrainCategory& c,
                                 const model::Actor& actor) {
  return brains_.CreateCategory(ctx, workspace_id, c, actor);
}

Result<> Knowledge::ChangeCategory(const Context& ctx, int64_t workspace_id, model::BrainCategory& c,
                                   const model::Actor& actor) {
  return brains_.UpdateCategory(ctx, workspace_id, c, actor);
}

Result<> Knowledge::RemoveCategory(const Context& ctx, int64_t workspace_id, int64_t category_id) {
  return brains_.DeleteCategory(ctx, workspace_id, category_id);
}

Result<std::vector<model::BrainDocument>> Knowledge::DocumentList(const Context& ctx, int64_t workspace_id,
                                                                  int64_t category_id) {
  return brains_.Documents(ctx, workspace_id, category_id);
}

Result<model::BrainDocument> Knowledge::DocumentByID(const Context& ctx, int64_t workspace_id, int64_t document_id) {
  return brains_.Document(ctx, workspace_id, document_id);
}

Result<> Knowledge::SaveDocument(const Context& ctx, int64_t workspace_id, model::BrainDocument& d,
                                 const std::vector<int64_t>& related_ids, const model::Actor& actor) {
  return brains_.SaveDocument(ctx, workspace_id, d, related_ids, actor);
}

Result<> Knowledge::RemoveDocument(const Context& ctx, int64_t workspace_id, int64_t document_id) {
  return brains_.DeleteDocument(ctx, workspace_id, document_id);
}

Result<std::vector<model::BrainHit>> Knowledge::SearchBrains(const Context& ctx, int64_t workspace_id,
                                                             const std::vector<int64_t>& brain_ids,
                                                             const std::string& query, int limit) {
  return brains_.Search(ctx, workspace_id, brain_ids, query, limit);
}

Result<std::vector<model::Skill>> Knowledge::SearchSkills(const Context& ctx, int64_t workspace_id,
                                                          const std::string& query, int limit) {
  return skills_.Search(ctx, workspace_id, query, limit);
}

Result<model::Skill> Knowledge::SkillByID(const Context& ctx, int64_t workspace_id, int64_t skill_id) {
  return skills_.Skill(ctx, workspace_id, skill_id);
}

Result<model::Skill> Knowledge::ChangeSkill(const Context& ctx, int64_t workspace_id, int64_t skill_id,
                                            const model::Actor& actor, const store::SkillUpdate& u) {
  return skills_.Update(ctx, workspace_id, skill_id, actor, u);
}

Result<> Knowledge::RemoveSkill(const Context& ctx, int64_t workspace_id, int64_t skill_id) {
  return skills_.DeleteSkill(ctx, workspace_id, skill_id);
}

// Goes down one level at a time, from brain to category to document, each list read for the id
// chosen a level above. An outdated id therefore opens the first item of its level instead of
// failing the page. Each early return leaves the deeper ids and lists at their defaults.
Result<BrainOverview> Knowledge::BrainView(const Context& ctx, int64_t workspace_id, int64_t brain_id,
                                           int64_t category_id, int64_t document_id) {
  BrainOverview o;
  auto brains = brains_.Brains(ctx, workspace_id);
  if (!brains) return Fail(Errorf("list brains: {}", brains.error()));
  o.Brains = std::move(*brains);
  o.BrainID = Choose(o.Brains, brain_id);
  if (o.BrainID == 0) return o;
  auto categories = brains_.Categories(ctx, workspace_id, o.BrainID);
  if (!categories) return Fail(Errorf("list categories: {}", categories.error()));
  o.Categories = std::move(*categories);
  o.CategoryID = Choose(o.Categories, category_id);
  if (o.CategoryID == 0) return o;
  auto documents = brains_.Documents(ctx, workspace_id, o.CategoryID);
  if (!documents) return Fail(Errorf("list documents: {}", documents.error()));
  o.Documents = std::move(*documents);
  o.DocumentID = Choose(o.Documents, document_id);
  if (o.DocumentID == 0) return o;
  auto doc = brains_.Document(ctx, workspace_id, o.DocumentID);
  if (!doc) {
    // The document was in the list a moment ago, so not found means it was removed between the two
    // reads. The page is still shown, with no document open, although the list may name the
    // removed one.
    if (!base::Is(doc.error(), store::ErrNotFound)) return Fail(Errorf("load document: {}", doc.error()));
    o.DocumentID = 0;
    return o;
  }
  o.Document = std::move(*doc);
  return o;
}

// Picks a skill, then one of its versions, then reads the files, sections and manifest of that
// version. A skill without versions is returned alone.
Result<SkillOverview> Knowledge::SkillView(const Context& ctx, int64_t workspace_id, int64_t skill_id,
                                           int64_t version_id) {
  SkillOverview o;
  auto skills = skills_.Skills(ctx, workspace_id);
  if (!skills) return Fail(Errorf("list skills: {}", skills.error()));
  o.Skills = std::move(*skills);
  o.SkillID = Choose(o.Skills, skill_id);
  if (o.SkillID == 0) return o;
  for (const auto& s : o.Skills) {
    // Always finds a match, since Choose returned an id from this same list. The version choice
    // below relies on that when it reads o.Skill without testing it.
    if (s.ID == o.SkillID) o.Skill = s;
  }
  auto versions = skills_.Versions(ctx, workspace_id, o.SkillID);
  if (!versions) return Fail(Errorf("list skill versions: {}", versions.error()));
  o.Versions = std::move(*versions);
  if (o.Versions.empty()) return o;
  // The asked version, else the live one, else the newest.
  o.VersionID = Choose(o.Versions, version_id);
  // True when Choose fell back because the asked version is not there. With versions 12, 11 and 10
  // listed and 10 live, asking 11 keeps 11, while asking 0 first gives 12 and is then moved to 10.
  // Without a live version the 12 would stay.
  if (o.VersionID != version_id && o.Skill->ActiveVersionID != 0) {
    o.VersionID = Choose(o.Versions, o.Skill->ActiveVersionID);
  }
  auto files = skills_.Files(ctx, workspace_id, o.VersionID);
  if (!files) return Fail(Errorf("list skill files: {}", files.error()));
  o.Files = std::move(*files);
  auto sections = skills_.Sections(ctx, workspace_id, o.VersionID);
  if (!sections) return Fail(Errorf("list skill sections: {}", sections.error()));
  o.Sections = std::move(*sections);
  // The manifest is picked by its path from the files just listed and then read by its id, since
  // the view needs that one file on its own. If no path matches, it stays empty; if reading it
  // fails, the whole view fails.
  for (const auto& f : o.Files) {
    if (f.Path != skillpkg::kSkillFile) continue;
    auto manifest = skills_.File(ctx, workspace_id, f.ID);
    if (!manifest) return Fail(Errorf("read the manifest: {}", manifest.error()));
    o.Manifest = std::move(*manifest);
  }
  return o;
}

namespace {

// An empty list becomes an empty array and not null, so a reader can loop over it without a test.
template <typename T>
base::Json ListJson(const std::vector<T>& items) {
  base::Json arr = base::Json::array();
  for (const auto& item : items) arr.push_back(model::ToJson(item));
  return arr;
}

}  // namespace

// Writes every key whatever was found: a skill or manifest that is not there is null, and an id
// not chosen is 0. This differs from the import entry above, which leaves out what it lacks.
base::Json ToJson(const SkillOverview& o) {
  base::Json j = base::Json::object();
  j["skills"] = ListJson(o.Skills);
  j["skill_id"] = o.SkillID;
  j["skill"] = o.Skill ? model::ToJson(*o.Skill) : base::Json(nullptr);
  j["versions"] = ListJson(o.Versions);
  j["version_id"] = o.VersionID;
  j["files"] = ListJson(o.Files);
  j["sections"] = ListJson(o.Sections);
  j["manifest"] = o.Manifest ? model::ToJson(*o.Manifest) : base::Json(nullptr);
  return j;
}

base::Json ToJson(const BrainOverview& o) {
  base::Json j = base::Json::object();
  j["brains"] = ListJson(o.Brains);
  j["brain_id"] = o.BrainID;
  j["categories"] = ListJson(o.Categories);
  j["category_id"] = o.CategoryID;
  j["documents"] = ListJson(o.Documents);
  j["document_id"] = o.DocumentID;
  j["document"] = o.Document ? model::ToJson(*o.Document) : base::Json(nullptr);
  return j;
}

// Returns the text of what is wrong with the choice, or an empty string when it can be used.
// Choosing no brain at all is allowed and is answered without a lookup.
std::string Knowledge::MemoryBrainProblem(const Context& ctx, int64_t workspace_id, std::optional<int64_t> brain_id) {
  if (!brain_id) return {};
  auto b = brains_.Brain(ctx, workspace_id, *brain_id);
  if (!b) return "no such brain";
  // A locked brain is refused even though it exists, so the lookup alone does not settle the
  // answer.
  if (b->Locked) return "must be a brain that is not locked";
  return {};
}

}  // namespace kuv::app
