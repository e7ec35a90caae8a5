// The brains and skills of a workspace as people look after them from the
// console: each screen in one read, packages imported from uploads, drafts
// made by editing a version's files, drafts thrown away, and one file read
// whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "logging/logging.h"
#include "model/identity.h"
#include "skillpkg/skillpkg.h"
#include "store/content.h"

namespace kuv::app {

// The brains screen: every brain, and the chosen brain's categories, the
// chosen category's documents and the chosen document.
struct BrainOverview {
  std::vector<model::Brain> Brains;  // "brains"
  int64_t BrainID = 0;               // "brain_id"
  std::vector<model::BrainCategory> Categories;
  int64_t CategoryID = 0;
  std::vector<model::BrainDocument> Documents;
  int64_t DocumentID = 0;
  std::optional<model::BrainDocument> Document;  // null when none
};
base::Json ToJson(const BrainOverview& o);

// The skills screen: every skill, the chosen skill's versions, and the
// chosen version's files (without content), sections and SKILL.md.
struct SkillOverview {
  std::vector<model::Skill> Skills;  // "skills"
  int64_t SkillID = 0;               // "skill_id"
  std::optional<model::Skill> Skill;
  std::vector<model::SkillVersion> Versions;
  int64_t VersionID = 0;
  std::vector<model::SkillFile> Files;
  std::vector<model::SkillSection> Sections;
  std::optional<model::SkillFile> Manifest;  // null when the version has none
};
base::Json ToJson(const SkillOverview& o);

// One uploaded skill package; the bytes stay owned by the caller.
struct SkillUpload {
  std::string Name;  // the file name as sent
  std::string_view Archive;
  int64_t Size = 0;
};

// What became of one upload: "imported", "unchanged" or "refused".
struct SkillImport {
  std::string File;
  std::string Status;
  std::string Reason;  // the refusal, for "refused"
  std::optional<model::Skill> Skill;
};
base::Json ToJson(const SkillImport& i);

// Edits of the files of one version (0: the live one) of a skill.
struct SkillEdit {
  int64_t From = 0;
  std::vector<skillpkg::Edit> Edits;
};

struct SkillDraft {
  model::SkillVersion Version;
  std::vector<std::string> Changed;  // sorted
};

class Knowledge {
 public:
  Knowledge(store::BrainStore& brains, store::SkillStore& skills, logging::Logger log)
      : brains_(brains), skills_(skills), log_(std::move(log)) {}

  // The brains screen in one read (0: nothing asked at that level).
  base::Result<BrainOverview> BrainView(const base::Context& ctx, int64_t workspace_id, int64_t brain_id,
                                        int64_t category_id, int64_t document_id);
  // The skills screen in one read (0: nothing asked at that level).
  base::Result<SkillOverview> SkillView(const base::Context& ctx, int64_t workspace_id, int64_t skill_id,
                                        int64_t version_id);
  // Each package in order; a refused one is a result, not a failure.
  base::Result<std::vector<SkillImport>> ImportSkills(const base::Context& ctx, int64_t workspace_id,
                                                      const std::vector<SkillUpload>& uploads,
                                                      const model::Actor& actor);
  // A draft version from edits; skillpkg Rejections are the person's to
  // read. When the edits give back an existing version, that version comes
  // with a Rejection.
  base::Result<SkillDraft> DraftSkillVersion(const base::Context& ctx, int64_t workspace_id, int64_t skill_id,
                                             const SkillEdit& edit, const model::Actor& actor);
  base::Result<> DiscardSkillVersion(const base::Context& ctx, int64_t workspace_id, int64_t skill_id,
                                     int64_t version_id, const model::Actor& actor);
  base::Result<model::SkillFile> SkillFile(const base::Context& ctx, int64_t workspace_id, int64_t file_id);

