// The brain store over MySQL/MariaDB (package-private): brains, categories
// and documents in brains.cpp; document links, their reading and the
// full-text search in brainsearch.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "store/content.h"
#include "store/sqldb/sqldb.h"

namespace kuv::store::sqlstore {

class BrainSQLStore final : public store::BrainStore {
 public:
  BrainSQLStore(store::sqldb::DB& db, const base::Clock& clock) : db_(db), clock_(clock) {}

  base::Result<std::vector<model::Brain>> Brains(const base::Context& ctx, int64_t workspace_id) override;
  base::Result<model::Brain> Brain(const base::Context& ctx, int64_t workspace_id, int64_t brain_id) override;
  base::Result<model::Brain> AppBrain(const base::Context& ctx, int64_t artifact_id) override;
  base::Result<std::vector<model::Brain>> AgentBrains(const base::Context& ctx, int64_t workspace_id,
                                                      int64_t agent_id) override;
  base::Result<> CreateBrain(const base::Context& ctx, model::Brain& b, const model::Actor& actor) override;
  base::Result<> UpdateBrain(const base::Context& ctx, model::Brain& b, const model::Actor& actor) override;
  base::Result<> DeleteBrain(const base::Context& ctx, int64_t workspace_id, int64_t brain_id) override;
  base::Result<> WriteWholeBrain(const base::Context& ctx, model::Brain& b, const std::vector<BrainSection>& sections,
                                 const model::Actor& actor) override;

  base::Result<std::vector<model::BrainCategory>> Categories(const base::Context& ctx, int64_t workspace_id,
                                                             int64_t brain_id) override;
  base::Result<> CreateCategory(const base::Context& ctx, int64_t workspace_id, model::BrainCategory& c,
                                const model::Actor& actor) override;
  base::Result<> UpdateCategory(const base::Context& ctx, int64_t workspace_id, model::BrainCategory& c,
                                const model::Actor& actor) override;
  base::Result<> DeleteCategory(const base::Context& ctx, int64_t workspace_id, int64_t category_id) override;

  base::Result<std::vector<model::BrainDocument>> Documents(const base::Context& ctx, int64_t workspace_id,
                                                            int64_t category_id) override;
  base::Result<model::BrainDocument> Document(const base::Context& ctx, int64_t workspace_id,
                                              int64_t document_id) override;
  base::Result<model::BrainDocument> DocumentByTitle(const base::Context& ctx, int64_t workspace_id,
                                                     int64_t category_id, const std::string& title) override;
  base::Result<> SaveDocument(const base::Context& ctx, int64_t workspace_id, model::BrainDocument& d,
                              const std::vector<int64_t>& related_ids, const model::Actor& actor) override;
  base::Result<> DeleteDocument(const base::Context& ctx, int64_t workspace_id, int64_t document_id) override;

  base::Result<std::vector<model::BrainHit>> Search(const base::Context& ctx, int64_t workspace_id,
                                                    const std::vector<int64_t>& brain_ids, const std::string& query,
                                                    int limit) override;

 private:
  // The documents a document links to, with their categories, by title.
  base::Result<std::vector<model::BrainLink>> Related(const base::Context& ctx, int64_t document_id);
  // Gives each document of one category its links (CategoryID left 0).
  base::Result<> AttachLinkCounts(const base::Context& ctx, std::vector<model::BrainDocument>& docs);

  store::sqldb::DB& db_;
  const base::Clock& clock_;
};

// Rewrites a document's links inside the save transaction: exactly the
// given ids that name other documents of its brain, in both directions.
base::Result<> SyncLinks(const base::Context& ctx, store::sqldb::Tx& tx, int64_t document_id, int64_t brain_id,
                         const std::vector<int64_t>& related_ids);

// A short text around the first query word found in `text`: 120 bytes
// before the match and 120 from it on, with "..." where it was cut; the
// first 240 bytes when no word occurs. Cuts never split a character.
std::string Snippet(std::string_view text, std::string_view query);

}  // namespace kuv::store::sqlstore
