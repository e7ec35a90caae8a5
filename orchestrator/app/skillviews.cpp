// Skills as people look after them from the console: packages imported
// from uploads, drafts made by editing a version's files, drafts thrown
// away, and one file read whole.
#include <fmt/format.h>

#include "app/app.h"
#include "store/errors.h"
#include "tools/skills/skills.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

// A refused upload carries "reason" and no "skill"; one that went through the store carries
// "skill" and no "reason". Each key is left out when it has nothing to say.
base::Json ToJson(const SkillImport& i) {
  base::Json j = base::Json::object();
  j["file"] = i.File;
  j["status"] = i.Status;
  if (!i.Reason.empty()) j["reason"] = i.Reason;
  if (i.Skill) j["skill"] = model::ToJson(*i.Skill);
  return j;
}

// Gives one entry per upload, in upload order. A refused package becomes an entry and the loop
// goes on, while any other failure ends the call and drops the entries gathered so far, although
// earlier packages have already been through the store's `Import`.
Result<std::vector<SkillImport>> App::ImportSkills(const Context& ctx, int64_t workspace_id,
                                                   const std::vector<SkillUpload>& uploads, const model::Actor& actor) {
  std::vector<SkillImport> results;
  for (const auto& upload : uploads) {
    SkillImport entry{.File = upload.Name};
    auto pkg = skillpkg::Read(upload.Archive);
    if (!pkg) {
      auto rejection = skillpkg::RejectionOf(pkg.error());
      if (!rejection) return Fail(Errorf("read {}: {}", upload.Name, pkg.error()));
      entry.Status = "refused";
      entry.Reason = rejection->Reason;
      results.push_back(std::move(entry));
      continue;
    }
    auto imported = Store.Skills().Import(ctx, workspace_id, *pkg, actor);
    if (!imported) return Fail(Errorf("import {}: {}", upload.Name, imported.error()));
    // The skill is attached in both cases, so an "unchanged" entry still shows which one the
    // upload matched.
    entry.Status = imported->Stored ? "imported" : "unchanged";
    entry.Skill = std::move(imported->Skill);
    results.push_back(std::move(entry));
  }
  return results;
}

Result<SkillDraft> App::DraftSkillVersion(const Context& ctx, int64_t workspace_id, int64_t skill_id,
                                          const SkillEdit& edit, const model::Actor& actor) {
  auto skill = Store.Skills().Skill(ctx, workspace_id, skill_id);
  if (!skill) return Fail(skill.error());
  // A `From` of 0 means the edit starts from the skill's active version.
  const int64_t from = edit.From != 0 ? edit.From : skill->ActiveVersionID;
  auto files = tools::skills::PackageOf(ctx, Store.Skills(), workspace_id, from);
  if (!files) return Fail(files.error());
  if (files->empty()) return Fail(store::ErrNotFound);
  auto built = skillpkg::Rewrite(skill->Name, *files, edit.Edits);
  if (!built) return Fail(built.error());
  // Checked before the store is called, so edits that leave the files as they were never reach
  // `Draft`.
  if (built->Changed.empty()) return Fail(skillpkg::Reject("nothing changed, so there is nothing to save"));
  auto drafted =
      Store.Skills().Draft(ctx, workspace_id, skill_id, from, built->Package, skillpkg::Summary(built->Changed), actor);
  if (!drafted) return Fail(drafted.error());
  // Edits can differ from their starting version and still match another: starting from version 3,
  // they may arrive at what version 5 holds. The refusal then names the version the store gave
  // back.
  if (!drafted->Stored) {
    return Fail(skillpkg::Reject(
        fmt::format("that is what version {} already says, so nothing was saved", drafted->Version.Number)));
  }
  return SkillDraft{std::move(drafted->Version), std::move(built->Changed)};
}

Result<> App::DiscardSkillVersion(const Context& ctx, int64_t workspace_id, int64_t skill_id, int64_t version_id,
                                  const model::Actor& actor) {
  return Store.Skills().Discard(ctx, workspace_id, skill_id, version_id, actor);
}

// A missing file keeps its plain not-found error; other failures gain a prefix saying what was
// being read.
Result<model::SkillFile> App::SkillFile(const Context& ctx, int64_t workspace_id, int64_t file_id) {
  auto f = Store.Skills().File(ctx, workspace_id, file_id);
  if (!f) {
    if (base::Is(f.error(), store::ErrNotFound)) return Fail(f.error());
    return Fail(Errorf("read skill file: {}", f.error()));
  }
  return f;
}

}  // namespace kuv::app
