// The skill store over MySQL/MariaDB (package-private): writes and single
// records in skills.cpp, lists, files, sections and the search in
// skillreads.cpp.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "store/content.h"
#include "store/sqldb/sqldb.h"

namespace kuv::store::sqlstore {

// A skill joined to its live version, with the number of its versions and
// of the live version's files and sections: "<kSkillSelect> WHERE ...".
extern const char kSkillSelect[];
base::Result<model::Skill> ScanSkill(const store::sqldb::Row& row);

// A version of a skill joined to the skill, with its own numbers of files
// and sections: "<kVersionSelect> WHERE ...".
extern const char kVersionSelect[];
base::Result<model::SkillVersion> ScanVersion(const store::sqldb::Row& row);

class SkillSQLStore final : public store::SkillStore {
 public:
  SkillSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  base::Result<> DeleteSkill(const base::Context& ctx, int64_t workspace_id, int64_t skill_id) override;
  base::Result<> Discard(const base::Context& ctx, int64_t workspace_id, int64_t skill_id, int64_t version_id,
                         const model::Actor& actor) override;
  base::Result<store::DraftResult> Draft(const base::Context& ctx, int64_t workspace_id, int64_t skill_id,
                                         int64_t base_version_id, const model::SkillPackage& pkg,
                                         const std::string& change_summary, const model::Actor& actor) override;
  base::Result<model::SkillFile> File(const base::Context& ctx, int64_t workspace_id, int64_t file_id) override;
  base::Result<std::vector<model::SkillFile>> Files(const base::Context& ctx, int64_t workspace_id,
                                                    int64_t version_id) override;
  base::Result<store::ImportResult> Import(const base::Context& ctx, int64_t workspace_id,
                                           const model::SkillPackage& pkg, const model::Actor& actor) override;
  base::Result<model::Skill> Learn(const base::Context& ctx, int64_t workspace_id, const model::SkillPackage& pkg,
                                   int64_t live_version_id, const std::string& change_summary,
                                   const model::Actor& actor) override;
  base::Result<std::vector<model::Skill>> Search(const base::Context& ctx, int64_t workspace_id,
                                                 const std::string& query, int limit) override;
  base::Result<std::vector<model::SkillSection>> Sections(const base::Context& ctx, int64_t workspace_id,
                                                          int64_t version_id) override;
  base::Result<model::Skill> Skill(const base::Context& ctx, int64_t workspace_id, int64_t skill_id) override;
  base::Result<std::vector<model::Skill>> Skills(const base::Context& ctx, int64_t workspace_id) override;
  base::Result<model::Skill> Update(const base::Context& ctx, int64_t workspace_id, int64_t skill_id,
                                    const model::Actor& actor, const store::SkillUpdate& u) override;
  base::Result<std::vector<model::SkillVersion>> Versions(const base::Context& ctx, int64_t workspace_id,
                                                          int64_t skill_id) override;

 private:
  base::Result<model::SkillVersion> Version(const base::Context& ctx, int64_t workspace_id, int64_t skill_id,
                                            int64_t version_id);

  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

}  // namespace kuv::store::sqlstore