  // Empty when acceptable or when no brain is given.
  std::string MemoryBrainProblem(const base::Context& ctx, int64_t workspace_id, std::optional<int64_t> brain_id);
  // The workspace's brains.
  base::Result<std::vector<model::Brain>> BrainList(const base::Context& ctx, int64_t workspace_id);
  // The workspace's skills, by name.
  base::Result<std::vector<model::Skill>> SkillList(const base::Context& ctx, int64_t workspace_id);
  // The brains, their categories and notes, and the skills, read and
  // written as the console edits them (the store's rules and errors).
  base::Result<model::Brain> BrainByID(const base::Context& ctx, int64_t workspace_id, int64_t brain_id);
  base::Result<> MakeBrain(const base::Context& ctx, model::Brain& b, const model::Actor& actor);
  base::Result<> ChangeBrain(const base::Context& ctx, model::Brain& b, const model::Actor& actor);
  base::Result<> RemoveBrain(const base::Context& ctx, int64_t workspace_id, int64_t brain_id);
  base::Result<std::vector<model::BrainCategory>> CategoryList(const base::Context& ctx, int64_t workspace_id,
                                                               int64_t brain_id);
  base::Result<> MakeCategory(const base::Context& ctx, int64_t workspace_id, model::BrainCategory& c,
                              const model::Actor& actor);
  base::Result<> ChangeCategory(const base::Context& ctx, int64_t workspace_id, model::BrainCategory& c,
                                const model::Actor& actor);
  base::Result<> RemoveCategory(const base::Context& ctx, int64_t workspace_id, int64_t category_id);
  base::Result<std::vector<model::BrainDocument>> DocumentList(const base::Context& ctx, int64_t workspace_id,
                                                               int64_t category_id);
  base::Result<model::BrainDocument> DocumentByID(const base::Context& ctx, int64_t workspace_id, int64_t document_id);
  base::Result<> SaveDocument(const base::Context& ctx, int64_t workspace_id, model::BrainDocument& d,
                              const std::vector<int64_t>& related_ids, const model::Actor& actor);
  base::Result<> RemoveDocument(const base::Context& ctx, int64_t workspace_id, int64_t document_id);
  base::Result<std::vector<model::BrainHit>> SearchBrains(const base::Context& ctx, int64_t workspace_id,
                                                          const std::vector<int64_t>& brain_ids,
                                                          const std::string& query, int limit);
  base::Result<std::vector<model::Skill>> SearchSkills(const base::Context& ctx, int64_t workspace_id,
                                                       const std::string& query, int limit);
  base::Result<model::Skill> SkillByID(const base::Context& ctx, int64_t workspace_id, int64_t skill_id);
  base::Result<model::Skill> ChangeSkill(const base::Context& ctx, int64_t workspace_id, int64_t skill_id,
                                         const model::Actor& actor, const store::SkillUpdate& u);
  base::Result<> RemoveSkill(const base::Context& ctx, int64_t workspace_id, int64_t skill_id);
  // The records themselves, read and written as the console edits them.
  store::BrainStore& Brains() { return brains_; }
  store::SkillStore& Skills() { return skills_; }
  const logging::Logger& Log() const { return log_; }

 private:
  store::BrainStore& brains_;
  store::SkillStore& skills_;
  logging::Logger log_;
};

// Categories and their notes in the form the brain store writes whole.
// Categories are any list whose items carry Name, Description, Weight and
// Documents, and whose documents carry Key, Title, Content, Weight and
// Related (the keys of the notes each names).
template <typename Categories>
std::vector<store::BrainSection> BrainSections(const Categories& categories) {
  std::vector<store::BrainSection> out;
  out.reserve(categories.size());
  for (const auto& c : categories) {
    store::BrainSection& s = out.emplace_back();
    s.Name = c.Name;
    s.Description = c.Description;
    s.Weight = c.Weight;
    s.Documents.reserve(c.Documents.size());
    for (const auto& d : c.Documents) s.Documents.push_back({d.Key, d.Title, d.Content, d.Weight, d.Related});
  }
  return out;
}

}  // namespace kuv::app
